// The Model Context Protocol's JSON-RPC 2.0 messages as every MCP server of the program speaks
// them: the request it reads, the reply it writes, the tool definitions that front ends list, and
// the stdio transport that carries them (one JSON object per line, or a block of headers with
// Content-Length followed by a body; each reply leaves in the framing of its request).
//
//   Result<JsonRpcRequest> request = request_from_json(R"({"jsonrpc":"2.0","id":1,...})");
//   std::string reply = to_json(text_response(request->id, "done"));
//   // {"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"done","type":"text"}]}}
//
//   InputReader input(0);
//   Status served = serve_requests(input, 1, handler, ServeObservers{});
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::integrations::mcp_transport {

// One incoming message. An absent id and a JSON null id both mean that the message has no id (a
// notification); absent and null params both mean none.
struct JsonRpcRequest {
  std::optional<nlohmann::json> id;
  std::string method;
  std::optional<nlohmann::json> params;
};

// One JSON object: `method` (a string) is required, `id` and `params` may hold any value, every
// other member (`jsonrpc` included) is ignored unread. White space may follow the object; a
// member named twice, malformed JSON or trailing characters fail with the JSON reader's error.
Result<JsonRpcRequest> request_from_json(std::string_view text);

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
};

// One reply: `result` or `error`, never both.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// Compact JSON with the fields in declared order ("jsonrpc", "id", "result", "error"; an error's
// "code" before "message"); absent fields are left out, never written as null. Values inside
// (ids, results) keep their keys in byte order.
std::string to_json(const JsonRpcResponse& response);

// One entry of a front end's tool list.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // a JSON Schema object
};

// {"description", "inputSchema", "name"}: as every generic value, with its keys in byte order.
nlohmann::json to_value(const ToolDefinition& tool);

// The reply whose result is the text {"content": [{"type": "text", "text": text}]}, carrying
// `id`; there is no error flag.
JsonRpcResponse text_response(std::optional<nlohmann::json> id, std::string text);

// ---- the stdio transport ----------------------------------------------------------------------

// A buffered reader over a file descriptor (standard input: 0), 8 KiB buffer by default. Reads
// are retried when a signal interrupts them; the descriptor stays the caller's.
class InputReader {
 public:
  explicit InputReader(int fd, std::size_t buffer_size = 8192);

  // The bytes up to and including the next line feed, at most `cap` bytes (without a line feed
  // when the cap or the end of input comes first); empty at the end of input. Fails with
  // "stream did not contain valid UTF-8" when the bytes read are not well-formed UTF-8.
  Result<std::string> read_line(std::size_t cap);
  // Exactly `n` bytes; fails with "failed to fill whole buffer" when the input ends first.
  Result<std::string> read_exact(std::size_t n);

 private:
  // Refills the empty buffer; false at the end of input.
  Result<bool> fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  std::size_t end_ = 0;
};

// One request with its framing: true for a line message, false for a Content-Length block.
struct FramedRequest {
  JsonRpcRequest request;
  bool line_framed = true;
};

// The next request; none at the end of input; a failure for a message that cannot be read.
//
// A line whose first byte is "{" is a whole message (at most 1048576 bytes, line feed included).
// Any other line belongs to a header block, which ends at an empty line and must have named the
// body's length with exactly "Content-Length:" (the value trimmed, an unsigned decimal with an
// optional "+", at most 1048576); a block holds at most 100 header lines and 65536 bytes. The end
// of input inside a header block is the end of input; inside a body it is a failure.
Result<std::optional<FramedRequest>> read_request(InputReader& input);

// Writes the reply in the request's framing to `fd`: compact JSON and a line feed, or
// "Content-Length: {n}\r\n\r\n" and the JSON with nothing after it. One write loop; SIGPIPE is
// ignored for the process, so a closed pipe is a failure (EPIPE), never a signal.
Status write_response(int fd, const JsonRpcResponse& response, bool line_framed);

// Called by serve_requests: on_request with the method of every message read (notifications
// included), on_error when the handler fails, on_written after every reply written. Any of them
// may be empty.
struct ServeObservers {
  std::function<void(std::string_view method)> on_request;
  std::function<void(std::string_view method, const Error& failure)> on_error;
  std::function<void()> on_written;
};

// Takes the request (handed over, not copied) and returns the whole reply, its id included.
using RequestHandler = std::function<Result<JsonRpcResponse>(JsonRpcRequest request)>;

// The server loop: success at the end of input, the first read or write failure otherwise.
//
// Requests are handled strictly one at a time; a message without an id is never handed to the
// handler and gets no reply. A handler failure is printed to standard error as "kelvarin MCP
// request '{method}' failed: {failure}" and answered with code -32603 "Internal error while
// handling MCP request"; the loop goes on. Nothing is ever written for a message that fails to
// read. The first loop of the process also schedules the daily release check.
Status serve_requests(InputReader& input, int output_fd, const RequestHandler& handler,
                      const ServeObservers& observers);

}  // namespace kelvarin::integrations::mcp_transport
