#include "common/socket_peer.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace kelvarin::common::socket_peer {

namespace {

// One end of the connection: an IPv4 address (in the first 4 bytes) or an IPv6 one, and a port,
// all in network byte order as the socket calls give them.
struct PeerEnd {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;  // network byte order
};

// The connection as this side sees it: `local` is ours, `remote` the peer's.
struct PeerConnection {
  int family = AF_UNSPEC;
  PeerEnd local;
  PeerEnd remote;
};

// One end from a socket address of the connection's family (whole for that family).
PeerEnd peer_end_of(const sockaddr& address) {
  PeerEnd end;
  if (address.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    std::memcpy(end.address.data(), &v4.sin_addr, 4);
    end.port = v4.sin_port;
  } else {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = v6.sin6_port;
  }
  return end;
}

Result<PeerConnection> peer_connection_from(const sockaddr& local, const sockaddr& remote) {
  if (local.sa_family != remote.sa_family ||
      (local.sa_family != AF_INET && local.sa_family != AF_INET6)) {
    return Error(ErrorCode::kInvalidArgument, "the socket is not an IPv4 or IPv6 socket");
  }
  return PeerConnection{local.sa_family, peer_end_of(local), peer_end_of(remote)};
}

Result<PeerConnection> peer_connection_of(int fd) {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) {
    return Error::from_errno(errno, "reading the socket's protocol");
  }
  if (protocol != IPPROTO_TCP) {
    return Error(ErrorCode::kInvalidArgument, "the socket is not a TCP socket");
  }
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_size = sizeof local;
  socklen_t remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return Error::from_errno(errno, "reading the socket's address");
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
    const int error = errno;
    if (error == ENOTCONN) {
      return Error(ErrorCode::kInvalidArgument, "the socket is not connected");
    }
    return Error::from_errno(error, "reading the peer's address");
  }
  return peer_connection_from(reinterpret_cast<const sockaddr&>(local),
                              reinterpret_cast<const sockaddr&>(remote));
}

Error peer_not_found() {
  return Error(ErrorCode::kNotFound, "no open socket of this machine is at the other end");
}

// ---- netlink ------------------------------------------------------------------------------------

// Why netlink cannot answer: the caller falls back to /proc/net.
Error peer_netlink_unavailable(int errnum, std::string_view what) {
  return Error(ErrorCode::kUnavailable,
               fmt::format("socket diagnostics unavailable: {}: {}", what, std::strerror(errnum)));
}

// The calling thread's netlink socket, opened on first use and kept: opening one costs about
// as much as a lookup. Requests are told apart by their sequence numbers.
struct PeerDiagSocket {
  files::UniqueFd fd;
  uint32_t sequence = 0;
};

PeerDiagSocket& peer_diag_socket() {
  thread_local PeerDiagSocket diag;
  return diag;
}

// Asks the kernel for the socket whose own end is `own` and whose remote end is `other`: its
// owner, kNotFound when there is no such live socket, kUnavailable when netlink cannot answer.
Result<uint32_t> peer_netlink_lookup(PeerDiagSocket& diag, int family, const PeerEnd& own,
                                     const PeerEnd& other) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const uint32_t sequence = ++diag.sequence;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = own.port;
  id.idiag_dport = other.port;
  std::memcpy(id.idiag_src, own.address.data(), 16);
  std::memcpy(id.idiag_dst, other.address.data(), 16);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.fd.get(), &message, sizeof message, 0,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return peer_netlink_unavailable(errno, "send");

  // The kernel answers a single lookup while it takes the request, so the answer is queued now;
  // an answer to an earlier request that was never read is passed over.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    ssize_t got;
    do {
      got = ::recvfrom(diag.fd.get(), buffer.data(), buffer.size(), 0,
                       reinterpret_cast<sockaddr*>(&sender), &sender_size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return peer_netlink_unavailable(errno, "receive");
    if (sender.nl_pid != 0) continue;  // only the kernel answers

    int length = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (failure->error == 0) continue;
        if (failure->error == -ENOENT) return peer_not_found();
        return peer_netlink_unavailable(-failure->error, "lookup");
      }
      if (header->nlmsg_type == NLMSG_DONE) return peer_not_found();
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Only the connection's own socket: a listener the lookup fell back to has no remote
      // port. Without an inode the socket has no file any more, and its user id is not its
      // owner's.
      if (found->id.idiag_sport != own.port || found->id.idiag_dport != other.port ||
          found->idiag_inode == 0) {
        return peer_not_found();
      }
      return static_cast<uint32_t>(found->idiag_uid);
    }
  }
}

Result<uint32_t> peer_netlink_owner(const PeerConnection& connection) {
  PeerDiagSocket& diag = peer_diag_socket();
  if (!diag.fd.valid()) {
    diag.fd.reset(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!diag.fd.valid()) return peer_netlink_unavailable(errno, "socket");
  }
  Result<uint32_t> peer =
      peer_netlink_lookup(diag, connection.family, connection.remote, connection.local);
  if (peer.ok() || peer.error().code() != ErrorCode::kNotFound) return peer;
  // A kernel without TCP socket diagnostics answers "not found" too: it then cannot find this
  // side's own socket either.
  Result<uint32_t> own =
      peer_netlink_lookup(diag, connection.family, connection.local, connection.remote);
  if (!own.ok() && own.error().code() == ErrorCode::kNotFound) {
    return peer_netlink_unavailable(ENOENT, "the connection's own socket is not listed");
  }
  return peer;
}

Result<uint32_t> peer_owner_netlink(const PeerConnection& connection) {
  Result<uint32_t> owner = peer_netlink_owner(connection);
  // A socket that failed once is not trusted again: the next lookup opens a new one.
  if (!owner.ok() && owner.error().code() == ErrorCode::kUnavailable) {
    peer_diag_socket().fd.reset();
  }
  return owner;
}

// ---- /proc/net ----------------------------------------------------------------------------------

// An address of /proc/net/tcp ("0100007F:1F90") or tcp6 (32 hex digits, then the port): the
// kernel prints each 32-bit word of the address as it lies in memory, then the port in host order.
bool peer_proc_end_matches(std::string_view field, const PeerEnd& end, std::size_t words) {
  if (field.size() != words * 8 + 5 || field[words * 8] != ':') return false;
  for (std::size_t word = 0; word < words; ++word) {
    uint32_t value = 0;
    const char* first = field.data() + word * 8;
    auto [stop, error] = std::from_chars(first, first + 8, value, 16);
    if (error != std::errc() || stop != first + 8) return false;
    uint32_t expected = 0;
    std::memcpy(&expected, end.address.data() + word * 4, 4);
    if (value != expected) return false;
  }
  unsigned port = 0;
  const char* first = field.data() + words * 8 + 1;
  auto [stop, error] = std::from_chars(first, first + 4, port, 16);
  return error == std::errc() && stop == first + 4 && port == ntohs(end.port);
}

// The fields of one line of a /proc/net/tcp table, split at blanks.
std::vector<std::string_view> peer_proc_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The peer's owner in one table: kNotFound when no line is its socket.
Result<uint32_t> peer_proc_lookup(const char* table, std::size_t words, const PeerEnd& peer,
                                  const PeerEnd& ours) {
  std::ifstream in(table);
  if (!in) return Error::from_errno(errno != 0 ? errno : EIO, table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const std::vector<std::string_view> fields = peer_proc_fields(line);
    if (fields.size() < 10) continue;
    if (!peer_proc_end_matches(fields[1], peer, words) ||
        !peer_proc_end_matches(fields[2], ours, words)) {
      continue;
    }
    uint32_t uid = 0;
    uint64_t inode = 0;
    auto uid_parsed = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    auto inode_parsed =
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (uid_parsed.ec != std::errc() || inode_parsed.ec != std::errc() || inode == 0) {
      return peer_not_found();
    }
    return uid;
  }
  if (in.bad()) return Error::from_errno(EIO, table);
  return peer_not_found();
}

bool peer_is_v4_mapped(const PeerEnd& end) {
  static constexpr std::array<uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(end.address.data(), kPrefix.data(), kPrefix.size()) == 0;
}

PeerEnd peer_unmapped(const PeerEnd& end) {
  PeerEnd v4;
  std::memcpy(v4.address.data(), end.address.data() + 12, 4);
  v4.port = end.port;
  return v4;
}

Result<uint32_t> peer_owner_proc(const PeerConnection& connection) {
  if (connection.family == AF_INET) {
    return peer_proc_lookup("/proc/net/tcp", 1, connection.remote, connection.local);
  }
  Result<uint32_t> found =
      peer_proc_lookup("/proc/net/tcp6", 4, connection.remote, connection.local);
  // An IPv4 peer of a dual-stack socket is listed with IPv4 sockets.
  if (!found.ok() && found.error().code() == ErrorCode::kNotFound &&
      peer_is_v4_mapped(connection.remote) && peer_is_v4_mapped(connection.local)) {
    return peer_proc_lookup("/proc/net/tcp", 1, peer_unmapped(connection.remote),
                            peer_unmapped(connection.local));
  }
  return found;
}

Result<uint32_t> peer_owner(const PeerConnection& connection) {
  Result<uint32_t> asked = peer_owner_netlink(connection);
  if (asked.ok() || asked.error().code() != ErrorCode::kUnavailable) return asked;
  return peer_owner_proc(connection);
}

}  // namespace

Result<uint32_t> tcp_peer_uid(int fd) {
  KELVARIN_ASSIGN_OR_RETURN(const PeerConnection connection, peer_connection_of(fd));
  return peer_owner(connection);
}

Result<uint32_t> tcp_peer_uid(const sockaddr& local, const sockaddr& remote) {
  KELVARIN_ASSIGN_OR_RETURN(const PeerConnection connection, peer_connection_from(local, remote));
  return peer_owner(connection);
}

Result<uint32_t> tcp_peer_uid_netlink(int fd) {
  KELVARIN_ASSIGN_OR_RETURN(const PeerConnection connection, peer_connection_of(fd));
  return peer_owner_netlink(connection);
}

Result<uint32_t> tcp_peer_uid_proc(int fd) {
  KELVARIN_ASSIGN_OR_RETURN(const PeerConnection connection, peer_connection_of(fd));
  return peer_owner_proc(connection);
}

}  // namespace kelvarin::common::socket_peer
