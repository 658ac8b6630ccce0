// Runs the built kelvarin program (or another executable) and collects what it prints and how it
// exits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvarin::testing {

struct ProgramRun {
  int status = -1;    // the exit status when the program exited
  int signal = 0;     // the signal that ended it, or 0
  bool hung = false;  // killed at the end of its time limit
  std::string out;
  std::string err;
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `program` with `args`, standard input from /dev/null (or `stdin_file`), and collects both
// outputs. With `stdout_file` standard output goes there instead; with `cwd` the program starts in
// that folder; with `time_limit` a program still running at its end is killed (`hung`). Each call
// collects into a folder of its own, so that threads may run programs side by side.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const char* stdout_file = nullptr,
                              const std::filesystem::path& cwd = {},
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                              const char* stdin_file = nullptr) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> calls{0};
  const fs::path dir = fs::temp_directory_path() /
                       ("kelvarin-e2e-" + std::to_string(getpid()) + "-" + std::to_string(calls++));
  fs::create_directories(dir);
  const fs::path out_path = dir / "out";
  const fs::path err_path = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file ? stdin_file : "/dev/null", O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file ? stdout_file : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int wstatus = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds::zero());
  for (;;) {
    const pid_t done = waitpid(pid, &wstatus, time_limit ? WNOHANG : 0);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() > deadline) {
      run.hung = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!run.hung) {
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  if (stdout_file == nullptr) run.out = read_whole_file(out_path);
  run.err = read_whole_file(err_path);
  fs::remove_all(dir);
  return run;
}

// The built kelvarin program.
inline ProgramRun kelvarin(const std::vector<std::string>& args,
                           const std::filesystem::path& cwd = {}) {
  return run_program(KELVARIN_BINARY, args, nullptr, cwd);
}

}  // namespace kelvarin::testing
