// The real resident service (`kelvarin --resident-server`) against clients that stall on its Unix
// socket: a request head that never ends is answered 408 and closed by the service's own
// deadline, the service goes on serving, and SIGTERM ends it while such connections are open.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

// A connection to the resident's socket on a plain descriptor; reads give up after a guard far
// beyond the service's deadlines, so that a connection it leaves open fails the test.
class RscConnection {
 public:
  explicit RscConnection(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  RscConnection(const RscConnection&) = delete;
  RscConnection& operator=(const RscConnection&) = delete;
  ~RscConnection() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the service closes; `closed` says whether it did before the guard.
  std::string read_to_end(bool* closed) {
    std::string received;
    char chunk[4096];
    while (true) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        *closed = got == 0 || errno == ECONNRESET;
        return received;
      }
      received.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(ResidentStalledClientEndToEnd, APartialRequestIsAnswered408AndClosedAndTheServiceGoesOn) {
  TempDir workspace("rsc");
  se_write(workspace.path() / "a.md", "# Alpha\n\nThe heron nests.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, workspace.path());
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  const fs::path socket = se_resident_socket(workspace.path());
  ASSERT_FALSE(socket.empty());

  RscConnection stalled(socket);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("POST /search HTTP/1.1\r\nHost: localhost\r\nContent-Type: appl"));
  bool closed = false;
  const std::string answer = stalled.read_to_end(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;

  // The service still answers.
  RscConnection next(socket);
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const std::string health = next.read_to_end(&closed);
  EXPECT_EQ(health.rfind("HTTP/1.1 200 ", 0), 0u) << health;

  // SIGTERM with a silent connection and a started head still open ends the service.
  RscConnection silent(socket);
  RscConnection partial(socket);
  ASSERT_TRUE(silent.connected() && partial.connected());
  ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\n"));
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
  for (RscConnection* connection : {&silent, &partial}) {
    closed = false;
    connection->read_to_end(&closed);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace kelvarin::testing
