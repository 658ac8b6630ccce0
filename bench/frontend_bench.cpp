// The agent MCP servers that start without a resident service call: the shared server of Gemini
// CLI, AGY, OpenClaw, Hermes and Jix Runtime and the Dovi Code server, each the real program
// `kelvarin FLAG ROOT` on pipes.
//
//   build/frontend_bench [--starts=N] [--requests=N]
//
// For each server, in a fresh empty workspace:
//  1. Start-up: the time from spawning the server to reading its reply to "initialize" (which
//     must name the server "kelvarin"), over N fresh servers (30 by default) after 2 untimed
//     ones: p50 (target < 20 ms) and the slowest.
//  2. Throughput: N "tools/list" requests (1,000 by default) written in one stream while the
//     replies are read; the time from spawning the server to the end of its output: total
//     (target < 1 s). Every reply must be one line listing the tools.
//
// The run fails (exit 1) on a wrong or missing reply or a server that does not end with status 0
// at the end of its input. Missed targets are printed, not failed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/figures.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::micros_since;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void fb_fail(const std::string& what) {
  std::fprintf(stderr, "frontend_bench: %s\n", what.c_str());
  std::exit(1);
}

// A server with pipes on its standard input and output; standard error goes to /dev/null.
class FbServer {
 public:
  FbServer(const std::string& flag, const fs::path& root) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      fb_fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string program = KELVARIN_BINARY;
    std::string option = flag;
    std::string where = root.string();
    char* argv[] = {program.data(), option.data(), where.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_ = input[1];
    from_ = output[0];
    if (spawned != 0) fb_fail(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
  }
  FbServer(const FbServer&) = delete;
  FbServer& operator=(const FbServer&) = delete;
  ~FbServer() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write_all(std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(to_, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fb_fail("the server closed its input");
      sent += size_t(n);
    }
  }
  void close_input() {
    ::close(to_);
    to_ = -1;
  }
  // The next line of output without its line feed; empty at the end of output.
  std::string read_line() {
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{from_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 60'000);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) fb_fail("the server did not answer within 60 s");
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (!buffer_.empty()) fb_fail("the server's output ended inside a line");
        return {};
      }
      buffer_.append(chunk, size_t(got));
    }
  }
  // Waits for the end; its exit status.
  int finish() {
    if (to_ >= 0) close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

std::string fb_request(int id, std::string_view method) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}.dump() + "\n";
}

void fb_finish(FbServer& server, const std::string& flag) {
  if (const int status = server.finish(); status != 0) {
    fb_fail(fmt::format("{} ended with status {} at the end of its input", flag, status));
  }
}

// p50 of the start-up in ms.
double fb_start_up(const std::string& flag, const fs::path& root, int starts, double* slowest) {
  const std::string initialize = fb_request(1, "initialize");
  std::vector<double> micros;
  for (int i = -2; i < starts; ++i) {
    const auto start = Clock::now();
    FbServer server(flag, root);
    server.write_all(initialize);
    const std::string reply = server.read_line();
    const double took = micros_since(start);
    const json parsed = json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("result") ||
        parsed.at("result").value("serverInfo", json::object()).value("name", "") != "kelvarin") {
      fb_fail(fmt::format("{}: initialize answered no handshake: {}", flag, reply.substr(0, 300)));
    }
    fb_finish(server, flag);
    if (i >= 0) micros.push_back(took);
  }
  *slowest = quantile(micros, 1.0) / 1000;
  return quantile(micros, 0.5) / 1000;
}

// Seconds from the spawn to the end of the output for `requests` piped tools/list requests.
double fb_throughput(const std::string& flag, const fs::path& root, int requests, size_t* tools) {
  std::string stream;
  for (int i = 0; i < requests; ++i)
    stream += fb_request(i + 1, "tools/list");
  const auto start = Clock::now();
  FbServer server(flag, root);
  std::thread writer([&] {
    server.write_all(stream);
    server.close_input();
  });
  int replies = 0;
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    ++replies;
    // Checking every reply would time the parser: the first and the last are parsed.
    if (replies == 1 || replies == requests) {
      const json parsed = json::parse(line, nullptr, false);
      if (parsed.is_discarded() || parsed.value("id", 0) != replies || !parsed.contains("result")) {
        fb_fail(fmt::format("{}: tools/list answered {}", flag, line.substr(0, 300)));
      }
      *tools = parsed.at("result").at("tools").size();
    } else if (!line.starts_with(R"({"jsonrpc":"2.0","id":)") ||
               line.find(R"("result":{"tools":[)") == std::string::npos) {
      fb_fail(fmt::format("{}: tools/list answered {}", flag, line.substr(0, 300)));
    }
  }
  const double took = micros_since(start) / 1e6;
  writer.join();
  fb_finish(server, flag);
  if (replies != requests) {
    fb_fail(fmt::format("{}: {} replies to {} requests", flag, replies, requests));
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: frontend_bench [--starts=N] [--requests=N]\n"
      "  The agent MCP servers that start without a resident service, each the real program on\n"
      "  pipes in a fresh workspace.\n"
      "  --starts=N    timed start-ups per server (default 30)\n"
      "  --requests=N  tools/list requests of the throughput figure (default 1000)\n");
  usage.answer_help(argc, argv);
  int starts = 30;
  int requests = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--starts=")) {
      starts = usage.count_int(arg.substr(9), "--starts", 1);
    } else if (arg.starts_with("--requests=")) {
      requests = usage.count_int(arg.substr(11), "--requests", 1);
    } else {
      usage.fail(fmt::format("unknown argument {}", arg));
    }
  }

  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / fmt::format("kelvarin-frontend-bench-{}", ::getpid());
  fs::create_directories(root);

  bool met = true;
  for (const char* flag : {"--gemini-cli-serve", "--agy-serve", "--openclaw-serve",
                           "--hermes-serve", "--jix-runtime-serve", "--dovi-serve"}) {
    double slowest = 0;
    const double p50 = fb_start_up(flag, root, starts, &slowest);
    size_t tools = 0;
    const double total = fb_throughput(flag, root, requests, &tools);
    std::printf(
        "%-20s start to initialize reply: p50 %.1f ms (target < 20 ms: %s), slowest %.1f ms over "
        "%d; %d tools/list piped: %.3f s (target < 1 s: %s), %zu tools each\n",
        flag, p50, verdict(p50 < 20), slowest, starts, requests, total, verdict(total < 1), tools);
    met = met && p50 < 20 && total < 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  std::printf("all targets met: %s\n", met ? "yes" : "no");
  return 0;
}
