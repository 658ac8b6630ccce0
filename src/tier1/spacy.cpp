// The spaCy key-entity ranker: the exchange with the helper script, the script's location and
// trust checks, the interpreter, and the one-shot run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/child_process.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "tier1/ner_daemon.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {

namespace json = common::json;
namespace unicode = common::unicode;
namespace cp = common::child_process;

// ---- the exchange -------------------------------------------------------------------------------

namespace {

// The id, text and model name all pass through here, so the request stays valid UTF-8 even when a
// document holds ill-formed bytes. An ill-formed id is sent in its converted form, and a reply
// that echoes it carries that form rather than the original bytes.
void append_string(std::string& out, std::string_view text) {
  if (unicode::is_valid_utf8(text)) {
    json::append_escaped(out, text);
  } else {
    json::append_escaped(out, unicode::from_utf8_lossy(text));
  }
}

}  // namespace

// The score is the one field marked kDefault; the other four are read without that marking.
Status read_json(const json::Value& v, SpacyEntityOutput& out) {
  return json::read_struct(v, "SpacyEntityOutput", json::field("text", out.text),
                           json::field("label", out.label), json::field("start", out.start),
                           json::field("end", out.end),
                           json::field("score", out.score, json::Presence::kDefault));
}

Status read_json(const json::Value& v, SpacyDocOutput& out) {
  return json::read_struct(v, "SpacyDocOutput", json::field("id", out.id),
                           json::field("entities", out.entities));
}

Status read_json(const json::Value& v, SpacyBatchOutput& out) {
  return json::read_struct(v, "SpacyBatchOutput", json::field("documents", out.documents));
}

std::string spacy_request_json(std::string_view model,
                               std::span<const records::Tier1DocInput> inputs) {
  // The estimate covers the fixed punctuation: 27 bytes around the model and its quotes fit in 32,
  // and 20 bytes per document, with the separating comma and four quotes, fit in 24. Escapes can
  // push the text past the reservation, in which case the string simply grows.
  size_t size = model.size() + 32;
  for (const records::Tier1DocInput& input : inputs)
    size += input.id.size() + input.content.size() + 24;
  std::string out;
  out.reserve(size);
  out += "{\"model\":";
  append_string(out, model);
  out += ",\"documents\":[";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    append_string(out, inputs[i].id);
    out += ",\"text\":";
    append_string(out, inputs[i].content);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<SpacyBatchOutput> read_spacy_reply(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(text));
  SpacyBatchOutput output;
  KELVARIN_TRY_STATUS(read_json(doc.root(), output));
  return output;
}

// Unlike the one-shot reply, a daemon reply may be an error object. That test comes before the
// struct is read, so such a reply gives this message instead of a complaint about its fields. Only
// the presence of the key counts, and its content is not passed on.
Result<SpacyBatchOutput> read_spacy_daemon_reply(std::string_view line) {
  KELVARIN_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(line));
  const json::Value& root = doc.root();
  if (root.is_object() && root.find("error") != nullptr) {
    return Error("spaCy helper reported an error");
  }
  SpacyBatchOutput output;
  KELVARIN_TRY_STATUS(read_json(root, output));
  return output;
}

// Takes the reply by value so that its strings can be moved out. A document without entities still
// gets an entry with an empty list, while a document the reply leaves out gets none.
EntityMap spacy_entity_map(SpacyBatchOutput reply) {
  EntityMap map;
  for (SpacyDocOutput& doc : reply.documents) {
    std::vector<records::Tier1Entity> entities;
    entities.reserve(doc.entities.size());
    for (SpacyEntityOutput& e : doc.entities) {
      entities.push_back({std::move(e.text), std::move(e.label), e.start, e.end, e.score, "spacy"});
    }
    // Assignment means that when an id occurs twice in the reply, the later document replaces the
    // earlier one.
    map[std::move(doc.id)] = std::move(entities);
  }
  return map;
}

// ---- the script and the interpreter -------------------------------------------------------------

namespace {

constexpr std::string_view kScriptRelative = "scripts/spacy_ner.py";

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a bare reference, so callers must hold override_mutex() for as long as they use it.
std::optional<std::string>& script_override() {
  static std::optional<std::string> path;
  return path;
}

// The search runs on the first call and its result is kept for the life of the process; a script
// installed later does not change it.
const std::string& computed_script_path() {
  static const std::string path = helper_script_path(kScriptRelative);
  return path;
}

// Why a file or directory may not be trusted, or nothing.
std::optional<std::string> distrust(const std::string& path, std::string_view what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno).message();
  if (st.st_mode & S_IWOTH) return fmt::format("{} is writable by others", what);
  // The owner must be the effective user or root (uid 0).
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("{} is owned by another user (uid {})", what, st.st_uid);
  }
  return std::nullopt;
}

}  // namespace

// Looks next to the installation first: for an executable /opt/k/bin/tool, the script is sought
// under /opt/k/share/kelvarin. If nothing is there, an executable run from the build tree uses the
// source tree. Otherwise the installed path is returned although no file was found, or an empty
// string when the executable's own path could not be read.
std::string helper_script_path(std::string_view relative) {
  std::error_code ec;
  std::filesystem::path installed;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Saved now because the is_regular_file call below reuses ec.
  const bool exe_known = !ec;
  if (exe_known) {
    installed = exe.parent_path().parent_path() / "share" / "kelvarin" / relative;
    if (std::filesystem::is_regular_file(installed, ec)) {
      return unicode::from_utf8_lossy(installed.native());
    }
  }
#if defined(KELVARIN_SOURCE_DIR) && defined(KELVARIN_BUILD_DIR)
  // The trailing slash keeps a sibling such as /src/build2 from matching /src/build.
  const std::string build_dir = std::string(KELVARIN_BUILD_DIR) + "/";
  if (exe_known && exe.native().starts_with(build_dir)) {
    return unicode::from_utf8_lossy(
        (std::filesystem::path(KELVARIN_SOURCE_DIR) / relative).native());
  }
#endif
  return unicode::from_utf8_lossy(installed.native());
}

std::string default_script_path() {
  {
    std::lock_guard<std::mutex> lock(override_mutex());
    if (script_override()) return *script_override();
  }
  return computed_script_path();
}

// Passing nullopt restores the computed path.
void set_default_script_path_for_testing(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(override_mutex());
  script_override() = std::move(path);
}

Status check_script_trusted(const std::string& script) {
  auto refuse = [&](std::string reason) {
    return Error::format("refusing to run spaCy script {}: {}", script, reason);
  };
  std::error_code ec;
  // Resolving symbolic links first makes both checks apply to the real file and the directory that
  // holds it. A missing script is refused here too.
  const std::filesystem::path resolved = std::filesystem::canonical(script, ec);
  if (ec) return refuse(Error::from_errno(ec.value()).message());
  if (auto reason = distrust(resolved.native(), "it")) return refuse(*reason);
  const std::string directory = resolved.parent_path().native();
  // The directory matters as well as the file, since whoever can write to it can replace the
  // script.
  if (auto reason = distrust(directory, fmt::format("its directory {}", directory))) {
    return refuse(*reason);
  }
  return {};
}

// The first variable that is valid UTF-8 and not blank wins, without a check that it names an
// existing file. Its value becomes a single argv element, so it cannot carry extra arguments.
std::string detect_python_executable() {
  for (const char* name : {"SPACY_PYTHON", "PYTHON_EXECUTABLE", "PYTHON"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !unicode::is_valid_utf8(value)) continue;
    const std::string_view trimmed = unicode::trim_white_space(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* venv = std::getenv("VIRTUAL_ENV");
  if (venv != nullptr && unicode::is_valid_utf8(venv)) {
    std::filesystem::path candidate = std::filesystem::path(venv) / "bin" / "python3";
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) candidate.replace_filename("python");
    if (std::filesystem::exists(candidate, ec)) {
      return unicode::from_utf8_lossy(candidate.native());
    }
  }
  return "python3";
}

// Path, size and modification time together identify the interpreter, so replacing the file
// normally changes the result.
std::optional<InterpreterIdentity> interpreter_identity(const std::string& interpreter) {
  if (interpreter.empty()) return std::nullopt;
  auto identity_of = [](std::string path) -> std::optional<InterpreterIdentity> {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int64_t modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                static_cast<int64_t>(st.st_mtim.tv_nsec);
    return InterpreterIdentity{std::move(path), static_cast<uint64_t>(st.st_size), modified_ns};
  };
  if (interpreter.find('/') != std::string::npos) return identity_of(interpreter);
  // As execvp searches: every PATH entry in order (an empty one is the working directory), the
  // C library's default search path when PATH is unset.
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env != nullptr ? path_env : "/bin:/usr/bin";
  // The bound is inclusive so that an empty last entry is visited: for "/a:", at goes 0, then 3,
  // where dir is empty, then 4, which ends the loop. An empty PATH likewise gives one pass.
  for (size_t at = 0; at <= search.size();) {
    const size_t end = std::min(search.find(':', at), search.size());
    const std::string_view dir = std::string_view(search).substr(at, end - at);
    const std::string candidate =
        dir.empty() ? interpreter : fmt::format("{}/{}", dir, interpreter);
    if (::access(candidate.c_str(), X_OK) == 0) {
      // A directory can pass the X_OK test too; identity_of rejects anything but a regular file,
      // and the search goes on.
      if (auto identity = identity_of(candidate)) return identity;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// ---- running the script -------------------------------------------------------------------------

Result<EntityMap> run_spacy_one_shot(std::string_view model, const std::string& script,
                                     std::span<const records::Tier1DocInput> inputs,
                                     std::chrono::nanoseconds limit) {
  const std::string request = spacy_request_json(model, inputs);
  cp::SpawnOptions options;
  // With -I Python runs isolated: it ignores PYTHON* variables and leaves the user's site-packages
  // and the script's directory off the module path.
  options.argv = {detect_python_executable(), "-I", script};
  auto child = cp::Child::spawn(options);
  if (!child.ok()) return Error(child.error().message());

  // Readers run from the start, so a helper that writes much before it reads cannot stall the
  // exchange, and the whole exchange (writing included) is bounded by the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto exchange = cp::communicate(*child, request, deadline);
  if (!exchange.ok()) return Error(exchange.error().message());
  // Tested before the exit status is dereferenced below. The limit is cut to whole seconds in the
  // message, so 1500 ms reads as 1s.
  if (exchange->timed_out()) {
    return Error::format("spaCy subprocess timed out after {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  // A helper that exits early can also break the write, so testing the status before write_error
  // lets its stderr explain the failure.
  if (!exchange->status->success()) {
    const std::string err = unicode::from_utf8_lossy(exchange->err);
    return Error::format("spaCy subprocess failed: {}", unicode::trim_white_space(err));
  }
  if (exchange->write_error) return Error(exchange->write_error->message());
  auto output = read_spacy_reply(exchange->out);
  if (!output.ok()) return Error(output.error().message());
  return spacy_entity_map(std::move(output).value());
}

Result<EntityMap> SpacyKeyEntityRanker::rank_docs(
    std::span<const records::Tier1DocInput> inputs) const {
  KELVARIN_TRY_STATUS(check_script_trusted(script));
  // Only the default script goes to the shared daemon; any other path is run one-shot. A daemon
  // error other than kUnavailable also falls through to the one-shot run.
  if (script == default_script_path()) {
    auto map =
        tier1::ner_daemon::NerDaemon::global()->rank(model, inputs, kSpacyTimeout, probe_memory);
    // When the helper cannot run here, a one-shot run would start the same interpreter only to
    // fail the same way.
    if (map.ok() || map.error().code() == ErrorCode::kUnavailable) return map;
  }
  return run_spacy_one_shot(model, script, inputs);
}

}  // namespace kelvarin::tier1
