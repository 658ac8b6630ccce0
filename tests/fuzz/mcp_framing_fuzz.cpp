// Feeds arbitrary bytes to the MCP stdio transport as its standard input (a memory file, so the
// reader sees real reads and the end of input) and reads requests until the end, going on after a
// message that cannot be read. The loop must end: every call takes at least one byte or meets the
// end. The same bytes are read twice, through the default buffer and through a buffer of a few
// bytes, and must give the same requests and failures, since the buffer is no part of the format.
// Each request's reply is written and must be JSON the strict reader reads; the whole input is also
// read as one message.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "integrations/mcp_transport.hpp"

namespace {

namespace mcp = kelvarin::integrations::mcp_transport;
using kelvarin::Result;

[[noreturn]] void mcp_fuzz_fail(const std::string& what) {
  std::fprintf(stderr, "mcp_framing: %s\n", what.c_str());
  std::abort();
}

std::string mcp_fuzz_dump(const std::optional<nlohmann::json>& value) {
  if (!value) return "absent";
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int mcp_fuzz_input_fd() {
  static const int fd = memfd_create("mcp_framing", 0);
  if (fd < 0) mcp_fuzz_fail("memfd_create failed");
  return fd;
}

int mcp_fuzz_output_fd() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) mcp_fuzz_fail("cannot open /dev/null");
  return fd;
}

// The reply of a request as the server writes it; it must read as JSON.
void mcp_fuzz_reply(const mcp::FramedRequest& framed) {
  mcp::JsonRpcResponse reply = mcp::text_response(framed.request.id, framed.request.method);
  const std::string text = mcp::to_json(reply);
  if (!kelvarin::common::json::Document::parse(text).ok()) {
    mcp_fuzz_fail("a reply is not JSON: " + text);
  }
  if (!mcp::write_response(mcp_fuzz_output_fd(), reply, framed.line_framed).ok()) {
    mcp_fuzz_fail("a reply could not be written");
  }
}

// Everything the reader makes of the input, one entry per call, through a buffer of this size.
std::vector<std::string> mcp_fuzz_read_all(size_t input_size, size_t buffer_size, bool reply) {
  const int fd = mcp_fuzz_input_fd();
  if (lseek(fd, 0, SEEK_SET) != 0) mcp_fuzz_fail("lseek failed");
  mcp::InputReader input(fd, buffer_size);
  std::vector<std::string> seen;
  // Each call takes at least one byte, so one more call than there are bytes meets the end.
  for (size_t calls = 0;; ++calls) {
    if (calls > input_size + 1) mcp_fuzz_fail("the read loop does not end");
    Result<std::optional<mcp::FramedRequest>> framed = mcp::read_request(input);
    if (!framed.ok()) {
      seen.push_back("failure: " + framed.error().to_string());
      continue;
    }
    if (!*framed) break;
    const mcp::JsonRpcRequest& request = (*framed)->request;
    seen.push_back(std::string((*framed)->line_framed ? "line " : "block ") + request.method +
                   " id=" + mcp_fuzz_dump(request.id) + " params=" + mcp_fuzz_dump(request.params));
    if (reply) mcp_fuzz_reply(**framed);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = mcp_fuzz_input_fd();
  if (ftruncate(fd, 0) != 0) mcp_fuzz_fail("ftruncate failed");
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    mcp_fuzz_fail("pwrite failed");
  }

  const std::vector<std::string> whole = mcp_fuzz_read_all(size, 8192, true);
  const size_t small = 1 + size % 7;
  const std::vector<std::string> pieces = mcp_fuzz_read_all(size, small, false);
  if (whole != pieces) {
    std::string report = "a " + std::to_string(small) + "-byte buffer reads otherwise:";
    for (size_t i = 0; i < whole.size() || i < pieces.size(); ++i) {
      report += "\n  8192: " + (i < whole.size() ? whole[i] : "-");
      report += "\n  " + std::to_string(small) + ": " + (i < pieces.size() ? pieces[i] : "-");
    }
    mcp_fuzz_fail(report);
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Result<mcp::JsonRpcRequest> request = mcp::request_from_json(text); request.ok()) {
    mcp_fuzz_reply(mcp::FramedRequest{std::move(request).value(), true});
  }
  return 0;
}
