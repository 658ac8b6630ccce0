// How long one request of an agent-side command takes to reach the workspace's resident service
// and come back, per transport, measured with the client the hooks use: a real resident (the
// kelvarin program with "--resident-server") in a temporary workspace, and 1 KB JSON bodies posted
// to /health (a complete exchange: the service answers 405).
//
//   build/transport_bench [CALLS=1000] [QUEUE_CALLS=200] [KELVARIN=<this folder>/kelvarin]
//
//   socket: post_json_with_transport while the socket is up; a fresh connection and I/O context
//           per call, as every agent-side call makes.   target: p50 < 300 us
//   http:   the same once the socket file is removed (identity check + request, two
//           connections).                                target: p50 < 2x socket
//   queue:  queue_post_json through the request files, the client woken by its folder watcher.
//                                                        target: p50 < 20 ms
// Every answer must be 405 from the expected transport, else the run fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "local_ipc/client.hpp"
#include "local_ipc/paths.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ipc = kelvarin::local_ipc;
using Clock = std::chrono::steady_clock;

double transport_percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

[[noreturn]] void transport_fail(const std::string& what) {
  std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
  std::exit(1);
}

// Microseconds per call of `post`, which must answer 405 over `transport`.
template <typename Post>
std::vector<double> transport_time(std::size_t calls, const std::string& transport, Post post) {
  std::vector<double> micros;
  micros.reserve(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto answer = post();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answer.ok()) transport_fail(transport + " call failed: " + answer.error().to_string());
    if (answer->status != 405) {
      transport_fail(transport + " answered " + std::to_string(answer->status));
    }
    if constexpr (requires { answer->transport; }) {
      if (answer->transport != transport) {
        transport_fail("expected " + transport + ", carried by " + answer->transport);
      }
    }
  }
  return micros;
}

void transport_print(const char* name, const std::vector<double>& micros) {
  std::printf("  %-7s p50 %9.1f us   p99 %9.1f us   (%zu calls)\n", name,
              transport_percentile(micros, 0.5), transport_percentile(micros, 0.99), micros.size());
}

uint16_t transport_free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: transport_bench [CALLS [QUEUE_CALLS [KELVARIN]]]\n"
      "  One request of an agent-side command to a real resident service and back, per\n"
      "  transport: CALLS calls over the socket and over HTTP (default 1000), QUEUE_CALLS over\n"
      "  the queue (default 200); KELVARIN is the program (default: kelvarin beside this one).\n");
  usage.answer_help(argc, argv);
  if (argc > 4) usage.fail();
  const std::size_t calls = argc > 1 ? usage.count(argv[1], "CALLS", 1) : 1000;
  const std::size_t queue_calls = argc > 2 ? usage.count(argv[2], "QUEUE_CALLS", 1) : 200;
  const fs::path program =
      argc > 3 ? fs::path(argv[3]) : fs::read_symlink("/proc/self/exe").parent_path() / "kelvarin";
  if (!fs::exists(program)) usage.fail("no program at " + program.string());

  // A short root: the socket path must fit a socket address.
  std::string pattern = "/tmp/ktb-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) transport_fail("mkdtemp");
  const fs::path root = fs::canonical(pattern);
  std::ofstream(root / "a.md") << "# Alpha\n\nThe heron nests by the mill.\n";
  fs::create_directories(root / ".kelvarin");
  const std::string bind = "127.0.0.1:" + std::to_string(transport_free_port());
  std::ofstream(root / ".kelvarin" / "server.toml") << "resident_http_bind = \"" << bind << "\"\n";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (root / "resident.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  std::string program_text = program.string();
  std::string flag = "--resident-server";
  char* args[] = {program_text.data(), flag.data(), nullptr};
  pid_t resident = -1;
  if (posix_spawn(&resident, program_text.c_str(), &actions, nullptr, args, environ) != 0) {
    transport_fail("cannot start " + program_text);
  }
  posix_spawn_file_actions_destroy(&actions);

  auto socket = ipc::socket_path(root);
  if (!socket.ok()) transport_fail(socket.error().to_string());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!fs::exists(*socket)) {
    if (Clock::now() > deadline) transport_fail("the resident did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const nlohmann::json body = {{"text", std::string(1000, 'x')}};
  std::printf("transport_bench: %zu calls per transport, %zu queued, 1 KB bodies\n", calls,
              queue_calls);
  const std::vector<double> over_socket =
      transport_time(calls, std::string(ipc::kTransportIpc),
                     [&] { return ipc::post_json_with_transport(root, "/health", body); });
  fs::remove(*socket);
  const std::vector<double> over_http =
      transport_time(calls, std::string(ipc::kTransportHttp),
                     [&] { return ipc::post_json_with_transport(root, "/health", body); });
  const std::vector<double> through_queue =
      transport_time(queue_calls, std::string(ipc::kTransportFileQueue),
                     [&] { return ipc::queue_post_json(root, "/health", body); });
  ::kill(resident, SIGTERM);
  ::waitpid(resident, nullptr, 0);
  fs::remove_all(root);

  transport_print("socket", over_socket);
  transport_print("http", over_http);
  transport_print("queue", through_queue);
  const double socket_p50 = transport_percentile(over_socket, 0.5);
  const double http_p50 = transport_percentile(over_http, 0.5);
  const double queue_p50 = transport_percentile(through_queue, 0.5);
  std::printf("target: socket p50 < 300 us: %s\n", socket_p50 < 300 ? "met" : "NOT met");
  std::printf("target: http p50 < 2x socket (%.2fx): %s\n", http_p50 / socket_p50,
              http_p50 < 2 * socket_p50 ? "met" : "NOT met");
  std::printf("target: queue p50 < 20 ms: %s\n", queue_p50 < 20'000 ? "met" : "NOT met");
  return 0;
}
