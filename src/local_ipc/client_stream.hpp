// The one HTTP/1.1 exchange that every client transport makes over a connected stream (the
// workspace socket or a loopback TCP connection). Kept apart from client.hpp so that callers of
// the client do not compile the socket headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::local_ipc {

struct HttpReply;  // client.hpp

// The bounds and the credential of one exchange.
struct ExchangeOptions {
  // When the whole answer must have arrived; past it the stream is closed and the exchange fails
  // with kTimedOut, naming `timeout`, `endpoint`, the method and the route.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
  // Where the stream leads, for that message (a socket path or "host:port").
  std::string_view endpoint;
  // The largest answer body taken; a larger one fails with kCorrupt.
  std::uint64_t answer_limit = std::uint64_t{64} << 20;
  // Sent as "authorization: Bearer {token}" after the other headers when present.
  std::optional<std::string_view> bearer_token;
};

// One HTTP/1.1 exchange over an already connected stream: the request line, then exactly the
// headers "host", "content-type: application/json", for a non-empty body "content-length", and
// "authorization" when a token is given; then the whole answer, bounded in time and size. The
// connection is not reused. The stream must belong to an io_context that nothing else runs: the
// exchange runs it on the calling thread.
Result<HttpReply> request_over_stream(boost::asio::local::stream_protocol::socket& stream,
                                      std::string_view method, std::string_view route,
                                      std::string_view body, const ExchangeOptions& exchange);
Result<HttpReply> request_over_stream(boost::asio::ip::tcp::socket& stream, std::string_view method,
                                      std::string_view route, std::string_view body,
                                      const ExchangeOptions& exchange);

}  // namespace kelvarin::local_ipc
