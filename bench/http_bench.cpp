// The memory service's HTTP front: how fast it answers over loopback with keep-alive, and what
// authorization adds.
//
//   build/http_bench [REQUESTS_PER_CONNECTION]   (default 20000)
//
// A server in this process on 127.0.0.1 (the service's router and TCP serving), a keep-alive
// client of raw sockets: GET /health (public), and POST /search (answered 501 until the memory
// routes exist, after the whole authorization gate) with a server token and with a JSON Web
// Token; on 1 connection (latency p50 and p99) and on 64 connections at once (requests per
// second). Then validate_jwt alone, per call.
// Run it under `taskset -c 0,1` for the 2-core figure. Targets: p50 under 100 us on one connection;
// at least 20,000 requests/s with 64 connections (on 2 cores); JWT validation under 10 us per
// request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "executables/server/app_state.hpp"
#include "executables/server/auth.hpp"
#include "executables/server/http_server.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"

namespace {

namespace server = kelvarin::executables::server;
using kelvarin::bench::check;
using Clock = std::chrono::steady_clock;

std::string base64url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(value >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 63]);
  return out;
}

std::string mint_jwt(const std::string& secret, const std::string& sub) {
  const std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = base64url(
      fmt::format(R"({{"sub":"{}","exp":{}}})", sub, static_cast<long>(std::time(nullptr)) + 3600));
  const std::string signed_part = head + "." + body;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &length);
  return signed_part + "." + base64url(std::string(reinterpret_cast<char*>(mac), length));
}

// One keep-alive connection that sends a fixed request and reads each answer whole.
class Connection {
 public:
  Connection(uint16_t port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~Connection() { ::close(fd_); }

  // The status of one round trip.
  int round_trip() {
    if (::send(fd_, request_.data(), request_.size(), 0) != static_cast<ssize_t>(request_.size())) {
      std::perror("send");
      std::exit(1);
    }
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = buffer_.find("ontent-Length: ");
        const size_t at_lower = buffer_.find("ontent-length: ");
        const size_t field = at != std::string::npos && at < end ? at : at_lower;
        if (field != std::string::npos && field < end) {
          length = std::strtoull(buffer_.c_str() + field + 15, nullptr, 10);
        }
        if (buffer_.size() >= end + 4 + length) {
          const int status = std::atoi(buffer_.c_str() + 9);
          buffer_.erase(0, end + 4 + length);
          return status;
        }
      }
      char chunk[8192];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        std::fprintf(stderr, "connection closed\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

// The cores this process may run on (taskset narrows them).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

struct Serving {
  server::TcpServer server;
  server::ShutdownSignal stop;
  std::thread thread;
};

std::unique_ptr<Serving> serve(std::optional<std::string> token, std::optional<std::string> jwt,
                               const std::filesystem::path& root) {
  auto telemetry = kelvarin::services::telemetry::OperationalTelemetry::create();
  check(telemetry, "telemetry");
  server::AppState state{
      std::move(telemetry).value(),
      std::nullopt,
      root,
      root / ".kelvarin" / "workspace-memory",
      std::make_shared<server::LockedMemoryService>(
          kelvarin::services::MemoryService::new_(kelvarin::pipeline::store::IndexStore::new_(
              kelvarin::pipeline::config::PipelineOptions{}))),
      std::make_shared<server::DirectWriteLock>(),
      nullptr,
      token ? std::make_shared<const std::string>(*token) : nullptr,
      jwt ? std::make_shared<const std::string>(*jwt) : nullptr,
      nullptr,
      nullptr};
  auto bound = server::TcpServer::bind(std::move(state), "127.0.0.1:0");
  check(bound, "bind");
  auto serving = std::make_unique<Serving>(Serving{std::move(bound).value(), {}, {}});
  serving->thread =
      std::thread([s = serving.get()] { check(s->server.run_until(s->stop), "serve"); });
  return serving;
}

void stop(std::unique_ptr<Serving>& serving) {
  serving->stop.trigger();
  serving->thread.join();
}

void measure(const char* what, uint16_t port, const std::string& request, int per_connection,
             int expected_status) {
  {
    Connection connection(port, request);
    for (int i = 0; i < 200; ++i)
      connection.round_trip();  // warm-up
    std::vector<double> latencies;
    latencies.reserve(per_connection);
    for (int i = 0; i < per_connection; ++i) {
      const auto start = Clock::now();
      const int status = connection.round_trip();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (status != expected_status) {
        std::fprintf(stderr, "%s answered %d, not %d\n", what, status, expected_status);
        std::exit(1);
      }
    }
    std::printf("%s, 1 connection: p50 %.1f us, p99 %.1f us (target p50 < 100 us)\n", what,
                quantile(latencies, 0.5), quantile(latencies, 0.99));
  }
  constexpr int kConnections = 64;
  const int each = std::max(per_connection / 16, 200);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      Connection connection(port, request);
      for (int i = 0; i < each; ++i)
        connection.round_trip();
    });
  }
  for (auto& client : clients)
    client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s, %d connections: %.0f requests/s (target >= 20,000 on 2 cores; %d cores here)\n",
              what, kConnections, kConnections * each / seconds, usable_cores());
}

}  // namespace

int main(int argc, char** argv) {
  const int per_connection = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  const std::string secret = "bench-secret";
  const std::string token = "bench-token";
  const std::string jwt = mint_jwt(secret, "bench-user");
  const std::string search_body = "{}";
  auto search = [&](const std::string& credential) {
    return fmt::format(
        "POST /search HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: {}\r\n"
        "content-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
        credential, search_body.size(), search_body);
  };

  auto open = serve(std::nullopt, std::nullopt, root);
  measure("GET /health, no authentication", open->server.port(),
          "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", per_connection, 200);
  stop(open);

  auto with_token = serve(token, std::nullopt, root);
  measure("POST /search, server token", with_token->server.port(), search(token), per_connection,
          501);
  stop(with_token);

  auto with_jwt = serve(std::nullopt, secret, root);
  measure("POST /search, JSON Web Token", with_jwt->server.port(), search("Bearer " + jwt),
          per_connection, 501);
  stop(with_jwt);

  constexpr int kValidations = 200000;
  const int64_t now = std::time(nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kValidations; ++i)
    check(server::validate_jwt(jwt, secret, now), "validate_jwt");
  const double per_call =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kValidations;
  std::printf("validate_jwt: %.2f us per token (target < 10 us)\n", per_call);
  return 0;
}
