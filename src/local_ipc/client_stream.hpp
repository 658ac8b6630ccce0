// The one HTTP/1.1 exchange that every client transport makes over a connected stream (the
// workspace socket or a loopback TCP connection). Kept apart from client.hpp so that callers of
// the client do not compile the socket headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string_view>

#include "common/error.hpp"

namespace kelvarin::local_ipc {

struct HttpReply;  // client.hpp

// One HTTP/1.1 exchange over an already connected stream: the request line, then exactly the
// headers "host", "content-type: application/json" and, for a non-empty body, "content-length";
// then the whole answer, without a size or time limit. The connection is not reused.
Result<HttpReply> request_over_stream(boost::asio::local::stream_protocol::socket& stream,
                                      std::string_view method, std::string_view route,
                                      std::string_view body);
Result<HttpReply> request_over_stream(boost::asio::ip::tcp::socket& stream, std::string_view method,
                                      std::string_view route, std::string_view body);

}  // namespace kelvarin::local_ipc
