// A resident with many memories of one user, started as a hook or an MCP front end starts it: the
// time from its start until its first search answers.
//
//   build/resident_start_bench [--memories=N] [--starts=N] [--dir=DIR] [--reseed]
//
// Defaults: 100,000 memories of one user, 3 starts, in a fresh folder (on /dev/shm when there is
// one) removed at the end. With --dir=DIR the seeded workspace is kept in DIR and used again by the
// next run with the same number of memories (seeding 100,000 takes minutes); --reseed seeds it
// again.
//
// 1. Seed (unless DIR holds a workspace seeded with N memories, as its "seeded.json" says): the
//    workspace "DIR/w" with one Markdown page, and its shared store ".kelvarin/memory" filled in
//    this process with N memories of the user "user-0" (N/2 requests of a user message and the
//    assistant's answer, realistic varied sentences of a team's projects, the same on every
//    machine; 20 requests to a session) through the memory service with the resident's store
//    options, flushed every 5,000 requests.
// 2. Starts: `kelvarin --resident-server` in the workspace, listening on a free loopback port
//    (".kelvarin/server.toml"), its standard error appended to "DIR/resident.log". From its spawn
//    on, POST /v1/memories/search (3 words of the vocabulary, the user, top_k 10) is tried every
//    5 ms until it answers 200: the time from the spawn until its port took the connection, and
//    until that first answer (target: at most 1 s). Then the resident's peak resident memory
//    (VmHWM) beside the workspace's stores on disk (target: at most 2x), and SIGTERM. The first
//    start after seeding may write what the seeding left to its next checkpoint, so each start is
//    printed and the target is judged on the median of the starts after the first.
// 3. Agreement: every start must answer the first question with hits, the same hits (ids and
//    scores) each time.
//
// The run fails (exit 1) on an empty or differing answer or a resident that does not start; missed
// targets are printed, not failed. The machine's load is printed at the start and the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/memory_api/write.hpp"
#include "server/args.hpp"
#include "server/workspaces.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/connection.hpp"
#include "support/figures.hpp"
#include "support/http.hpp"
#include "support/resident.hpp"
#include "support/team_text.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = kelvarin::server;
namespace memory_api = kelvarin::records::memory_api;
using kelvarin::bench::check;
using kelvarin::bench::directory_bytes;
using kelvarin::bench::seconds_since;
using kelvarin::bench::TeamText;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kUser = "user-0";
constexpr size_t kRequestsPerSession = 20;
constexpr size_t kFlushEvery = 5000;        // requests
constexpr double kFirstAnswerTarget = 1.0;  // seconds from the spawn
constexpr double kPeakTarget = 2.0;         // peak resident memory / stores on disk

struct Config {
  size_t memories = 100'000;
  int starts = 3;
  fs::path dir;  // empty: a fresh folder, removed at the end
  bool reseed = false;
};

kelvarin::bench::RunFolder g_folder;
std::atomic<pid_t> g_resident{-1};

[[noreturn]] void fail(const std::string& what) {
  kelvarin::bench::end_failed_run("resident_start_bench", what, g_folder, {&g_resident});
}

// The service's store options in their default form, as the resident opens its shared store.
kelvarin::pipeline::config::PipelineOptions resident_store_options() {
  kelvarin::pipeline::config::PipelineOptions options = server::memory_pipeline_options(
      std::nullopt, false, false, false, true, server::SegmentRoutingArg{}.strategy());
  options.lang = server::Args{}.lang;
  return options;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- 1. seeding -------------------------------------------------------------------------------

bool seeded_with(const fs::path& base, size_t memories) {
  std::ifstream in(base / "seeded.json");
  const json seeded = json::parse(in, nullptr, false);
  return seeded.is_object() && seeded.value("memories", size_t{0}) == memories &&
         seeded.value("user", std::string()) == kUser;
}

void seed(const fs::path& base, const fs::path& root, size_t memories) {
  std::error_code ignored;
  fs::remove(base / "seeded.json", ignored);
  fs::remove_all(root, ignored);
  fs::create_directories(root / ".kelvarin");
  std::ofstream(root / "README.md") << "# Team notes\n\nThe services of the team and their "
                                       "owners.\n";
  const auto start = Clock::now();
  {
    auto opened = kelvarin::services::MemoryService::at_path(root / ".kelvarin" / "memory",
                                                             resident_store_options());
    check(opened, "open the shared store");
    kelvarin::services::MemoryService& service = *opened;
    const size_t requests = (memories + 1) / 2;
    TeamText text(1000);
    uint64_t text_bytes = 0;
    for (size_t i = 0; i < requests; ++i) {
      memory_api::AddRequest request;
      request.user_id = kUser;
      request.request_id = fmt::format("seed-{}", i);
      request.session_id = fmt::format("session-{}", i / kRequestsPerSession);
      const int64_t at = 1'760'000'000'000 + static_cast<int64_t>(i) * 60'000;
      std::string said = text.user_message();
      std::string answered = text.assistant_message();
      text_bytes += said.size() + answered.size();
      request.messages.push_back({"user", at, std::move(said), std::nullopt, std::nullopt});
      request.messages.push_back(
          {"assistant", at + 20'000, std::move(answered), std::nullopt, std::nullopt});
      check(service.add_unpublished(request), "add");
      if ((i + 1) % kFlushEvery == 0) {
        check(service.flush(), "flush");
        std::printf("  seeded %zu of %zu memories (%.0f s)\n", 2 * (i + 1), 2 * requests,
                    seconds_since(start));
      }
    }
    check(service.flush(), "flush");
    std::printf("seeded %zu memories of %s (%.1f MB of text) in %.1f s\n", 2 * requests, kUser,
                text_bytes / 1e6, seconds_since(start));
  }
  std::ofstream(base / "seeded.json")
      << json{{"memories", memories}, {"user", kUser}}.dump() << "\n";
}

// ---- 2. starts --------------------------------------------------------------------------------

struct Start {
  double listening_s = 0;     // spawn until the port took a connection
  double first_answer_s = 0;  // spawn until the first search answered 200
  int not_ready = 0;          // answers other than 200 before it
  uint64_t peak_bytes = 0;    // VmHWM right after the first answer
  json hits;                  // ids and scores of the first answer
};

json hits_of(const kelvarin::bench::HttpReply& reply) {
  const json answer = json::parse(reply.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
    fail("the search answered no data list: " + reply.body.substr(0, 500));
  }
  json hits = json::array();
  for (const json& hit : answer["data"]) {
    if (hit.contains("user_id") && hit["user_id"] != kUser) {
      fail("the search answered a memory of another user: " + hit.dump());
    }
    hits.push_back({hit.value("id", std::string()), hit.value("score", json())});
  }
  return hits;
}

Start start_once(const fs::path& root, const fs::path& log, const std::string& question) {
  const uint16_t port = kelvarin::bench::free_loopback_port();
  if (port == 0) fail("no free loopback port");
  const std::string host = fmt::format("127.0.0.1:{}", port);
  std::ofstream(root / ".kelvarin" / "server.toml") << "resident_http_bind = \"" << host << "\"\n";
  const std::string request = kelvarin::bench::http_post(
      "/v1/memories/search", json{{"query", question}, {"user_id", kUser}, {"top_k", 10}}.dump(),
      host);

  kelvarin::bench::ResidentProcess resident(KELVARIN_BINARY, root, log, &fail, &g_resident);
  Start start;
  const auto spawned = Clock::now();
  resident.start({});  // returns once spawned: the readiness is the search's answer
  const pid_t pid = g_resident.load();
  const auto deadline = spawned + std::chrono::minutes(10);
  for (;;) {
    kelvarin::bench::KeepAliveConnection connection(port, &fail);
    if (connection.connected()) {
      if (start.listening_s == 0) start.listening_s = seconds_since(spawned);
      const std::optional<kelvarin::bench::HttpReply> reply = connection.exchange(request);
      if (reply && reply->status == 200) {
        start.first_answer_s = seconds_since(spawned);
        start.hits = hits_of(*reply);
        break;
      }
      if (reply) ++start.not_ready;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      g_resident = -1;
      fail(fmt::format("the resident ended before it answered (status {}); see {}", status,
                       log.string()));
    }
    if (Clock::now() > deadline) fail("the resident did not answer within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  start.peak_bytes = kelvarin::bench::status_bytes(pid, "VmHWM");
  const int stopped = resident.stop();
  if (stopped != 0) fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  return start;
}

std::optional<Config> parse(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto [name, value] = kelvarin::bench::bench_argument(arg);
    if (arg == "--reseed") {
      config.reseed = true;
    } else if (name == "--memories" && value >= 2) {
      config.memories = static_cast<size_t>(value);
    } else if (name == "--starts" && value >= 1) {
      config.starts = static_cast<int>(value);
    } else if (name == "--dir" && arg.size() > 6) {
      config.dir = fs::path(arg.substr(6));
    } else {
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: resident_start_bench [--memories=N] [--starts=N] [--dir=DIR] [--reseed]\n"
      "  A resident with N memories of one user: the time from its start until its first search\n"
      "  answers, and its peak memory against its stores on disk.\n"
      "  --memories=N  memories of the one user (default 100000)\n"
      "  --starts=N    starts measured (default 3)\n"
      "  --dir=DIR     keep the seeded workspace in DIR and use it again when it holds N memories\n"
      "                (default: a fresh folder, removed at the end)\n"
      "  --reseed      seed DIR again even when it holds N memories\n");
  usage.answer_help(argc, argv);
  const std::optional<Config> parsed = parse(argc, argv);
  if (!parsed) usage.fail();
  const Config config = *parsed;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  if (config.dir.empty()) {
    g_folder.path = kelvarin::bench::fresh_run_folder("krs");
    if (g_folder.path.empty()) fail("cannot make a folder");
  } else {
    std::error_code ignored;
    fs::create_directories(config.dir, ignored);
    g_folder.path = fs::canonical(config.dir);
    g_folder.keep = true;
  }
  kelvarin::bench::isolate_home(g_folder.path);
  const fs::path root = g_folder.path / "w";
  const fs::path log = g_folder.path / "resident.log";
  std::printf("resident_start_bench: %zu memories of one user, %d starts, %d cores, in %s\n",
              config.memories, config.starts, kelvarin::bench::usable_cores(),
              g_folder.path.c_str());
  std::printf("load average at start: %s\n", kelvarin::bench::load_average().c_str());

  if (config.reseed || !seeded_with(g_folder.path, config.memories)) {
    seed(g_folder.path, root, config.memories);
  } else {
    std::printf("the workspace holds its %zu memories already (seeded.json): not seeded again\n",
                config.memories);
  }

  TeamText asked(7);
  const std::string question = asked.query();
  std::printf("the first search: \"%s\" of %s, top_k 10\n", question.c_str(), kUser);
  std::vector<Start> starts;
  for (int s = 0; s < config.starts; ++s) {
    const Start start = start_once(fs::canonical(root), log, question);
    const uint64_t disk = directory_bytes(root / ".kelvarin");
    std::printf(
        "start %d: listening after %.2f s, first search answered after %.2f s (%d answers not "
        "200 before it), %zu hits; peak memory %.1f MB, stores on disk %.1f MB (%.2fx)\n",
        s + 1, start.listening_s, start.first_answer_s, start.not_ready, start.hits.size(),
        start.peak_bytes / 1e6, disk / 1e6,
        static_cast<double>(start.peak_bytes) / static_cast<double>(disk));
    if (start.hits.empty()) fail("the first search of a start found nothing");
    if (!starts.empty() && start.hits != starts.front().hits) {
      fail(fmt::format("start {} answered differently from the first:\n  {}\n  {}", s + 1,
                       start.hits.dump(), starts.front().hits.dump()));
    }
    starts.push_back(start);
  }

  // The starts after the first (all of them when there is one).
  std::vector<double> answers;
  std::vector<double> listening;
  std::vector<double> peaks;
  for (size_t s = starts.size() > 1 ? 1 : 0; s < starts.size(); ++s) {
    answers.push_back(starts[s].first_answer_s);
    listening.push_back(starts[s].listening_s);
    peaks.push_back(static_cast<double>(starts[s].peak_bytes));
  }
  const double first_answer = median(answers);
  const double peak = median(peaks);
  const uint64_t disk = directory_bytes(root / ".kelvarin");
  const double factor = peak / static_cast<double>(disk);
  std::printf(
      "first search answered after the start: median %.2f s over %zu starts (target <= %.0f s: "
      "%s); listening after a median %.2f s\n",
      first_answer, answers.size(), kFirstAnswerTarget, verdict(first_answer <= kFirstAnswerTarget),
      median(listening));
  std::printf(
      "peak memory of the started resident: median %.1f MB against %.1f MB of stores on disk = "
      "%.2fx (target <= %.0fx: %s)\n",
      peak / 1e6, disk / 1e6, factor, kPeakTarget, verdict(factor <= kPeakTarget));
  std::printf("every start answered the first search with the same %zu hits\n",
              starts.front().hits.size());
  std::printf("load average at end: %s\n", kelvarin::bench::load_average().c_str());
  if (!g_folder.keep) {
    std::error_code ignored;
    fs::remove_all(g_folder.path, ignored);
  } else {
    std::printf("the seeded workspace is kept in %s\n", g_folder.path.c_str());
  }
  return 0;
}
