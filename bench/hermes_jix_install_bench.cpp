// The Hermes and Jix Runtime installers over large files of a user with many entries, in this
// process with HOME in a fresh folder: Hermes' `config.yaml` holds 200 other servers and 2,000
// other settings (about 90 KiB), Jix Runtime's `hooks.json` 500 foreign hook entries (about
// 150 KiB).
//
//   build/hermes_jix_install_bench [--quick] [--runs=N]
//
// Defaults: 20 timed runs of each after 1 untimed one; --quick: 5 timed runs.
//
//  1. install_user_config of Hermes: p50 and p90 (target: under 100 ms at p50).
//  2. install_hooks of Jix Runtime: p50 and p90 (target: under 100 ms at p50).
//
// The run fails (exit 1) when an install fails or a second install changes the file. Missed
// targets are printed, not failed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integrations/hermes.hpp"
#include "integrations/jix_runtime.hpp"
#include "support/figures.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;

constexpr double kHjibTargetMs = 100.0;

std::string hjib_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void hjib_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string hjib_hermes_config() {
  std::string text = "# Hermes configuration of a user with many servers\nmodel:\n  default: x\n\n";
  text += "mcp_servers:\n";
  for (int i = 0; i < 200; ++i) {
    text += fmt::format(
        "  server{0}:\n    command: /usr/bin/tool{0}\n    args: [\"--flag\", \"{0}\"]\n"
        "    env:\n      TOKEN: \"x{0}\"\n\n",
        i);
  }
  for (int i = 0; i < 2000; ++i)
    text += fmt::format("setting{0}: value {0}  # comment\n", i);
  return text;
}

std::string hjib_jix_hooks() {
  std::string text = "{\n  \"schemaVersion\": 1,\n  \"hooks\": [\n";
  for (int i = 0; i < 500; ++i) {
    text += fmt::format(
        "    {{\"id\": \"team-{0}\", \"event\": \"run_end\", \"handlers\": [{{\"type\": "
        "\"process\", \"executable\": \"/bin/t{0}\", \"args\": [\"a\", \"b\", \"c\"]}}]}}{1}\n",
        i, i + 1 < 500 ? "," : "");
  }
  return text + "  ]\n}\n";
}

[[noreturn]] void hjib_fail(const std::string& what) {
  std::fprintf(stderr, "hermes_jix_install_bench: %s\n", what.c_str());
  std::exit(1);
}

// Times `install` over a fresh copy of `original` at `path`, `runs` times after one untimed run;
// each run after the first must leave the file as the one before it did.
std::vector<double> hjib_time(const char* name, const fs::path& path, const std::string& original,
                              int runs, const std::function<bool()>& install) {
  std::vector<double> ms;
  std::string settled;
  for (int run = -1; run < runs; ++run) {
    hjib_write(path, original);
    const Clock::time_point start = Clock::now();
    if (!install()) hjib_fail(fmt::format("{}: the install failed", name));
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!install()) hjib_fail(fmt::format("{}: the second install failed", name));
    const std::string after = hjib_read(path);
    if (settled.empty()) settled = after;
    if (after != settled) hjib_fail(fmt::format("{}: the installs disagree", name));
    if (run >= 0) ms.push_back(elapsed);
  }
  return ms;
}

void hjib_report(const char* name, const std::vector<double>& ms) {
  const double p50 = quantile(ms, 0.5);
  std::printf("%-28s p50 %7.2f ms  p90 %7.2f ms  (target < %.0f ms at p50: %s)\n", name, p50,
              quantile(ms, 0.9), kHjibTargetMs, verdict(p50 < kHjibTargetMs));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: hermes_jix_install_bench [--quick] [--runs=N]\n"
      "  The Hermes and Jix Runtime installers in process over large user files.\n"
      "  --runs=N  timed runs of each (default 20; --quick: 5)\n");
  usage.answer_help(argc, argv);
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      runs = 5;
    } else if (arg.starts_with("--runs=")) {
      runs = usage.count_int(arg.substr(7), "--runs", 1);
    } else {
      usage.fail(fmt::format("unknown option {}", arg));
    }
  }
  std::string pattern = (fs::temp_directory_path() / "kelvarin-hjib-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) hjib_fail("cannot make a temporary folder");
  const fs::path folder = pattern;
  const fs::path home = folder / "home";
  const fs::path project = folder / "project";
  fs::create_directories(project);
  ::setenv("HOME", home.c_str(), 1);

  namespace hermes = kelvarin::integrations::hermes;
  namespace jix = kelvarin::integrations::jix_runtime;
  const std::vector<double> hermes_ms =
      hjib_time("hermes", home / ".hermes" / "config.yaml", hjib_hermes_config(), runs,
                [&] { return hermes::install_user_config(project, std::nullopt).ok(); });
  const std::vector<double> jix_ms =
      hjib_time("jix-runtime", home / ".quorel" / "hooks.json", hjib_jix_hooks(), runs,
                [] { return jix::install_hooks(std::nullopt).ok(); });
  hjib_report("hermes install_user_config", hermes_ms);
  hjib_report("jix-runtime install_hooks", jix_ms);
  fs::remove_all(folder);
  return 0;
}
