// The Gemini CLI hook's memory work: retrieval of context for prompts and tools, and the capture of
// the conversation as one session-memory document per session and document type.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/gemini_cli/hooks.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/project.hpp"

namespace kelvarin::integrations::gemini_cli::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::source::SourceDocument;

// The number of hits asked of the search; retrieve may use fewer, since it skips some hits and
// stops once the context is long enough.
constexpr std::uint64_t kGeminiMemoryTopK = 5;
constexpr std::size_t kGeminiMemoryExcerptLines = 8;
// Compared after an entry has been appended, so the context can end above it: at 7,900 bytes an
// entry of 300 still goes in whole, and the loop stops at 8,200.
constexpr std::size_t kGeminiMemoryContextBytes = 8'000;
// Counted in characters, not bytes: a line of two-byte letters may keep up to 16,000 bytes.
constexpr std::size_t kGeminiMemoryLineCharacters = 8'000;
constexpr std::string_view kGeminiMemoryRedacted = "[REDACTED]";

// The members an object contributes to the capture text, in this order.
constexpr std::string_view kGeminiMemoryTextMembers[] = {"content", "text",     "message",
                                                         "output",  "response", "result"};
// The extra input members a capture without transcript reads, in this order.
constexpr std::string_view kGeminiMemoryFallbackMembers[] = {"response", "result",  "output",
                                                             "message",  "content", "text"};
// Lower-cased (ASCII letters only), a line holding one of these is replaced.
constexpr std::string_view kGeminiMemoryCredentialWords[] = {"api_key", "authorization", "password",
                                                             "secret", "token"};

// A member that is missing, null or of another type gives the fallback, so a hit of unexpected
// shape never makes the string conversion throw.
std::string gemini_memory_text(const json& hit, std::string_view name, std::string_view fallback) {
  const auto it = hit.find(name);
  if (it == hit.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative. Parts of a millisecond are cut off: 1.9 ms counts as 1.
std::uint64_t gemini_memory_whole_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The lines of a text split at line feeds, a carriage return before a line feed dropped, and
// nothing after a final line feed.
std::vector<std::string_view> gemini_memory_lines(std::string_view text) {
  // The views point into `text`, so they are valid only as long as the caller's text. "a\r\n\nb"
  // gives "a", "" and "b"; an empty text gives no line at all.
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    std::string_view line =
        text.substr(begin, feed == std::string_view::npos ? std::string_view::npos : feed - begin);
    // The last line without a line feed is taken as it is, a carriage return at its end included.
    if (feed == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = feed + 1;
  }
  return lines;
}

// The first lines of `content`, joined with line feeds.
std::string gemini_memory_excerpt(std::string_view content) {
  std::string excerpt;
  std::size_t taken = 0;
  for (const std::string_view line : gemini_memory_lines(content)) {
    // Tested before the line is added, so a ninth line ends the loop and no line feed is left
    // hanging at the end.
    if (taken == kGeminiMemoryExcerptLines) break;
    if (taken > 0) excerpt += '\n';
    excerpt += line;
    ++taken;
  }
  return excerpt;
}

// The first `most` characters of well-formed UTF-8 `text`.
std::string_view gemini_memory_first_characters(std::string_view text, std::size_t most) {
  // Only the first byte of each character is counted, and the cut falls on the first byte of the
  // character after the last one wanted, so no multi-byte character is split. With "aéb" and 2,
  // the count reaches 2 at "é", its second byte is skipped, and the cut at byte 3 leaves "aé".
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (common::unicode::is_continuation_byte(text[i])) continue;
    if (characters == most) return text.substr(0, i);
    ++characters;
  }
  return text;
}

// The whole line is formatted first and flushed at once; a failed write is ignored, because a
// warning must not change the result of the hook.
void gemini_memory_warn(std::FILE* err, const Error& error) {
  const std::string line =
      fmt::format("warning: Kelvarin Gemini hook failed open: {}\n", error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

// The path may hold bytes that are not UTF-8, so it is converted before it enters the message.
Error gemini_memory_read_error(Error cause, const fs::path& path) {
  return std::move(cause).context("failed to read Gemini-compatible transcript {}",
                                  common::unicode::from_utf8_lossy(path.native()));
}

// The transcript as a JSON value (its text as a JSON text when it is not JSON), or none when the
// path names no regular file: that is warned about and the capture reads the input instead.
Result<std::optional<json>> gemini_memory_transcript(const fs::path& path, std::FILE* err) {
  // The overload with an error code reports a missing or unreachable path here instead of
  // throwing.
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    gemini_memory_warn(err, gemini_memory_read_error(Error(ec.message(), ec.value()), path));
    return std::optional<json>();
  }
  Result<common::files::UniqueFd> fd = common::files::open_regular_file(canonical.string());
  if (!fd.ok()) {
    gemini_memory_warn(err, gemini_memory_read_error(std::move(fd).error(), path));
    return std::optional<json>();
  }
  Result<std::string> bytes =
      common::files::read_all(fd->get(), std::numeric_limits<std::size_t>::max());
  // Once the file is open, a failed read is returned as an error and ends the capture; only the
  // two cases above fall back to the input.
  if (!bytes.ok()) return gemini_memory_read_error(std::move(bytes).error(), path);
  // The text travels as JSON to the resident service: ill-formed UTF-8 becomes U+FFFD first.
  std::string text = common::unicode::from_utf8_lossy(*bytes);
  Result<json> parsed = decode_hook_json(text);
  if (parsed.ok()) return std::optional<json>(std::move(*parsed));
  // A JSON string is what collect_capture_text takes as a single text, so a plain-text transcript
  // needs no path of its own.
  return std::optional<json>(json(std::move(text)));
}

// The capture source of an input without a readable transcript.
json gemini_memory_input_source(const GeminiHookInput& input) {
  // The order in which members are set does not decide the order of the captured text:
  // collect_capture_text looks them up in the order of kGeminiMemoryTextMembers.
  json source = json::object();
  if (input.tool_response) source["response"] = *input.tool_response;
  for (const std::string_view name : kGeminiMemoryFallbackMembers) {
    const auto it = input.extra.find(std::string(name));
    // An extra member named "response" replaces the tool response set above.
    if (it != input.extra.end()) source[std::string(name)] = it->second;
  }
  return source;
}

}  // namespace

// Searches with the prompt or the tool name and turns the hits into a text list for the agent.
// Both telemetry calls discard their results, so a failure to record never costs the caller the
// context.
Result<GeminiHookOutput> retrieve(const fs::path& root, std::string_view event_name,
                                  const GeminiHookInput& input,
                                  const mcp_tools::ResidentTransport& transport) {
  // A prompt that is present but blank is not replaced by the tool name; the next line then
  // returns an empty output without a search or a telemetry record.
  const std::string query = input.prompt ? *input.prompt : input.tool_name.value_or("");
  if (common::unicode::is_white_space_only(query)) return GeminiHookOutput{};
  const auto started = std::chrono::steady_clock::now();
  Result<json> found = mcp_tools::search_hook_documents(root, kGeminiProviderId, input.session_id,
                                                        query, kGeminiMemoryTopK, transport);
  // Points into `found`, which must therefore stay unmoved until the loop below is done. It stays
  // null when the reply has no "results" array, and that counts as an empty result, not as a
  // failure.
  const json* results = nullptr;
  if (found.ok()) {
    const auto it = found->find("results");
    if (it != found->end() && it->is_array()) results = &*it;
  }
  const bool empty = found.ok() && (results == nullptr || results->empty());
  (void)services::telemetry::record_project_query(root, gemini_memory_whole_ms(started),
                                                  !found.ok(), empty);
  // Returned only after the query was recorded, so failed searches appear in the telemetry too.
  if (!found.ok()) return std::move(found).error();

  std::string context;
  std::vector<json> retrieved;
  if (results != nullptr) {
    for (const json& hit : *results) {
      if (!hit.is_object() || !agent_hooks::found_by_search(hit)) continue;
      const std::string source = gemini_memory_text(hit, "source", "");
      const std::string excerpt = gemini_memory_excerpt(gemini_memory_text(hit, "content", ""));
      // Tested on the excerpt, not the content: a hit whose first eight lines are blank is skipped
      // even if text follows.
      if (common::unicode::is_white_space_only(excerpt)) continue;
      context += fmt::format("\n- Source: {}\n  {}\n", source, excerpt);
      const auto score = hit.find("score");
      // Each entry matches one appended to the context, so the telemetry lists what the agent is
      // given and not every hit found.
      retrieved.push_back(json{{"excerpt", excerpt},
                               {"score", score != hit.end() ? *score : json(nullptr)},
                               {"source", source},
                               {"type", gemini_memory_text(hit, "document_type", "memory")}});
      if (context.size() > kGeminiMemoryContextBytes) break;
    }
  }
  (void)services::telemetry::record_memory_retrieval(
      root, kGeminiProviderId, input.session_id, query, gemini_memory_whole_ms(started), retrieved);
  // Without a usable hit the context is empty, and the retrieval is still recorded with an empty
  // list.
  return GeminiHookOutput::additional_context(event_name, std::move(context));
}

// Walks the value depth first and appends each non-blank string, trimmed. Numbers, booleans, null
// and object members outside kGeminiMemoryTextMembers add nothing. {"text": " hi ", "id": 7,
// "content": ["a", {"output": "b"}]} gives "a", "b", "hi", because "content" is looked up before
// "text".
void collect_capture_text(const json& value, std::vector<std::string>& texts) {
  if (value.is_string()) {
    const std::string_view trimmed =
        common::unicode::trim_white_space(value.get_ref<const std::string&>());
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  } else if (value.is_array()) {
    for (const json& element : value)
      collect_capture_text(element, texts);
  } else if (value.is_object()) {
    for (const std::string_view name : kGeminiMemoryTextMembers) {
      const auto it = value.find(name);
      if (it != value.end()) collect_capture_text(*it, texts);
    }
  }
}

// Works line by line: blank lines are dropped, the others trimmed and either replaced whole or cut
// to length. "Token: x\n\n ok " becomes "[REDACTED]\nok".
std::string redact_capture_text(std::string_view text) {
  std::string out;
  for (const std::string_view raw : gemini_memory_lines(text)) {
    const std::string_view line = common::unicode::trim_white_space(raw);
    if (line.empty()) continue;
    // Used only for the word test; the output keeps the line's own case.
    const std::string lower = common::ascii::lower(line);
    bool credential = session_recording::contains_credential_material(line);
    for (const std::string_view word : kGeminiMemoryCredentialWords) {
      if (credential) break;
      // A match inside a longer word counts as well, so a line with "tokens used" is replaced too.
      credential = lower.find(word) != std::string::npos;
    }
    if (!out.empty()) out += '\n';
    if (credential) {
      out += kGeminiMemoryRedacted;
    } else {
      // The cut comes after the tests, so a credential word beyond the 8,000th character still
      // replaces the line.
      out += gemini_memory_first_characters(line, kGeminiMemoryLineCharacters);
    }
  }
  return out;
}

Status capture(const fs::path& root, const GeminiHookInput& input, std::string_view document_type,
               const mcp_tools::ResidentTransport& transport, std::FILE* err) {
  std::optional<json> source;
  if (input.transcript_path) {
    KELVARIN_ASSIGN_OR_RETURN(source, gemini_memory_transcript(*input.transcript_path, err));
  }
  // Reached with no value when the input names no transcript or the transcript could not be
  // opened.
  if (!source) source = gemini_memory_input_source(input);

  std::vector<std::string> texts;
  collect_capture_text(*source, texts);
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  // Runs on the joined text, so a string that itself holds line feeds is judged line by line.
  // Lines that were all replaced still count as text and are stored; only a capture with no text
  // at all ends below without an upsert.
  const std::string redacted = redact_capture_text(joined);
  if (common::unicode::is_white_space_only(redacted)) return {};

  const std::string type(document_type);
  // The source is built from provider, session and type alone, so a later capture of the same
  // session and type carries the same source, while content and timestamp differ.
  SourceDocument document = SourceDocument::with_stable_doc_id_from_source({
      .source = fmt::format("{}://{}/{}", kGeminiProviderId, input.session_id, type),
      .content = fmt::format("{} {}\n{}", kGeminiProviderId, type, redacted),
      .concept_ = type,
      .group_id = fmt::format("{}-session:{}", kGeminiProviderId, input.session_id),
      .headings = {type},
      .timestamp = agent_hooks::current_timestamp(),
      .author_agent = std::string(kGeminiProviderId),
  });
  // The length of the captured text itself, without the provider and type line.
  document.doc_length = redacted.size();
  document.filters["provider"] = std::string(kGeminiProviderId);
  document.filters["session_id"] = input.session_id;
  document.filters["document_type"] = type;
  document.filters["source_type"] = "session-memory";
  std::vector<SourceDocument> documents;
  documents.push_back(std::move(document));
  return mcp_tools::upsert_hook_documents(root, kGeminiProviderId, input.session_id,
                                          std::move(documents), transport);
}

}  // namespace kelvarin::integrations::gemini_cli::hooks
