// The real program `kelvarin --resident-server` as the benchmarks run it: started in a workspace
// with its standard error appended to a log, ready once the log shows the listening lines the
// benchmark waits for; and the fresh folder a run keeps its workspace in.
//
//   ResidentProcess resident(KELVARIN_BINARY, root, log, fail, &running_pid);
//   double seconds = resident.start({std::string(kResidentIpcListening)});
//   fs::path socket = resident_ipc_socket(resident.started_log(), fail);
//   ... resident.stop();  // SIGTERM, then the exit status
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check.hpp"
#include "figures.hpp"
#include "usage.hpp"

extern char** environ;

namespace kelvarin::bench {

// What a run leaves behind: its workspace folder, removed at the end unless the run was asked
// to keep it.
struct RunFolder {
  std::filesystem::path path;
  bool keep = false;
};

// Ends a run on a failure it found: prints "{program}: {what}", kills the processes still running
// (the pid slots that hold one), removes the run's folder or names it when kept, and exits 1.
[[noreturn]] inline void end_failed_run(std::string_view program, const std::string& what,
                                        const RunFolder& folder,
                                        std::initializer_list<std::atomic<pid_t>*> running) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               what.c_str());
  for (std::atomic<pid_t>* slot : running) {
    if (const pid_t pid = slot->exchange(-1); pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (!folder.path.empty()) {
    if (folder.keep) {
      std::fprintf(stderr, "%.*s: the workspace is kept in %s\n", static_cast<int>(program.size()),
                   program.data(), folder.path.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(folder.path, ignored);
    }
  }
  std::exit(1);
}

// One command-line argument of a benchmark: its name (up to "=") and its number (-1 without "=",
// 0 when the text after it is not a number).
struct BenchArgument {
  std::string_view name;
  long value = -1;
};
inline BenchArgument bench_argument(std::string_view arg) {
  const size_t equals = arg.find('=');
  if (equals == std::string_view::npos) return {arg, -1};
  return {arg.substr(0, equals), std::atol(std::string(arg.substr(equals + 1)).c_str())};
}

// The frame of a resident benchmark's main. Reads the options --quick, --keep, --memories=N and
// --requests=N (N at least 1) into a `Config` with the fields quick, keep, memories and requests,
// `quick_defaults` applied first for --quick; -h or --help prints the usage and ends with status 0,
// anything else prints it and ends with status 2.
// Otherwise prints the cores and the mode, runs `run(config)` (true when every target was met),
// prints the verdict and removes the run's folder unless it is kept; answers 0. A failed check
// inside `run` ends the process through the benchmark's failure handler instead.
template <typename Config, typename QuickDefaults, typename Run>
int run_resident_bench(std::string_view program, int argc, char** argv, RunFolder& folder,
                       QuickDefaults quick_defaults, Run run) {
  const std::string usage_text = fmt::format(
      "usage: {} [--quick] [--memories=N] [--requests=N] [--keep]\n"
      "  --quick       a short run with smaller figures\n"
      "  --memories=N  memories of the workspace\n"
      "  --requests=N  timed requests per figure\n"
      "  --keep        leave the workspace and the logs\n",
      program);
  const Usage usage(usage_text);
  usage.answer_help(argc, argv);
  Config config;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--quick") != args.end()) {
    config.quick = true;
    quick_defaults(config);
  }
  for (std::string_view arg : args) {
    const auto [name, value] = bench_argument(arg);
    if (arg == "--quick") continue;
    if (arg == "--keep") {
      config.keep = true;
    } else if (name == "--memories" && value >= 1) {
      config.memories = static_cast<size_t>(value);
    } else if (name == "--requests" && value >= 1) {
      config.requests = static_cast<int>(value);
    } else {
      usage.fail();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  folder.keep = config.keep;
  std::printf("%d cores, %s mode\n", usable_cores(), config.quick ? "quick" : "full");

  const auto start = std::chrono::steady_clock::now();
  const bool met = run(static_cast<const Config&>(config));
  std::printf("all checks passed in %.0f s; targets %s (%d cores)\n", seconds_since(start),
              met ? "all met" : "NOT all met", usable_cores());
  if (config.keep) {
    std::printf("the run's folder is kept in %s\n", folder.path.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(folder.path, ignored);
  }
  return 0;
}

// The bytes of the file at `path` from `offset` on; empty when it cannot be read.
inline std::string read_file_from(const std::filesystem::path& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A new folder named "<prefix>-XXXXXX" on /dev/shm when there is one, else in the temporary
// folder, as its canonical path; empty when none could be made.
inline std::filesystem::path fresh_run_folder(std::string_view prefix) {
  namespace fs = std::filesystem;
  for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
    std::error_code error;
    if (!fs::is_directory(base, error)) continue;
    std::string pattern = (base / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::canonical(pattern);
  }
  return {};
}

// Points HOME and XDG_CONFIG_HOME at "<run_folder>/home", so that the programs a run starts read
// and write no file of the user's own home (agent settings, update and telemetry state).
inline void isolate_home(const std::filesystem::path& run_folder) {
  const std::filesystem::path home = run_folder / "home";
  std::error_code ignored;
  std::filesystem::create_directories(home / ".config", ignored);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::unsetenv("USERPROFILE");
}

// The line a resident prints once its Unix socket listens, the socket's path following it.
inline constexpr std::string_view kResidentIpcListening = "Kelvarin resident IPC listening on ";

// The socket the resident named in its IPC listening line in `log`; a log without one ends the run
// through `fail`.
inline std::filesystem::path resident_ipc_socket(const std::string& log, FailRun fail) {
  const std::size_t at = log.find(kResidentIpcListening);
  const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
  if (end == std::string::npos) fail("the resident's IPC listening line names no socket:\n" + log);
  const std::size_t from = at + kResidentIpcListening.size();
  return log.substr(from, end - from);
}

// A new run folder (see fresh_run_folder) holding the workspace "w" with one page of a team's
// notes; the workspace's canonical path. A folder that cannot be made ends the run through `fail`.
inline std::filesystem::path team_notes_workspace(RunFolder& folder, std::string_view prefix,
                                                  FailRun fail) {
  folder.path = fresh_run_folder(prefix);
  if (folder.path.empty()) fail("cannot make a workspace folder");
  const std::filesystem::path root = folder.path / "w";
  std::filesystem::create_directories(root);
  std::ofstream(root / "README.md") << "# Team notes\n\nThe services of the team and their "
                                       "owners.\n";
  return std::filesystem::canonical(root);
}

// Text in the log that makes a start fail at once, and the failure's message (the log since the
// start follows it).
struct LogRefusal {
  std::string text;
  std::string message;
};

// `program --resident-server` started in `root`, its standard error appended to `log`. Failures
// end the run through `fail`; when `running` is given it holds the pid of the running program
// (-1 while none runs), so that the benchmark's failure handler can kill it.
class ResidentProcess {
 public:
  ResidentProcess(std::string program, std::filesystem::path root, std::filesystem::path log,
                  FailRun fail, std::atomic<pid_t>* running = nullptr)
      : program_(std::move(program)),
        root_(std::move(root)),
        log_(std::move(log)),
        fail_(fail),
        running_(running) {}
  ResidentProcess(const ResidentProcess&) = delete;
  ResidentProcess& operator=(const ResidentProcess&) = delete;
  ~ResidentProcess() {
    if (pid_ > 0) kill_hard();
  }

  // Starts the program and waits until its log (from the start on) holds every text of `ready`;
  // the seconds that took. The run fails when the log shows a refusal first, when the program
  // ends before it is ready, or after 10 minutes.
  double start(const std::vector<std::string>& ready,
               const std::vector<LogRefusal>& refusals = {}) {
    using Clock = std::chrono::steady_clock;
    std::error_code error;
    const std::uintmax_t offset =
        std::filesystem::exists(log_, error) ? std::filesystem::file_size(log_, error) : 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    std::string flag = "--resident-server";
    char* argv[] = {program_.data(), flag.data(), nullptr};
    const auto started = Clock::now();
    const int spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      end_run(fmt::format("cannot start {}: {}", program_, std::strerror(spawned)));
    }
    publish(pid_);
    const auto deadline = started + std::chrono::minutes(10);
    for (;;) {
      std::string text = read_file_from(log_, offset);
      bool all = true;
      for (const std::string& line : ready)
        all = all && text.find(line) != std::string::npos;
      if (all) {
        started_log_ = std::move(text);
        break;
      }
      for (const LogRefusal& refusal : refusals) {
        if (text.find(refusal.text) != std::string::npos) end_run(refusal.message + ":\n" + text);
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        publish(-1);
        end_run(fmt::format("the resident ended before it listened (status {}):\n{}", status,
                            text.substr(text.size() > 4000 ? text.size() - 4000 : 0)));
      }
      if (Clock::now() > deadline) end_run("the resident did not listen within 10 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // What the program wrote to its log from the last start until it was ready.
  const std::string& started_log() const { return started_log_; }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    publish(-1);
  }

  // SIGTERM, then its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    publish(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  [[noreturn]] void end_run(const std::string& why) {
    fail_(why);
    std::abort();  // a FailRun never returns
  }

  void publish(pid_t pid) {
    if (running_ != nullptr) *running_ = pid;
  }

  std::string program_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  FailRun fail_;
  std::atomic<pid_t>* running_;
  pid_t pid_ = -1;
  std::string started_log_;
};

// Starts the resident until it listens on its socket, prints how long that took, and returns the
// socket's path.
inline std::filesystem::path start_on_socket(ResidentProcess& resident, FailRun fail) {
  const double started = resident.start({std::string(kResidentIpcListening)});
  std::filesystem::path socket = resident_ipc_socket(resident.started_log(), fail);
  std::printf("resident started in %.2f s, listening on %s\n", started, socket.c_str());
  return socket;
}

}  // namespace kelvarin::bench
