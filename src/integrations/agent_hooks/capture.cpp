// Agent turn capture: what the session transcript gained since the previous capture becomes
// memory documents in the workspace's resident service. Each transcript message becomes an
// observation document, the capture as a whole a summary document, and a whole-session context
// document links them. Credential lines are replaced before anything leaves the hook, and the
// transcript cursor moves only past what the service accepted.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/date.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "integrations/transcript_cursor.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::agent_hooks {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::source::SourceDocument;

// Control enters at capture, which finds the transcript and hands a request to capture_transcript.
// That reads pieces from the stored cursor, turns each into redacted messages with
// conversation_messages, builds documents with capture_documents and upserts them. Only then is
// the cursor set to the piece's end, so a failed upsert leaves the piece to be read again.
// Document ids derive from provider, project, session and a key per document, so the same message
// or turn offset gives the same id again. The cursor on disk is the one state that outlives a
// call; within a call, the read size can only shrink.
constexpr std::string_view kAgentCaptureRedacted = "[REDACTED]";
constexpr std::string_view kAgentCaptureTruncated = "[truncated]";
constexpr std::string_view kAgentCaptureObservationType = "session-observation";
constexpr std::string_view kAgentCaptureContextType = "session-context";

// Compact or pretty JSON text; a string that is not valid UTF-8 is written with U+FFFD in place of
// its bad bytes rather than failing.
std::string agent_capture_dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The member `key` of an object, or null.
const json* agent_capture_member(const json& value, std::string_view key) {
  // Anything that is not an object counts as lacking the member, so callers can pass any parsed
  // line. A member holding JSON null still gives a non-null pointer. The pointer refers into
  // `value` and must not outlive it.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> agent_capture_text_member(const json& value, std::string_view key) {
  const json* member = agent_capture_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The line's member when the line has it, else the message's; kept only when it is text.
std::optional<std::string> agent_capture_line_or_message(const json& line,
                                                         std::string_view line_key,
                                                         const json& message,
                                                         std::string_view message_key) {
  // Presence decides, not type: if the line has the member but it is a number or null, the result
  // is empty and the message's own member is not tried.
  const json* member = agent_capture_member(line, line_key);
  if (member == nullptr) member = agent_capture_member(message, message_key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The lines of a text: split at line feeds, a carriage return before a line feed dropped, and
// nothing after a final line feed.
std::vector<std::string_view> agent_capture_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  // Looping while text is left is what drops the empty piece after a final line feed: "a\r\nb\n"
  // gives "a" and "b", while "a\n\nb" gives "a", an empty line and "b". The views point into
  // `text`, which has to outlive them.
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    std::string_view line = text.substr(begin, feed - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = feed + 1;
  }
  return lines;
}

// The longest prefix of valid UTF-8 `text` of at most `most` bytes that ends on a character
// boundary, followed by the truncation mark.
std::string agent_capture_cut(std::string_view text, std::uint64_t most) {
  // Text that fits is returned without the mark. Cut text can be longer than `most`, because the
  // mark is added after the cut.
  if (text.size() <= most) return std::string(text);
  std::size_t end = static_cast<std::size_t>(most);
  // Here `end` is below the text's size, so text[end] is the first byte left out. If it continues
  // a character, the cut moves back to that character's first byte: with a two-byte character at
  // bytes 9 and 10, a limit of 10 keeps 9 bytes.
  while (end > 0 && common::unicode::is_continuation_byte(text[end]))
    --end;
  std::string cut(text.substr(0, end));
  cut += kAgentCaptureTruncated;
  return cut;
}

// The message's content text before redaction.
std::string agent_capture_message_content(const json& message) {
  std::string content;
  if (const json* value = agent_capture_member(message, "content"); value != nullptr) {
    if (value->is_string()) {
      content = value->get<std::string>();
    } else if (value->is_array()) {
      const std::vector<std::string> blocks = text_blocks(*value);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) content += '\n';
        content += blocks[i];
      }
    }
  }
  // Reached when content is missing, an empty string, neither text nor array, or an array that
  // yields no text. The whole message then stands in as compact JSON on one line, so a single
  // credential in it makes redact replace all of it.
  if (content.empty()) content = agent_capture_dump(message);
  return content;
}

std::string agent_capture_observation_key(const ConversationMessage& message, std::uint64_t index) {
  // The message's own id is preferred because it does not depend on where a piece starts. An empty
  // id counts as none, since it would give all such messages of a session the same key.
  if (message.id && !message.id->empty()) return fmt::format("observation-{}", *message.id);
  return fmt::format("observation-{}", index);
}

// The bytes of the documents' JSON in a request body.
std::uint64_t agent_capture_json_bytes(const std::vector<SourceDocument>& documents) {
  // Only the documents are counted, not the separators or the request around them, so the sum is
  // compared with a limit on document bytes.
  std::uint64_t bytes = 0;
  for (const SourceDocument& document : documents)
    bytes += document.to_json_tree().dump().size();
  return bytes;
}

}  // namespace

// ---- documents ------------------------------------------------------------------------------

std::string_view as_str(MemoryType type) {
  // These names become part of the source string that document ids are derived from, so changing
  // one gives later documents of that type new ids.
  switch (type) {
    case MemoryType::Checkpoint:
      return "checkpoint";
    case MemoryType::Outcome:
      return "outcome";
    case MemoryType::SessionSummary:
      return "session-summary";
  }
  // Reached only for a value that is none of the enumerators, which a cast can produce.
  return "outcome";
}

void insert_optional(std::map<std::string, std::string>& filters, std::string_view key,
                     const std::optional<std::string>& value) {
  // A blank value leaves the key out altogether; any other value is stored untrimmed and
  // overwrites an earlier entry under that key.
  if (value && !common::unicode::is_white_space_only(*value)) filters[std::string(key)] = *value;
}

Result<std::string> project_id(const Provider& provider, const fs::path& working_directory) {
  std::error_code ec;
  // Resolving symbolic links and relative parts gives one directory the same project id whichever
  // way it is spelled. The directory must exist, or the call fails with the system's error.
  const fs::path canonical = fs::canonical(working_directory, ec);
  if (ec) {
    return Error(ec.message(), ec.value())
        .context(fmt::format("failed to canonicalize {} working directory {}", provider.display,
                             common::unicode::from_utf8_lossy(working_directory.native())));
  }
  std::string id =
      records::ids::stable_doc_id_from_source(common::unicode::from_utf8_lossy(canonical.native()));
  // The id is cut by length, not by comparison, so this relies on stable_doc_id_from_source
  // starting its result with "doc:".
  id.erase(0, std::string_view("doc:").size());
  return id;
}

Result<SourceDocument> into_source_document(const Provider& provider,
                                            const AgentDocument& document) {
  KELVARIN_ASSIGN_OR_RETURN(const std::string project,
                            project_id(provider, document.working_directory));
  const std::string_view type = as_str(document.memory_type);
  std::string source =
      fmt::format("{}{}/{}/{}", provider.source_scheme, project, document.session_id, type);
  // All documents of one type in a session share the same source, so the key is what tells them
  // apart. This has to run before `source` is moved into the document below.
  const std::string doc_id =
      records::ids::stable_doc_id_from_source(fmt::format("{}/{}", source, document.document_key));
  SourceDocument out = SourceDocument::with_stable_doc_id_from_source({
      .source = std::move(source),
      .content = fmt::format("{} {}\n{}", provider.content_prefix, type,
                             common::unicode::trim_white_space(document.content)),
      .concept_ = std::string(type),
      .group_id = fmt::format("{}{}:{}", provider.group_prefix, project, document.session_id),
      .headings = {std::string(type)},
      .links = document.affected_paths,
      .timestamp = document.timestamp,
      .author_agent = std::string(provider.id),
  });
  // Replaces the id derived from the source alone with the one that includes the document key.
  out.doc_id = doc_id;
  out.filters["provider"] = std::string(provider.id);
  out.filters["project_id"] = project;
  out.filters["session_id"] = document.session_id;
  out.filters["document_type"] = std::string(type);
  insert_optional(out.filters, "command_name", document.command_name);
  insert_optional(out.filters, "command_args", document.command_args);
  return out;
}

// ---- messages and capture -------------------------------------------------------------------

std::vector<std::string> text_blocks(const json& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  for (const json& block : content) {
    const std::optional<std::string> type = agent_capture_text_member(block, "type");
    if (type && (*type == "text" || *type == "input_text" || *type == "output_text")) {
      std::optional<std::string> text = agent_capture_text_member(block, "text");
      // A text block with missing, non-text or empty text is dropped, while a block of another
      // type is kept as JSON below.
      if (text && !text->empty()) texts.push_back(std::move(*text));
      continue;
    }
    std::string rendered;
    try {
      // Indented output puts each member on its own line, so redaction, which works by line, can
      // replace one member and keep the others. Line feeds inside a string stay escaped, so a
      // multi-line value is judged as one line.
      rendered = agent_capture_dump(block, 2);
    } catch (const json::exception&) {
      rendered = "[unserializable block]";
    }
    // A block of type "tool_use" starts with "[tool_use] " and then its JSON; a block without a
    // text type is labelled "[content]".
    texts.push_back(fmt::format("[{}] {}", type.value_or("content"), rendered));
  }
  return texts;
}

// Judges one line and carries the private key state to the next, so lines must come in order and
// each text needs its own redactor. The key body holds no keyword to recognise it by, which is why
// the state is needed.
bool LineRedactor::replaces(std::string_view line) {
  // The PEM boundary markers (RFC 7468), lower-cased.
  static constexpr std::string_view kOpening = "-----begin ";
  static constexpr std::string_view kClosing = "-----end ";
  // Searched for in the lower-cased line, so entries must be lower case. A match anywhere replaces
  // the whole line: "Next token: 5" is replaced as well.
  static constexpr std::string_view kKeywords[] = {
      "api_key", "apikey",    "api key",   "access_token", "access token", "authorization:",
      "bearer ", "password=", "password:", "token=",       "token:"};
  const std::string lower = common::ascii::lower(line);
  const bool private_key = lower.find("private key") != std::string::npos;
  const bool opens = private_key && lower.find(kOpening) != std::string::npos;
  const bool closes = private_key && lower.find(kClosing) != std::string::npos;
  // The block state is read before it is updated below, so the closing line of an open block is
  // still replaced.
  bool replace = opens || in_key_block_ || session_recording::contains_credential_material(line);
  for (const std::string_view keyword : kKeywords) {
    if (replace) break;
    replace = lower.find(keyword) != std::string::npos;
  }
  // The closing marker wins when both are on one line, as in a key held in one JSON string;
  // otherwise the lines after it would be replaced too. Lines with neither marker leave the state
  // alone.
  if (opens || closes) in_key_block_ = !closes;
  return replace;
}

// Keeps the number and order of lines, one mark for each replaced line, so the observation still
// shows where something was taken out. Line ends become plain line feeds and a final one is
// dropped.
std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  LineRedactor redactor;
  bool first = true;
  for (const std::string_view line : agent_capture_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += redactor.replaces(line) ? kAgentCaptureRedacted : line;
  }
  return out;
}

std::string current_timestamp() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(common::clock::now().time_since_epoch())
          .count();
  constexpr std::int64_t kSecondsPerDay = 86'400;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t in_day = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // before the epoch gives day 0 and -1, corrected here to day -1 and 86399, which is 23:59:59.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --days;
  }
  const std::optional<common::date::Date> date = common::date::Date::from_day_number(days);
  // The timestamp has a four-digit year, so a clock outside years 0 to 9999 gives the epoch
  // instead of a text of another shape.
  if (!date || date->year() < 0 || date->year() > 9999) return "1970-01-01T00:00:00+00:00";
  return fmt::format("{}T{:02}:{:02}:{:02}+00:00", date->to_string(), in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
}

std::vector<std::string> affected_paths(const json& extra) {
  std::vector<std::string> paths;
  const json* member = agent_capture_member(extra, "affected_paths");
  if (member == nullptr || !member->is_array()) return paths;
  for (const json& item : *member) {
    // Items that are not text are skipped, and the order of the others is kept.
    if (item.is_string()) paths.push_back(item.get<std::string>());
  }
  return paths;
}

std::vector<ConversationMessage> conversation_messages(const Provider& provider,
                                                       std::string_view window_text,
                                                       std::uint64_t max_content_bytes) {
  std::vector<ConversationMessage> messages;
  for (const std::string_view text : agent_capture_lines(window_text)) {
    // Parsing without exceptions lets a blank or incomplete line be passed over without losing the
    // rest of the window.
    const json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (line.is_discarded()) continue;
    const json* message = agent_capture_member(line, "message");
    // Providers with response_items may also wrap a message as the payload of a "response_item"
    // line. It is looked at only when the line has no "message" member.
    if (message == nullptr && provider.response_items &&
        agent_capture_text_member(line, "type") == std::optional<std::string>("response_item")) {
      message = agent_capture_member(line, "payload");
    }
    if (message == nullptr) continue;

    ConversationMessage out;
    // The role falls back from the message's own role to the line's type, and then to the literal
    // "message".
    out.role = agent_capture_text_member(*message, "role")
                   .value_or(agent_capture_text_member(line, "type").value_or("message"));
    std::string content = agent_capture_message_content(*message);
    // Content of white space only gets a visible placeholder, so the message still yields an
    // observation and keeps its place in the numbering.
    if (common::unicode::is_white_space_only(content)) content = "[empty message content]";
    out.content = redact(content);
    // Cutting comes after redaction so that each line is judged whole; a cut made first could
    // remove the part that marks a line as a credential. A limit of 0 means no cut.
    if (max_content_bytes > 0) out.content = agent_capture_cut(out.content, max_content_bytes);
    out.timestamp = agent_capture_line_or_message(line, "timestamp", *message, "timestamp");
    out.id = agent_capture_line_or_message(line, "uuid", *message, "id");
    messages.push_back(std::move(out));
  }
  return messages;
}

std::string summary_text(MemoryType type, const std::vector<ConversationMessage>& messages,
                         const std::vector<std::string>& affected_paths) {
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Blank messages are skipped but still counted, so if the second of three is blank the
    // sections are numbered 1 and 3, matching positions in `messages`. With no section left the
    // result is empty, even when there are affected paths.
    if (common::unicode::is_white_space_only(messages[i].content)) continue;
    sections.push_back(
        fmt::format("Observation {} [{}]:\n{}", i + 1, messages[i].role, messages[i].content));
  }
  if (sections.empty()) return {};
  std::string text = fmt::format(
      "Memory type: {}\nParsed transcript text observations in source order. Credentials are "
      "redacted.",
      as_str(type));
  for (const std::string& section : sections) {
    text += '\n';
    text += section;
  }
  if (!affected_paths.empty())
    text += fmt::format("\nAffected paths: {}", fmt::join(affected_paths, ", "));
  return text;
}

// Returns one observation per message in transcript order, then the summary, then the context. The
// order matters, because the context links whatever was added before it. An error in any document
// discards the whole set.
Result<std::vector<SourceDocument>> capture_documents(
    const Provider& provider, const CaptureRequest& request, std::uint64_t start_offset,
    const std::vector<ConversationMessage>& messages, const std::string& now) {
  std::vector<SourceDocument> documents;
  documents.reserve(messages.size() + 2);

  AgentDocument base;
  base.session_id = request.session_id;
  base.working_directory = request.project_root;
  base.affected_paths = request.affected_paths;

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ConversationMessage& message = messages[i];
    // A byte offset plus a message position: a piece starting at 1200 with three messages gives
    // 1200, 1201 and 1202. Every message takes a line of more than one byte, so the numbers stay
    // below the piece's end and do not meet those of the next piece.
    const std::uint64_t index = start_offset + i;
    AgentDocument observation = base;
    observation.document_key = agent_capture_observation_key(message, index);
    observation.content = fmt::format("{}\n{}", message.role, message.content);
    observation.timestamp = message.timestamp;
    // The type shapes the source, group and content heading, which keep "session-summary". The
    // lines after the conversion change only the filter, concept and headings to the observation
    // type.
    observation.memory_type = MemoryType::SessionSummary;
    KELVARIN_ASSIGN_OR_RETURN(SourceDocument out, into_source_document(provider, observation));
    out.filters["document_type"] = std::string(kAgentCaptureObservationType);
    out.filters["speaker"] = message.role;
    out.filters["observation_index"] = std::to_string(index);
    out.concept_ = std::string(kAgentCaptureObservationType);
    out.headings = {std::string(kAgentCaptureObservationType)};
    documents.push_back(std::move(out));
  }

  AgentDocument summary = base;
  // Keyed by the piece's start, so each piece of a capture has its own summary and a resend from
  // the same offset gets the same id.
  summary.document_key = fmt::format("turn-{}", start_offset);
  summary.content = summary_text(request.memory_type, messages, request.affected_paths);
  summary.timestamp = now;
  summary.memory_type = request.memory_type;
  KELVARIN_ASSIGN_OR_RETURN(SourceDocument summary_out, into_source_document(provider, summary));
  if (const auto project = summary_out.filters.find("project_id");
      project != summary_out.filters.end()) {
    summary_out.filters["semantic_scope"] = fmt::format("project:{}", project->second);
  }
  documents.push_back(std::move(summary_out));

  AgentDocument context = base;
  context.document_key = "whole-session";
  context.content = fmt::format("Session {} context. Observations are linked in source order.",
                                request.session_id);
  context.timestamp = now;
  context.memory_type = MemoryType::SessionSummary;
  KELVARIN_ASSIGN_OR_RETURN(SourceDocument context_out, into_source_document(provider, context));
  context_out.filters["document_type"] = std::string(kAgentCaptureContextType);
  context_out.concept_ = std::string(kAgentCaptureContextType);
  context_out.headings = {std::string(kAgentCaptureContextType)};
  // The conversion filled the links with the affected paths; here they give way to document ids.
  // The context itself is not yet in `documents`, so it does not link to itself.
  context_out.links.clear();
  for (const SourceDocument& before : documents)
    context_out.links.push_back(before.doc_id);
  // The "::" form replaces the id built from the document key. It depends only on provider,
  // project and session, so later captures of the session write to the same context document.
  context_out.doc_id =
      records::ids::stable_doc_id_from_source(context_out.source + "::whole-session");
  documents.push_back(std::move(context_out));
  return documents;
}

Result<CaptureReport> capture_transcript(const Provider& provider, const CaptureRequest& request,
                                         const mcp_tools::ResidentTransport& transport,
                                         std::uint64_t piece_bytes, std::uint64_t body_bytes) {
  CaptureReport report;
  if (!request.transcript_path) return report;
  const fs::path state =
      session_recording::provider_state_dir(provider.recording, request.project_root);
  // Each round reads the rest of the window from the cursor; a piece whose documents are too
  // large for one request ends the round, and the next one reads smaller pieces.
  std::uint64_t round_bytes = piece_bytes;
  for (bool again = true; again;) {
    again = false;
    KELVARIN_ASSIGN_OR_RETURN(
        std::vector<transcript_cursor::CaptureWindow> pieces,
        transcript_cursor::read_pieces_since_last_capture(state, request.session_id,
                                                          *request.transcript_path, round_bytes));
    for (transcript_cursor::CaptureWindow& piece : pieces) {
      // Only a piece that is one overlong line can hold a content above the piece size.
      const std::uint64_t length = piece.end_offset - piece.start_offset;
      // Compared with `piece_bytes`, not the shrunken `round_bytes`, so smaller rounds do not
      // shorten messages that would have been kept whole. With a piece size of 1000, a 5000-byte
      // line has its content cut at 1000 bytes.
      const std::uint64_t most = piece_bytes > 0 && length > piece_bytes ? piece_bytes : 0;
      const std::vector<ConversationMessage> messages =
          conversation_messages(provider, piece.text, most);
      // The messages hold their own copies, so the raw text can be released before the documents
      // add several more copies of it.
      piece.text.clear();
      piece.text.shrink_to_fit();
      if (!messages.empty()) {
        KELVARIN_ASSIGN_OR_RETURN(std::vector<SourceDocument> documents,
                                  capture_documents(provider, request, piece.start_offset, messages,
                                                    current_timestamp()));
        // The summary repeats every message, so the documents can hold well over the piece's own
        // size. A piece with a single message is sent whatever its size, because reading less
        // could not split it further.
        if (messages.size() > 1 && agent_capture_json_bytes(documents) > body_bytes) {
          // Half of what was really read, not just of the limit: a limit of 1000000 and a piece of
          // 300000 bytes give 150000, so the next round does split this piece. The floor of 1
          // matters because 0 stands for no limit.
          const std::uint64_t size = round_bytes == 0 ? length : std::min(round_bytes, length);
          round_bytes = std::max<std::uint64_t>(size / 2, 1);
          again = true;
          // Pieces handled earlier in this round are already behind the cursor, so the next round
          // starts at this one and sends nothing twice.
          break;
        }
        // Taken before the documents are moved into the call.
        const std::size_t count = documents.size();
        KELVARIN_TRY_STATUS(mcp_tools::upsert_hook_documents(request.project_root, provider.id,
                                                             request.session_id,
                                                             std::move(documents), transport));
        report.requests_sent += 1;
        report.documents_sent += count;
      }
      // A piece without messages also moves the cursor, so lines that yield nothing are not read
      // again at every capture. A failed upsert has returned before this point.
      KELVARIN_TRY_STATUS(
          transcript_cursor::mark_captured(state, request.session_id, piece.end_offset));
      report.cursor_offset = piece.end_offset;
    }
  }
  return report;
}

Result<HookOutput> capture(const Provider& provider, const fs::path& root, const HookInput& input,
                           MemoryType type, const mcp_tools::ResidentTransport& transport) {
  CaptureRequest request;
  request.memory_type = type;
  request.project_root = root;
  request.session_id = input.session_id;
  // A provider's own search takes precedence; when it finds nothing, the path from the hook input
  // is not tried in its place.
  request.transcript_path = provider.find_transcript != nullptr
                                ? provider.find_transcript(provider, root, input)
                                : input.transcript_path;
  // No transcript is not an error: the hook succeeds with an empty output.
  if (!request.transcript_path) return HookOutput{};
  request.affected_paths = affected_paths(input.extra);
  Result<CaptureReport> report = capture_transcript(provider, request, transport);
  // Only a failure is passed on; the counts and cursor position in the report are not part of the
  // hook's output.
  if (!report.ok()) return std::move(report).error();
  return HookOutput{};
}

}  // namespace kelvarin::integrations::agent_hooks
