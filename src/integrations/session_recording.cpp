// Promotion of recorded sessions into the project memory, and the JSON form of the promotion and
// replay reports. Promotion only reads the events file, without the session lock: a line being
// appended meanwhile is either not seen yet or seen torn, and a torn line is counted as skipped.
#include "integrations/session_recording.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::session_recording {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::source::SourceDocument;

constexpr std::string_view kPromotionEventsFile = "events.jsonl";
constexpr std::string_view kPromotionConcept = "recorded-session";
// The recorder writes lines of at most 64 KiB; a far longer line is not one of its events.
constexpr size_t kPromotionMaxLineBytes = size_t{16} << 20;
// Writing a payload back out recurses once per level of nesting; a line nested deeper than this
// (no agent event is) is counted as skipped rather than risking the stack.
constexpr size_t kPromotionMaxNesting = 512;

// Whether no array or object of the JSON text is nested deeper than `most` levels (brackets
// inside strings not counted).
bool promotion_nesting_within(std::string_view text, size_t most) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The string member `key` of an object event.
const std::string* promotion_string_member(const json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Turns the lines of one events file into the documents of the promotion.
class PromotionBuilder {
 public:
  PromotionBuilder(std::string_view provider_id, std::string_view session_id, std::string group_id)
      : provider_id_(provider_id),
        session_id_(session_id),
        folder_(safe_component(session_id)),
        group_id_(std::move(group_id)) {}

  // One line of the file, its line feed and a carriage return before it removed.
  void take_line(std::string_view line) {
    if (!common::unicode::is_valid_utf8(line) ||
        !promotion_nesting_within(line, kPromotionMaxNesting)) {
      ++skipped_;
      return;
    }
    json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) {
      ++skipped_;
      return;
    }
    const std::string* kind_text = promotion_string_member(event, "kind");
    const std::string kind = kind_text ? *kind_text : std::string("event");
    if (kind == "session_start" || kind == "session_end") {
      ++skipped_;
      return;
    }
    uint64_t sequence = 0;
    json payload = nullptr;
    std::optional<std::string> timestamp;
    if (event.is_object()) {
      if (const auto found = event.find("sequence");
          found != event.end() && found->is_number_unsigned()) {
        sequence = found->get<uint64_t>();
      }
      if (const auto found = event.find("payload"); found != event.end()) {
        payload = std::move(*found);
      }
      if (const std::string* text = promotion_string_member(event, "timestamp")) timestamp = *text;
    }
    documents_.push_back(make_document(kind, sequence, payload, std::move(timestamp)));
    imported_.push_back(documents_.back().doc_id);
  }

  std::vector<SourceDocument>& documents() { return documents_; }
  std::vector<std::string>& imported() { return imported_; }
  uint64_t skipped() const { return skipped_; }

 private:
  SourceDocument make_document(const std::string& kind, uint64_t sequence, const json& payload,
                               std::optional<std::string> timestamp) const {
    SourceDocument document;
    document.doc_id = fmt::format("session-recording:{}:{}:{}", provider_id_, folder_, sequence);
    document.source =
        fmt::format("kelvarin://{}/session/{}/{}", provider_id_, session_id_, sequence);
    document.content = fmt::format("Recorded session event ({}):\n{}", kind,
                                   payload.dump(2, ' ', false, json::error_handler_t::replace));
    document.concept_ = std::string(kPromotionConcept);
    document.group_id = group_id_;
    document.headings = {kind};
    document.timestamp = std::move(timestamp);
    document.doc_length = document.content.size();
    document.author_agent = std::string(provider_id_);
    document.filters["provider"] = std::string(provider_id_);
    document.filters["session_id"] = std::string(session_id_);
    document.filters["event_kind"] = kind;
    document.filters["source_type"] = std::string(kPromotionConcept);
    return document;
  }

  std::string_view provider_id_;
  std::string_view session_id_;
  std::string folder_;
  std::string group_id_;
  std::vector<SourceDocument> documents_;
  std::vector<std::string> imported_;
  uint64_t skipped_ = 0;
};

// Reads the events file in pieces and hands each line to the builder: pieces separated by line
// feeds, a carriage return before the line feed removed, a final piece without a line feed
// included.
Status promotion_read_events(const fs::path& path, PromotionBuilder& builder) {
  Result<common::files::UniqueFd> file = common::files::open_regular_file(path.string());
  if (!file.ok()) {
    return std::move(file).error().context(fmt::format(
        "failed to read recorded session {}", common::unicode::from_utf8_lossy(path.native())));
  }
  Status read = common::files::read_lines(
      file->get(), kPromotionMaxLineBytes, [&builder](std::optional<std::string_view> line) {
        // A line too long to hold is no event of ours: it counts as skipped, as any other
        // unreadable line.
        std::string_view text = line.value_or(std::string_view());
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        builder.take_line(text);
      });
  if (!read.ok()) {
    return std::move(read).error().context(fmt::format(
        "failed to read recorded session {}", common::unicode::from_utf8_lossy(path.native())));
  }
  return ok_status();
}

}  // namespace

RecordingProvider recording_provider(cli::SessionProvider provider) {
  switch (provider) {
    case cli::SessionProvider::Claude:
      return RecordingProvider::Claude;
    case cli::SessionProvider::Codex:
      return RecordingProvider::Codex;
    case cli::SessionProvider::Gemini:
      return RecordingProvider::GeminiCli;
    case cli::SessionProvider::Agy:
      return RecordingProvider::Agy;
    case cli::SessionProvider::Dovi:
      return RecordingProvider::Dovi;
    case cli::SessionProvider::OpenClaw:
      return RecordingProvider::OpenClaw;
    case cli::SessionProvider::Hermes:
      return RecordingProvider::Hermes;
  }
  return RecordingProvider::Claude;  // unreachable: the switch names every provider
}

void write_json(common::json::Writer& w, const SessionImportReport& report) {
  w.begin_object();
  w.field("session_id", report.session_id);
  w.field("group_id", report.group_id);
  w.field("imported_document_ids", report.imported_document_ids);
  w.field("skipped_events", report.skipped_events);
  w.end_object();
}

void write_json(common::json::Writer& w, const ReplayReport& report) {
  w.begin_object();
  w.field("provider", report.provider);
  w.field("baseline_session_id", report.baseline_session_id);
  w.field("replay_session_id", report.replay_session_id);
  w.field("replay_archive", report.replay_archive);
  w.field("kelvarin_enabled", report.kelvarin_enabled);
  w.field("exit_code", report.exit_code);
  w.field("output_bytes", report.output_bytes);
  w.field("prompt_count", report.prompt_count);
  w.field("recorded_event_count", report.recorded_event_count);
  w.field("recording_complete", report.recording_complete);
  w.end_object();
}

Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id) {
  return promote_recorded_session(provider, root, session_root, session_id,
                                  mcp_tools::default_resident_transport());
}

Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& sessions, const std::string& session_id,
    const mcp_tools::ResidentTransport& transport) {
  // The id travels in JSON strings: the documents' fields, the request and the report.
  if (!common::unicode::is_valid_utf8(session_id)) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("session id is not valid UTF-8: {}",
                             common::unicode::from_utf8_lossy(session_id)));
  }
  const RecordingProvider recording = recording_provider(provider);
  const std::string_view provider_id = as_str(recording);
  const fs::path events = sessions.value_or(session_root(recording, root)) /
                          safe_component(session_id) / kPromotionEventsFile;

  SessionImportReport report;
  report.session_id = session_id;
  report.group_id = fmt::format("{}-session:{}", provider_id, session_id);
  PromotionBuilder builder(provider_id, session_id, report.group_id);
  KELVARIN_TRY_STATUS(promotion_read_events(events, builder));
  if (!builder.documents().empty()) {
    KELVARIN_TRY_STATUS(mcp_tools::upsert_hook_documents(
        root, provider_id, session_id, std::move(builder.documents()), transport));
  }
  report.imported_document_ids = std::move(builder.imported());
  report.skipped_events = builder.skipped();
  return report;
}

}  // namespace kelvarin::integrations::session_recording
