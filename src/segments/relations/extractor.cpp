#include "segments/relations/extractor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/child_process.hpp"
#include "common/unicode.hpp"
#include "segments/extractor_daemon.hpp"

namespace kelvarin::segments::relations {

namespace cp = common::child_process;
namespace unicode = common::unicode;

namespace {

// Nanoseconds of the one-shot limit set for tests; 0 for kOneShotLimit.
std::atomic<std::int64_t> g_one_shot_limit_for_testing{0};

std::chrono::nanoseconds one_shot_limit() {
  const std::int64_t ns = g_one_shot_limit_for_testing.load();
  if (ns > 0) return std::chrono::nanoseconds(ns);
  return kOneShotLimit;
}

void report(std::string_view line) {
  fmt::print(stderr, "relations: {}\n", line);
}

// Why a file or directory may not be trusted, or nothing.
std::optional<std::string> distrust(const std::string& path, std::string_view what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno).message();
  if (st.st_mode & S_IWOTH) return fmt::format("{} is writable by others", what);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("{} is owned by another user (uid {})", what, st.st_uid);
  }
  return std::nullopt;
}

// Why the script may not run, or nothing: it must be a regular file that neither it nor its
// directory is writable by others or owned by a user other than this one or root.
std::optional<std::string> distrust_script(const std::string& script) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(script, ec);
  if (ec) return Error::from_errno(ec.value()).message();
  if (!std::filesystem::is_regular_file(resolved, ec)) return "it is not a regular file";
  if (auto reason = distrust(resolved.native(), "it")) return reason;
  const std::string directory = resolved.parent_path().native();
  return distrust(directory, fmt::format("its directory {}", directory));
}

// Whether the script may run; says why not on standard error.
bool script_usable(const std::string& script) {
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) {
    report(fmt::format("extractor script missing: {}", script));
    return false;
  }
  if (auto reason = distrust_script(script)) {
    report(fmt::format("refusing to run extractor script {}: {}", script, *reason));
    return false;
  }
  return true;
}

// The first `count` characters of the text, invalid UTF-8 replaced, without the line breaks and
// spaces that end it: a script's "cannot import spaCy\n" makes one line of the message, not two.
std::string head_characters(std::string_view bytes, size_t count) {
  std::string text = unicode::from_utf8_lossy(bytes);
  size_t seen = 0;
  for (const unicode::CodePoint& cp : unicode::code_points(text)) {
    if (seen == count) {
      text.resize(cp.offset);
      break;
    }
    ++seen;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// One run of the script, ended at `deadline`. A run cut short there says so on standard error
// unless `quiet_time_out`, whose caller reports the time-out itself.
BoundedRun run_once_until(const std::string& script, std::string_view request,
                          std::chrono::steady_clock::time_point deadline, bool quiet_time_out) {
  cp::SpawnOptions options;
  options.argv = {python_executable(), script};
  auto child = cp::Child::spawn(options);
  if (!child.ok()) {
    report(fmt::format("failed to spawn extractor: {}", child.error().message()));
    return {};
  }
  // The outputs are drained while the request is written, so a script that writes much before it
  // reads cannot stall the run; the deadline bounds the whole exchange.
  auto exchange = cp::communicate(*child, request, deadline, kMaxExtractorOutput);
  if (!exchange.ok()) {
    report(fmt::format("extractor wait failed: {}", exchange.error().message()));
    return {};
  }
  if (exchange->output_exceeded) {
    report(fmt::format("bad extractor output: output exceeds {} MiB", kMaxExtractorOutput >> 20));
    return {};
  }
  if (exchange->timed_out()) {
    if (!quiet_time_out) report("one-shot extractor timed out after 120s; killing child");
    return {.output = std::nullopt, .timed_out = true};
  }
  if (!exchange->status->success()) {
    report(fmt::format("extractor failed: {}", head_characters(exchange->err, 300)));
    return {};
  }
  if (exchange->write_error) {
    report(fmt::format("failed to write extractor input: {}", exchange->write_error->message()));
    return {};
  }
  const std::string out = unicode::from_utf8_lossy(exchange->out);
  auto output = parse_extractor_output(out);
  if (!output) {
    report(fmt::format("bad extractor output: {}", head_characters(out, 300)));
    return {};
  }
  return {.output = std::move(output), .timed_out = false};
}

std::optional<ExtractorOutput> run_once(const std::string& script, std::string_view request) {
  return run_once_until(script, request, std::chrono::steady_clock::now() + one_shot_limit(),
                        /*quiet_time_out=*/false)
      .output;
}

}  // namespace

std::optional<ExtractorOutput> run_extractor(std::span<const RelationTurn> turns,
                                             bool key_phrases_only,
                                             const std::optional<std::string>& script_path,
                                             std::chrono::nanoseconds deadline,
                                             std::string_view model) {
  std::string script;
  if (script_path) {
    script = *script_path;
  } else {
    const auto& daemon = extractor_daemon::ExtractorDaemon::global();
    if (!script_usable(daemon.script())) return std::nullopt;
    if (auto output = daemon.extract(turns, key_phrases_only, deadline, model)) return output;
    script = extractor_script_path();
    if (script == daemon.script()) {
      const std::string request = extractor_request_json(turns, key_phrases_only, model);
      return run_once(script, request);
    }
  }
  if (!script_usable(script)) return std::nullopt;
  const std::string request = extractor_request_json(turns, key_phrases_only, model);
  return run_once(script, request);
}

BoundedRun run_extractor_until(std::span<const RelationTurn> turns, bool key_phrases_only,
                               const std::optional<std::string>& script_path,
                               std::chrono::steady_clock::time_point until,
                               std::string_view model) {
  using Clock = std::chrono::steady_clock;
  std::string script;
  if (script_path) {
    script = *script_path;
    if (!script_usable(script)) return {};
  } else {
    const auto& daemon = extractor_daemon::ExtractorDaemon::global();
    if (!script_usable(daemon.script())) return {};
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    if (auto output = daemon.extract(turns, key_phrases_only, left, model)) {
      return {.output = std::move(output), .timed_out = false};
    }
    script = extractor_script_path();
    if (script != daemon.script() && !script_usable(script)) return {};
  }
  if (Clock::now() >= until) return {.output = std::nullopt, .timed_out = true};
  const std::string request = extractor_request_json(turns, key_phrases_only, model);
  return run_once_until(script, request, std::min(until, Clock::now() + one_shot_limit()),
                        /*quiet_time_out=*/true);
}

std::optional<std::vector<RawKeyPhrase>> try_extract_key_phrases_via_spacy(
    std::span<const RelationTurn> turns, const std::optional<std::string>& script_path,
    std::chrono::nanoseconds deadline, std::string_view model) {
  auto output = run_extractor(turns, true, script_path, deadline, model);
  if (!output) return std::nullopt;
  return std::move(output->second);
}

void set_one_shot_limit_for_testing(std::optional<std::chrono::nanoseconds> limit) {
  g_one_shot_limit_for_testing.store(limit ? limit->count() : 0);
}

}  // namespace kelvarin::segments::relations
