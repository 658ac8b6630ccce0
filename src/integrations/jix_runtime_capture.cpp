// The Jix Runtime hook's storing side: the records of finished turns and runs, and tool calls and
// results in pieces, with tool values sanitized so that credentials do not reach memory.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/jix_runtime.hpp"
#include "integrations/session_recording.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::jix_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::source::SourceDocument;

constexpr std::string_view kJixCaptureProvider = "quorel_runtime";
constexpr std::string_view kJixCaptureRedacted = "[REDACTED]";
constexpr std::size_t kJixCaptureFilterBytes = 256;
// Room in a request for what surrounds the documents (member names, provider, replace group).
constexpr std::size_t kJixCaptureEnvelopeBytes = 1'024;
constexpr std::array<std::string_view, 10> kJixCaptureSecretKeys = {
    "api_key",    "apikey",   "authorization", "bearer", "cookie",
    "credential", "password", "private_key",   "secret", "token"};

const json* jix_capture_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string_view> jix_capture_text(const json& object, std::string_view name) {
  const json* value = jix_capture_member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

bool jix_capture_secret_key(std::string_view key) {
  const std::string lowered = common::ascii::lower(key);
  for (const std::string_view word : kJixCaptureSecretKeys) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

void jix_capture_sanitize(json& value) {
  if (value.is_string()) {
    if (session_recording::contains_credential_material(value.get_ref<const std::string&>())) {
      value = std::string(kJixCaptureRedacted);
    }
  } else if (value.is_array()) {
    for (json& item : value)
      jix_capture_sanitize(item);
  } else if (value.is_object()) {
    for (auto& member : value.items()) {
      if (jix_capture_secret_key(member.key())) {
        member.value() = std::string(kJixCaptureRedacted);
      } else {
        jix_capture_sanitize(member.value());
      }
    }
  }
}

// Appends the compact JSON text of `value` to `out` without building it apart first, so that a
// large tool value is not held twice as text.
void jix_capture_append_json(std::string& out, const json& value) {
  nlohmann::detail::serializer<json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                json::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

// The length of the compact JSON text of `value`, found by writing it nowhere.
std::size_t jix_capture_json_size(const json& value) {
  class Counter : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    void write_character(char /*c*/) override { ++size; }
    void write_characters(const char* /*s*/, std::size_t length) override { size += length; }
    std::size_t size = 0;
  };
  auto counter = std::make_shared<Counter>();
  nlohmann::detail::serializer<json> serializer(counter, ' ', json::error_handler_t::replace);
  serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  return counter->size;
}

// The bytes `text` takes as a JSON string's content.
std::size_t jix_capture_escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else if (byte < 0x20) {
      size += 6;
    } else {
      size += 1;
    }
  }
  return size;
}

// What every document of one capture shares.
struct JixCaptureCommon {
  std::string root_text;
  std::string root_id;
  std::string group;
  std::string session_filter;
  std::map<std::string, std::string> filters;
};

JixCaptureCommon jix_capture_common(const fs::path& root, const HookInvocation& invocation,
                                    std::string_view kind) {
  JixCaptureCommon common;
  common.root_text = common::unicode::from_utf8_lossy(root.native());
  common.root_id = records::ids::stable_doc_id_from_source(common.root_text);
  const std::optional<std::string_view> session_id =
      jix_capture_text(invocation.payload, "sessionId");
  const bool has_session = session_id && !common::unicode::is_white_space_only(*session_id);
  common.group = fmt::format("{}:{}:{}", kJixCaptureProvider, common.root_text,
                             has_session ? *session_id : std::string_view(invocation.run_id));
  common.session_filter = has_session ? std::string(*session_id) : common.group;
  common.filters["provider"] = std::string(kJixCaptureProvider);
  common.filters["project_root"] = common.root_text;
  common.filters["run_id"] = invocation.run_id;
  common.filters["capture_type"] = std::string(kind);
  common.filters["session_id"] = common.session_filter;
  if (const std::optional<std::string_view> turn = jix_capture_text(invocation.payload, "turnId")) {
    common.filters["turn_id"] = std::string(cut_at_boundary(*turn, kJixCaptureFilterBytes));
  }
  return common;
}

// Sends the pieces of a capture, each batch under kToolCaptureRequestBytes as a request: the first
// replaces the capture's group, the others add to it.
class JixCaptureSender {
 public:
  JixCaptureSender(const fs::path& root, const JixCaptureCommon& common, std::string capture_id,
                   const mcp_tools::ResidentTransport& transport)
      : root_(root), common_(common), capture_id_(std::move(capture_id)), transport_(transport) {
    limit_ = kToolCaptureRequestBytes;
    const std::size_t envelope = kJixCaptureEnvelopeBytes + 2 * root.native().size() +
                                 jix_capture_escaped_size(common.session_filter) +
                                 capture_id_.size();
    limit_ = envelope < limit_ / 2 ? limit_ - envelope : limit_ / 2;
  }

  // Whether documents taking `estimate` bytes in a request go in one request.
  bool fits(std::size_t estimate) const { return estimate <= limit_; }

  // `estimate`: the bytes the piece takes in a request.
  Status add(SourceDocument piece, std::size_t estimate) {
    if (!batch_.empty() && batch_bytes_ + estimate > limit_) KELVARIN_TRY_STATUS(flush());
    batch_bytes_ += estimate;
    batch_.push_back(std::move(piece));
    return {};
  }

  Status flush() {
    if (batch_.empty()) return {};
    std::vector<SourceDocument> batch = std::move(batch_);
    batch_.clear();
    batch_bytes_ = 0;
    if (sent_++ == 0) {
      return mcp_tools::replace_hook_documents(root_, kJixCaptureProvider, common_.session_filter,
                                               "tool_capture_id", capture_id_, std::move(batch),
                                               transport_);
    }
    return mcp_tools::upsert_hook_documents(root_, kJixCaptureProvider, common_.session_filter,
                                            std::move(batch), transport_);
  }

 private:
  const fs::path& root_;
  const JixCaptureCommon& common_;
  std::string capture_id_;
  const mcp_tools::ResidentTransport& transport_;
  std::size_t limit_ = 0;
  std::vector<SourceDocument> batch_;
  std::size_t batch_bytes_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace

std::string sanitize_tool_value(json& value) {
  jix_capture_sanitize(value);
  std::string text;
  jix_capture_append_json(text, value);
  return text;
}

Status capture(const fs::path& root, const HookInvocation& invocation, std::string_view kind,
               const mcp_tools::ResidentTransport& transport) {
  const json& payload = invocation.payload;
  const std::string_view status = jix_capture_text(payload, "status").value_or("unknown");
  std::string content;
  std::string_view id_part = invocation.run_id;
  if (kind == "turn") {
    const std::string_view user = jix_capture_text(payload, "userMessage").value_or("");
    const std::string_view assistant = jix_capture_text(payload, "assistantResponse").value_or("");
    if (common::unicode::is_white_space_only(user) &&
        common::unicode::is_white_space_only(assistant))
      return {};
    // Turn texts are what the user and the agent wrote: lines that carry credentials are stored
    // replaced.
    content = fmt::format(
        "Jix Runtime completed turn\n\n{}\n\nStatus: {}",
        agent_hooks::redact(fmt::format("User: {}\n\nAssistant: {}", user, assistant)), status);
    const std::optional<std::string_view> turn_id = jix_capture_text(payload, "turnId");
    if (turn_id && !turn_id->empty()) id_part = *turn_id;
  } else {
    content = fmt::format("Jix Runtime run {} ended with status: {}", invocation.run_id, status);
  }

  JixCaptureCommon common = jix_capture_common(root, invocation, kind);
  SourceDocument document = SourceDocument::with_stable_doc_id_from_source({
      .source = fmt::format("jix-runtime://{}/{}-{}", common.root_id, id_part, kind),
      .content = std::move(content),
      .concept_ = std::string(kind),
      .group_id = common.group,
      .timestamp = invocation.timestamp,
      .author_agent = std::string(kJixCaptureProvider),
  });
  document.filters = std::move(common.filters);
  std::vector<SourceDocument> documents;
  documents.push_back(std::move(document));
  return mcp_tools::upsert_hook_documents(root, kJixCaptureProvider, common.session_filter,
                                          std::move(documents), transport);
}

Status capture_tool_event(const fs::path& root, HookInvocation& invocation, std::string_view kind,
                          const mcp_tools::ResidentTransport& transport,
                          std::optional<std::string>* result_context) {
  json& payload = invocation.payload;
  const std::optional<std::string_view> tool_text = jix_capture_text(payload, "toolName");
  if (!tool_text || common::unicode::is_white_space_only(*tool_text)) {
    return Error("Jix tool hook payload is missing toolName");
  }
  const std::string tool(cut_at_boundary(*tool_text, kJixCaptureFilterBytes));
  const std::optional<std::string_view> use_id_text = jix_capture_text(payload, "toolUseId");
  if (!use_id_text || common::unicode::is_white_space_only(*use_id_text)) {
    return Error("Jix tool hook payload is missing toolUseId");
  }
  const std::string use_id(*use_id_text);
  if (common::unicode::is_white_space_only(invocation.run_id))
    return Error("Jix tool hook payload is missing runId");

  const char* result_key = nullptr;
  if (jix_capture_member(payload, "toolResponse") != nullptr) {
    result_key = "toolResponse";
  } else if (jix_capture_member(payload, "toolError") != nullptr) {
    result_key = "toolError";
  }
  if (kind == "tool_result" && result_key == nullptr) return {};

  // The content is written in one string of its final size: the tool values are sanitized where
  // they are and their text appended, so a large result is held once as a value and once as
  // text, never more.
  json* input =
      payload.is_object() && payload.contains("toolInput") ? &payload["toolInput"] : nullptr;
  if (input != nullptr) jix_capture_sanitize(*input);
  json result;
  if (result_key != nullptr) {
    result = std::move(payload[result_key]);
    payload[result_key] = nullptr;
    jix_capture_sanitize(result);
  }
  std::string content = fmt::format(
      "Jix Runtime tool {}\nTool: {}\nInput: ", result_key == nullptr ? "call" : "result", tool);
  constexpr std::string_view kResultLabel = "\nResult: ";
  content.reserve(
      content.size() + (input != nullptr ? jix_capture_json_size(*input) : 4) +
      (result_key != nullptr ? kResultLabel.size() + jix_capture_json_size(result) : 0));
  if (input != nullptr) {
    jix_capture_append_json(content, *input);
  } else {
    content += "null";
  }
  std::size_t result_at = content.size();
  if (result_key != nullptr) {
    content += kResultLabel;
    result_at = content.size();
    jix_capture_append_json(content, result);
    result = json();
  }
  if (result_context != nullptr && result_key != nullptr) {
    *result_context =
        tool_result_context_text(std::string_view(content).substr(result_at), payload);
  }

  JixCaptureCommon common = jix_capture_common(root, invocation, kind);
  const std::string source =
      fmt::format("jix-runtime://{}/{}/{}-{}", common.root_id, invocation.run_id, use_id, kind);
  SourceDocument whole = SourceDocument::with_stable_doc_id_from_source({
      .source = source,
      .concept_ = fmt::format("{}: {}", kind, tool),
      .group_id = common.group,
      .headings = {tool},
      .timestamp = invocation.timestamp,
      .author_agent = std::string(kJixCaptureProvider),
  });
  whole.filters = std::move(common.filters);
  whole.filters["tool_name"] = tool;
  whole.filters["tool_use_id"] = std::string(cut_at_boundary(use_id, kJixCaptureFilterBytes));
  if (const std::optional<std::string_view> workspace = jix_capture_text(payload, "workspaceId")) {
    whole.filters["workspace_id"] =
        std::string(cut_at_boundary(*workspace, kJixCaptureFilterBytes));
  }
  whole.filters["capture_completeness"] = "complete_sanitized";
  whole.filters["tool_capture_id"] = whole.doc_id;
  whole.filters["chunk_offset_bytes"] = std::string();
  whole.filters["capture_size_bytes"] = std::to_string(content.size());
  // What one piece takes in a request beside its content: the document without content, with
  // room for a longer source, id, offset and length.
  std::string written;
  common::json::Writer writer(written);
  write_json(writer, whole);
  const std::size_t overhead = written.size() + 2 * source.size() + 128;

  const std::string capture_id = whole.doc_id;
  JixCaptureSender sender(root, common, capture_id, transport);
  // A capture too large for one request goes in several. The service answers a replace only once
  // its documents are searchable, and an added batch as soon as it is journaled: the replace then
  // carries the first piece alone, so that the hook does not wait for the whole to be indexed.
  const std::size_t piece_count =
      (content.size() + kToolCapturePieceBytes - 1) / kToolCapturePieceBytes + 1;
  const bool split = !sender.fits(piece_count * overhead + jix_capture_escaped_size(content));
  std::size_t offset = 0;
  for (std::size_t n = 0; offset < content.size(); ++n) {
    const std::string_view piece_text =
        cut_at_boundary(std::string_view(content).substr(offset), kToolCapturePieceBytes);
    SourceDocument piece = whole;
    piece.content = std::string(piece_text);
    piece.doc_length = piece.content.size();
    piece.filters["chunk_offset_bytes"] = std::to_string(offset);
    if (n >= 1) {
      piece.source = fmt::format("{}/chunk/{}", source, n);
      piece.doc_id = records::ids::stable_doc_id_from_source(piece.source);
    }
    const std::size_t estimate = overhead + jix_capture_escaped_size(piece.content);
    KELVARIN_TRY_STATUS(sender.add(std::move(piece), estimate));
    if (split && n == 0) KELVARIN_TRY_STATUS(sender.flush());
    offset += piece_text.size();
  }
  return sender.flush();
}

}  // namespace kelvarin::integrations::jix_runtime
