/*
 * Runs entity batches through a long-lived Python process and tells lasting failures from passing
 * ones. A batch takes the probe lock, fails at once when a reason is already stored, and otherwise
 * sends one JSON request. A reply line is parsed into the entity map; a missing reply goes to
 * unavailable_reason_of(), and only a reason from there, or one recalled from the probe memory, is
 * stored. A stored reason is never cleared, so it lasts as long as the holder.
 */
#include "tier1/ner_daemon.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace kelvarin::tier1::ner_daemon {

namespace unicode = common::unicode;

namespace {

// The helper script's own words when spaCy cannot be imported, and the exit status it gives then.
constexpr std::string_view kCannotImportSpacy = "spacy_ner: cannot import spaCy";
// Not conclusive alone, since Python also exits with 1 on any uncaught exception; the message must
// be there too.
constexpr int kScriptFailureStatus = 1;
// The status of a shell, or a version manager's shim, whose command was not found.
constexpr int kCommandNotFoundStatus = 127;

// True when a line of `text` starts with `prefix`.
bool has_line_starting_with(std::string_view text, std::string_view prefix) {
  // The bound includes text.size() so that an empty last line is still visited; end + 1 then
  // passes the size and ends the loop.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (unicode::trim_white_space(text.substr(at, end - at)).starts_with(prefix)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> unavailable_reason_of(const common::daemon::NoReply& reply) {
  if (reply.start_error) {
    // A missing interpreter; other start failures (a busy system) may pass.
    if (reply.start_error->code() == ErrorCode::kNotFound) return reply.start_error->message();
    return std::nullopt;
  }
  // A helper with no recorded exit, or one that did not exit by itself, proves nothing about the
  // installation, so the failure counts as passing.
  if (!reply.exit || !reply.exit->status.exited) return std::nullopt;
  const std::string err = unicode::from_utf8_lossy(reply.exit->error_output);
  const int code = reply.exit->status.code;
  const bool unavailable =
      (code == kScriptFailureStatus && has_line_starting_with(err, kCannotImportSpacy)) ||
      code == kCommandNotFoundStatus;
  if (!unavailable) return std::nullopt;
  return fmt::format("spaCy subprocess failed: {}", unicode::trim_white_space(err));
}

// interpreter_ must be initialised before daemon_, which moves the parameter away; the members'
// declaration order ensures it. The error output is kept because unavailable_reason_of() reads it.
NerDaemon::NerDaemon(const std::string& script, std::string interpreter)
    : script_(script),
      interpreter_(interpreter),
      daemon_(common::daemon::JsonLinesDaemon::new_with_args(
          "spacy-ner", script, std::move(interpreter), {"-I"},
          common::daemon::ErrorOutputMode::kKeep)) {}

std::shared_ptr<const NerDaemon> NerDaemon::global() {
  static std::mutex mutex;
  static std::shared_ptr<const NerDaemon> holder;
  std::string script = tier1::default_script_path();
  std::string interpreter = tier1::detect_python_executable();
  std::lock_guard<std::mutex> lock(mutex);
  // A changed script or interpreter gets a new holder with no stored reason, so it is probed
  // afresh. Batches still holding the old pointer finish on the old helper.
  if (!holder || holder->script_ != script || holder->interpreter_ != interpreter) {
    holder = std::make_shared<const NerDaemon>(script, std::move(interpreter));
  }
  return holder;
}

// Waits for a running batch to end, because rank() holds this lock throughout.
std::optional<std::string> NerDaemon::unavailable_reason() const {
  std::lock_guard<std::timed_mutex> lock(probe_mutex_);
  return unavailable_;
}

Status NerDaemon::prewarm() const {
  KELVARIN_TRY_STATUS(tier1::check_script_trusted(script_));
  std::lock_guard<std::timed_mutex> lock(probe_mutex_);
  // A helper known to be unavailable still gives an OK status; the cause is seen through
  // unavailable_reason() or the next rank().
  if (!unavailable_) daemon_.prewarm();
  return ok_status();
}

Result<tier1::EntityMap> NerDaemon::rank(std::string_view model,
                                         std::span<const records::Tier1DocInput> inputs,
                                         std::chrono::nanoseconds timeout,
                                         const tier1::SpacyProbeMemory* memory) const {
  // Fixed before the lock is taken, so waiting uses up the same budget: with 20 s allowed and 5 s
  // spent waiting, the exchange gets 15 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::timed_mutex> lock(probe_mutex_, deadline);
  if (!lock.owns_lock()) return Error(ErrorCode::kTimedOut, "spaCy helper busy");
  // The memory is asked once per holder, even when the interpreter's identity cannot be read. A
  // batch without a memory leaves the question open for a later one.
  if (!unavailable_ && memory != nullptr && !memory_asked_) {
    memory_asked_ = true;
    if (auto identity = tier1::interpreter_identity(interpreter_)) {
      unavailable_ = memory->recall(*identity);
    }
  }
  if (unavailable_) return Error(ErrorCode::kUnavailable, *unavailable_);

  const std::string request = tier1::spacy_request_json(model, inputs);
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  common::daemon::DaemonReply reply = daemon_.query_with_status(request, left);
  if (auto* none = std::get_if<common::daemon::NoReply>(&reply)) {
    // Stays empty for a passing failure, so the next batch tries again and nothing is written to
    // the memory.
    unavailable_ = unavailable_reason_of(*none);
    if (!unavailable_) return Error("spaCy helper gave no reply");
    if (memory != nullptr) {
      if (auto identity = tier1::interpreter_identity(interpreter_)) {
        memory->remember(*identity, *unavailable_);
      }
    }
    return Error(ErrorCode::kUnavailable, *unavailable_);
  }

  const std::string& line = std::get<common::daemon::Reply>(reply).line;
  auto output = tier1::read_spacy_daemon_reply(unicode::trim_white_space(line));
  // Only the message is passed on, without the reader's code, because callers take kUnavailable to
  // mean that the helper can never run.
  if (!output.ok()) return Error(output.error().message());
  memory_asked_ = true;  // the helper runs: nothing to recall
  return tier1::spacy_entity_map(std::move(output).value());
}

}  // namespace kelvarin::tier1::ner_daemon
