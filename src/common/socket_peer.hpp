// Who owns the other end of a TCP connection made on this machine: the user id of the peer's
// socket, read from the kernel's socket table, so that a loopback listener can tell its own
// user's connections from another user's the way SO_PEERCRED does for a Unix socket.
//
//   Result<uint32_t> owner = socket_peer::tcp_peer_uid(accepted_fd);
//   const bool same_user = owner.ok() && *owner == ::geteuid();   // unknown counts as another
//
// The lookup is exact: the connection's four addresses and ports name one socket. Only a live
// socket with an open file counts; a peer that has closed (its socket orphaned or in TIME_WAIT,
// which the kernel reports as user 0) has no owner, so a check of a service run by root does not
// mistake it for root's.
#pragma once

#include <cstdint>

#include "common/error.hpp"

struct sockaddr;

namespace kelvarin::common::socket_peer {

// The user id owning the peer socket of the connected TCP socket `fd` (IPv4 or IPv6): asked of
// the kernel through NETLINK_SOCK_DIAG, or read from /proc/net/tcp and /proc/net/tcp6 when no
// netlink socket of that kind can be used. kNotFound when this network namespace holds no live
// socket at the other end (a peer on another machine, or one that has closed); kInvalidArgument
// when `fd` is no connected TCP socket. A thread that asks keeps one netlink socket open (closed
// on exec) for its later lookups.
Result<uint32_t> tcp_peer_uid(int fd);
// The same for a connection whose two ends the caller already knows, which saves the system
// calls that ask a socket for them (an acceptor learns the peer's address with the connection,
// and its own is the one it bound): `local` is this side's address, `remote` the peer's, both
// IPv4 or both IPv6, each whole for its family.
Result<uint32_t> tcp_peer_uid(const sockaddr& local, const sockaddr& remote);

// The two ways, each on its own (for tests and measurements).
Result<uint32_t> tcp_peer_uid_netlink(int fd);
Result<uint32_t> tcp_peer_uid_proc(int fd);

}  // namespace kelvarin::common::socket_peer
