// One keep-alive HTTP/1.1 connection of a raw socket, to a loopback port or to a Unix socket: the
// client side of the benchmarks that drive the resident service.
//
//   KeepAliveConnection to_port(port, fail);          // 127.0.0.1:port, TCP_NODELAY
//   KeepAliveConnection to_socket(socket_path, fail); // a Unix stream socket
//   HttpReply reply = to_socket.must(http_post("/route", body, "localhost"), "POST /route");
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "check.hpp"
#include "http.hpp"

namespace kelvarin::bench {

// A connection the server drops (it was killed) answers nothing; `must` turns that into a failed
// run, and so does a server that leaves a request unanswered for 300 s.
class KeepAliveConnection {
 public:
  // To the loopback listener on `port`.
  KeepAliveConnection(uint16_t port, FailRun fail) : fail_(fail) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_receive_timeout();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // To the Unix stream socket at `path`; a path too long for a socket address fails the run.
  KeepAliveConnection(const std::filesystem::path& path, FailRun fail) : fail_(fail) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
      end_run(fmt::format("the socket path {} is too long for a socket address", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_receive_timeout();
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  KeepAliveConnection(const KeepAliveConnection&) = delete;
  KeepAliveConnection& operator=(const KeepAliveConnection&) = delete;
  ~KeepAliveConnection() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Sends `request` (a whole HTTP/1.1 request) and reads its answer; none when the connection is
  // lost.
  std::optional<HttpReply> exchange(std::string_view request) {
    if (!connected_) return std::nullopt;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return lost();
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      if (std::optional<HttpReply> reply = take_http_reply(buffer_)) return reply;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        end_run("the resident did not answer within 300 s");
      }
      if (got <= 0) return lost();
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  HttpReply must(std::string_view request, std::string_view what) {
    std::optional<HttpReply> reply = exchange(request);
    if (!reply) end_run(fmt::format("{}: the resident closed the connection", what));
    return std::move(*reply);
  }

 private:
  [[noreturn]] void end_run(const std::string& why) {
    fail_(why);
    std::abort();  // a FailRun never returns
  }

  // A server that stops answering ends the run instead of hanging it.
  void set_receive_timeout() {
    timeval timeout{300, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  std::optional<HttpReply> lost() {
    connected_ = false;
    return std::nullopt;
  }

  FailRun fail_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace kelvarin::bench
