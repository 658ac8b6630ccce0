/*
 * Turns one OpenClaw event into a JSON answer, recalling memories into the bootstrap file list or
 * storing a conversation on the way. The command path (run_hook_fd) reads a descriptor, settles
 * the workspace and works under a time budget; the route path (process_http_hook_with_writer) gets
 * a parsed body and a workspace already chosen. They meet in process_hook_at_root, which records
 * the event, dispatches on its kind and turns an error or a standard exception into the default
 * answer. Both captures follow one line: conversation text, redaction, OpenClawDocument, source
 * document, writer. What differs between callers comes in as arguments: the writer, the transport
 * and the warning stream.
 */
#include "integrations/openclaw/hooks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/openclaw/document.hpp"
#include "integrations/recall.hpp"
#include "integrations/session_recording.hpp"
#include "records/ids.hpp"

namespace kelvarin::integrations::openclaw::hooks {
namespace {

namespace fs = std::filesystem;
using cli::OpenClawHook;
using document::OpenClawDocument;
using nlohmann::json;
using records::source::SourceDocument;
using session_recording::RecordingProvider;

// Stands in for a session id that is missing, blank or not a text, so that recordings and source
// names still have a session part.
constexpr std::string_view kOpenClawUnknownSession = "unknown";
// Serves both to drop the old entry from the received list and to name the new one. The two uses
// must agree, or each bootstrap would add one more copy.
constexpr std::string_view kOpenClawFileName = "KELVARIN.md";
// Searched when the event brings no user message, so a bootstrap without one can still recall
// something.
constexpr std::string_view kOpenClawFixedQuery =
    "decisions unresolved work failures implemented changes";
constexpr std::string_view kOpenClawContextMarker = "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>";
constexpr std::string_view kOpenClawRedacted = "[REDACTED]";
// Together with kOpenClawExcerptBytes this sizes the recalled text: five hits at 800 bytes each
// ask for about 4000 bytes of excerpts, source lines not counted.
constexpr std::uint64_t kOpenClawTopK = 5;
constexpr std::size_t kOpenClawExcerptBytes = 800;
constexpr std::size_t kOpenClawQueryPreviewBytes = 200;

// A native path is a run of bytes that need not be UTF-8. The lossy text is fit for messages and
// JSON, but it may no longer name the same file, so don't open files with it.
std::string openclaw_hooks_display(const fs::path& path) {
  return common::unicode::from_utf8_lossy(path.native());
}

// The line is built first and handed over in one fwrite. A failed write is ignored, because the
// hook's answer does not depend on its warnings.
void openclaw_hooks_warn(std::FILE* err, std::string_view what, const Error& error) {
  const std::string line =
      fmt::format("warning: Kelvarin OpenClaw {}: {}\n", what, error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

// The value at the member path `names` of `value`, through objects only; null when any step is
// missing.
const json* openclaw_hooks_at(const json& value, std::initializer_list<std::string_view> names) {
  // Walks by pointer, so nothing is copied and the result lives only as long as `value`. A member
  // that is present but holds JSON null is found: the caller then gets a pointer to a null value,
  // not nullptr.
  const json* at = &value;
  for (const std::string_view name : names) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// The trimmed text at the member path when it is a text that is not blank.
std::optional<std::string> openclaw_hooks_nonblank(const json& value,
                                                   std::initializer_list<std::string_view> names) {
  const json* found = openclaw_hooks_at(value, names);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  const std::string_view trimmed =
      common::unicode::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the JSON text, so the copy is what lets the result outlive
  // `value`.
  return std::string(trimmed);
}

// A missing member and one that is not a text both give the empty text. Unlike
// openclaw_hooks_nonblank it does not trim.
std::string openclaw_hooks_text_member(const json& value, std::string_view name) {
  const json* found = openclaw_hooks_at(value, {name});
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// A copy of the value at the member path, or null.
json openclaw_hooks_copy(const json& value, std::initializer_list<std::string_view> names) {
  const json* found = openclaw_hooks_at(value, names);
  return found != nullptr ? *found : json();
}

// The default error handler of dump throws on a string that is not valid UTF-8; `replace` writes
// the replacement character instead. The indent of -1 keeps the result on one line.
std::string openclaw_hooks_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text with every line that holds a credential (agent_hooks::LineRedactor, which includes
// session_recording::contains_credential_material) replaced by "[REDACTED]"; every other byte,
// line feeds included, is kept, so a text without credentials comes back unchanged.
std::string openclaw_hooks_redact(std::string_view text) {
  // One redactor sees the lines in order, so whatever it remembers spans the whole text and starts
  // afresh with the next call.
  agent_hooks::LineRedactor redactor;
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  for (;;) {
    // The piece after the last line feed is handled too, even when empty. For "a\n" the first
    // round appends "a" and the feed, the second starts at offset 2, finds no feed, appends
    // nothing and stops, so the number of feeds stays the same.
    const std::size_t feed = text.find('\n', begin);
    const std::string_view line =
        text.substr(begin, feed == std::string_view::npos ? text.npos : feed - begin);
    std::string_view checked = line;
    // Only the checked view loses the carriage return of a CRLF line. A line that is kept is
    // copied from `line` with it, while a replaced line becomes the bare marker.
    if (checked.ends_with('\r')) checked.remove_suffix(1);
    out += redactor.replaces(checked) ? kOpenClawRedacted : line;
    if (feed == std::string_view::npos) break;
    out += '\n';
    begin = feed + 1;
  }
  return out;
}

// The conversation of `event` /messages: the message lines joined by a blank line.
std::string openclaw_hooks_conversation(const OpenClawHookInput& input) {
  const json* messages = openclaw_hooks_at(input.event, {"messages"});
  std::string text;
  for (const MessageText& message : message_texts(messages != nullptr ? *messages : json())) {
    // Contents built from parts can end in a line feed of their own, and this comes on top: "user:
    // hi\n" followed by "assistant: ok" gives "user: hi\n\n\nassistant: ok".
    if (!text.empty()) text += "\n\n";
    text += capture_outcome(message);
  }
  return text;
}

// Taken as it stands, without trimming; a blank channel is passed on, and whether it becomes a
// filter is settled when the document is converted.
std::optional<std::string> openclaw_hooks_channel(const OpenClawHookInput& input) {
  const json* channel = openclaw_hooks_at(input.ctx, {"channel"});
  if (channel == nullptr || !channel->is_string()) return std::nullopt;
  return channel->get<std::string>();
}

// What the session recording keeps of an event.
json openclaw_hooks_payload(OpenClawHook kind, const OpenClawHookInput& input) {
  // Keeps ids, a count and a short preview. The messages of the conversation and the contents of
  // the bootstrap files stay out of the recording.
  json payload = json::object();
  if (kind == OpenClawHook::Bootstrap) {
    const json* files = openclaw_hooks_at(input.event, {"context", "bootstrapFiles"});
    payload["sessionKey"] = openclaw_hooks_copy(input.event, {"sessionKey"});
    // Counts the list as received, before handle_bootstrap takes out an old KELVARIN.md. Anything
    // but an array counts as 0.
    payload["bootstrapFileCount"] = files != nullptr && files->is_array() ? files->size() : 0;
    // Trimming comes before the cut, so leading white space does not use up the 200 bytes.
    payload["query"] = recall::truncate_utf8(common::unicode::trim_white_space(input.query),
                                             kOpenClawQueryPreviewBytes);
    return payload;
  }
  json hook = openclaw_hooks_copy(input.event, {"hook"});
  // Covers a `hook` that is absent as well as one given as null, since both copies come back as
  // null.
  if (hook.is_null()) hook = openclaw_hooks_copy(input.event, {"type"});
  payload["hook"] = std::move(hook);
  payload["runId"] = openclaw_hooks_copy(input.event, {"runId"});
  // The raw member of `ctx`, null when absent. It can differ from the session the event is
  // recorded under, which session_id resolves with its fallbacks.
  payload["sessionId"] = openclaw_hooks_copy(input.ctx, {"sessionId"});
  return payload;
}

json openclaw_hooks_bootstrap_answer(json files) {
  json answer = json::object();
  answer["bootstrapFiles"] = std::move(files);
  return answer;
}

// Searches with the user's message and appends one generated file when something usable came back.
// An error leaves through the macros, and process_hook_at_root then answers with the list as
// received, an old KELVARIN.md included.
Result<json> openclaw_hooks_bootstrap(const OpenClawHookInput& input, const fs::path& root,
                                      const mcp_tools::ResidentTransport& transport) {
  const json* received = openclaw_hooks_at(input.event, {"context", "bootstrapFiles"});
  // Runs before the enabled check, so a project with recording switched off also gets its list
  // without an old memory file.
  json files = handle_bootstrap(received != nullptr ? *received : json());
  KELVARIN_ASSIGN_OR_RETURN(const bool enabled,
                            session_recording::kelvarin_enabled(RecordingProvider::OpenClaw, root));
  if (!enabled) return openclaw_hooks_bootstrap_answer(std::move(files));

  // The search gets the whole trimmed message; the 200 byte limit applies only to the recorded
  // preview.
  std::string query(common::unicode::trim_white_space(input.query));
  if (query.empty()) query = kOpenClawFixedQuery;
  KELVARIN_ASSIGN_OR_RETURN(
      const json found, mcp_tools::search_hook_documents(root, kOpenClawProviderId, std::nullopt,
                                                         query, kOpenClawTopK, transport));
  std::string recalled;
  // An answer without a `results` array is treated as no hits, not as an error.
  const json* results = openclaw_hooks_at(found, {"results"});
  if (results != nullptr && results->is_array()) {
    for (const json& hit : *results) {
      std::vector<std::string> matched;
      if (const json* terms = openclaw_hooks_at(hit, {"matched_terms"});
          terms != nullptr && terms->is_array()) {
        for (const json& term : *terms) {
          if (term.is_string()) matched.push_back(term.get<std::string>());
        }
      }
      const std::string excerpt = recall::relevant_excerpt(
          openclaw_hooks_text_member(hit, "content"), query, matched, kOpenClawExcerptBytes);
      const std::string_view trimmed = common::unicode::trim_white_space(excerpt);
      // A hit whose content is missing or blank is skipped with its source line, so `recalled`
      // stays empty when no hit has text.
      if (trimmed.empty()) continue;
      // A hit from "a.md" with the excerpt "fixed the build" becomes "\n- Source: a.md\n  fixed
      // the build\n". The indent is put before the first line of the excerpt only.
      recalled +=
          fmt::format("\n- Source: {}\n  {}\n", openclaw_hooks_text_member(hit, "source"), trimmed);
    }
  }
  // With nothing recalled the list goes back without a KELVARIN.md, rather than with one that
  // holds only its heading.
  if (!common::unicode::trim_white_space(recalled).empty()) {
    json entry = json::object();
    entry["name"] = kOpenClawFileName;
    // The path says where the file would lie under the workspace. Nothing is written there by this
    // function: the text travels in `content`.
    entry["path"] = openclaw_hooks_display(root / kOpenClawFileName);
    entry["content"] = fmt::format("# {}\n\nKelvarin recalled memories (automatic):\n{}",
                                   kOpenClawFileName, recalled);
    entry["missing"] = false;
    files.push_back(std::move(entry));
  }
  return openclaw_hooks_bootstrap_answer(std::move(files));
}

// Takes the document by value because into_source_document consumes it. A failed conversion
// returns before the writer is called.
Status openclaw_hooks_store(OpenClawDocument document, const DocumentWriter& writer) {
  KELVARIN_ASSIGN_OR_RETURN(const SourceDocument source,
                            std::move(document).into_source_document());
  return writer(source);
}

// The order of the checks decides which reason is reported: an event without a run id says so even
// when recording is off. These skips are ordinary answers, so they cause no warning.
Result<json> openclaw_hooks_outcome(const OpenClawHookInput& input, const fs::path& root,
                                    const DocumentWriter& writer) {
  const std::optional<std::string> run_id = openclaw_hooks_nonblank(input.event, {"runId"});
  // The run id becomes the document key, the only part of the document id that tells two turns of
  // one session apart; without it their documents would share an id.
  if (!run_id) return ack("missing runId");
  KELVARIN_ASSIGN_OR_RETURN(const bool enabled,
                            session_recording::kelvarin_enabled(RecordingProvider::OpenClaw, root));
  if (!enabled) return ack("recording disabled");
  const std::string conversation = openclaw_hooks_conversation(input);
  if (conversation.empty()) return ack("no conversation text");

  OpenClawDocument document;
  document.document_key = *run_id;
  document.session_id = session_id(input, OpenClawHook::AgentEnd);
  // Redaction works on the joined text, so a first line is checked together with its "role: "
  // prefix, and only the redacted form enters the document.
  document.content = openclaw_hooks_redact(conversation);
  document.working_directory = root;
  document.timestamp = agent_hooks::current_timestamp();
  document.channel = openclaw_hooks_channel(input);
  document.memory_type = agent_hooks::MemoryType::Outcome;
  KELVARIN_TRY_STATUS(openclaw_hooks_store(std::move(document), writer));
  return ack();
}

// Unlike an outcome, a summary is stored even when the conversation is empty: a reset without
// messages or reason leaves "Session closed (reason: unknown)." and a blank line.
Result<json> openclaw_hooks_session_summary(const OpenClawHookInput& input, const fs::path& root,
                                            const DocumentWriter& writer) {
  const std::string session = session_id(input, OpenClawHook::BeforeReset);
  KELVARIN_ASSIGN_OR_RETURN(const bool enabled,
                            session_recording::kelvarin_enabled(RecordingProvider::OpenClaw, root));
  if (!enabled) return ack("recording disabled");
  const json* reason = openclaw_hooks_at(input.event, {"reason"});
  // The reason comes from the event, so it is put into the text before redaction and is checked
  // with the rest.
  const std::string content = openclaw_hooks_redact(
      fmt::format("Session closed (reason: {}).\n\n{}",
                  reason != nullptr && reason->is_string() ? reason->get<std::string>() : "unknown",
                  openclaw_hooks_conversation(input)));

  OpenClawDocument document;
  // The key depends on the final, redacted content and not on the timestamp. Resetting a session
  // twice with equal content gives one key; different content gives a second document beside the
  // first. Changing the wording above changes the keys as well.
  document.document_key = fmt::format("{}:session-summary:{}", session,
                                      records::ids::stable_doc_id_from_source(content));
  document.session_id = session;
  document.content = content;
  document.working_directory = root;
  document.timestamp = agent_hooks::current_timestamp();
  document.channel = openclaw_hooks_channel(input);
  document.memory_type = agent_hooks::MemoryType::SessionSummary;
  KELVARIN_TRY_STATUS(openclaw_hooks_store(std::move(document), writer));
  return ack();
}

Result<json> openclaw_hooks_work(OpenClawHook kind, const OpenClawHookInput& input,
                                 const fs::path& root, const DocumentWriter& writer,
                                 const mcp_tools::ResidentTransport& transport) {
  switch (kind) {
    case OpenClawHook::Bootstrap:
      return openclaw_hooks_bootstrap(input, root, transport);
    case OpenClawHook::AgentEnd:
      return openclaw_hooks_outcome(input, root, writer);
    case OpenClawHook::BeforeReset:
      return openclaw_hooks_session_summary(input, root, writer);
    // These kinds are listed instead of using a default label, so a compiler that checks switches
    // can point here when a new kind is added.
    case OpenClawHook::SessionStart:
    case OpenClawHook::SessionEnd:
    case OpenClawHook::Shutdown:
      break;
  }
  return ack();
}

Result<fs::path> openclaw_hooks_canonical_root(const fs::path& path) {
  Result<fs::path> canonical = hook_paths::canonical(path);
  if (!canonical.ok()) {
    return std::move(canonical).error().context("failed to canonicalize OpenClaw root {}",
                                                openclaw_hooks_display(path));
  }
  return canonical;
}

// The canonical workspace of the command path: the input's workspaceDir when it names one, which
// must lie within the canonical configured root (the input must not pick the folder written to);
// else the configured root.
Result<fs::path> openclaw_hooks_workspace(OpenClawHook kind, const OpenClawHookInput& input,
                                          const fs::path& configured_root) {
  // Bootstrap events carry the folder inside the event's own context, the other kinds in `ctx`. A
  // blank name counts as none.
  const std::optional<std::string> named =
      kind == OpenClawHook::Bootstrap
          ? openclaw_hooks_nonblank(input.event, {"context", "workspaceDir"})
          : openclaw_hooks_nonblank(input.ctx, {"workspaceDir"});
  if (!named) return openclaw_hooks_canonical_root(configured_root);
  KELVARIN_ASSIGN_OR_RETURN(fs::path workspace, openclaw_hooks_canonical_root(fs::path(*named)));
  KELVARIN_ASSIGN_OR_RETURN(const fs::path root, openclaw_hooks_canonical_root(configured_root));
  // Both paths are canonical by now, which the comparison relies on: with the root "/p", a named
  // "/p/../q" is compared as "/q", not by its spelling.
  if (!hook_paths::within(workspace, root)) {
    return Error(fmt::format("workspace {} is outside configured project root {}",
                             openclaw_hooks_display(workspace), openclaw_hooks_display(root)));
  }
  return workspace;
}

}  // namespace

Status read(const common::json::Value& v, OpenClawHookInput& out) {
  namespace cj = common::json;
  if (!v.is_object()) return cj::invalid_type(v, "struct OpenClawHookInput");
  std::set<std::string_view> seen;
  for (const cj::Member& member : v.members()) {
    const std::string_view key = member.key();
    // Checked before the name is looked at, so an unknown member given twice is refused as well,
    // although its value would be ignored.
    if (!seen.insert(key).second) return cj::duplicate_field(member);
    if (key == "event") {
      out.event = common::json_tree::to_tree(member.value);
    } else if (key == "ctx") {
      out.ctx = common::json_tree::to_tree(member.value);
    } else if (key == "query") {
      // The only member whose type can fail the read. `event` and `ctx` take any JSON value,
      // because the lookups on them treat an unexpected shape as missing.
      KELVARIN_TRY_STATUS(cj::read(member.value, out.query));
    }
  }
  return {};
}

std::string_view recorded_event_name(OpenClawHook kind) {
  switch (kind) {
    case OpenClawHook::Bootstrap:
      return "agent:bootstrap";
    case OpenClawHook::AgentEnd:
      return "agent_end";
    case OpenClawHook::BeforeReset:
      return "before_reset";
    case OpenClawHook::SessionStart:
      return "session_start";
    case OpenClawHook::SessionEnd:
      return "session_end";
    case OpenClawHook::Shutdown:
      return "shutdown";
  }
  // Reached only by a value outside the listed kinds; without it such a value would run off the
  // end of the function, which is undefined behaviour.
  return "shutdown";
}

std::string session_id(const OpenClawHookInput& input, OpenClawHook kind) {
  const auto lookup = [&](const json& value) {
    return kind == OpenClawHook::Bootstrap ? openclaw_hooks_at(value, {"context", "sessionId"})
                                           : openclaw_hooks_at(value, {"sessionId"});
  };
  const json* found = lookup(input.ctx);
  // Falls back only when `ctx` has no such member. With 7 as the id in `ctx` and "s1" in `event`
  // the result is "unknown", because the unusable value was found and ends the search.
  if (found == nullptr) found = lookup(input.event);
  if (found != nullptr && found->is_string()) {
    const std::string_view trimmed =
        common::unicode::trim_white_space(found->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kOpenClawUnknownSession);
}

json default_output(OpenClawHook kind, const OpenClawHookInput& input) {
  // The same {"ok":true} as after a success, so for these kinds a failure shows only in the
  // warning.
  if (kind != OpenClawHook::Bootstrap) return ack();
  const json* files = openclaw_hooks_at(input.event, {"context", "bootstrapFiles"});
  return openclaw_hooks_bootstrap_answer(files != nullptr && files->is_array() ? *files
                                                                               : json::array());
}

json ack(const std::optional<std::string>& reason) {
  json answer = json::object();
  answer["ok"] = !reason.has_value();
  if (reason) answer["skipped"] = *reason;
  return answer;
}

json invalid_input_output() {
  json answer = json::object();
  answer["error"] = "invalid hook input";
  answer["ok"] = false;
  return answer;
}

std::vector<MessageText> message_texts(const json& messages) {
  std::vector<MessageText> texts;
  if (!messages.is_array()) return texts;
  for (const json& message : messages) {
    const json* role = openclaw_hooks_at(message, {"role"});
    if (role == nullptr || !role->is_string()) continue;
    const json* content = openclaw_hooks_at(message, {"content"});
    // The three tests apply to the role "custom" alone; a user message that quotes the marker is
    // kept.
    if (role->get_ref<const std::string&>() == "custom") {
      const json* custom_type = openclaw_hooks_at(message, {"customType"});
      const json* carrier = openclaw_hooks_at(message, {"details", "runtimeContextCarrier"});
      // Comparing a JSON value of another type with a text gives false and does not throw, so no
      // type check is needed here.
      if (custom_type != nullptr && *custom_type == "openclaw.runtime-context") continue;
      if (carrier != nullptr && *carrier == true) continue;
      if (content != nullptr && content->is_string() &&
          common::unicode::trim_white_space(content->get_ref<const std::string&>())
              .starts_with(kOpenClawContextMarker)) {
        continue;
      }
    }
    std::string text;
    if (content != nullptr && content->is_string()) {
      text = content->get<std::string>();
    } else if (content != nullptr && content->is_array()) {
      for (const json& part : *content) {
        const json* type = openclaw_hooks_at(part, {"type"});
        const bool text_part =
            type != nullptr && (*type == "text" || *type == "input_text" || *type == "output_text");
        if (text_part) {
          text += openclaw_hooks_text_member(part, "text");
        } else {
          text += openclaw_hooks_compact(part);
        }
        // The test is on the whole text so far, not on this part. An empty first part adds no line
        // feed, but an empty part after "hi\n" makes it "hi\n\n".
        if (!text.empty()) text += '\n';
      }
    } else {
      continue;
    }
    // Trimming serves only this test; the text is stored with its white space.
    if (common::unicode::trim_white_space(text).empty()) continue;
    texts.push_back(MessageText{role->get<std::string>(), std::move(text)});
  }
  return texts;
}

// Used for outcomes and session summaries alike, so changing this form also changes the content
// from which a summary's key is made.
std::string capture_outcome(const MessageText& message) {
  return fmt::format("{}: {}", message.role, message.content);
}

json handle_bootstrap(const json& bootstrap_files) {
  json files = json::array();
  if (!bootstrap_files.is_array()) return files;
  for (const json& entry : bootstrap_files) {
    const json* name = openclaw_hooks_at(entry, {"name"});
    // An exact, case-sensitive match on the name. An entry that is no object or has no name is not
    // ours to judge and is passed on.
    if (name != nullptr && *name == kOpenClawFileName) continue;
    files.push_back(entry);
  }
  return files;
}

json process_hook_at_root(OpenClawHook kind, const OpenClawHookInput& input, const fs::path& root,
                          const DocumentWriter& writer,
                          const mcp_tools::ResidentTransport& transport, std::FILE* err) {
  // Only a starting value: the work below or the handler replaces it.
  Result<json> answer = Error("OpenClaw hook did not run");
  try {
    // Recorded before the work, so an event whose work then fails or runs out of time has already
    // been recorded. A returned error is only warned about and the work goes on; an exception
    // thrown here skips the work.
    Status recorded = session_recording::record_event_if_enabled(
        RecordingProvider::OpenClaw, root, session_id(input, kind), recorded_event_name(kind),
        openclaw_hooks_payload(kind, input));
    if (!recorded.ok()) openclaw_hooks_warn(err, "session recording failed open", recorded.error());
    answer = openclaw_hooks_work(kind, input, root, writer, transport);
  } catch (const std::exception& e) {
    // The route runs this on the service's worker threads: nothing may escape.
    answer = Error(e.what());
  }
  if (answer.ok()) return std::move(*answer);
  openclaw_hooks_warn(err, "hook failed open", answer.error());
  return default_output(kind, input);
}

json process_http_hook_with_writer(
    OpenClawHook kind, const json& body, const fs::path& workspace_root,
    std::function<Status(const records::source::SourceDocument&)> writer) {
  Result<OpenClawHookInput> input = common::json_tree::read_tree<OpenClawHookInput>(body);
  if (!input.ok()) {
    openclaw_hooks_warn(stderr, "hook received invalid input", input.error());
    return invalid_input_output();
  }
  // The route has already checked the workspace against the allowed roots; a root that is gone
  // leaves the agent's event as it was.
  Result<fs::path> root = hook_paths::canonical(workspace_root);
  if (!root.ok()) return default_output(kind, *input);
  // With no transport or stream given, a bootstrap searches through the default resident transport
  // and warnings go to standard error.
  return process_hook_at_root(kind, *input, *root, writer);
}

Status emit(const json& answer, std::FILE* out) {
  std::string text = openclaw_hooks_compact(answer);
  text.push_back('\n');
  // The stream lock is recursive, so fwrite and fflush can take it again inside. It keeps other
  // threads from writing between the two calls.
  flockfile(out);
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
  // Saved before funlockfile, which could change errno. A short write skips the flush, so the
  // value then comes from fwrite.
  const int error = errno;
  funlockfile(out);
  if (!written) return Error("failed to write OpenClaw hook output", error);
  return {};
}

Status run_hook_fd(OpenClawHook kind, int fd, const fs::path& root, std::FILE* out, std::FILE* err,
                   const OpenClawHookRunOptions& options) {
  // Without a decoded input there is no file list to hand back, so a bootstrap too gets the
  // invalid-input answer here; later failures can use default_output.
  Result<OpenClawHookInput> input = read_bounded_json<OpenClawHookInput>(fd);
  if (!input.ok()) {
    openclaw_hooks_warn(err, "hook received invalid input", input.error());
    return emit(invalid_input_output(), out);
  }
  Result<fs::path> workspace = openclaw_hooks_workspace(kind, *input, root);
  if (!workspace.ok()) {
    openclaw_hooks_warn(err, "hook failed open", workspace.error());
    return emit(default_output(kind, *input), out);
  }
  // The settled workspace is asked, so the budget follows the folder the event names and not the
  // configured root.
  const std::uint64_t budget =
      options.budget_ms.value_or(hook_settings::hook_timeout_ms(*workspace));
  const bool capture = kind == OpenClawHook::AgentEnd || kind == OpenClawHook::BeforeReset;
  // The worker owns copies of everything it reads: it may outlive this call at the deadline.
  Result<json> answer = hook_settings::run_with_budget(
      budget, capture,
      [kind, input = *input, workspace = *workspace, transport = options.transport,
       err]() -> Result<json> {
        // Holds references to the captures of the enclosing lambda. That works because the writer
        // is used only within this one call; a writer kept for longer would need copies.
        const DocumentWriter writer = [&workspace, &transport](const SourceDocument& document) {
          // The session is read back from the document's filters, so what is sent matches what the
          // conversion stored; without that filter an empty text is sent.
          const auto session = document.filters.find("session_id");
          return mcp_tools::upsert_hook_documents(
              workspace, kOpenClawProviderId,
              session != document.filters.end() ? session->second : std::string(), {document},
              transport);
        };
        return process_hook_at_root(kind, input, workspace, writer, transport, err);
      },
      options.grace);
  // process_hook_at_root has already turned failures of the work into an answer, so an error here
  // comes from the budgeted run itself.
  if (answer.ok()) return emit(*answer, out);
  openclaw_hooks_warn(err, "hook failed open", answer.error());
  // `input` is still whole because the worker was given a copy, not the original.
  return emit(default_output(kind, *input), out);
}

Status run_hook_fd(OpenClawHook kind, int fd, const fs::path& root, std::FILE* out, std::FILE* err,
                   const mcp_tools::ResidentTransport& transport) {
  OpenClawHookRunOptions options;
  options.transport = transport;
  return run_hook_fd(kind, fd, root, out, err, options);
}

Status run_hook(OpenClawHook event, const fs::path& root) {
  return hook_settings::end_hook_command(run_hook_fd(event, STDIN_FILENO, root, stdout, stderr));
}

}  // namespace kelvarin::integrations::openclaw::hooks
