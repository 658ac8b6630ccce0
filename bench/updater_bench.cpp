// Times the release check that every interactive start of the program runs first, in the case
// that costs the most without a connection: the updater is enabled (a release host is set), a
// person is at the terminal, the install is a managed standalone one, and the last check is fresh,
// so the check reads the throttle file and returns. It should add well under 1 ms to start-up.
//
//   updater_bench [runs=2000]
//
// Prints the mean and the least time of one check_for_update call.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/clock.hpp"
#include "common/process_arguments.hpp"
#include "services/updater/check.hpp"
#include "services/updater/settings.hpp"
#include "support/usage.hpp"

namespace fs = std::filesystem;
namespace updater = kelvarin::services::updater;

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: updater_bench [RUNS]\n"
      "  The release check that every interactive start runs first, enabled and not due: the\n"
      "  mean and the least time of one call over RUNS runs (default 2000).\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const int runs = argc > 1 ? usage.count_int(argv[1], "RUNS", 1) : 2000;
  std::string pattern = (fs::temp_directory_path() / "kelvarin-updater-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path exe = dir / "kelvarin";
  const fs::path throttle = dir / ".kelvarin-last-update-check";
  const std::string now =
      std::to_string(kelvarin::common::clock::unix_seconds(kelvarin::common::clock::now()));
  std::ofstream(exe) << "binary";
  std::ofstream(dir / ".kelvarin-managed") << "";
  std::ofstream(throttle) << now;

  updater::Settings settings = updater::default_settings();
  settings.release_base = "https://127.0.0.1:9";  // never contacted: the check is not due
  settings.is_terminal = [] { return true; };
  settings.executable_path = [exe]() -> kelvarin::Result<fs::path> { return exe; };
  updater::ScopedSettings use(std::move(settings));
  kelvarin::common::process_arguments::set(
      std::vector<std::string>{exe.string(), "--query", "what changed"});

  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20; ++i)
    updater::check_for_update();
  double total = 0, best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    updater::check_for_update();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    total += us;
    best = std::min(best, us);
  }
  std::string after;
  std::ifstream(throttle) >> after;
  fs::remove_all(dir);
  std::printf("check_for_update, enabled and not due: mean %.1f us, least %.1f us over %d runs\n",
              total / runs, best, runs);
  if (after != now) {
    std::fprintf(stderr, "the check ran although it was not due\n");
    return 1;
  }
  return 0;
}
