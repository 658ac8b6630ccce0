// The JSON-RPC records of the MCP servers: reading one request with the strict reader (so that a
// member named twice is refused, as a generic JSON parser would silently keep one of them) and
// writing one reply with its fields in declared order; then the stdio transport that frames them
// and the loop that serves them one at a time.
#include "integrations/mcp_transport.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/child_process.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "records/memory_api/url_query.hpp"
#include "services/updater/check.hpp"

namespace kelvarin::integrations::mcp_transport {

namespace {

// Compact JSON; ill-formed UTF-8 in a text is written as U+FFFD rather than refused, so that a
// reply can always be written.
std::string transport_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<JsonRpcRequest> request_from_json(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document document, common::json::Document::parse(text));
  const common::json::Value& root = document.root();
  if (!root.is_object()) return common::json::invalid_type(root, "struct JsonRpcRequest");

  JsonRpcRequest request;
  bool has_method = false;
  std::set<std::string_view> seen;
  // Members are taken in input order, so the first offending member is the one reported.
  for (const common::json::Member& member : root.members()) {
    if (!seen.insert(member.key()).second) return common::json::duplicate_field(member);
    if (member.key() == "method") {
      if (!member.value.is_string()) return common::json::invalid_type(member.value, "a string");
      request.method = std::string(member.value.as_string());
      has_method = true;
    } else if (member.key() == "id") {
      if (!member.value.is_null()) request.id = common::json_tree::to_tree(member.value);
    } else if (member.key() == "params") {
      if (!member.value.is_null()) request.params = common::json_tree::to_tree(member.value);
    }
  }
  if (!has_method) return common::json::missing_field(root, "method");
  return request;
}

std::string to_json(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  out += transport_dump(response.jsonrpc);
  if (response.id) {
    out += ",\"id\":";
    out += transport_dump(*response.id);
  }
  if (response.result) {
    out += ",\"result\":";
    out += transport_dump(*response.result);
  }
  if (response.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.error->code);
    out += ",\"message\":";
    out += transport_dump(response.error->message);
    out += '}';
  }
  out += '}';
  return out;
}

nlohmann::json to_value(const ToolDefinition& tool) {
  nlohmann::json value = nlohmann::json::object();
  value["name"] = tool.name;
  value["description"] = tool.description;
  value["inputSchema"] = tool.input_schema;
  return value;
}

JsonRpcResponse text_response(std::optional<nlohmann::json> id, std::string text) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array({std::move(item)});
  JsonRpcResponse response;
  response.id = std::move(id);
  response.result = std::move(result);
  return response;
}

// ---- the stdio transport ----------------------------------------------------------------------

namespace {

// One line, line feed included; a line is read with one byte more so that an overlong one shows.
constexpr std::size_t kTransportMaxMessageBytes = 1'048'576;
// All lines of one header block, line endings and the closing blank line included.
constexpr std::size_t kTransportMaxHeaderBytes = 65'536;
// Non-blank lines of one header block.
constexpr std::size_t kTransportMaxHeaderLines = 100;
// Matched byte for byte: a header name in another case is just another header.
constexpr std::string_view kTransportContentLength = "Content-Length:";

constexpr std::int64_t kTransportInternalErrorCode = -32603;

}  // namespace

InputReader::InputReader(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

Result<bool> InputReader::fill() {
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

Result<std::string> InputReader::read_line(std::size_t cap) {
  std::string line;
  while (line.size() < cap) {
    if (begin_ == end_) {
      KELVARIN_ASSIGN_OR_RETURN(const bool more, fill());
      if (!more) break;
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = std::min(end_ - begin_, cap - line.size());
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1
                        : available;
    line.append(start, take);
    begin_ += take;
    if (feed != nullptr) break;
  }
  if (!common::unicode::is_valid_utf8(line)) {
    return Error(ErrorCode::kInvalidArgument, "stream did not contain valid UTF-8");
  }
  return line;
}

Result<std::string> InputReader::read_exact(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = std::min(n, end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, got);
  begin_ += got;
  while (got < n) {
    const std::size_t left = n - got;
    if (left < buffer_.size()) {
      // A short remainder goes through the buffer, so the next message's first bytes come along.
      KELVARIN_ASSIGN_OR_RETURN(const bool more, fill());
      if (!more) return Error(ErrorCode::kIo, "failed to fill whole buffer");
      const std::size_t take = std::min(left, end_ - begin_);
      std::memcpy(out.data() + got, buffer_.data() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    const ssize_t r = ::read(fd_, out.data() + got, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (r == 0) return Error(ErrorCode::kIo, "failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<std::optional<FramedRequest>> read_request(InputReader& input) {
  std::size_t header_lines = 0;
  std::size_t header_bytes = 0;
  std::optional<std::uint64_t> content_length;
  while (true) {
    KELVARIN_ASSIGN_OR_RETURN(std::string line, input.read_line(kTransportMaxMessageBytes + 1));
    // The end of input, also after some lines of an unfinished header block: they are dropped.
    if (line.empty()) return std::optional<FramedRequest>();
    if (line.size() > kTransportMaxMessageBytes) {
      return Error(
          ErrorCode::kInvalidArgument,
          fmt::format("MCP line or request exceeds {} byte limit", kTransportMaxMessageBytes));
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) {
      content.remove_suffix(1);
    }

    // Only a line that starts with the object itself is a message; whatever header lines came
    // before it are forgotten.
    if (!content.empty() && content.front() == '{') {
      KELVARIN_ASSIGN_OR_RETURN(JsonRpcRequest request, request_from_json(content));
      return FramedRequest{std::move(request), true};
    }

    header_bytes += line.size();
    if (header_bytes > kTransportMaxHeaderBytes) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("MCP headers exceed {} bytes", kTransportMaxHeaderBytes));
    }

    if (content.empty()) {
      if (!content_length) {
        return Error(ErrorCode::kInvalidArgument, "missing Content-Length header");
      }
      if (*content_length > kTransportMaxMessageBytes) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("MCP request body exceeds {} byte limit: {} bytes",
                                 kTransportMaxMessageBytes, *content_length));
      }
      // Allocated only now that the length passed the limit.
      KELVARIN_ASSIGN_OR_RETURN(std::string body,
                                input.read_exact(static_cast<std::size_t>(*content_length)));
      KELVARIN_ASSIGN_OR_RETURN(JsonRpcRequest request, request_from_json(body));
      return FramedRequest{std::move(request), false};
    }

    if (header_lines >= kTransportMaxHeaderLines) {
      return Error(ErrorCode::kInvalidArgument, "too many MCP headers");
    }
    if (content.starts_with(kTransportContentLength)) {
      if (content_length) {
        return Error(ErrorCode::kInvalidArgument, "duplicate Content-Length header");
      }
      Result<std::uint64_t> value = records::memory_api::parse_unsigned_decimal(
          common::unicode::trim_white_space(content.substr(kTransportContentLength.size())));
      if (!value.ok()) return std::move(value).error().context("invalid Content-Length header");
      content_length = *value;
    }
    ++header_lines;
  }
}

Status write_response(int fd, const JsonRpcResponse& response, bool line_framed) {
  common::child_process::ignore_sigpipe();
  std::string json = to_json(response);
  std::string out;
  if (line_framed) {
    out = std::move(json);
    out += '\n';
  } else {
    out = fmt::format("Content-Length: {}\r\n\r\n", json.size());
    out += json;
  }
  // Straight to the descriptor: nothing stays buffered, so there is nothing left to flush.
  return common::files::write_all(fd, out);
}

Status serve_requests(InputReader& input, int output_fd, const RequestHandler& handler,
                      const ServeObservers& observers) {
  static std::once_flag release_check_scheduled;
  std::call_once(release_check_scheduled, [] { services::updater::schedule_daily_check(); });
  // A client that goes away must end the loop with a write failure, not kill the process.
  common::child_process::ignore_sigpipe();

  while (true) {
    KELVARIN_ASSIGN_OR_RETURN(std::optional<FramedRequest> framed, read_request(input));
    if (!framed) return ok_status();
    if (observers.on_request) observers.on_request(framed->request.method);
    // Notifications carry no id and get no reply.
    if (!framed->request.id) continue;

    const nlohmann::json id = *framed->request.id;
    const std::string method = framed->request.method;
    Result<JsonRpcResponse> handled = handler(std::move(framed->request));
    JsonRpcResponse response;
    if (handled.ok()) {
      response = std::move(handled).value();
    } else {
      const Error& failure = handled.error();
      const std::string line =
          fmt::format("kelvarin MCP request '{}' failed: {}\n", method, failure.to_string());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      if (observers.on_error) observers.on_error(method, failure);
      response.id = id;
      response.error =
          JsonRpcError{kTransportInternalErrorCode, "Internal error while handling MCP request"};
    }
    KELVARIN_TRY_STATUS(write_response(output_fd, response, framed->line_framed));
    if (observers.on_written) observers.on_written();
  }
}

}  // namespace kelvarin::integrations::mcp_transport
