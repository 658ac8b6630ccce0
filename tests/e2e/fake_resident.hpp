// A stand-in for a workspace's resident service: a small HTTP/1.1 server on a Unix socket, served
// by a thread of the test. It records every request (method, target, body, when it arrived) and
// answers from a script kept per route: each answer a status, a body and an optional delay before
// it is sent. One request per connection, as the agent-side client sends them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::testing {

// One scripted answer.
struct FakeAnswer {
  unsigned status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // waited before the answer is sent
};

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string target;
  std::string body;
  std::chrono::steady_clock::time_point arrived;
  bool answered = false;  // the answer went out (a delayed answer may not)
};

class FakeResident {
 public:
  // Listens on `socket` (a stale file there is removed first) from the end of the constructor on.
  explicit FakeResident(std::filesystem::path socket) : socket_(std::move(socket)) {
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (listener_ < 0 || path.size() >= sizeof(address.sun_path)) {
      ADD_FAILURE() << "cannot make the fake resident's socket " << path;
      return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeResident() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }

  FakeResident(const FakeResident&) = delete;
  FakeResident& operator=(const FakeResident&) = delete;

  // The answers to the next requests on `route`, in order; once they are used up, the route's
  // last answer repeats. A route without a script answers 404.
  void script(const std::string& route, std::vector<FakeAnswer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[route] = std::deque<FakeAnswer>(answers.begin(), answers.end());
  }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  // Reads one request from `connection`: the head up to the blank line, then content-length
  // bytes of body. False when the peer went away first.
  static bool read_request(int connection, FakeRequest& request) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char chunk[65536];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(connection, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      data.append(chunk, static_cast<std::size_t>(got));
    }
    std::string head = data.substr(0, head_end);
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string original = data.substr(0, head_end);
    const std::size_t first_blank = original.find(' ');
    const std::size_t second_blank = original.find(' ', first_blank + 1);
    if (first_blank == std::string::npos || second_blank == std::string::npos) return false;
    request.method = original.substr(0, first_blank);
    request.target = original.substr(first_blank + 1, second_blank - first_blank - 1);
    std::size_t length = 0;
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field != std::string::npos) {
      length = std::stoull(head.substr(field + std::strlen("\r\ncontent-length:")));
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      const ssize_t got = ::recv(connection, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      request.body.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  void answer(int connection) {
    timeval limit{30, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    FakeRequest request;
    if (!read_request(connection, request)) return;
    request.arrived = std::chrono::steady_clock::now();
    FakeAnswer reply{404, R"({"detail":"no script for this route"})"};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      const auto found = scripts_.find(request.target);
      if (found != scripts_.end() && !found->second.empty()) {
        reply = found->second.front();
        if (found->second.size() > 1) found->second.pop_front();
      }
      index = requests_.size();
      requests_.push_back(request);
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // The test's end cuts a delay short; the answer is then never sent.
      if (wake_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                             " Scripted\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(reply.body.size()) + "\r\nconnection: close\r\n\r\n" +
                             reply.body;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t wrote =
          ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
    std::lock_guard lock(mutex_);
    requests_[index].answered = true;
  }

  std::filesystem::path socket_;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<FakeAnswer>> scripts_;
  std::vector<FakeRequest> requests_;
};

}  // namespace kelvarin::testing
