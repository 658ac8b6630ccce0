// The HTTP/1.1 side of the benchmarks' keep-alive clients: requests as text, answers taken out
// of a receive buffer, path segments percent-encoded, and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvarin::bench {

struct HttpReply {
  int status = 0;
  std::string body;
};

inline std::string http_get(std::string_view target, std::string_view host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host);
}

// A POST with a JSON body (no content type when the body is empty).
inline std::string http_post(std::string_view target, std::string_view body, std::string_view host,
                             std::string_view authorization = {}) {
  std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", target, host);
  if (!authorization.empty()) request += fmt::format("authorization: {}\r\n", authorization);
  if (!body.empty()) request += "content-type: application/json\r\n";
  request += fmt::format("content-length: {}\r\n\r\n", body.size());
  request += body;
  return request;
}

// The first complete answer in `buffer`, taken out of it; none while it is incomplete. The
// services answer with a Content-Length, or without a body.
inline std::optional<HttpReply> take_http_reply(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = buffer.substr(0, end + 2);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t length = 0;
  if (const std::size_t field = head.find("\r\ncontent-length:"); field != std::string::npos) {
    length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
  }
  if (buffer.size() < end + 4 + length) return std::nullopt;
  HttpReply reply{std::atoi(buffer.c_str() + 9), buffer.substr(end + 4, length)};
  buffer.erase(0, end + 4 + length);
  return reply;
}

// Why `reply` is not the answer `expected` of the request `what`; none when it is.
inline std::optional<std::string> unexpected_status(const HttpReply& reply, int expected,
                                                    std::string_view what) {
  if (reply.status == expected) return std::nullopt;
  return fmt::format("{} answered {}, not {}: {}", what, reply.status, expected,
                     reply.body.substr(0, 300));
}

// Every byte but the unreserved ones percent-encoded: a memory id as a path segment or a query
// value.
inline std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A loopback port that was free a moment ago; 0 when none could be had.
inline uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace kelvarin::bench
