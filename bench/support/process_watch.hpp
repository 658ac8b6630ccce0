// What the hook benchmarks read of a running resident service from outside: its pid (from the
// credentials of a connection to the workspace's socket), whether it is this program's child, the
// processor time and resident memory it has used, and a wait until it has gone idle; and the reset
// of this program's own peak memory before it starts a child whose peak it measures; and a hook
// started as its agent starts it, timed from spawn to exit.
//
//   pid_t pid = resident_socket_pid(root);
//   double cpu_ms = settle(pid, std::chrono::seconds(60), fail);   // work left after a request
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "local_ipc/paths.hpp"
#include "resident.hpp"

namespace kelvarin::bench {

// The pid of the program listening on the workspace's resident socket, or -1 when none answers.
inline pid_t resident_socket_pid(const std::filesystem::path& root) {
  auto socket = local_ipc::socket_path(root);
  if (!socket.ok()) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket->string();
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// Whether `pid` runs the resident service and is this program's child.
inline bool is_own_resident(pid_t pid) {
  const std::string cmdline = read_file_from(fmt::format("/proc/{}/cmdline", pid), 0);
  if (cmdline.find("--resident-server") == std::string::npos) return false;
  const std::string stat = read_file_from(fmt::format("/proc/{}/stat", pid), 0);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After ") " come the state and the parent's pid.
  return std::atol(stat.c_str() + close + 4) == ::getpid();
}

// The processor time `pid` has used so far, in milliseconds; -1 when it cannot be read.
inline double process_cpu_ms(pid_t pid) {
  const std::string stat = read_file_from(fmt::format("/proc/{}/stat", pid), 0);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command come the fields from the third on; user and system time are the 14th and
  // 15th, in clock ticks.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the service has used less than 10% of a core in each of three windows of 200 ms in
// a row (longer than its publication delay of 250 ms; at most `limit`), so that the work one
// request left to it does not run into the next; the processor time it used meanwhile. `fail` is
// called when the service ends.
template <typename Fail>
double settle(pid_t pid, std::chrono::seconds limit, Fail fail) {
  const double start = process_cpu_ms(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  double before = start;
  for (int idle = 0; idle < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = process_cpu_ms(pid);
    if (now < 0) fail("the resident service ended during the run");
    idle = now - before < 20 ? idle + 1 : 0;
    before = now;
  }
  return before - start;
}

// A child started with posix_spawn begins in this process's memory and keeps the peak this process
// has had; resetting that peak first leaves the child its own (at least this process's memory of
// the moment).
inline void reset_own_peak_memory() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

// The resident memory of `pid` in MB; 0 when it cannot be read.
inline double resident_mb(pid_t pid) {
  const std::string status = read_file_from(fmt::format("/proc/{}/status", pid), 0);
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024.0;
}

// One started program: the time from its spawn to its end, its exit status (128 + signal when
// killed), its processor time and peak memory, and what it wrote.
struct TimedRun {
  double ms = 0;
  int status = 0;
  double cpu_ms = 0;
  double peak_mb = 0;
  std::string out;
  std::string err;
};

// Starts `args` in `cwd` with the file `input` as its standard input and the files "stdout" and
// "stderr" of `folder` as its standard output and error, and waits for its end. `running` holds
// its pid meanwhile, so that a failed run can kill it; a failure to start or to wait ends the run
// through `fail`.
inline TimedRun run_timed(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::filesystem::path& input, const std::filesystem::path& folder,
                          std::atomic<pid_t>& running, FailRun fail) {
  const std::filesystem::path out_path = folder / "stdout";
  const std::filesystem::path err_path = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& arg : owned)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  reset_own_peak_memory();
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail(fmt::format("cannot start {}: {}", args[0], std::strerror(spawned)));
  running = pid;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail(fmt::format("wait4: {}", std::strerror(errno)));
  }
  TimedRun run;
  run.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  running = -1;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.out = read_file_from(out_path, 0);
  run.err = read_file_from(err_path, 0);
  return run;
}

// Sends SIGTERM to the child `pid` and waits for it: its exit status (128 + signal when killed).
inline int stop_child(pid_t pid, FailRun fail) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(fmt::format("waiting for the resident: {}", std::strerror(errno)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kelvarin::bench
