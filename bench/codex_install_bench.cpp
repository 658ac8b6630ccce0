// `kelvarin install codex P` as a user runs it, over a large commented Codex config: the whole
// program, with HOME in a fresh folder whose `.codex/config.toml` holds about 1 MiB of other
// servers, each under a comment line.
//
//   build/codex_install_bench [--quick] [--runs=N] [--keep]
//
// Defaults: 10 timed runs after 1 untimed one; --quick: 3 timed runs. --keep leaves the folder.
//
//  1. The install end to end: the time from spawning the program to its end, p50 and p90
//     (target: under 100 ms at p50). Every run must exit 0, keep the config's first line and
//     end it with the program's server table.
//
// The run fails (exit 1) on a run that does not exit 0 or leaves a config that is not as above.
// Missed targets are printed, not failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/figures.hpp"
#include "support/resident.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;

constexpr double kCibTargetMs = 100.0;
constexpr std::size_t kCibConfigBytes = std::size_t{1} << 20;
constexpr const char* kCibFirstLine = "# Codex settings of a user with many servers\n";
constexpr const char* kCibServerTail =
    "[mcp_servers.kelvarin.tools.update_kelvarin]\napproval_mode = \"prompt\"\n";

struct CibConfig {
  int runs = 10;
  int warmup = 1;
  bool quick = false;
  bool keep = false;
};

kelvarin::bench::RunFolder g_cib_folder;
std::atomic<pid_t> g_cib_program{-1};

[[noreturn]] void cib_fail(const std::string& what) {
  kelvarin::bench::end_failed_run("codex_install_bench", what, g_cib_folder, {&g_cib_program});
}

std::string cib_config_text() {
  std::string text = kCibFirstLine;
  text += "model = \"o4-mini\"\n\n";
  for (int i = 0; text.size() < kCibConfigBytes; ++i) {
    text += fmt::format(
        "# server {0}, kept by hand\n[mcp_servers.tool{0}]\ncommand = \"/usr/local/bin/tool{0}\"\n"
        "args = [\"--port\", \"{1}\"]\nenv = {{ TOOL_HOME = \"/srv/tool{0}\" }}\n\n",
        i, 4000 + i % 1000);
  }
  return text;
}

void cib_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) cib_fail(fmt::format("cannot write {}", path.string()));
}

// One install: its wall time in milliseconds.
double cib_install(const fs::path& home, const fs::path& project) {
  const fs::path out_path = g_cib_folder.path / "out.txt";
  const fs::path err_path = g_cib_folder.path / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string program = KELVARIN_BINARY;
  std::string install = "install";
  std::string codex = "codex";
  std::string where = project.string();
  char* argv[] = {program.data(), install.data(), codex.data(), where.data(), nullptr};
  std::string home_entry = "HOME=" + home.string();
  std::string path_entry = "PATH=/usr/bin:/bin";
  char* envp[] = {home_entry.data(), path_entry.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) cib_fail(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
  g_cib_program = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_cib_program = -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    cib_fail(fmt::format("the install failed: {}{}", kelvarin::bench::read_file_from(out_path, 0),
                         kelvarin::bench::read_file_from(err_path, 0)));
  }
  const std::string config = kelvarin::bench::read_file_from(home / ".codex" / "config.toml", 0);
  if (!config.starts_with(kCibFirstLine) || !config.ends_with(kCibServerTail)) {
    cib_fail("the installed config lost its first line or lacks the server table");
  }
  return ms;
}

bool cib_end_to_end(const CibConfig& config) {
  const fs::path home = g_cib_folder.path / "home";
  const fs::path project = g_cib_folder.path / "project";
  fs::create_directories(project);
  const std::string text = cib_config_text();
  cib_write(home / ".codex" / "config.toml", text);
  for (int i = 0; i < config.warmup; ++i)
    cib_install(home, project);
  std::vector<double> wall;
  for (int i = 0; i < config.runs; ++i)
    wall.push_back(cib_install(home, project));
  const double p50 = quantile(wall, 0.5);
  const bool met = p50 < kCibTargetMs;
  std::printf(
      "install codex over a %.2f MiB config (%d runs): p50 %.1f ms, p90 %.1f ms; target: under "
      "%.0f ms: %s\n",
      static_cast<double>(text.size()) / (1 << 20), config.runs, p50, quantile(wall, 0.9),
      kCibTargetMs, verdict(met));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: codex_install_bench [--quick] [--runs=N] [--keep]\n"
      "  `kelvarin install codex` end to end over a large commented Codex config.\n"
      "  --runs=N  timed runs (default 10; --quick: 3)\n"
      "  --keep    leave the run's folder\n");
  usage.answer_help(argc, argv);
  CibConfig config;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = kelvarin::bench::bench_argument(argv[i]);
    if (name == "--quick") {
      config.quick = true;
      config.runs = 3;
    } else if (name == "--keep") {
      config.keep = true;
    } else if (name == "--runs" && value >= 1) {
      config.runs = static_cast<int>(value);
    } else {
      usage.fail();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  g_cib_folder.keep = config.keep;
  g_cib_folder.path = kelvarin::bench::fresh_run_folder("codex-install-bench");
  if (g_cib_folder.path.empty()) cib_fail("cannot make the run's folder");
  std::printf("%d cores, %s mode\n", kelvarin::bench::usable_cores(),
              config.quick ? "quick" : "full");
  const auto start = Clock::now();
  const bool met = cib_end_to_end(config);
  std::printf("all checks passed in %.0f s; targets %s (%d cores)\n",
              kelvarin::bench::seconds_since(start), met ? "all met" : "NOT all met",
              kelvarin::bench::usable_cores());
  if (config.keep) {
    std::printf("the run's folder is kept in %s\n", g_cib_folder.path.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(g_cib_folder.path, ignored);
  }
  return 0;
}
