// The owner of a loopback TCP connection's other end, on real sockets: the same user on both
// ends over IPv4 and IPv6 through either way of asking, another user's connection seen as that
// user's (also by an unprivileged asker), a peer that has closed owned by nobody, and sockets
// that are no TCP connection refused.
#include "common/socket_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"

namespace kelvarin::common::socket_peer {
namespace {

using files::UniqueFd;

// A listener on the loopback address of `family` (port chosen by the system), or an invalid
// one when the machine has no such address.
UniqueFd peer_test_listener(int family) {
  UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return listener;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    size = sizeof v6;
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return UniqueFd();
  }
  return listener;
}

// A client connected to `listener`.
UniqueFd peer_test_connect(int listener) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return UniqueFd();
  }
  UniqueFd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid() ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return UniqueFd();
  }
  return client;
}

UniqueFd peer_test_accept(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

struct PeerTestWay {
  const char* name;
  std::function<Result<uint32_t>(int)> lookup;
};

const std::vector<PeerTestWay>& peer_test_ways() {
  static const std::vector<PeerTestWay> ways = {
      {"either", [](int fd) { return tcp_peer_uid(fd); }},
      {"either, addresses given",
       [](int fd) -> Result<uint32_t> {
         sockaddr_storage local{};
         sockaddr_storage remote{};
         socklen_t local_size = sizeof local;
         socklen_t remote_size = sizeof remote;
         if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
             ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
           return Error::from_errno(errno, "the test's own address lookup");
         }
         return tcp_peer_uid(reinterpret_cast<const sockaddr&>(local),
                             reinterpret_cast<const sockaddr&>(remote));
       }},
      {"netlink", tcp_peer_uid_netlink},
      {"/proc/net", tcp_peer_uid_proc},
  };
  return ways;
}

TEST(SocketPeerTest, BothEndsOfALoopbackConnectionAreThisUsers) {
  for (int family : {AF_INET, AF_INET6}) {
    const char* name = family == AF_INET ? "127.0.0.1" : "::1";
    UniqueFd listener = peer_test_listener(family);
    if (!listener.valid()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      std::printf("no IPv6 loopback address here; only IPv4 was checked\n");
      continue;
    }
    UniqueFd client = peer_test_connect(listener.get());
    ASSERT_TRUE(client.valid()) << name << ": " << std::strerror(errno);
    UniqueFd accepted = peer_test_accept(listener.get());
    ASSERT_TRUE(accepted.valid()) << name;
    for (const PeerTestWay& way : peer_test_ways()) {
      for (int fd : {accepted.get(), client.get()}) {
        Result<uint32_t> owner = way.lookup(fd);
        ASSERT_TRUE(owner.ok()) << name << ", " << way.name << ": " << owner.error().to_string();
        EXPECT_EQ(*owner, ::getuid()) << name << ", " << way.name;
      }
    }
  }
}

TEST(SocketPeerTest, APeerThatHasClosedHasNoOwner) {
  // Closed, the peer's socket has no file: the kernel lists it with user 0, which must not pass
  // for root's.
  UniqueFd listener = peer_test_listener(AF_INET);
  ASSERT_TRUE(listener.valid());
  UniqueFd client = peer_test_connect(listener.get());
  UniqueFd accepted = peer_test_accept(listener.get());
  ASSERT_TRUE(client.valid() && accepted.valid());
  client.reset();
  // The peer's FIN has arrived once a read sees the end of the stream.
  char byte = 0;
  ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);
  for (const PeerTestWay& way : peer_test_ways()) {
    Result<uint32_t> owner = way.lookup(accepted.get());
    ASSERT_FALSE(owner.ok()) << way.name << " answered " << *owner;
    EXPECT_EQ(owner.error().code(), ErrorCode::kNotFound)
        << way.name << ": " << owner.error().to_string();
  }
}

TEST(SocketPeerTest, AnotherUsersConnectionIsSeenAsTheirsByAnUnprivilegedAsker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;  // nobody
  UniqueFd listener = peer_test_listener(AF_INET);
  ASSERT_TRUE(listener.valid());
  // A connection between two of this user's sockets, made before the child gives up root.
  UniqueFd own_client = peer_test_connect(listener.get());
  UniqueFd own_accepted = peer_test_accept(listener.get());
  ASSERT_TRUE(own_client.valid() && own_accepted.valid());

  int report[2];  // child to parent: its verdict
  int resume[2];  // parent to child: the parent has asked
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As "nobody": its own connection to the listener, and the owner of this user's peer asked
    // without privileges, each way.
    int verdict = 0;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      verdict = 1;
    }
    UniqueFd mine = peer_test_connect(listener.get());
    if (!mine.valid()) verdict |= 2;
    // On a thread of its own, whose netlink socket is opened without privileges.
    std::thread asker([&] {
      Result<uint32_t> asked_netlink = tcp_peer_uid_netlink(own_accepted.get());
      if (!asked_netlink.ok() || *asked_netlink != 0) verdict |= 4;
      Result<uint32_t> asked_proc = tcp_peer_uid_proc(own_accepted.get());
      if (!asked_proc.ok() || *asked_proc != 0) verdict |= 8;
    });
    asker.join();
    (void)!::write(report[1], &verdict, sizeof verdict);
    char wait_for_parent = 0;
    (void)!::read(resume[0], &wait_for_parent, 1);  // keeps `mine` open until the parent asked
    ::_exit(0);
  }
  int verdict = -1;
  ASSERT_EQ(::read(report[0], &verdict, sizeof verdict), static_cast<ssize_t>(sizeof verdict));
  EXPECT_EQ(verdict & 1, 0) << "the child could not become another user";
  EXPECT_EQ(verdict & 2, 0) << "the child could not connect";
  EXPECT_EQ(verdict & 4, 0) << "an unprivileged netlink lookup failed";
  EXPECT_EQ(verdict & 8, 0) << "an unprivileged /proc/net lookup failed";
  UniqueFd accepted = peer_test_accept(listener.get());
  ASSERT_TRUE(accepted.valid());
  for (const PeerTestWay& way : peer_test_ways()) {
    Result<uint32_t> owner = way.lookup(accepted.get());
    ASSERT_TRUE(owner.ok()) << way.name << ": " << owner.error().to_string();
    EXPECT_EQ(*owner, kOther) << way.name;
  }
  const char done = 1;
  ASSERT_EQ(::write(resume[1], &done, 1), 1);
  for (int fd : {report[0], report[1], resume[0], resume[1]})
    ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SocketPeerTest, WhatIsNoConnectedTcpSocketIsRefused) {
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd local_end(pair[0]);
  UniqueFd other_end(pair[1]);
  struct Case {
    const char* name;
    int fd;
  };
  for (const Case& c : {Case{"unconnected", unconnected.get()}, Case{"UDP", datagram.get()},
                        Case{"Unix", local_end.get()}}) {
    Result<uint32_t> owner = tcp_peer_uid(c.fd);
    ASSERT_FALSE(owner.ok()) << c.name;
    EXPECT_EQ(owner.error().code(), ErrorCode::kInvalidArgument)
        << c.name << ": " << owner.error().to_string();
  }
}

}  // namespace
}  // namespace kelvarin::common::socket_peer
