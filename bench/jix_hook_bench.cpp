// The Jix Runtime post-tool-use hook over a large tool result, as the agent runtime starts it: the
// real program started as a whole process, timed from its spawn to its exit.
//
//   build/jix_hook_bench [--quick] [--runs=N] [--program=PATH] [--keep]
//
// A project P holding a `.kelvarin` folder gets its resident service started by a first small
// post-tool-use (untimed). Then RUNS (default 3; --quick 1) timed runs of
// `kelvarin --jix-runtime-hook post-tool-use` each hand over a 16 MiB tool result as a payload
// file under P/.jix/hook-payloads (checked by path, size and SHA-256): a JSON object of search
// matches with file text, and one member holding a credential. Each run is a new tool call (its
// own capture of 513 pieces, sent in several requests). Per run: spawn to exit (target under
// 2 s), the hook's peak memory (target under five times the result's size) and processor time,
// the resident's processor time during and after the hook (the peak is the child's own: this
// program resets its own peak before each start, as a spawned child begins with it). Every run
// must exit 0, warn nothing and answer {"additionalContext":"Tool evidence from Kelvarin (partial
// preview)..."} without a line feed. The service is idle before each timed run. The last run's
// time is printed as a multiple of the first's (target under 1.2: a session's earlier tool calls
// must not make each new one slower). Afterwards an agent-turn-start asking about a sentence in
// the middle of the result must recall it, and never the credential; the resident's end on
// SIGTERM is timed. --program=PATH times another build of the program instead of this build's.
//
// The resident service is started by the hook (as in use), so this program makes itself the
// subreaper of its descendants and stops the service with SIGTERM at the end (it must end with
// status 0). Its pid is taken from the credentials of a connection to its socket. Every program it
// starts has HOME and XDG_CONFIG_HOME in the run's folder.
//
// A wrong answer or a failed run fails the benchmark (exit 1); missed targets are printed, not
// failed. Run it under `taskset -c 0,1` for the 2-core figures.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "local_ipc/paths.hpp"
#include "support/figures.hpp"
#include "support/process_watch.hpp"
#include "support/resident.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kJbTargetMs = 2000.0;
constexpr double kJbPeakTargetRatio = 5.0;
constexpr double kJbLastToFirstTarget = 1.2;
constexpr std::size_t kJbResultBytes = std::size_t{16} << 20;
// A sentence in the middle of the result whose words no other match has.
constexpr std::string_view kJbMarker =
    "The osprey perch by the north sluice wobbles because its hinge bolt sheared last winter.";
constexpr std::string_view kJbToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

struct JbConfig {
  int runs = 3;
  bool keep = false;
};

kelvarin::bench::RunFolder g_jb_folder;
std::string g_jb_program_path = KELVARIN_BINARY;
std::atomic<pid_t> g_jb_program{-1};
std::atomic<pid_t> g_jb_resident{-1};
fs::path g_jb_project;

[[noreturn]] void jb_fail(const std::string& what) {
  // A hook may have started the service before the run learnt its pid.
  if (g_jb_resident.load() <= 0 && !g_jb_project.empty()) {
    g_jb_resident = kelvarin::bench::resident_socket_pid(g_jb_project);
  }
  kelvarin::bench::end_failed_run("jix_hook_bench", what, g_jb_folder,
                                  {&g_jb_program, &g_jb_resident});
}

void jb_write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) jb_fail(fmt::format("cannot write {}", path.string()));
}

// ---- one process ------------------------------------------------------------------------------

using JbRun = kelvarin::bench::TimedRun;

// Starts `args` in `cwd` with the file `input` as its standard input and files of the run's
// folder as its standard output and error, and waits for its end.
JbRun jb_start(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& input) {
  return kelvarin::bench::run_timed(args, cwd, input, g_jb_folder.path, g_jb_program, jb_fail);
}

// ---- the resident service ---------------------------------------------------------------------

int jb_stop_resident(pid_t pid) {
  g_jb_resident = -1;
  return kelvarin::bench::stop_child(pid, jb_fail);
}

// Children this program never started itself: each is named, sent SIGTERM and waited for; their
// number.
int jb_end_inherited_children() {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = kelvarin::bench::read_file_from(entry.path() / "stat", 0);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || std::atol(stat.c_str() + close + 4) != ::getpid()) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    std::fprintf(stderr, "jix_hook_bench: a process was left behind: %d %s\n", pid,
                 stat.substr(0, close + 1).c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ++count;
  }
  return count;
}

// ---- the hook ---------------------------------------------------------------------------------

// A tool result of exactly `bytes` bytes of JSON text: search matches with lines of file text,
// the marker sentence in the middle match, a credential in a member of its own.
std::string jb_tool_result(std::size_t bytes) {
  static const char* const kWords[] = {
      "buffer", "index",   "segment", "flush",  "reader",  "writer", "commit",  "offset",
      "cursor", "journal", "token",   "schema", "payload", "driver", "channel", "worker",
      "queue",  "record",  "merge",   "delta",  "lookup",  "region", "stride",  "window"};
  kelvarin::bench::Rng rng(0x7a11);
  json matches = json::array();
  std::size_t size = 200;
  const std::size_t middle = bytes / 2;
  bool marked = false;
  for (std::size_t n = 0; size < bytes - 8'192; ++n) {
    std::string text;
    for (int line = 0; line < 24; ++line) {
      text += fmt::format("{:5}  ", line + 1);
      for (int word = 0; word < 10; ++word) {
        text += rng.pick(kWords);
        text += word == 9 ? "\n" : " ";
      }
    }
    if (!marked && size >= middle) {
      text += std::string(kJbMarker) + "\n";
      marked = true;
    }
    json match = {{"path", fmt::format("src/module_{}/file_{}.cpp", n % 97, n)},
                  {"line", n % 400 + 1},
                  {"text", std::move(text)}};
    size += match.dump().size() + 1;
    matches.push_back(std::move(match));
  }
  json result = {{"matches", std::move(matches)},
                 {"environment", {{"GITHUB_TOKEN", kJbToken}}},
                 {"padding", ""}};
  std::string text = result.dump();
  if (text.size() > bytes) jb_fail("the generated tool result is too large");
  result["padding"] = std::string(bytes - text.size(), '.');
  text = result.dump();
  if (text.size() != bytes) jb_fail("the generated tool result has the wrong size");
  return text;
}

// One post-tool-use of call `use_id` with the result in the payload file `file` (or inline when
// none), checked: exit 0, no warning, a context answer without a line feed.
JbRun jb_post_tool_use(const fs::path& project, const std::string& use_id, const fs::path& file,
                       const std::string& result_text, std::size_t file_size = 0,
                       const std::string& file_sha256 = {}) {
  json payload = {{"workspaceRoot", project.string()},
                  {"toolName", "Grep"},
                  {"toolUseId", use_id},
                  {"sessionId", "bench-session"},
                  {"toolInput", {{"pattern", "flush"}, {"path", "src"}}}};
  if (file.empty()) {
    payload["toolResponse"] = json::parse(result_text);
  } else {
    payload["payloadReferences"] = {{"toolResponse",
                                     {{"path", file.string()},
                                      {"sizeBytes", file_size},
                                      {"encoding", "json"},
                                      {"sha256", file_sha256}}}};
  }
  const fs::path input = g_jb_folder.path / "post-tool-use.json";
  jb_write(input, json{{"schemaVersion", 1},
                       {"event", "post_tool_use"},
                       {"runId", "bench-run"},
                       {"payload", payload}}
                      .dump());
  JbRun run = jb_start({g_jb_program_path, "--jix-runtime-hook", "post-tool-use"}, project, input);
  const std::string expected_head = file.empty()
                                        ? R"({"additionalContext":"Tool evidence from Kelvarin ()"
                                        : R"({"additionalContext":"Tool evidence from Kelvarin )"
                                          R"((partial preview))";
  if (run.status != 0 || !run.err.empty() || !run.out.starts_with(expected_head) ||
      !run.out.ends_with("\"}")) {
    jb_fail(
        fmt::format("the post-tool-use of {} ended with status {} and printed {:.300?}; "
                    "standard error:\n{}",
                    use_id, run.status, run.out, run.err));
  }
  return run;
}

bool jb_post_tool_uses(const fs::path& project, const JbConfig& config) {
  std::printf(
      "post-tool-use (`--jix-runtime-hook post-tool-use`, spawn to exit) against the "
      "resident service:\n");
  const JbRun first = jb_post_tool_use(project, "warm-1", {}, R"({"matches":[]})");
  const pid_t resident = kelvarin::bench::resident_socket_pid(project);
  if (resident <= 0 || !kelvarin::bench::is_own_resident(resident)) {
    jb_fail("the first post-tool-use left no resident service of this run on the socket");
  }
  g_jb_resident = resident;
  std::printf(
      "  first post-tool-use, inline result, starting the resident (pid %d): %.0f ms, hook peak "
      "%.1f MB\n",
      resident, first.ms, first.peak_mb);

  const fs::path file = project / ".jix" / "hook-payloads" / "tool-response.json";
  std::size_t result_size = 0;
  std::string result_sha256;
  {
    const std::string result = jb_tool_result(kJbResultBytes);
    jb_write(file, result);
    result_size = result.size();
    result_sha256 = kelvarin::common::hash::sha256_hex(result);
  }
  // The generated text is gone; its pages go back too, so that the hooks this process starts do
  // not begin with them.
  ::malloc_trim(0);
  const double result_mb = static_cast<double>(result_size) / (1 << 20);
  // Peaks are read in MiB (the kernel's KiB over 1024), the target in the same unit.
  const double peak_target_mb = kJbPeakTargetRatio * result_mb;
  std::printf("  tool result: %.2f MiB of JSON in a payload file; peak target %.0f MB\n", result_mb,
              peak_target_mb);
  kelvarin::bench::settle(resident, std::chrono::seconds(120), &jb_fail);

  bool met = true;
  std::vector<double> times;
  double peak_mb = 0;
  for (int i = 0; i < config.runs; ++i) {
    const double resident_before = kelvarin::bench::process_cpu_ms(resident);
    const JbRun run = jb_post_tool_use(project, fmt::format("call-{}", i + 1), file, {},
                                       result_size, result_sha256);
    const double during = kelvarin::bench::process_cpu_ms(resident) - resident_before;
    const double after = kelvarin::bench::settle(resident, std::chrono::seconds(120), &jb_fail);
    const bool time_met = run.ms < kJbTargetMs;
    const bool peak_met = run.peak_mb < peak_target_mb;
    met = met && time_met && peak_met;
    times.push_back(run.ms);
    peak_mb = std::max(peak_mb, run.peak_mb);
    std::printf(
        "  call %d: %.0f ms, hook cpu %.0f ms, hook peak %.1f MB (%.2fx the result); resident "
        "cpu %.0f ms meanwhile, %.0f ms after, resident memory %.0f MB; under %.0f ms: %s; peak "
        "under %.0f MB: %s\n",
        i + 1, run.ms, run.cpu_ms, run.peak_mb, run.peak_mb / result_mb, during, after,
        kelvarin::bench::resident_mb(resident), kJbTargetMs, verdict(time_met), peak_target_mb,
        verdict(peak_met));
  }
  std::printf(
      "  16 MiB result, %d runs: p50 %.0f ms, slowest %.0f ms, highest peak %.1f MB (%.2fx); "
      "targets under %.0f ms and under %.0fx the result: %s\n",
      config.runs, quantile(times, 0.5), *std::max_element(times.begin(), times.end()), peak_mb,
      peak_mb / result_mb, kJbTargetMs, kJbPeakTargetRatio, verdict(met));
  if (times.size() > 1) {
    const double ratio = times.back() / times.front();
    const bool ratio_met = ratio < kJbLastToFirstTarget;
    met = met && ratio_met;
    std::printf("  call %zu took %.2fx the time of call 1; under %.1fx: %s\n", times.size(), ratio,
                kJbLastToFirstTarget, verdict(ratio_met));
  }

  // The start of a later turn asking about the marker sentence recalls it, without the credential.
  const fs::path input = g_jb_folder.path / "agent-turn-start.json";
  jb_write(input, json{{"schemaVersion", 1},
                       {"event", "agent_turn_start"},
                       {"runId", "bench-run"},
                       {"payload",
                        {{"workspaceRoot", project.string()},
                         {"sessionId", "bench-session"},
                         {"userMessage", "osprey perch wobbles hinge bolt sheared"}}}}
                      .dump());
  const JbRun recall =
      jb_start({g_jb_program_path, "--jix-runtime-hook", "agent-turn-start"}, project, input);
  const json answer = json::parse(recall.out, nullptr, false);
  const std::string context =
      answer.is_object() ? answer.value("additionalContext", std::string()) : std::string();
  if (recall.status != 0 || context.find(kJbMarker) == std::string::npos) {
    jb_fail(fmt::format("a turn about the tool result ({}) did not recall it: status {}, {}\n{}",
                        kJbMarker, recall.status, recall.out, recall.err));
  }
  if (context.find("ghp_") != std::string::npos) {
    jb_fail(fmt::format("a credential of the tool result came back: {}", context));
  }
  std::printf("  an agent-turn-start about the result recalls it: %.0f ms, %zu bytes of context\n",
              recall.ms, context.size());

  const auto stopping = Clock::now();
  const int stopped = jb_stop_resident(resident);
  if (stopped != 0) jb_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  std::printf("  the resident ended with status 0 on SIGTERM after %.1f s\n",
              kelvarin::bench::seconds_since(stopping));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: jix_hook_bench [--quick] [--runs=N] [--program=PATH] [--keep]\n"
      "  The Jix Runtime post-tool-use hook over a 16 MiB tool result, the real program timed\n"
      "  from its spawn to its exit.\n"
      "  --runs=N       timed runs (default 3; --quick: 1)\n"
      "  --program=PATH the program to time (default: this build's)\n"
      "  --keep         leave the run's folder\n");
  usage.answer_help(argc, argv);
  JbConfig config;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = kelvarin::bench::bench_argument(argv[i]);
    if (name == "--quick") {
      config.runs = 1;
    } else if (name == "--keep") {
      config.keep = true;
    } else if (name == "--runs" && value >= 1) {
      config.runs = static_cast<int>(value);
    } else if (name == "--program" && std::string_view(argv[i]).size() > 10) {
      g_jb_program_path = std::string_view(argv[i]).substr(10);
    } else {
      usage.fail();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "jix_hook_bench: cannot become a subreaper: %s\n", std::strerror(errno));
    return 1;
  }
  g_jb_folder.keep = config.keep;
  g_jb_folder.path = kelvarin::bench::fresh_run_folder("jix-hook-bench");
  if (g_jb_folder.path.empty()) jb_fail("cannot make the run's folder");
  kelvarin::bench::isolate_home(g_jb_folder.path);
  std::printf("%d cores, %s; load average %s", kelvarin::bench::usable_cores(),
              g_jb_program_path.c_str(),
              kelvarin::bench::read_file_from("/proc/loadavg", 0).c_str());

  const auto start = Clock::now();
  const fs::path project = g_jb_folder.path / "project";
  fs::create_directories(project / ".kelvarin");
  jb_write(project / "README.md", "# Sluice\n\nThe sluice gate controller.\n");
  g_jb_project = project;
  const bool met = jb_post_tool_uses(project, config);
  if (jb_end_inherited_children() != 0) jb_fail("processes were left behind");

  std::printf("all checks passed in %.0f s; targets %s (%d cores; load average %.14s)\n",
              kelvarin::bench::seconds_since(start), met ? "all met" : "NOT all met",
              kelvarin::bench::usable_cores(),
              kelvarin::bench::read_file_from("/proc/loadavg", 0).c_str());
  if (config.keep) {
    std::printf("the run's folder is kept in %s\n", g_jb_folder.path.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(g_jb_folder.path, ignored);
  }
  return 0;
}
