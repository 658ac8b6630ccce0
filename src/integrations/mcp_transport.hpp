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

struct FramedRequest;
class InputReader;
Result<std::optional<FramedRequest>> read_request(InputReader& input);

// A buffered reader over a file descriptor (standard input: 0), 8 KiB buffer by default. Reads
// are retried when a signal interrupts them; the descriptor stays the caller's.
class InputReader {
 public:
  explicit InputReader(int fd, std::size_t buffer_size = 8192);

  // The bytes up to and including the next line feed, at most `cap` bytes (without a line feed
  // when the cap or the end of input comes first); empty at the end of input. Fails with
  // "stream did not contain valid UTF-8" when the bytes read are not well-formed UTF-8.
  Result<std::string> read_line(std::size_t cap);
  // As read_line, with the bytes as they are.
  Result<std::string> read_raw_line(std::size_t cap);
  // Exactly `n` bytes; fails with "failed to fill whole buffer" when the input ends first.
  Result<std::string> read_exact(std::size_t n);
  // Drops the bytes up to and including the next line feed, or `n` bytes, without keeping them;
  // false when the input ended first.
  Result<bool> skip_line();
  Result<bool> skip(std::uint64_t n);

 private:
  friend Result<std::optional<FramedRequest>> read_request(InputReader& input);

  // Refills the empty buffer; false at the end of input.
  Result<bool> fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  std::size_t end_ = 0;

  // What is left of a message that was answered as unreadable before it was read to its end; the
  // next read_request drops it first. In this order: the rest of an over-long line, the rest of a
  // header block (up to its blank line, or up to a line that is a message of its own), and the
  // body the block announced.
  struct Leftover {
    bool rest_of_line = false;
    bool rest_of_block = false;
    std::optional<std::uint64_t> body;
  };
  Leftover leftover_;
};

// One message read: a request with its framing, or, when `unreadable` is set, a message that
// could not be read, with the error it is answered with (under id null, in its framing; `request`
// is then empty).
struct FramedRequest {
  JsonRpcRequest request;
  bool line_framed = true;
  std::optional<JsonRpcError> unreadable;
};

// The next message; none at the end of input; a failure when the input cannot be read (a read
// error, or the end of input inside a body).
//
// A line whose first byte is "{" is a whole message (at most 1048576 bytes, line feed included).
// Any other line belongs to a header block, which ends at an empty line and must have named the
// body's length with exactly "Content-Length:" (the value trimmed, an unsigned decimal with an
// optional "+", at most 1048576); a block holds at most 100 header lines and 65536 bytes. The end
// of input inside a header block is the end of input. Blank lines (empty, or spaces and tabs)
// before a message are skipped.
//
// A message that breaks these rules or is not a request comes back `unreadable`, as soon as that
// is known; whatever is left of it is dropped by the next read without being held in memory:
//   -32700 parse error: invalid UTF-8, an over-long line or body, a header block that names no
//          length, names it twice or wrongly, or is too long, and text that is not JSON;
//   -32600 invalid request: JSON that is not an object, a member named twice, no string method.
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
// handler and gets no reply. "ping" is answered with an empty result by the loop itself. A
// handler failure is printed to standard error as "kelvarin MCP request '{method}' failed:
// {failure}" and answered with code -32603 "Internal error while handling MCP request"; the loop
// goes on. A message that cannot be read is answered with its error under id null, a warning
// line goes to standard error, and the loop goes on. The first loop of the process also
// schedules the daily release check.
Status serve_requests(InputReader& input, int output_fd, const RequestHandler& handler,
                      const ServeObservers& observers);

}  // namespace kelvarin::integrations::mcp_transport
