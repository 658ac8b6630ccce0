// The Gemini CLI and AGY installers in process, over realistic user files: HOME in a fresh folder
// whose `.gemini/settings.json`, `.gemini/config/mcp_config.json`, `.gemini/config/hooks.json` and
// `.gemini/antigravity-cli/settings.json` each hold about 256 KiB of other servers, hook groups
// and history.
//
//   build/gemini_agy_install_bench [--quick] [--runs=N] [--keep]
//
// Defaults: 20 timed runs after 1 untimed one; --quick: 5 timed runs. --keep leaves the folder.
//
//  1. The Gemini CLI install (MCP step then hook step), p50 and p90 (target: under 100 ms).
//  2. The AGY install (skill, MCP entry, hooks, update approval), p50 and p90 (target: under
//     100 ms).
//
// The run fails (exit 1) when a step fails. Missed targets are printed, not failed.
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "integrations/agy.hpp"
#include "integrations/gemini_cli.hpp"
#include "support/figures.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using nlohmann::json;

constexpr double kGaibTargetMs = 100.0;
constexpr std::size_t kGaibFileBytes = std::size_t{256} << 10;

struct GaibConfig {
  int runs = 20;
  int warmup = 1;
  bool keep = false;
};

// An object with foreign servers, hook groups under `hooks_key` and history up to the size.
json gaib_user_object(std::string_view hooks_key) {
  json object = {{"general", {{"theme", "GitHub"}, {"vimMode", true}}}};
  for (int i = 0; object.dump().size() < kGaibFileBytes / 2; ++i) {
    object["mcpServers"][fmt::format("tool{}", i)] = {
        {"args", {"--port", std::to_string(4000 + i)}},
        {"command", fmt::format("/usr/local/bin/tool{}", i)},
        {"env", {{"TOOL_HOME", fmt::format("/srv/tool{}", i)}}}};
    object[std::string(hooks_key)][fmt::format("Event{}", i % 40)].push_back(
        {{"hooks",
          {{{"command", fmt::format("/usr/local/bin/guard --rule {}", i)}, {"type", "command"}}}},
         {"matcher", "run_shell_command"}});
  }
  for (int i = 0; object.dump().size() < kGaibFileBytes; ++i) {
    object["history"].push_back(fmt::format("prompt {} asked about the build and its tests", i));
  }
  return object;
}

void gaib_write(const fs::path& path, const json& object) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << object.dump(2) << "\n";
}

[[noreturn]] void gaib_fail(const std::string& what) {
  std::fprintf(stderr, "gemini_agy_install_bench: %s\n", what.c_str());
  std::exit(1);
}

void gaib_check(const kelvarin::Result<fs::path>& written, std::string_view step) {
  if (!written.ok()) gaib_fail(fmt::format("{}: {}", step, written.error().to_string()));
}

// Times `install` over `runs` runs after `warmup` untimed ones and prints the figures.
void gaib_measure(const char* name, const GaibConfig& config,
                  const std::function<void()>& install) {
  std::vector<double> millis;
  for (int run = 0; run < config.warmup + config.runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    install();
    if (run >= config.warmup) millis.push_back(kelvarin::bench::micros_since(start) / 1000.0);
  }
  const double p50 = quantile(millis, 0.5);
  std::printf("%-20s p50 %7.2f ms  p90 %7.2f ms  (target < %.0f ms: %s)\n", name, p50,
              quantile(millis, 0.9), kGaibTargetMs, verdict(p50 < kGaibTargetMs));
}

}  // namespace

int main(int argc, char** argv) {
  namespace gemini_cli = kelvarin::integrations::gemini_cli;
  namespace agy = kelvarin::integrations::agy;
  const kelvarin::bench::Usage usage(
      "usage: gemini_agy_install_bench [--quick] [--runs=N] [--keep]\n"
      "  The Gemini CLI and AGY installers in process over large user files.\n"
      "  --runs=N  timed runs (default 20; --quick: 5)\n"
      "  --keep    leave the run's folder\n");
  usage.answer_help(argc, argv);
  GaibConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      config.runs = 5;
    } else if (arg.starts_with("--runs=")) {
      config.runs = usage.count_int(arg.substr(7), "--runs", 1);
    } else if (arg == "--keep") {
      config.keep = true;
    } else {
      usage.fail(fmt::format("unknown argument {}", arg));
    }
  }
  std::string pattern = (fs::temp_directory_path() / "kelvarin-gaib-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) gaib_fail("cannot make the run folder");
  const fs::path folder = pattern;
  const fs::path home = folder / "home";
  const fs::path project = folder / "project";
  fs::create_directories(project);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "xdg").c_str(), 1);
  ::unsetenv("USERPROFILE");

  gaib_write(home / ".gemini" / "settings.json", gaib_user_object("hooks"));
  gaib_write(home / ".gemini" / "config" / "mcp_config.json", gaib_user_object("tools"));
  gaib_write(home / ".gemini" / "config" / "hooks.json", gaib_user_object("kelvarin"));
  json approval = gaib_user_object("hooks");
  approval["permissions"]["ask"] = {"shell(git push)", "shell(rm -rf)"};
  gaib_write(home / ".gemini" / "antigravity-cli" / "settings.json", approval);

  std::printf("Gemini CLI and AGY installers over files of %zu KiB\n", kGaibFileBytes >> 10);
  gaib_measure("gemini install", config, [&] {
    gaib_check(gemini_cli::install_user_config(project, std::nullopt), "gemini config");
    gaib_check(gemini_cli::install_hook_settings(project, std::nullopt), "gemini hooks");
  });
  gaib_measure("agy install", config, [&] {
    gaib_check(agy::install_memory_skill(project, false), "agy skill");
    gaib_check(agy::install_user_config(project, std::nullopt), "agy config");
    gaib_check(agy::install_hook_settings(project, std::nullopt), "agy hooks");
    gaib_check(agy::install_update_permission(std::nullopt), "agy approval");
  });

  if (config.keep) {
    std::printf("kept %s\n", folder.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return 0;
}
