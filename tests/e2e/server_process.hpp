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
#include <string>
#include <vector>

#include "e2e/program.hpp"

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

}  // namespace kelvarin::testing
