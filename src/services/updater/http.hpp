// HTTPS GET for the updater, over libcurl. Only https addresses are fetched, redirects are followed
// only to https addresses, and the server's certificate and host name are always checked. A
// transfer ends early when its caller's cancel flag is raised, so a process can stop without
// waiting on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::services::updater {

struct HttpRequest {
  std::string url;
  // A PEM file of certificates to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // The whole transfer, the connection, and the longest time without a received byte; zero: no
  // limit of that kind.
  std::chrono::milliseconds total_limit{0};
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds stall_limit{0};
  // A larger answer fails the transfer.
  std::uint64_t max_bytes = 1 << 20;
  // Raised: the transfer stops at its next progress report (at least once a second).
  const std::atomic<bool>* cancel = nullptr;
  // Told the bytes received so far and the announced total (0 when unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
};

// Sets up the HTTP client library (and the TLS library under it) once per process; the transfers
// below do it themselves. An owner of threads that make transfers calls it before it is made, so
// that at exit it is destroyed (and its threads joined) before those libraries clean up.
void prepare_http();

// The body of a 200 answer. Fails with "could not fetch {url}: {reason}".
Result<std::string> http_get(const HttpRequest& request);

// As http_get, handing the body to `sink` piece by piece instead; an error of the sink ends the
// transfer with that error.
Status http_download(const HttpRequest& request,
                     const std::function<Status(std::string_view bytes)>& sink);

}  // namespace kelvarin::services::updater
