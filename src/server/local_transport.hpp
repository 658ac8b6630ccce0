// The resident service's local transports: the router served at once over the workspace's Unix
// socket, an optional resident HTTP listener named in the settings file, and the file request
// queue, so that agent-side commands of the same user reach the service without configuration.
//
//   KELVARIN_TRY_STATUS(server::serve(root, router, settings.resident_http_bind,
//                                     settings.resident_http_auto_port.value_or(false),
//                                     settings_path, shutdown_signal()));   // blocks
//
// Requests from the socket and the queue are marked local (authorization lets them pass); those
// of the resident HTTP listener only when its configured address is loopback, the connection
// comes from a socket of the service's own user, the service has no credential configured and
// the request passes the browser check. Another user's connections to a loopback listener are
// refused unless they present a configured credential (see loopback_connection_mark).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"

namespace kelvarin::server {

// The range the resident HTTP listener moves within when its port is taken.
inline constexpr uint16_t kResidentHttpFirstPort = 8465;
inline constexpr uint16_t kResidentHttpLastPort = 9999;

// Serves `router` until `shutdown` fires, on the calling thread (with a few I/O threads of its
// own). Start-up: the resident HTTP listener when `resident_http_bind` is given (see
// bind_resident_http), the queue's folders and a watcher on the pending one, the socket (a stale
// socket file is replaced; a live one means another resident owns the workspace), then the
// startup marker is removed. Then queue passes run on every watcher event and on a recovery
// interval (1 s with the watcher, 20 ms without), while connections are served on their own.
// Fails before serving when the socket path cannot be made, another resident answers on it
// ("a resident Kelvarin service already owns this workspace"), a stale socket cannot be removed
// or the bound socket cannot be made owner-only; every other transport problem is printed on
// standard error and serving goes on with what remains. At shutdown the socket file is removed
// only when it is still the one bound here; requests with the router are answered first.
Status serve(const std::filesystem::path& root, const Router& router,
             const std::optional<std::string>& resident_http_bind, bool resident_http_auto_port,
             const std::optional<std::filesystem::path>& settings_path,
             const ShutdownSignal& shutdown);

// Serves HTTP/1.1 with keep-alive on one accepted connection until it ends; every request goes
// to `router` (which must outlive the connection). On the socket `mark_local` marks every
// request; on a TCP connection (the loopback resident HTTP listener) it asks whose the
// connection is (loopback_connection_mark), and marks only requests of the service's own user
// that pass the browser check.
std::shared_ptr<HttpConnection> serve_stream(boost::asio::local::stream_protocol::socket connection,
                                             const Router& router, bool mark_local);
std::shared_ptr<HttpConnection> serve_stream(boost::asio::ip::tcp::socket connection,
                                             const Router& router, bool mark_local);

// How the loopback resident HTTP listener marks the requests of a connection from `peer` to its
// bound address `local`, by whose socket is at the other end (the kernel's socket table, see
// common/socket_peer.hpp): kLocalIfBrowserSafe for the service's own user (its effective user
// id), kOtherUser for anyone else and for an owner that cannot be found. A lookup that fails for
// another reason than a missing peer is printed once per process.
RequestMark loopback_connection_mark(const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& peer);

// A listener on `bind` ("host:port", names resolved, each address tried in order). When the
// port is in use and `auto_port` is on, the IP of an "IP:port" bind is kept and the ports of
// resident_http_port_candidates are tried in turn; the one found is written to the settings
// file (persist_resident_http_bind) and "resident HTTP port {} was occupied; using {}" printed.
Result<boost::asio::ip::tcp::acceptor> bind_resident_http(
    boost::asio::io_context& context, std::string_view bind, bool auto_port,
    const std::optional<std::filesystem::path>& settings_path);

// The ports tried after `configured`, in order: every port of 8465..=9999 but the configured
// one, starting after it and wrapping around (a configured port below the range starts at 8466).
std::vector<uint16_t> resident_http_port_candidates(uint16_t configured);

// Sets `resident_http_bind` to `address` and `dashboard_url` to "http://{address}/dashboard" in
// the settings file, leaving every other line as it is; the file is replaced crash-safely and
// owner-only. Errors: "could not read {path}", "could not parse {path}", or the writer's.
Status persist_resident_http_bind(const std::filesystem::path& settings_path,
                                  const boost::asio::ip::tcp::endpoint& address);

// "127.0.0.1:8466" or "[::1]:8466".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

// Sets string keys of a TOML document's top-level table line by line: a `key = value` line
// before the first table header gets the new value (its spacing and trailing comment kept);
// a missing key is added after the last top-level entry, else before the first table header,
// else at the end. Every other line stays byte for byte. Fails on a key whose value spans lines.
Result<std::string> set_top_level_toml_strings(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace kelvarin::server
