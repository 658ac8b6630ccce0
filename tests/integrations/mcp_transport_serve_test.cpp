// The MCP stdio transport driven over real pipes: both framings, the header rules and limits, the
// replies and their framing, messages that cannot be read, ping, handler failures, the observers,
// and a client that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "integrations/mcp_transport.hpp"
#include "services/updater/settings.hpp"

namespace kelvarin::integrations::mcp_transport {
namespace {

using common::files::UniqueFd;
using nlohmann::json;

// The one mebibyte limit the tests expect for a message line, where the line feed counts, and for
// a block's body, where only the body's own bytes do.
constexpr std::size_t kServeTestLimit = 1'048'576;

// Owns both ends of a pipe. The tests steer the loop by closing ends: once no write end is left
// the reader sees end of input, and once the read end is gone a write fails.
struct ServeTestPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Uses a non-fatal expectation because ASSERT macros need a function returning void. If pipe2
// fails, both ends hold -1 and the test goes on to fail at its first read or write.
ServeTestPipe serve_test_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Answers every request with its method and, when there are any, its parameters.
Result<JsonRpcResponse> serve_test_echo(JsonRpcRequest request) {
  // nlohmann's json keeps object keys sorted, so "method" is written before "params" whatever the
  // order of assignment. The expected replies are compared byte for byte and rely on that.
  json result = json::object();
  result["method"] = request.method;
  // Without parameters the key is left out rather than written as null, which is the form
  // serve_test_reply spells out.
  if (request.params) result["params"] = *request.params;
  JsonRpcResponse response;
  response.id = std::move(request.id);
  response.result = std::move(result);
  return response;
}

// The echo's reply to a request without parameters, as written.
std::string serve_test_reply(std::string_view id, std::string_view method) {
  // The id goes in as raw JSON text, so a number is passed as 1 and a string id must bring its own
  // quotes, as in "x" with the quotes included.
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"result":{"method":")" +
         std::string(method) + "\"}}";
}

// Puts a text in the block framing with bare CRLF line endings and no other header. It builds both
// inputs and expected replies; the length is size(), so it counts bytes and not characters.
std::string serve_test_block(std::string_view json_text) {
  return "Content-Length: " + std::to_string(json_text.size()) + "\r\n\r\n" +
         std::string(json_text);
}

// The reply to a message that cannot be read: id null and the error, as written.
std::string serve_test_error(std::int64_t code, std::string_view detail) {
  // Every code other than -32700 gets the "Invalid Request: " prefix; the cases here use only
  // -32600 besides. The message goes through dump() so that quotes and backslashes in the detail
  // are escaped as a JSON string needs.
  const std::string kind = code == -32700 ? "Parse error: " : "Invalid Request: ";
  return std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":)") + std::to_string(code) +
         R"(,"message":)" + json(kind + std::string(detail)).dump() + "}}";
}

// The byte count is spelled out, so this text has to change together with kServeTestLimit.
constexpr std::string_view kServeTestOverlong = "MCP line or request exceeds 1048576 byte limit";

// A header line of exactly `size` bytes, its line ending included.
std::string serve_test_padding_line(std::size_t size) {
  // The 9 is the 7 bytes of "X-Pad: " plus the 2 of the line ending. A size below 9 would wrap
  // around, since the subtraction is unsigned.
  return "X-Pad: " + std::string(size - 9, 'p') + "\r\n";
}

// What a run of the loop leaves behind: how it ended, and every byte it wrote, in order.
struct Served {
  Status status;
  std::string output;
};

// Serves `input`, fed into a pipe from a thread, and gathers everything written to the output
// pipe. The input pipe's read end is closed once the loop has ended, so a feed the loop stopped
// reading ends too.
Served serve_text(std::string input, const RequestHandler& handler,
                  const ServeObservers& observers = {}, std::size_t buffer_size = 8192) {
  // Three threads share the work: one feeds the input, one gathers the output, and the calling
  // thread runs the loop. A pipe holds only a limited amount, so writing a megabyte of input
  // before anyone reads, or leaving large replies unread, would block for good.
  ServeTestPipe in = serve_test_pipe();
  ServeTestPipe out = serve_test_pipe();
  // The closure owns the write end. When the feed thread is done the closure is destroyed and the
  // descriptor closed, which is how the loop gets to see the end of its input.
  std::thread feed([fd = UniqueFd(in.write_end.release()), input = std::move(input)] {
    (void)common::files::write_all(fd.get(), input);  // EPIPE once the loop stopped reading
  });
  std::string output;
  // Borrows the read end, which `out` keeps open until after the join. Only this thread touches
  // `output` while it runs; the caller reads it after joining, so no lock is needed.
  std::thread gather([fd = out.read_end.get(), &output] {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A signal is no end of output, so the read is tried again. Zero bytes means that the write
      // end has been closed.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      output.append(chunk, static_cast<std::size_t>(n));
    }
  });
  InputReader reader(in.read_end.get(), buffer_size);
  Status status = serve_requests(reader, out.write_end.get(), handler, observers);
  in.read_end.reset();
  // This must come before gather.join(): as long as the write end is open, the gathering read
  // never returns 0 and the join would wait forever.
  out.write_end.reset();
  feed.join();
  gather.join();
  return {std::move(status), std::move(output)};
}

// Every test runs without a release host, so that the loop's daily release check, which the
// first serve of the process schedules, has nothing to do.
services::updater::Settings serve_test_no_release_host() {
  services::updater::Settings settings = services::updater::default_settings();
  settings.release_base.clear();
  return settings;
}

class McpTransportServeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so the settings are in place before the
  // test body starts and stay until that object is destroyed.
  services::updater::ScopedSettings no_release_checks_{serve_test_no_release_host()};
};

// The buffer sizes every framing case is read with: a byte at a time, a size that splits lines
// and headers anywhere, and the front ends' own.
const std::vector<std::size_t> kServeTestBufferSizes = {1, 5, 8192};

// Each reply is expected in the framing its own request came in, even when both framings alternate
// in one stream. The cases also hold the header rules that still let a message through, up to the
// exact limits.
TEST_F(McpTransportServeTest, RepliesInTheFramingOfEachRequest) {
  // Despite the variable's name the method is "hello": a real "ping" is answered by the transport
  // itself and would never reach the echo handler.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"hello"})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  const std::string ping_reply = serve_test_reply("1", "hello");
  const std::string list_reply = serve_test_reply("2", "tools/list");
  const std::string list_len = std::to_string(list.size());

  // 99 padding headers and the Content-Length line make exactly 100 header lines, the most a block
  // may have. The test of unreadable messages sends 101.
  std::string hundred_headers;
  for (int i = 0; i < 99; ++i)
    hundred_headers += "X-Header-" + std::to_string(i) + ": v\r\n";
  hundred_headers += "Content-Length: " + list_len + "\r\n\r\n" + list;

  // A block of exactly 65536 bytes: its Content-Length line, one padding line and the blank line.
  const std::string length_line = "Content-Length: " + list_len + "\r\n";
  // The list request is 46 bytes, so length_line takes 20. The padding line is then 65536 - 20 - 2
  // = 65514 bytes, and with the 2 bytes of the blank line the block is exactly 65536.
  const std::string full_block =
      length_line + serve_test_padding_line(65'536 - length_line.size() - 2) + "\r\n" + list;

  // The é takes two bytes in UTF-8, so this text is 47 bytes but 46 characters. A length counted
  // in characters would cut the body one byte short.
  const std::string accented = R"({"id":3,"method":"say","params":{"q":"héllo"}})";
  const std::string accented_reply =
      R"({"jsonrpc":"2.0","id":3,"result":{"method":"say","params":{"q":"héllo"}}})";

  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  // Only a line whose first byte is an opening brace is a message. With a space or a bracket in
  // front it counts as a header line, gets no reply of its own, and the block goes on to its
  // Content-Length. Input that stops inside a header block ends the loop without error or reply.
  // The first block case writes its reply length, 57, by hand, so the framing is not checked
  // against serve_test_block alone.
  const std::vector<Case> cases = {
      {"line", ping + "\n", ping_reply + "\n"},
      {"carriage return and line feed", ping + "\r\n", ping_reply + "\n"},
      {"last line without a line feed", ping, ping_reply + "\n"},
      {"block with a Content-Type header",
       "Content-Length: " + list_len +
           "\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" + list,
       "Content-Length: 57\r\n\r\n" + list_reply},
      {"block with bare line feeds", "Content-Length: " + list_len + "\n\n" + list,
       serve_test_block(list_reply)},
      {"reply length in bytes", serve_test_block(accented), serve_test_block(accented_reply)},
      {"both framings",
       ping + "\n" + serve_test_block(list) + R"({"id":"x","method":"again"})" + "\n",
       ping_reply + "\n" + serve_test_block(list_reply) + serve_test_reply(R"("x")", "again") +
           "\n"},
      {"no id and null id get no reply",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"id":null,"method":"quiet"})"
       "\n" +
           serve_test_block(R"({"method":"notifications/cancelled","params":{}})") + ping + "\n",
       ping_reply + "\n"},
      {"plus sign and no space", "Content-Length:+" + list_len + "\r\n\r\n" + list,
       serve_test_block(list_reply)},
      {"value trimmed of Unicode white space",
       "Content-Length: \t" + list_len + " \u00a0\u3000\r\n\r\n" + list,
       serve_test_block(list_reply)},
      {"a hundred header lines", hundred_headers, serve_test_block(list_reply)},
      {"header block of exactly 65536 bytes", full_block, serve_test_block(list_reply)},
      {"space before a brace is a header line",
       " " + ping + "\r\nContent-Length: " + list_len + "\r\n\r\n" + list,
       serve_test_block(list_reply)},
      {"batch line is a header line",
       "[" + ping + "]\r\nContent-Length: " + list_len + "\r\n\r\n" + list,
       serve_test_block(list_reply)},
      {"line of spaces does not end a block",
       "Content-Length: " + list_len + "\r\n    \r\n\r\n" + list, serve_test_block(list_reply)},
      {"message line forgets an unfinished block",
       "Content-Length: 999\r\nX-Other: 1\r\n" + ping + "\n" + serve_test_block(list),
       ping_reply + "\n" + serve_test_block(list_reply)},
      {"end of input inside a header block", ping + "\nContent-Length: 10\r\nX-Other: 1\r\n",
       ping_reply + "\n"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t buffer_size : kServeTestBufferSizes) {
      Served served = serve_text(c.input, serve_test_echo, {}, buffer_size);
      // googletest evaluates what is streamed in only when the expectation fails, so error() is
      // not called on a status that is ok.
      EXPECT_TRUE(served.status.ok())
          << c.name << " (buffer " << buffer_size << "): " << served.status.error().to_string();
      EXPECT_EQ(served.output, c.output) << c.name << " (buffer " << buffer_size << ")";
    }
  }
}

// After a message that cannot be read, the loop must answer it, find the start of the next
// message, and go on. Each case therefore runs on into a good request, whose reply shows that
// exactly the right bytes were dropped.
TEST_F(McpTransportServeTest, UnreadableMessagesAreAnsweredAndTheLoopGoesOn) {
  // Comes directly behind each case's input. If one byte too many or too few were dropped, this
  // line would be damaged or glued to leftovers and its reply would not match.
  const std::string after = R"({"id":9,"method":"after"})"
                            "\n";
  const std::string after_reply = serve_test_reply("9", "after") + "\n";
  const std::string hello = R"({"id":1,"method":"hello"})";
  const std::string hello_reply = serve_test_reply("1", "hello") + "\n";
  const std::string list = R"({"id":2,"method":"tools/list"})";
  const std::string list_len = std::to_string(list.size());
  const std::string list_line_reply = serve_test_reply("2", "tools/list") + "\n";
  // What the JSON reader says about a text; the transport puts only the error's kind before it.
  auto json_error = [](std::string_view text) {
    // The expected wording comes from the reader itself, so these cases fix the error code, the
    // prefix and the framing, not the parser's phrasing. A text that reads without error gives
    // "(read)", which matches no reply, so a badly chosen case fails.
    Result<JsonRpcRequest> read = request_from_json(text);
    return read.ok() ? std::string("(read)") : read.error().to_string();
  };
  auto line_error = [](std::int64_t code, std::string_view detail) {
    return serve_test_error(code, detail) + "\n";
  };
  auto block_error = [](std::int64_t code, std::string_view detail) {
    return serve_test_block(serve_test_error(code, detail));
  };

  // The loop adds 100 lines, X-Header-0 to X-Header-99. The two inputs then differ in what stands
  // in 101st place: another plain header, or the Content-Length.
  std::string headers_101;
  for (int i = 0; i < 100; ++i)
    headers_101 += "X-Header-" + std::to_string(i) + ": v\r\n";
  std::string length_101st = headers_101;
  // No Content-Length is given here, so there is no body to drop. The text after the blank line is
  // read as an ordinary line message, which is why it needs its line feed.
  headers_101 += "X-Header-100: v\r\n\r\n" + list + "\n";
  // Here the length still counts although its line is one too many: the body is dropped with the
  // block. It has no line feed, so without that the next request would be joined to it.
  length_101st += "Content-Length: " + list_len + "\r\n\r\n" + list;

  const std::string length_line = "Content-Length: " + list_len + "\r\n";
  // One byte more than the largest block: 20 bytes of length line, 65536 - 20 - 1 = 65515 of
  // padding and 2 for the blank line make 65537.
  const std::string over_block =
      length_line + serve_test_padding_line(65'536 - length_line.size() - 1) + "\r\n" + list;

  struct Case {
    std::string name;
    std::string input;   // followed by `after` in every case
    std::string output;  // followed by `after_reply` in every case
  };
  // Text that is not JSON is answered with -32700, JSON that is not a request with -32600. Header
  // names are matched by case, and a value must be one unsigned 64-bit number:
  // 18446744073709551616 is 2^64, the first that does not fit. A body is dropped by its announced
  // length even when the error stood in a header line before it. Invalid UTF-8 is reported by the
  // stream in a line, but by the JSON reader in a body.
  const std::vector<Case> cases = {
      // Blank lines between messages are no message at all.
      {"blank first line", "\r\n", ""},
      {"blank lines between messages", hello + "\n\n  \t\n\r\n", hello_reply},
      // A header block that cannot be read: answered in the block framing; what is left of it,
      // and the body it announced, is dropped.
      {"lower-case header name (the body is then a line)",
       "content-length: " + list_len + "\r\n\r\n" + list + "\n",
       block_error(-32700, "missing Content-Length header") + list_line_reply},
      {"a 101st header line (the body is then a line)", headers_101,
       block_error(-32700, "too many MCP headers") + list_line_reply},
      {"Content-Length as the 101st header line", length_101st,
       block_error(-32700, "too many MCP headers")},
      {"duplicate Content-Length", "Content-Length: 5\r\nContent-Length: 5\r\n\r\n{\"a\"}",
       block_error(-32700, "duplicate Content-Length header")},
      {"negative value", "Content-Length: -1\r\n\r\n",
       block_error(-32700, "invalid Content-Length header: invalid digit found in string")},
      {"lone sign", "Content-Length: +\r\n\r\n",
       block_error(-32700, "invalid Content-Length header: invalid digit found in string")},
      {"empty value", "Content-Length:\r\n\r\n",
       block_error(-32700,
                   "invalid Content-Length header: cannot parse integer from empty string")},
      {"two numbers", "Content-Length: 1 2\r\nX-More: 1\r\n\r\n",
       block_error(-32700, "invalid Content-Length header: invalid digit found in string")},
      {"beyond 64 bits", "Content-Length: 18446744073709551616\r\n\r\n",
       block_error(-32700,
                   "invalid Content-Length header: number too large to fit in target type")},
      {"body over the limit", "Content-Length: 1048577\r\n\r\n" + std::string(1'048'577, '{'),
       block_error(-32700, "MCP request body exceeds 1048576 byte limit: 1048577 bytes")},
      {"header block over 65536 bytes", over_block,
       block_error(-32700, "MCP headers exceed 65536 bytes")},
      {"invalid UTF-8 in a header line", "X-Name: \xc3\r\nContent-Length: 2\r\n\r\n{}",
       block_error(-32700, "stream did not contain valid UTF-8")},
      // A message of text that is not JSON.
      {"empty body", "Content-Length: 0\r\n\r\n", block_error(-32700, json_error(""))},
      {"invalid JSON body", serve_test_block("{\"id\":2,method}"),
       block_error(-32700, json_error("{\"id\":2,method}"))},
      {"invalid UTF-8 in a body", serve_test_block("{\"id\":1,\"method\":\"\xff\"}"),
       block_error(-32700, json_error("{\"id\":1,\"method\":\"\xff\"}"))},
      {"invalid JSON line", "{\"id\":1,\n", line_error(-32700, json_error("{\"id\":1,"))},
      {"characters after the object", hello + " x\n", line_error(-32700, json_error(hello + " x"))},
      {"invalid UTF-8 in a line", "{\"id\":1,\"method\":\"\xff\"}\n",
       line_error(-32700, "stream did not contain valid UTF-8")},
      // JSON that is not a request.
      {"missing method", "{\"id\":1}\n", line_error(-32600, json_error("{\"id\":1}"))},
      {"method that is not a string", "{\"id\":1,\"method\":5}\n",
       line_error(-32600, json_error("{\"id\":1,\"method\":5}"))},
      {"repeated key in a line",
       R"({"id":1,"id":2,"method":"a"})"
       "\n",
       line_error(-32600, json_error(R"({"id":1,"id":2,"method":"a"})"))},
      {"repeated key in a body", serve_test_block(R"({"id":1,"id":2,"method":"a"})"),
       block_error(-32600, json_error(R"({"id":1,"id":2,"method":"a"})"))},
      {"array body", serve_test_block("[1]"), block_error(-32600, json_error("[1]"))},
      {"string body", serve_test_block("\"x\""), block_error(-32600, json_error("\"x\""))},
      {"number body", serve_test_block("42"), block_error(-32600, json_error("42"))},
  };
  for (const Case& c : cases) {
    for (std::size_t buffer_size : kServeTestBufferSizes) {
      std::vector<std::string> handled;
      // Notes the method before the request is moved into the echo. A message that could not be
      // read must leave no entry here.
      RequestHandler handler = [&handled](JsonRpcRequest request) {
        handled.push_back(request.method);
        return serve_test_echo(std::move(request));
      };
      int written = 0;
      ServeObservers observers;
      observers.on_written = [&written] { ++written; };
      ::testing::internal::CaptureStderr();
      Served served = serve_text(c.input + after, handler, observers, buffer_size);
      // Ends the capture within the same pass, since googletest allows only one capture of stderr
      // at a time and the next pass starts another.
      const std::string stderr_text = ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(served.status.ok())
          << c.name << " (buffer " << buffer_size << "): " << served.status.error().to_string();
      EXPECT_EQ(served.output, c.output + after_reply)
          << c.name << " (buffer " << buffer_size << ")";
      // Fatal on purpose, because calling back() on an empty vector is undefined.
      ASSERT_FALSE(handled.empty()) << c.name;
      EXPECT_EQ(handled.back(), "after") << c.name;
      // Each handled request gives one reply, and an error reply with a null id adds one more, the
      // comparison counting as 1. With the lower-case header the handler sees tools/list and
      // after, so 2 + 1 = 3 replies must be reported as written.
      EXPECT_EQ(static_cast<std::size_t>(written),
                handled.size() + (c.output.find("\"id\":null") != std::string::npos))
          << c.name;
      if (c.output.find("\"id\":null") != std::string::npos) {
        EXPECT_TRUE(stderr_text.starts_with("warning: unreadable MCP message answered with "))
            << c.name << ": " << stderr_text;
      }
    }
  }
}

// The block announces 40 bytes but only 8 follow. Unlike an unreadable message this leaves nothing
// to go on with, so the loop ends with an error and sends no reply for it. The reply to the
// request before it must still have been written.
TEST_F(McpTransportServeTest, InputThatEndsInsideABodyStillEndsTheLoopWithAFailure) {
  const std::string hello = R"({"id":1,"method":"hello"})";
  for (std::size_t buffer_size : kServeTestBufferSizes) {
    Served served = serve_text(hello + "\nContent-Length: 40\r\n\r\n{\"id\":1,", serve_test_echo,
                               {}, buffer_size);
    ASSERT_FALSE(served.status.ok()) << buffer_size;
    EXPECT_EQ(served.status.error().to_string(), "failed to fill whole buffer");
    EXPECT_EQ(served.output, serve_test_reply("1", "hello") + "\n");
  }
}

// Pings never reach the handler, though the observers do see them. The echo would put the method
// into its result, so an empty object shows that the transport answered.
TEST_F(McpTransportServeTest, PingIsAnsweredWithAnEmptyResultByTheTransport) {
  std::vector<std::string> events;
  ServeObservers observers;
  observers.on_request = [&events](std::string_view method) {
    events.push_back("request " + std::string(method));
  };
  observers.on_written = [&events] { events.push_back("written"); };
  RequestHandler handler = [&events](JsonRpcRequest request) {
    events.push_back("handle " + request.method);
    return serve_test_echo(std::move(request));
  };
  // Four messages: a ping as a line with a string id, one as a block, one without an id, and
  // "Ping", which is a different method because names are compared by case.
  const std::string input = R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
                            "\n" +
                            serve_test_block(R"({"jsonrpc":"2.0","id":7,"method":"ping"})") +
                            R"({"jsonrpc":"2.0","method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":8,"method":"Ping"})"
                            "\n";
  Served served = serve_text(input, handler, observers);
  EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
  EXPECT_EQ(served.output, R"({"jsonrpc":"2.0","id":"p","result":{}})"
                           "\n" +
                               serve_test_block(R"({"jsonrpc":"2.0","id":7,"result":{}})") +
                               serve_test_reply("8", "Ping") + "\n");
  // The third "request ping" has no "written" after it, as a ping without an id gets no reply.
  // Only "Ping" shows up with a "handle" entry.
  EXPECT_EQ(events,
            (std::vector<std::string>{"request ping", "written", "request ping", "written",
                                      "request ping", "request Ping", "handle Ping", "written"}));
}

// Answers with the length of the request's string parameter, so that megabyte requests get
// short replies.
Result<JsonRpcResponse> serve_test_measure(JsonRpcRequest request) {
  json result = json::object();
  result["method"] = request.method;
  // The parameters must be a JSON string here, since get<std::string>() throws on any other type.
  // A request without parameters counts as length 0.
  result["length"] = request.params ? request.params->get<std::string>().size() : 0;
  JsonRpcResponse response;
  response.id = std::move(request.id);
  response.result = std::move(result);
  return response;
}

// A request whose JSON text is exactly `size` bytes long.
std::string serve_test_request_of_size(std::size_t size) {
  // Head and tail take 33 and 2 bytes, so the size must be at least 35 or the unsigned subtraction
  // below wraps around. A text of 1048576 bytes carries 1048541 letters.
  const std::string head = R"({"id":1,"method":"big","params":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string serve_test_measure_reply(std::size_t text_size) {
  // Takes the 35 bytes around the letters off again: a text of 1048575 bytes must be measured as
  // 1048540.
  const std::size_t length =
      text_size - std::string(R"({"id":1,"method":"big","params":""})").size();
  // "length" stands before "method" because the keys are sorted, not because of the order in which
  // the handler sets them.
  return R"({"jsonrpc":"2.0","id":1,"result":{"length":)" + std::to_string(length) +
         R"(,"method":"big"}})";
}

// Runs at the limit and just past it, for lines and for bodies. A small request follows most of
// the large ones to show that reading goes on at the right byte.
TEST_F(McpTransportServeTest, LinesAndBodiesUpToOneMebibyte) {
  const std::string ping = R"({"id":2,"method":"hello"})";
  const std::string ping_reply =
      R"({"jsonrpc":"2.0","id":2,"result":{"length":0,"method":"hello"}})";

  {
    // The line feed counts: 1048575 bytes of JSON and the line feed make the largest line.
    const std::string largest = serve_test_request_of_size(kServeTestLimit - 1);
    Served served = serve_text(largest + "\n" + ping + "\n", serve_test_measure);
    EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
    EXPECT_EQ(served.output, serve_test_measure_reply(largest.size()) + "\n" + ping_reply + "\n");
  }
  {
    // One byte over: answered, the rest of the line dropped, and the next request served.
    const std::string over = serve_test_request_of_size(kServeTestLimit);
    // The text alone is 1048576 bytes, so with its line feed the line is 1048577, one more than
    // allowed.
    Served served = serve_text(over + "\n" + ping + "\n", serve_test_measure);
    EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
    EXPECT_EQ(served.output,
              serve_test_error(-32700, kServeTestOverlong) + "\n" + ping_reply + "\n");
  }
  {
    // A message line of three mebibytes is drained to its line feed, not held.
    const std::string over = serve_test_request_of_size(3 * kServeTestLimit);
    // With a buffer of 5 bytes, both the limit and the line feed are met only after a great many
    // refills, so the draining has to work across buffer borders.
    Served served = serve_text(over + "\n" + ping + "\n", serve_test_measure, {}, 5);
    EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
    EXPECT_EQ(served.output,
              serve_test_error(-32700, kServeTestOverlong) + "\n" + ping_reply + "\n");
  }
  {
    // A line that never ends is a header line over the limit, answered in the block framing.
    Served served = serve_text(std::string(3 * kServeTestLimit, 'x'), serve_test_measure);
    EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
    EXPECT_EQ(served.output, serve_test_block(serve_test_error(-32700, kServeTestOverlong)));
  }
  {
    // The largest body, then a line message read from what the body's read left behind.
    const std::string largest = serve_test_request_of_size(kServeTestLimit);
    // A body may use the whole limit, as no line feed counts towards it; the same text sent as a
    // line is refused above.
    Served served = serve_text(serve_test_block(largest) + ping + "\n" + serve_test_block(ping),
                               serve_test_measure);
    EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
    EXPECT_EQ(served.output, serve_test_block(serve_test_measure_reply(largest.size())) +
                                 ping_reply + "\n" + serve_test_block(ping_reply));
  }
}

// When the handler returns an Error, the client gets a fixed internal error with its own id. The
// cause goes to stderr and to on_error only, and the loop carries on.
TEST_F(McpTransportServeTest, HandlerFailureIsAnsweredAndTheLoopGoesOn) {
  // The return type has to be written out, because the branches return an Error and a
  // JsonRpcResponse, from which the compiler cannot deduce one type.
  RequestHandler handler = [](JsonRpcRequest request) -> Result<JsonRpcResponse> {
    if (request.method == "fail") {
      return Error(ErrorCode::kIo, "disk full").context("saving the note");
    }
    if (request.method == "unknown") {
      // An error reply of the handler's own is written as returned.
      JsonRpcResponse response;
      response.id = request.id;
      response.error = JsonRpcError{-32601, "Method not found"};
      return response;
    }
    return serve_test_echo(std::move(request));
  };
  std::vector<std::string> errors;
  ServeObservers observers;
  observers.on_error = [&errors](std::string_view method, const Error& failure) {
    errors.push_back(std::string(method) + " / " + failure.to_string());
  };

  const std::string input = R"({"id":"abc","method":"fail","params":{"x":1}})"
                            "\n" +
                            serve_test_block(R"({"id":[7],"method":"fail"})") +
                            R"({"id":4,"method":"unknown"})"
                            "\n"
                            R"({"id":5,"method":"hello"})"
                            "\n";
  ::testing::internal::CaptureStderr();
  Served served = serve_text(input, handler, observers);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
  // The tail shared by both failure replies, closing braces included. Each expected reply puts its
  // own id in front, and the array [7] must come back as it was sent.
  const std::string internal =
      R"("error":{"code":-32603,"message":"Internal error while handling MCP request"}})";
  EXPECT_EQ(served.output,
            R"({"jsonrpc":"2.0","id":"abc",)" + internal + "\n" +
                serve_test_block(R"({"jsonrpc":"2.0","id":[7],)" + internal) +
                R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"
                "\n" +
                serve_test_reply("5", "hello") + "\n");
  // Exactly two lines: the reply for "unknown" carries an error, but the handler returned it as a
  // response, so it is not logged as a failure.
  EXPECT_EQ(stderr_text,
            "kelvarin MCP request 'fail' failed: saving the note: disk full\n"
            "kelvarin MCP request 'fail' failed: saving the note: disk full\n");
  EXPECT_EQ(errors, (std::vector<std::string>{"fail / saving the note: disk full",
                                              "fail / saving the note: disk full"}));
}

// Observers and handler write to one list, so the test checks the order between them and not just
// how often each was called.
TEST_F(McpTransportServeTest, ObserversSeeEveryMessageAndEveryReply) {
  std::vector<std::string> events;
  ServeObservers observers;
  observers.on_request = [&events](std::string_view method) {
    events.push_back("request " + std::string(method));
  };
  observers.on_error = [&events](std::string_view method, const Error&) {
    events.push_back("error " + std::string(method));
  };
  observers.on_written = [&events] { events.push_back("written"); };
  RequestHandler handler = [&events](JsonRpcRequest request) -> Result<JsonRpcResponse> {
    events.push_back("handle " + request.method);
    if (request.method == "broken") return Error("no");
    return serve_test_echo(std::move(request));
  };

  const std::string input = R"({"method":"notifications/initialized"})"
                            "\n"
                            R"({"id":1,"method":"tools/list"})"
                            "\n" +
                            serve_test_block(R"({"id":2,"method":"tools/call"})") +
                            R"({"id":null,"method":"quiet"})"
                            "\n"
                            R"({"id":3,"method":"broken"})"
                            "\n";
  ::testing::internal::CaptureStderr();
  Served served = serve_text(input, handler, observers);
  (void)::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(served.status.ok()) << served.status.error().to_string();
  // A request without an id, or with a null one, is seen by on_request but neither handled nor
  // answered. For the broken request on_error comes before on_written, which then reports the
  // error reply.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "request notifications/initialized", "request tools/list", "handle tools/list",
                "written", "request tools/call", "handle tools/call", "written", "request quiet",
                "request broken", "handle broken", "error broken", "written"}));
}

// The test thread runs the loop and is sent a signal twice, once while it waits for a header and
// once while it waits for the body. The request must be answered as if nothing had happened.
TEST_F(McpTransportServeTest, ReadsInterruptedBySignalsAreRetried) {
  struct sigaction interrupt {};
  // The handler does nothing but has to be there: the default action of SIGUSR1 would end the
  // process.
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

  ServeTestPipe in = serve_test_pipe();
  ServeTestPipe out = serve_test_pipe();
  // Taken on the thread that will run the loop, so that pthread_kill interrupts that thread's
  // read. A signal sent to the whole process could be delivered to the feed thread instead.
  const pthread_t server = ::pthread_self();
  std::thread feed([server, fd = UniqueFd(in.write_end.release())] {
    // The server is meant to be blocked in its read when the signal comes; if it is not yet, the
    // test merely proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(server, SIGUSR1);
    // Leaves time for the interrupted read to be dealt with before any bytes arrive, so that the
    // header block is read by a new attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)common::files::write_all(fd.get(), "Content-Length: 24\r\n\r\n");
    // By now the header block has been sent but none of the 24 bytes of its body, so this second
    // signal is meant to hit the read of the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(server, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)common::files::write_all(fd.get(), R"({"id":1,"method":"ping"})");
  });
  InputReader reader(in.read_end.get());
  // One short reply fits into the pipe, so nobody has to read the output while the loop runs. The
  // loop ends when the feed thread finishes and its write end is closed.
  Status status = serve_requests(reader, out.write_end.get(), serve_test_echo, {});
  // Joined before the old signal action is put back; otherwise a late signal could meet the
  // default action and end the test process.
  feed.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(status.ok()) << status.error().to_string();
  // Closed first so that reading the output reaches an end instead of waiting for more.
  out.write_end.reset();
  Result<std::string> output = common::files::read_all(out.read_end.get(), 4096);
  ASSERT_TRUE(output.ok());
  // "ping" is the transport's own: an empty result.
  EXPECT_EQ(*output, serve_test_block(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

TEST_F(McpTransportServeTest, ClosedOutputEndsTheLoopWithAFailure) {
  // In a process of its own that starts with SIGPIPE's default action, as a server started by an
  // agent does: a reply into a closed pipe must come back as EPIPE instead of killing it.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // This style starts the test program anew for the child process instead of carrying on in a
  // forked copy of the running one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both requests are in the pipe before the loop starts, and the output's read end is closed, so
  // the first reply has nowhere to go. The child's exit code carries the verdict: 0 when the loop
  // failed with EPIPE after one handled request and no reported reply, 2 when the input could not
  // be prepared, 1 for anything else.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        ServeTestPipe in = serve_test_pipe();
        ServeTestPipe out = serve_test_pipe();
        const std::string input = R"({"id":1,"method":"hello"})"
                                  "\n"
                                  R"({"id":2,"method":"hello"})"
                                  "\n";
        if (!common::files::write_all(in.write_end.get(), input).ok()) std::_Exit(2);
        in.write_end.reset();
        out.read_end.reset();
        int handled = 0;
        int written = 0;
        RequestHandler handler = [&handled](JsonRpcRequest request) {
          // Must end at 1: the failed write of the first reply has to stop the loop before it
          // takes up the second request.
          ++handled;
          return serve_test_echo(std::move(request));
        };
        ServeObservers observers;
        observers.on_written = [&written] { ++written; };
        InputReader reader(in.read_end.get());
        Status status = serve_requests(reader, out.write_end.get(), handler, observers);
        const bool failed_on_pipe = !status.ok() && status.error().os_error() == EPIPE;
        std::_Exit(failed_on_pipe && handled == 1 && written == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The flag holds for the whole process, so the old style is put back for the tests that follow.
  GTEST_FLAG_SET(death_test_style, style);
}

// Calls read_request directly, without the loop. Its result has two layers: a failure to read, and
// within a success either a message or nothing at the end of input.
TEST_F(McpTransportServeTest, ReadRequestReportsFramingAndEndOfInput) {
  ServeTestPipe in = serve_test_pipe();
  const std::string input = serve_test_block(R"({"id":1,"method":"a","params":[true]})") +
                            R"({"method":"b"})"
                            "\r\n";
  ASSERT_TRUE(common::files::write_all(in.write_end.get(), input).ok());
  in.write_end.reset();
  // Three bytes split both messages many times over. The same reader must serve all the calls,
  // because it may already hold bytes of the next message.
  InputReader reader(in.read_end.get(), 3);

  auto first = read_request(reader);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  // A block gives false here and a line gives true; this is the flag that tells the two framings
  // apart.
  EXPECT_FALSE((*first)->line_framed);
  EXPECT_EQ((*first)->request.id, std::optional<json>(1));
  EXPECT_EQ((*first)->request.method, "a");
  EXPECT_EQ((*first)->request.params, std::optional<json>(json::parse("[true]")));

  auto second = read_request(reader);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE((*second)->line_framed);
  // An id that was not sent stays empty, which marks a message that gets no reply.
  EXPECT_FALSE((*second)->request.id.has_value());
  EXPECT_EQ((*second)->request.method, "b");

  // Asking again after the end must give the same answer, a success without a message, and not
  // turn into an error.
  for (int i = 0; i < 2; ++i) {
    auto end = read_request(reader);
    ASSERT_TRUE(end.ok()) << end.error().to_string();
    EXPECT_FALSE(end->has_value());
  }
}

}  // namespace
}  // namespace kelvarin::integrations::mcp_transport
