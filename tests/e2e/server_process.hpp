// The server program as the end-to-end tests start it: on a free loopback port, its standard
// error collected, ended with SIGTERM (or SIGKILLed when the test drops it while it runs).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvarin::testing {

inline uint16_t se_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline void se_write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A token signed with HMAC-SHA-256 (`alg` as given in its header), minted with the openssl
// program.
inline std::string se_jwt(const std::string& secret, const std::string& payload,
                          const std::string& alg = "HS256") {
  const std::string script =
      "b64() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }; "
      "h=$(printf '%s' '{\"alg\":\"" +
      alg +
      "\",\"typ\":\"JWT\"}' | b64); "
      "p=$(printf '%s' '" +
      payload +
      "' | b64); "
      "s=$(printf '%s' \"$h.$p\" | openssl dgst -sha256 -hmac '" +
      secret +
      "' -binary | b64); "
      "printf '%s' \"$h.$p.$s\"";
  return run_program("/bin/sh", {"-c", script}).out;
}

// What curl printed of an answer: the status, the response headers and the body.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl `method` on `url` with `extra` arguments. "Expect:" keeps curl from asking for a
// 100 Continue, whose header block would come first.
inline CurlAnswer se_curl_url(const std::string& method, const std::string& url,
                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-s", "-D", "-", "-X", method, "-H", "Expect:"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const ProgramRun run = run_program("/usr/bin/curl", args);
  CurlAnswer answer;
  const std::size_t split = run.out.find("\r\n\r\n");
  answer.headers = run.out.substr(0, split);
  if (split != std::string::npos) answer.body = run.out.substr(split + 4);
  if (answer.headers.size() > 12) answer.status = std::stoi(answer.headers.substr(9, 3));
  return answer;
}

// The server program (or `program`, started in `cwd` when given) with its standard error on a
// pipe; SIGKILLed when dropped while running.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args,
                         const char* program = KELVARIN_SERVER,
                         const std::filesystem::path& cwd = {}) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    err_ = err[0];
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard error until it holds `text`, the program ends or 60 seconds pass.
  bool wait_for(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stderr_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !read_some()) return false;
    }
    return true;
  }
  // SIGTERM (or nothing, when it ends by itself), then the exit status; the rest of its
  // standard error is read.
  int finish(bool terminate) {
    if (terminate) ::kill(pid_, SIGTERM);
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& err() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some() {
    pollfd ready{err_, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(err_, chunk, sizeof chunk);
    if (got <= 0) return false;
    stderr_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string stderr_;
};

// The Unix socket of the resident serving `root` (empty when it has none yet).
inline std::filesystem::path se_resident_socket(const std::filesystem::path& root) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(root / ".kelvarin" / "runtime", error)) {
    if (entry.path().extension() == ".sock") return entry.path();
  }
  return {};
}

// The resident services running in `root` (their helper processes, started there too, are not
// counted).
inline std::vector<pid_t> se_residents_in(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const std::filesystem::path cwd =
        std::filesystem::read_symlink(entry.path() / "cwd", link_error);
    if (link_error || cwd != root) continue;
    const std::string command = read_whole_file(entry.path() / "cmdline");
    if (command.find(std::string("--resident-server") + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// Stops the residents started in `root` and waits until they are gone.
inline void se_stop_residents(const std::filesystem::path& root) {
  for (pid_t pid : se_residents_in(root))
    ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!se_residents_in(root).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A temporary workspace with one page, served by the server program on a free loopback port with
// `options` until the object goes; after `kill`, `start` serves the same workspace anew.
class ServedWorkspace {
 public:
  explicit ServedWorkspace(std::vector<std::string> options = {},
                           const std::string& page = "# Guide\n\nThe heron nests by the mill.\n")
      : workspace_("served") {
    se_write(workspace_.path() / "guide.md", page);
    start(std::move(options));
  }
  bool start(std::vector<std::string> options = {}) {
    port_ = se_free_port();
    std::vector<std::string> args{"--project-root", workspace_.path().string(), "--bind",
                                  address()};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ServerProcess>(args);
    listening_ = process_->wait_for("Kelvarin server listening on " + address());
    return listening_;
  }
  // SIGKILL, as a crash ends it; the exit status as `ServerProcess::finish` gives it.
  int kill() {
    ::kill(process_->pid(), SIGKILL);
    return process_->finish(false);
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return listening_; }
  const std::filesystem::path& root() const { return workspace_.path(); }
  ServerProcess& process() { return *process_; }

 private:
  TempDir workspace_;
  uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  bool listening_ = false;
};

}  // namespace kelvarin::testing
