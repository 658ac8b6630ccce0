// The resident service as agents meet it: the real program `kelvarin --resident-server` started
// in a generated workspace, listening on a loopback port besides its socket, driven over
// keep-alive HTTP/1.1 connections of raw sockets.
//
//   build/resident_bench [--quick] [--memories=N] [--kills=N] [--requests=N] [--batches=N]
//                        [--provider-documents=N] [--keep] [--seed-only] [--seeded=DIR]
//                        [--program=PATH] [--users=N] [--visible=N]
//
// Defaults: 100,000 memories of 10 users (--users=N: of N users; a seeded workspace must be
// reused with the same count), 10 visible adds, 1,000 kills, 2,000 timed requests per latency
// figure, 100 batches per writing connection, 6 provider stores of 10,000 documents. A restart
// reopens the whole store, so the kills dominate a run: pass fewer (--kills=N) for a full-size run
// that ends within the hour. --quick (about 3 minutes on 8 cores): 10,000 memories, 10 kills, 500
// requests, 10 batches, 1,000 provider documents; the other options override either set. --keep
// leaves the workspace and the resident's log; --seed-only stops after step 1 and keeps the seeded
// workspace for later runs. --seeded=DIR starts from a copy of the workspace "DIR/w" of an earlier
// run folder (one that --keep left, its memories seeded by step 1 with the same --memories) instead
// of seeding: step 1 and its listing check are skipped, DIR itself is not changed.
// --program=PATH runs another build of the program (an older one, for figures side by side).
//
// The workspace is a fresh folder on /dev/shm when there is one (else the temporary folder) with
// one Markdown page and ".kelvarin/server.toml" naming a free port for the resident's loopback
// listener. The program is started there, its standard error appended to "resident.log" beside
// the workspace; a start counts as done once both its HTTP and its IPC listening lines are out.
//
//  1. Seed: the memories (requests of a user message and an assistant answer, realistic varied
//     sentences of a team's projects, the same on every machine) through POST /add/batch (128
//     requests per batch, 8 connections; answers 429 are waited out and sent again), then POST
//     /flush (repeated while the router's time-out answers it 408); the pages of GET /v1/memories
//     of every user must hold exactly the seeded memories.
//  2. Search: POST /v1/memories/search of 3 words of the vocabulary, top_k 10, a random user, on
//     one connection: p50 (target < 2 ms) and p99 (target < 10 ms). Every answer must hold hits,
//     all of the asking user.
//  2b. OpenClaw: 20 agent-end events through POST /integrations/openclaw/hooks/agent-end, then
//     timed bootstrap events (a query of 3 words) on one connection: p50 (target < 50 ms); every
//     answer must hold the bootstrap list.
//  3. Staged writes: POST /add (2 messages, no wait) on one connection: p50 (target < 3 ms). Then
//     POST /add/batch of 64 requests of 2 messages from 8 connections at once: acknowledged
//     requests per second (target >= 10,000). Answers 429 (the writer pushing back) are counted,
//     waited out and sent again; any other status than 200 fails the run.
//  3c. Visible adds: VISIBLE times (--visible=N), one POST /add?wait_for_visibility=true of 2
//     messages on one connection, 1 s apart: the answer waits until the request
//     is in a published read view and checkpointed; p50 (target < 300 ms) and each time. Every
//     answer must carry the request's adjudication receipt (given once it is published).
//  4. Crash: KILLS times, 8 connections add (single adds and batches of up to 16, 2 messages per
//     request, each client pausing up to 2 ms between requests) while the resident is SIGKILLed
//     after a random 10 to 250 ms; each client keeps every acknowledged request (a 200 answer
//     whose result says success). After each restart the requests acknowledged before that kill
//     must all be there: their memory ids are taken from the pages of GET /v1/memories of the
//     client's user and the kill's session, matched by content ("user: ..." and "assistant: ...";
//     the listed records do not show the request id), each listed memory standing for one
//     acknowledged message at most; 32 ids of earlier kills are fetched again with GET
//     /v1/memories/{id}. At the end every acknowledged memory is fetched with GET
//     /v1/memories/{id}. A lost write fails the run. Progress every 50 kills; the restart time
//     (spawn to listening) is reported.
//  5. Dashboard: the resident is stopped; 6 provider stores (claude-memory, codex-memory,
//     gemini-memory, agy-memory, openclaw-memory, hermes-memory) are written in the workspace's
//     ".kelvarin" with the service's provider-store options; the resident is started again and
//     GET /api/status and GET /metrics are timed: p50 (target < 20 ms). A route that answers 501
//     is reported as not available in this build, not failed. The stores the resident moved into
//     its shared store on opening (it migrates legacy provider stores) are named, written again
//     as "<provider>-mcp-index" stores (listed by the dashboard too, never moved), and after one
//     more restart the routes are timed again with six provider stores present.
//
// The run fails (exit 1) on an unexpected status, an empty search answer, a lost acknowledged
// write or a listing that misses seeded memories. Missed targets are printed, not failed. Run it
// under `taskset -c 0,1` for the 2-core figures (the resident inherits the affinity).
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/source.hpp"
#include "server/args.hpp"
#include "server/workspaces.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/connection.hpp"
#include "support/figures.hpp"
#include "support/http.hpp"
#include "support/resident.hpp"
#include "support/rng.hpp"
#include "support/team_text.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = kelvarin::server;
using kelvarin::bench::check;
using kelvarin::bench::micros_since;
using kelvarin::bench::percent_encoded;
using kelvarin::bench::quantile;
using kelvarin::bench::Rng;
using kelvarin::bench::seconds_since;
using kelvarin::bench::TeamText;
using kelvarin::bench::usable_cores;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- the run's settings and its end ------------------------------------------------------------

struct RbConfig {
  size_t memories = 100'000;
  size_t users = 10;
  int kills = 1000;
  int requests = 2000;
  int batches = 100;
  int visible = 10;
  size_t provider_documents = 10'000;
  bool quick = false;
  bool keep = false;
  bool seed_only = false;
  fs::path seeded;  // a run folder whose workspace "w" holds the memories already
  std::string program = KELVARIN_BINARY;
};

// The workspace folder (removed when the run ends unless kept) and the running resident (killed
// when a failed check ends the run).
fs::path g_rb_base;
bool g_rb_keep = false;
std::atomic<pid_t> g_rb_resident{-1};
// Checks that failed without making the rest of the run meaningless: printed at the end, which
// then fails.
std::vector<std::string> g_rb_failed;

[[noreturn]] void rb_fail(const std::string& what) {
  // One thread ends the run; any other that fails meanwhile waits for the end.
  static std::atomic_flag failing = ATOMIC_FLAG_INIT;
  if (failing.test_and_set()) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fprintf(stderr, "resident_bench: %s\n", what.c_str());
  if (const pid_t pid = g_rb_resident.exchange(-1); pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!g_rb_base.empty()) {
    if (g_rb_keep) {
      std::fprintf(stderr, "resident_bench: the workspace is kept in %s\n", g_rb_base.c_str());
    } else {
      std::error_code ignored;
      fs::remove_all(g_rb_base, ignored);
    }
  }
  std::exit(1);
}

// ---- the client ------------------------------------------------------------------------------

using RbReply = kelvarin::bench::HttpReply;

std::string g_rb_host;  // "127.0.0.1:port", the Host of every request

std::string rb_get(std::string_view target) {
  return kelvarin::bench::http_get(target, g_rb_host);
}

std::string rb_post(std::string_view target, std::string_view body) {
  return kelvarin::bench::http_post(target, body, g_rb_host);
}

// One keep-alive connection to the resident's loopback listener. A connection the resident drops
// (it was killed) answers nothing; `must` turns that into a failed run.
class RbConnection : public kelvarin::bench::KeepAliveConnection {
 public:
  explicit RbConnection(uint16_t port) : KeepAliveConnection(port, &rb_fail) {}
};

void rb_expect_status(const RbReply& reply, int expected, std::string_view what) {
  if (auto why = kelvarin::bench::unexpected_status(reply, expected, what)) rb_fail(*why);
}

json rb_parsed(const RbReply& reply, std::string_view what) {
  json value = json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) rb_fail(fmt::format("{} answered no JSON: {}", what, reply.body));
  return value;
}

// ---- the resident program ------------------------------------------------------------------

// `kelvarin --resident-server` started in the workspace, its standard error appended to a log.
class RbResident {
 public:
  RbResident(std::string program, fs::path root, fs::path log, uint16_t port)
      : process_(std::move(program), std::move(root), std::move(log), &rb_fail, &g_rb_resident),
        port_(port) {}

  // Starts the program and waits until it listens on the port and on its socket; the seconds
  // that took.
  double start() {
    return process_.start(
        {fmt::format("Kelvarin resident HTTP listening on {}\n", g_rb_host),
         "Kelvarin resident IPC listening on"},
        {{"resident HTTP listener unavailable", "the resident could not listen on " + g_rb_host}});
  }

  void kill_hard() { process_.kill_hard(); }

  // SIGTERM, then its exit status.
  int stop() { return process_.stop(); }

  uint16_t port() const { return port_; }

 private:
  kelvarin::bench::ResidentProcess process_;
  uint16_t port_;
};

uint16_t rb_free_port() {
  const uint16_t port = kelvarin::bench::free_loopback_port();
  if (port == 0) rb_fail("no free loopback port");
  return port;
}

// Processes other than this one whose working folder is `root`: what a killed resident may leave
// behind.
std::vector<pid_t> rb_processes_in(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd == root) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// ---- the generated memories ------------------------------------------------------------------

std::string rb_user(size_t i) {
  return fmt::format("user-{}", i);
}

// An add request of a user message and the assistant's answer.
json rb_add_request(const std::string& request_id, const std::string& user,
                    const std::string& session, const std::string& said,
                    const std::string& answered, int64_t minute) {
  const int64_t at = 1'760'000'000'000 + minute * 60'000;
  return json{
      {"request_id", request_id},
      {"messages",
       json::array(
           {json{{"role", "user"}, {"content", said}, {"timestamp", at}},
            json{{"role", "assistant"}, {"content", answered}, {"timestamp", at + 20'000}}})},
      {"user_id", user},
      {"session_id", session}};
}

// The results of an add batch answer: every element must say success.
void rb_expect_all_added(const RbReply& reply, size_t count, std::string_view what) {
  rb_expect_status(reply, 200, what);
  const json results = rb_parsed(reply, what);
  if (!results.is_array() || results.size() != count) {
    rb_fail(fmt::format("{} answered {} results for {} requests", what, results.size(), count));
  }
  for (const json& result : results) {
    if (result.value("success", false) != true) rb_fail(fmt::format("{}: {}", what, result.dump()));
  }
}

// POST /flush until it answers 204. The router's time-out may end a long flush with 408 while
// the writer goes on publishing; the next flush then waits for the same writes. The number of
// such time-outs is printed.
void rb_flush(RbConnection& connection) {
  int timed_out = 0;
  for (;;) {
    const RbReply reply = connection.must(rb_post("/flush", ""), "POST /flush");
    if (reply.status == 204) break;
    if (reply.status != 408 || ++timed_out > 60) rb_expect_status(reply, 204, "POST /flush");
  }
  if (timed_out > 0)
    std::printf("  POST /flush answered 408 (time-out) %d times first\n", timed_out);
}

// ---- 1. seeding ------------------------------------------------------------------------------

// The memories through POST /add/batch on 8 connections (request i of user i % users), then
// POST /flush; the per-user memory counts.
std::vector<size_t> rb_seed(uint16_t port, const RbConfig& config) {
  constexpr size_t kBatch = 128;
  constexpr size_t kConnections = 8;
  const size_t requests = (config.memories + 1) / 2;
  std::vector<size_t> per_user(config.users, 0);
  for (size_t i = 0; i < requests; ++i)
    per_user[i % config.users] += 2;
  const size_t batches = (requests + kBatch - 1) / kBatch;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> pushed_back{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < kConnections; ++c) {
    threads.emplace_back([&] {
      RbConnection connection(port);
      for (size_t b = next++; b < batches; b = next++) {
        // One generator per batch: the same memories whichever connection sends them.
        TeamText text(1000 + b);
        json batch = json::array();
        const size_t first = b * kBatch;
        const size_t last = std::min(requests, first + kBatch);
        for (size_t i = first; i < last; ++i) {
          const std::string user = rb_user(i % config.users);
          const std::string said = text.user_message();
          batch.push_back(rb_add_request(fmt::format("seed-{}", i), user,
                                         fmt::format("{}-session-{}", user, i / 400), said,
                                         text.assistant_message(), int64_t(i)));
        }
        const std::string request = rb_post("/add/batch", batch.dump());
        RbReply reply = connection.must(request, "seeding");
        while (reply.status == 429) {  // the writer pushing back: wait, send again
          ++pushed_back;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          reply = connection.must(request, "seeding");
        }
        rb_expect_all_added(reply, last - first, "POST /add/batch (seeding)");
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double staged = seconds_since(start);
  RbConnection connection(port);
  const auto flushing = Clock::now();
  rb_flush(connection);
  std::printf(
      "seeded %zu memories of %zu users through POST /add/batch in %.1f s (%.0f "
      "memories/s, %llu answers 429 waited out), POST /flush %.1f s more\n",
      requests * 2, config.users, staged, double(requests * 2) / staged,
      static_cast<unsigned long long>(pushed_back.load()), seconds_since(flushing));
  return per_user;
}

struct RbListed {
  std::string id;
  std::string content;
};

// Every memory of the user (of the session, when given), page by page.
std::vector<RbListed> rb_list(RbConnection& connection, const std::string& user,
                              const std::string& session = {}) {
  std::vector<RbListed> listed;
  std::optional<std::string> cursor;
  do {
    std::string target = fmt::format("/v1/memories?user_id={}&limit=100", user);
    if (!session.empty()) target += "&session_id=" + percent_encoded(session);
    if (cursor) target += "&cursor=" + percent_encoded(*cursor);
    const RbReply reply = connection.must(rb_get(target), "GET /v1/memories");
    rb_expect_status(reply, 200, "GET /v1/memories");
    const json page = rb_parsed(reply, "GET /v1/memories");
    for (const json& record : page.at("data")) {
      if (record.at("user_id") != user) rb_fail("the list of " + user + " holds " + record.dump());
      listed.push_back(RbListed{record.at("id").get<std::string>(), record.value("content", "")});
    }
    cursor.reset();
    if (page.at("next_cursor").is_string()) cursor = page["next_cursor"].get<std::string>();
  } while (cursor);
  return listed;
}

void rb_check_seed_listing(uint16_t port, const std::vector<size_t>& per_user) {
  RbConnection connection(port);
  const auto start = Clock::now();
  size_t total = 0;
  for (size_t u = 0; u < per_user.size(); ++u) {
    const std::vector<RbListed> listed = rb_list(connection, rb_user(u));
    std::set<std::string> ids;
    for (const RbListed& entry : listed)
      ids.insert(entry.id);
    if (listed.size() != per_user[u] || ids.size() != listed.size()) {
      rb_fail(fmt::format("the pages of {} hold {} memories ({} distinct), not {}", rb_user(u),
                          listed.size(), ids.size(), per_user[u]));
    }
    total += listed.size();
  }
  std::printf("GET /v1/memories pages of the %zu users list all %zu memories (%.1f s)\n",
              per_user.size(), total, seconds_since(start));
}

// ---- 2. search -------------------------------------------------------------------------------

// Timed searches on one connection and what they found.
struct RbSearches {
  std::vector<double> micros;
  size_t hits = 0;
  size_t empties = 0;
  std::vector<std::string> empty;  // the first few
  double slowest = 0;
  std::string slowest_query;
};

// POST /v1/memories/search of 3 words of the vocabulary, top_k 10, a random user: `warm_up`
// untimed requests, then `count` timed ones. Every answer must be of the asking user only.
RbSearches rb_searches(RbConnection& connection, TeamText& asked, const RbConfig& config, int count,
                       int warm_up) {
  RbSearches searches;
  searches.micros.reserve(size_t(count));
  for (int i = -warm_up; i < count; ++i) {
    const std::string user = rb_user(asked.below(config.users));
    const std::string query = asked.query();
    const std::string request = rb_post(
        "/v1/memories/search", json{{"query", query}, {"user_id", user}, {"top_k", 10}}.dump());
    const auto start = Clock::now();
    const RbReply reply = connection.must(request, "search");
    const double took = micros_since(start);
    rb_expect_status(reply, 200, "POST /v1/memories/search");
    const json answer = rb_parsed(reply, "POST /v1/memories/search");
    const json& data = answer.at("data");
    if (data.empty()) {
      if (searches.empty.size() < 5) {
        searches.empty.push_back(fmt::format("\"{}\" of {}", query, user));
      }
      ++searches.empties;
    }
    for (const json& hit : data) {
      if (hit.contains("user_id") && hit["user_id"] != user) {
        rb_fail(fmt::format("a search of {} answered a memory of {}", user, hit["user_id"].dump()));
      }
    }
    if (i < 0) continue;
    searches.micros.push_back(took);
    searches.hits += data.size();
    if (took > searches.slowest) {
      searches.slowest = took;
      searches.slowest_query = query;
    }
  }
  return searches;
}

// Searches of seeded words that found nothing fail the run (at its end).
void rb_check_found(const RbSearches& searches, int warm_up) {
  if (searches.empties == 0) return;
  std::string examples;
  for (const std::string& one : searches.empty)
    examples += "\n    " + one;
  g_rb_failed.push_back(
      fmt::format("{} of {} searches of seeded words found nothing, for example:{}",
                  searches.empties, searches.micros.size() + size_t(warm_up), examples));
  std::printf("  CHECK FAILED: %s\n", g_rb_failed.back().c_str());
}

bool rb_measure_search(uint16_t port, const RbConfig& config) {
  RbConnection connection(port);
  TeamText asked(7);
  // The first 50 warm the connection up.
  const RbSearches searches = rb_searches(connection, asked, config, config.requests, 50);
  const std::vector<double>& micros = searches.micros;
  const double p50 = quantile(micros, 0.5) / 1000;
  const double p99 = quantile(micros, 0.99) / 1000;
  std::printf(
      "POST /v1/memories/search, 3 words, top_k 10: p50 %.3f ms (target < 2 ms: %s), p99 "
      "%.3f ms (target < 10 ms: %s) over %zu; %.1f hits each\n",
      p50, verdict(p50 < 2), p99, verdict(p99 < 10), micros.size(),
      double(searches.hits) / double(micros.size()));
  rb_check_found(searches, 50);
  std::printf("  the slowest took %.3f ms: \"%s\"\n", searches.slowest / 1000,
              searches.slowest_query.c_str());
  return p50 < 2 && p99 < 10;
}

// ---- 2b. the OpenClaw bootstrap hook -----------------------------------------------------------

// POST /integrations/openclaw/hooks/bootstrap as OpenClaw's hook script sends it, after a few
// captured turns of the same vocabulary: p50 over one keep-alive connection (the script gives up
// after 8,000 ms). Every answer must hand back the bootstrap list; most find a turn to inject.
bool rb_measure_openclaw_bootstrap(uint16_t port, const fs::path& root, const RbConfig& config) {
  RbConnection connection(port);
  TeamText text(9);
  for (int turn = 0; turn < 20; ++turn) {
    const json event = {
        {"event",
         {{"runId", fmt::format("rb-run-{}", turn)},
          {"messages",
           json::array({{{"role", "user"}, {"content", text.user_message()}},
                        {{"role", "assistant"}, {"content", text.assistant_message()}}})}}},
        {"ctx", {{"workspaceDir", root.string()}, {"sessionId", "rb-openclaw"}}}};
    const RbReply stored = connection.must(
        rb_post("/integrations/openclaw/hooks/agent-end", event.dump()), "openclaw agent-end");
    rb_expect_status(stored, 200, "POST /integrations/openclaw/hooks/agent-end");
  }
  const int requests = std::max(50, config.requests / 10);
  std::vector<double> micros;
  size_t injected = 0;
  for (int i = -5; i < requests; ++i) {
    const json body = {
        {"event",
         {{"context",
           {{"workspaceDir", root.string()},
            {"bootstrapFiles", json::array({{{"name", "AGENTS.md"}, {"content", "rules"}}})}}}}},
        {"query", text.query()}};
    const std::string request = rb_post("/integrations/openclaw/hooks/bootstrap", body.dump());
    const auto start = Clock::now();
    const RbReply reply = connection.must(request, "openclaw bootstrap");
    const double took = micros_since(start);
    rb_expect_status(reply, 200, "POST /integrations/openclaw/hooks/bootstrap");
    const json answer = rb_parsed(reply, "POST /integrations/openclaw/hooks/bootstrap");
    if (!answer.contains("bootstrapFiles") || !answer["bootstrapFiles"].is_array()) {
      rb_fail("the bootstrap hook answered without its file list: " + reply.body);
    }
    if (i < 0) continue;
    micros.push_back(took);
    if (answer["bootstrapFiles"].size() == 2) ++injected;
  }
  const double p50 = quantile(micros, 0.5) / 1000;
  std::printf(
      "POST /integrations/openclaw/hooks/bootstrap after 20 captured turns: p50 %.2f ms (target "
      "< 50 ms: %s), p99 %.2f ms over %zu; %zu answers injected recalled memories\n",
      p50, verdict(p50 < 50), quantile(micros, 0.99) / 1000, micros.size(), injected);
  return p50 < 50;
}

// ---- 3. staged writes ------------------------------------------------------------------------

bool rb_measure_add(uint16_t port, const RbConfig& config) {
  RbConnection connection(port);
  TeamText text(8);
  std::vector<double> micros;
  micros.reserve(size_t(config.requests));
  for (int i = -20; i < config.requests; ++i) {
    const std::string user = rb_user(size_t(i + 20) % config.users);
    const std::string request_id = fmt::format("single-{}", i + 20);
    const std::string said = text.user_message();
    const std::string request =
        rb_post("/add", rb_add_request(request_id, user, user + "-single", said,
                                       text.assistant_message(), 200'000 + i)
                            .dump());
    const auto start = Clock::now();
    const RbReply reply = connection.must(request, "POST /add");
    const double took = micros_since(start);
    rb_expect_status(reply, 200, "POST /add");
    const json answer = rb_parsed(reply, "POST /add");
    if (answer.value("request_id", "") != request_id || answer.value("success", false) != true) {
      rb_fail("POST /add answered " + reply.body);
    }
    if (i >= 0) micros.push_back(took);
  }
  const double p50 = quantile(micros, 0.5) / 1000;
  std::printf(
      "POST /add, 2 messages, no wait, 1 connection: p50 %.3f ms (target < 3 ms: %s), "
      "p99 %.3f ms over %zu\n",
      p50, verdict(p50 < 3), quantile(micros, 0.99) / 1000, micros.size());
  return p50 < 3;
}

bool rb_measure_batches(uint16_t port, const RbConfig& config) {
  constexpr int kConnections = 8;
  constexpr size_t kBatch = 64;
  // The batches are built before the clock starts.
  std::vector<std::vector<std::string>> bodies(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    TeamText text(100 + uint64_t(c));
    for (int b = 0; b < config.batches; ++b) {
      json batch = json::array();
      for (size_t r = 0; r < kBatch; ++r) {
        const std::string user = rb_user(text.below(config.users));
        const std::string said = text.user_message();
        batch.push_back(rb_add_request(fmt::format("batch-{}-{}-{}", c, b, r), user,
                                       fmt::format("{}-batch-{}", user, c), said,
                                       text.assistant_message(), 300'000 + b));
      }
      bodies[size_t(c)].push_back(rb_post("/add/batch", batch.dump()));
    }
  }
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<uint64_t> pushed_back{0};
  std::vector<double> micros[kConnections];
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      RbConnection connection(port);
      for (const std::string& body : bodies[size_t(c)]) {
        for (;;) {
          const auto sent = Clock::now();
          const RbReply reply = connection.must(body, "POST /add/batch");
          if (reply.status == 429) {
            ++pushed_back;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          micros[c].push_back(micros_since(sent));
          rb_expect_all_added(reply, kBatch, "POST /add/batch");
          acknowledged += kBatch;
          break;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds = seconds_since(start);
  std::vector<double> all;
  for (const auto& some : micros)
    all.insert(all.end(), some.begin(), some.end());
  const double rate = double(acknowledged) / seconds;
  std::printf(
      "POST /add/batch, 64 requests of 2 messages, 8 connections: %.0f acknowledged "
      "requests/s (target >= 10,000: %s); %llu requests in %.2f s, batch p50 %.2f ms, p99 "
      "%.2f ms, %llu answers 429\n",
      rate, verdict(rate >= 10'000), static_cast<unsigned long long>(acknowledged.load()), seconds,
      quantile(all, 0.5) / 1000, quantile(all, 0.99) / 1000,
      static_cast<unsigned long long>(pushed_back.load()));
  RbConnection connection(port);
  const auto flushing = Clock::now();
  rb_flush(connection);
  std::printf("  POST /flush after the batches: %.2f s\n", seconds_since(flushing));
  return rate >= 10'000;
}

// ---- 3b. search while clients add -----------------------------------------------------------

// One adding client of step 3b: single POST /add (2 messages, no wait) back to back until `stop`;
// answers 429 are counted, waited out and sent again, any other status than 200 fails the run.
void rb_adding_client(uint16_t port, const RbConfig& config, int client,
                      const std::atomic<bool>& stop, std::atomic<uint64_t>& acknowledged,
                      std::atomic<uint64_t>& pushed_back) {
  RbConnection connection(port);
  TeamText text(600 + uint64_t(client));
  const std::string user = rb_user(size_t(client) % config.users);
  const std::string session = fmt::format("{}-adding-{}", user, client);
  for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    const std::string request_id = fmt::format("adding-{}-{}", client, i);
    const std::string request =
        rb_post("/add", rb_add_request(request_id, user, session, text.user_message(),
                                       text.assistant_message(), 500'000 + i)
                            .dump());
    RbReply reply = connection.must(request, "POST /add (while searching)");
    while (reply.status == 429) {
      ++pushed_back;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reply = connection.must(request, "POST /add (while searching)");
    }
    rb_expect_status(reply, 200, "POST /add (while searching)");
    const json answer = rb_parsed(reply, "POST /add (while searching)");
    if (answer.value("request_id", "") != request_id || answer.value("success", false) != true) {
      rb_fail("POST /add (while searching) answered " + reply.body);
    }
    ++acknowledged;
  }
}

// Search latency on one connection idle, then while 4 clients add back to back, in the same run:
// the p99 while adding must stay within 1.5 times the idle p99.
bool rb_measure_search_while_adding(uint16_t port, const RbConfig& config) {
  constexpr int kAdders = 4;
  constexpr double kTarget = 1.5;
  RbConnection connection(port);
  TeamText asked(17);
  const RbSearches idle = rb_searches(connection, asked, config, config.requests, 50);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<uint64_t> pushed_back{0};
  std::vector<std::thread> adders;
  const auto start = Clock::now();
  for (int c = 0; c < kAdders; ++c) {
    adders.emplace_back(
        [&, c] { rb_adding_client(port, config, c, stop, acknowledged, pushed_back); });
  }
  // The writer's publications follow the adds within a refresh interval: the timed searches start
  // once they are under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = acknowledged.load();
  const auto timing = Clock::now();
  const RbSearches busy = rb_searches(connection, asked, config, config.requests, 0);
  const double seconds = seconds_since(timing);
  const uint64_t during = acknowledged.load() - before;
  stop = true;
  for (std::thread& adder : adders)
    adder.join();
  const double added_seconds = seconds_since(start);

  const double idle_p50 = quantile(idle.micros, 0.5) / 1000;
  const double idle_p99 = quantile(idle.micros, 0.99) / 1000;
  const double busy_p50 = quantile(busy.micros, 0.5) / 1000;
  const double busy_p99 = quantile(busy.micros, 0.99) / 1000;
  const double ratio = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
  std::printf(
      "POST /v1/memories/search while %d clients add (POST /add, 2 messages, no wait, back to "
      "back): p50 %.3f ms, p99 %.3f ms; idle in the same run p50 %.3f ms, p99 %.3f ms; p99 "
      "ratio %.2f (target <= %.1f: %s) over %zu each\n",
      kAdders, busy_p50, busy_p99, idle_p50, idle_p99, ratio, kTarget, verdict(ratio <= kTarget),
      busy.micros.size());
  std::printf(
      "  the clients added %.0f requests/s while the searches ran (%llu requests in %.2f s; "
      "%llu in all over %.2f s, %llu answers 429); the slowest search took %.3f ms\n",
      double(during) / seconds, static_cast<unsigned long long>(during), seconds,
      static_cast<unsigned long long>(acknowledged.load()), added_seconds,
      static_cast<unsigned long long>(pushed_back.load()), busy.slowest / 1000);
  rb_check_found(idle, 50);
  rb_check_found(busy, 0);
  const auto flushing = Clock::now();
  rb_flush(connection);
  std::printf("  POST /flush after the adds: %.2f s\n", seconds_since(flushing));
  return ratio <= kTarget;
}

// ---- 3c. adds that wait for visibility ---------------------------------------------------------

// POST /add?wait_for_visibility=true, one at a time 1 s apart: the answer comes once the
// request is in a published read view and checkpointed, with the request's adjudication receipt.
bool rb_measure_visible_adds(uint16_t port, const RbConfig& config) {
  if (config.visible == 0) return true;
  constexpr double kTargetMs = 300;
  RbConnection connection(port);
  TeamText text(31);
  std::vector<double> millis;
  for (int i = 0; i < config.visible; ++i) {
    const std::string user = rb_user(size_t(i) % config.users);
    const std::string request_id = fmt::format("visible-{}", i);
    const std::string request =
        rb_post("/add?wait_for_visibility=true",
                rb_add_request(request_id, user, user + "-visible", text.user_message(),
                               text.assistant_message(), 700'000 + i)
                    .dump());
    const auto start = Clock::now();
    RbReply reply = connection.must(request, "POST /add (wait_for_visibility)");
    while (reply.status == 429) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reply = connection.must(request, "POST /add (wait_for_visibility)");
    }
    millis.push_back(micros_since(start) / 1000);
    rb_expect_status(reply, 200, "POST /add (wait_for_visibility)");
    const json answer = rb_parsed(reply, "POST /add (wait_for_visibility)");
    if (answer.value("request_id", "") != request_id || answer.value("success", false) != true) {
      rb_fail("POST /add (wait_for_visibility) answered " + reply.body);
    }
    if (!answer.contains("adjudication")) {
      rb_fail("POST /add (wait_for_visibility) answered without its receipt: " + reply.body);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string each;
  for (const double ms : millis)
    each += fmt::format("{}{:.0f}", each.empty() ? "" : ", ", ms);
  const double p50 = quantile(millis, 0.5);
  std::printf(
      "POST /add with wait_for_visibility, 1 s apart, 1 connection: p50 %.0f ms (target < %.0f "
      "ms: %s), slowest %.0f ms over %zu (%s ms)\n",
      p50, kTargetMs, verdict(p50 < kTargetMs), *std::max_element(millis.begin(), millis.end()),
      millis.size(), each.c_str());
  return p50 < kTargetMs;
}

// ---- 4. crashes --------------------------------------------------------------------------------

// An acknowledged request of a crash client and, once found, the ids of its two memories.
struct RbAck {
  std::string user;
  std::string session;
  std::string request_id;
  std::array<std::string, 2> contents;
  std::array<std::string, 2> ids;
};

struct RbClientRun {
  std::vector<RbAck> acks;
  uint64_t sent = 0;
  uint64_t pushed_back = 0;  // answers 429 and 503
  std::string unexpected;    // an answer of another status
};

// One crash client: adds until the resident goes away (or 60 s pass). Single adds and batches of
// up to 16 requests, 2 messages each, a pause of up to 2 ms between requests.
void rb_crash_client(uint16_t port, int kill, int client, RbClientRun& run) {
  RbConnection connection(port);
  TeamText text(uint64_t(kill) * 64 + uint64_t(client) + 5000);
  const std::string user = fmt::format("crash-{}", client);
  const std::string session = fmt::format("kill-{}", kill);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int i = 0; Clock::now() < deadline; ++i) {
    const size_t count = text.below(4) == 0 ? 1 + text.below(16) : 1;
    std::vector<RbAck> pending;
    json batch = json::array();
    for (size_t r = 0; r < count; ++r) {
      RbAck ack{user, session, fmt::format("crash-{}-{}-{}-{}", kill, client, i, r), {}, {}};
      ack.contents = {text.user_message(), text.assistant_message()};
      batch.push_back(rb_add_request(ack.request_id, user, session, ack.contents[0],
                                     ack.contents[1], 400'000 + i));
      pending.push_back(std::move(ack));
    }
    const std::string request =
        count == 1 ? rb_post("/add", batch[0].dump()) : rb_post("/add/batch", batch.dump());
    ++run.sent;
    std::optional<RbReply> reply = connection.exchange(request);
    if (!reply) return;  // killed
    if (reply->status == 429 || reply->status == 503) {
      ++run.pushed_back;
    } else if (reply->status != 200) {
      run.unexpected = fmt::format("{} {}", reply->status, reply->body.substr(0, 300));
      return;
    } else {
      json results = json::parse(reply->body, nullptr, false);
      if (count == 1) results = json::array({results});
      if (!results.is_array() || results.size() != count) {
        run.unexpected = "200 " + reply->body.substr(0, 300);
        return;
      }
      for (size_t r = 0; r < count; ++r) {
        if (results[r].value("success", false) == true &&
            results[r].value("request_id", "") == pending[r].request_id) {
          run.acks.push_back(std::move(pending[r]));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(text.below(2000)));
  }
}

// A stored memory's content: the message's role, then its text.
std::string rb_stored_content(const RbAck& ack, size_t m) {
  return (m == 0 ? "user: " : "assistant: ") + ack.contents[m];
}

// The two memories of an acknowledged request among the unclaimed listed memories of its user and
// session (content to ids), matched by content and claimed. False when one is missing.
bool rb_find_ack(RbAck& ack, std::multimap<std::string, std::string>& unclaimed) {
  for (size_t m = 0; m < 2; ++m) {
    const auto found = unclaimed.find(rb_stored_content(ack, m));
    if (found == unclaimed.end()) return false;
    ack.ids[m] = found->second;
    unclaimed.erase(found);
  }
  return true;
}

// GET /v1/memories/{id} of one memory of an acknowledged request: 200 with its content.
void rb_check_by_id(RbConnection& connection, const RbAck& ack, size_t m, std::string_view when) {
  const RbReply reply = connection.must(
      rb_get(fmt::format("/v1/memories/{}?user_id={}", percent_encoded(ack.ids[m]), ack.user)),
      "GET /v1/memories/{id}");
  if (reply.status != 200) {
    rb_fail(fmt::format("{}: the acknowledged {} ({}) answered {}: lost", when, ack.request_id,
                        ack.ids[m], reply.status));
  }
  const json record = rb_parsed(reply, "GET /v1/memories/{id}");
  if (record.value("id", "") != ack.ids[m] ||
      record.value("content", "") != rb_stored_content(ack, m)) {
    rb_fail(fmt::format("{}: GET of {} answered {}", when, ack.ids[m], reply.body.substr(0, 300)));
  }
}

void rb_crash(RbResident& resident, const fs::path& root, const RbConfig& config) {
  constexpr int kClients = 8;
  const uint16_t port = resident.port();
  Rng timing(99);
  std::vector<RbAck> verified;  // of earlier kills, with their ids
  std::vector<double> restarts;
  std::vector<double> verify_seconds;
  uint64_t sent = 0;
  uint64_t pushed_back = 0;
  size_t leftovers = 0;  // processes of the workspace found after a kill
  const auto start = Clock::now();
  std::printf(
      "crash: %d SIGKILLs while %d clients add; memory ids from GET /v1/memories pages "
      "(user and session), matched by content\n",
      config.kills, kClients);
  for (int kill = 0; kill < config.kills; ++kill) {
    std::vector<RbClientRun> runs(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] { rb_crash_client(port, kill, c, runs[size_t(c)]); });
    std::this_thread::sleep_for(std::chrono::microseconds(10'000 + timing.below(240'000)));
    resident.kill_hard();
    for (std::thread& client : clients)
      client.join();
    if (const std::vector<pid_t> left = rb_processes_in(root); !left.empty()) {
      if (leftovers == 0) {
        // "pid (name) state parent ..."
        std::ifstream in(fmt::format("/proc/{}/stat", left.front()), std::ios::binary);
        std::string command;
        std::getline(in, command);
        command = command.substr(0, 60);
        std::printf("  kill %d left %zu processes running in the workspace (pid %d: %s)\n", kill,
                    left.size(), int(left.front()), command.c_str());
      }
      leftovers += left.size();
    }
    restarts.push_back(resident.start());

    const auto verifying = Clock::now();
    RbConnection connection(port);
    std::vector<RbAck> acked;
    for (int c = 0; c < kClients; ++c) {
      RbClientRun& run = runs[size_t(c)];
      if (!run.unexpected.empty()) {
        rb_fail(fmt::format("kill {}: client {} was answered {}", kill, c, run.unexpected));
      }
      sent += run.sent;
      pushed_back += run.pushed_back;
      if (run.acks.empty()) continue;
      const std::vector<RbListed> listed =
          rb_list(connection, run.acks.front().user, run.acks.front().session);
      std::multimap<std::string, std::string> unclaimed;
      for (const RbListed& entry : listed)
        unclaimed.emplace(entry.content, entry.id);
      for (RbAck& ack : run.acks) {
        if (!rb_find_ack(ack, unclaimed)) {
          rb_fail(
              fmt::format("kill {}: the acknowledged request {} of {} is not listed after the "
                          "restart ({} memories listed): lost",
                          kill, ack.request_id, ack.user, listed.size()));
        }
        acked.push_back(std::move(ack));
      }
    }
    // A sample of the writes acknowledged before earlier kills is still there.
    for (int s = 0; s < 32 && !verified.empty(); ++s) {
      const RbAck& old = verified[timing.below(verified.size())];
      rb_check_by_id(connection, old, timing.below(2), fmt::format("after kill {}", kill));
    }
    verified.insert(verified.end(), std::make_move_iterator(acked.begin()),
                    std::make_move_iterator(acked.end()));
    verify_seconds.push_back(seconds_since(verifying));
    if ((kill + 1) % 50 == 0 || kill + 1 == config.kills) {
      std::printf(
          "  %d kills: %zu acknowledged requests all found (%llu sent, %llu answered 429 "
          "or 503); restart p50 %.2f s, max %.2f s; %.0f s so far\n",
          kill + 1, verified.size(), static_cast<unsigned long long>(sent),
          static_cast<unsigned long long>(pushed_back), quantile(restarts, 0.5),
          quantile(restarts, 1.0), seconds_since(start));
    }
  }
  if (leftovers > 0) {
    std::printf("  %zu processes were found still running in the workspace after the kills\n",
                leftovers);
  }
  RbConnection connection(port);
  const auto checking = Clock::now();
  for (const RbAck& ack : verified) {
    rb_check_by_id(connection, ack, 0, "final check");
    rb_check_by_id(connection, ack, 1, "final check");
  }
  std::printf(
      "crash: %d kills, %zu acknowledged requests (%zu memories), zero lost; final GET "
      "/v1/memories/{id} of every one %.1f s; restart p50 %.2f s, p99 %.2f s; "
      "verification per restart p50 %.2f s\n",
      config.kills, verified.size(), verified.size() * 2, seconds_since(checking),
      quantile(restarts, 0.5), quantile(restarts, 0.99), quantile(verify_seconds, 0.5));
}

// ---- 5. the dashboard ---------------------------------------------------------------------------

const char* const kRbProviders[] = {"claude", "codex", "gemini", "agy", "openclaw", "hermes"};

// The service's provider-store options in their default form, as the resident opens them.
kelvarin::pipeline::config::PipelineOptions rb_store_options() {
  kelvarin::pipeline::config::PipelineOptions options = server::memory_pipeline_options(
      std::nullopt, false, false, false, true, server::SegmentRoutingArg{}.strategy());
  options.lang = server::Args{}.lang;
  return options;
}

// Writes `documents` captured turns of `provider` into the store at `dir` and flushes them.
void rb_write_provider_store(const fs::path& dir, std::string_view provider, size_t documents) {
  auto opened = kelvarin::services::MemoryService::at_path(dir, rb_store_options());
  check(opened, "opening a provider store");
  TeamText text(9000 + provider.size() * 131 + uint64_t(provider.front()));
  for (size_t d = 0; d < documents; ++d) {
    std::string content = text.user_message() + "\n\n" + text.assistant_message();
    auto document = kelvarin::records::source::SourceDocument::with_stable_doc_id_from_source({
        .source = fmt::format("provider://{}/session-{}/turn-{}", provider, d / 20, d),
        .content = std::move(content),
        .concept_ = fmt::format("{} session {}", provider, d / 20),
        .group_id = fmt::format("session-{}", d / 20),
        .timestamp = fmt::format("2025-{:02}-{:02}T10:{:02}:00Z", 1 + d % 12, 1 + d % 28, d % 60),
        .author_agent = std::string(provider),
    });
    document.filters = {{"provider", std::string(provider)}};
    opened->upsert(std::move(document));
  }
  opened->drain_enrichment_inbox();
  check(opened->flush(), "flushing a provider store");
}

// The provider stores missing from the workspace's ".kelvarin" (no "<provider>-memory"), written
// there as "<provider><suffix>".
std::vector<std::string> rb_write_missing_stores(const fs::path& root, size_t documents,
                                                 std::string_view suffix = "-memory") {
  std::vector<std::string> written;
  const auto start = Clock::now();
  for (const char* provider : kRbProviders) {
    std::error_code error;
    const fs::path state = root / ".kelvarin";
    if (fs::exists(state / fmt::format("{}-memory", provider) / "metadata.json", error)) continue;
    const fs::path dir = state / fmt::format("{}{}", provider, suffix);
    rb_write_provider_store(dir, provider, documents);
    if (!fs::exists(dir / "metadata.json", error)) {
      rb_fail("the provider store " + dir.string() + " has no metadata.json");
    }
    written.push_back(dir.filename().string());
  }
  if (!written.empty()) {
    std::printf("  wrote %zu provider stores of %zu documents in %.1f s\n", written.size(),
                documents, seconds_since(start));
  }
  return written;
}

std::vector<std::string> rb_present_stores(const fs::path& root) {
  std::vector<std::string> present;
  for (const char* provider : kRbProviders) {
    std::error_code error;
    const std::string name = fmt::format("{}-memory", provider);
    if (fs::exists(root / ".kelvarin" / name / "metadata.json", error)) present.push_back(name);
  }
  return present;
}

// GET of a dashboard route, timed when it is served: true when its target is met or the route is
// not available in this build (501).
bool rb_time_route(uint16_t port, const std::string& route, int requests) {
  RbConnection connection(port);
  const RbReply first = connection.must(rb_get(route), route);
  if (first.status == 501) {
    std::printf("GET %s: 501 %s, not available in this build: not measured\n", route.c_str(),
                first.body.c_str());
    return true;
  }
  rb_expect_status(first, 200, "GET " + route);
  std::string detail = fmt::format("{} bytes", first.body.size());
  if (route == "/api/status") {
    const json status = rb_parsed(first, "GET /api/status");
    size_t indexes = 0;
    uint64_t documents = 0;
    if (status.contains("integrations")) {
      for (const json& integration : status["integrations"]) {
        for (const json& index : integration.value("indexes", json::array())) {
          ++indexes;
          documents += index.value("source_document_count", uint64_t{0});
        }
      }
    }
    detail += fmt::format(", {} provider indexes of {} documents listed", indexes, documents);
  }
  std::vector<double> micros;
  for (int i = -3; i < requests; ++i) {
    const auto start = Clock::now();
    const RbReply reply = connection.must(rb_get(route), route);
    const double took = micros_since(start);
    rb_expect_status(reply, 200, "GET " + route);
    if (i >= 0) micros.push_back(took);
  }
  const double p50 = quantile(micros, 0.5) / 1000;
  std::printf("GET %s: p50 %.2f ms (target < 20 ms: %s), p99 %.2f ms over %zu; %s\n", route.c_str(),
              p50, verdict(p50 < 20), quantile(micros, 0.99) / 1000, micros.size(), detail.c_str());
  return p50 < 20;
}

bool rb_dashboard(RbResident& resident, const fs::path& root, const RbConfig& config) {
  const int requests = std::max(20, config.requests / 10);
  const int stopped = resident.stop();
  if (stopped != 0) rb_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  std::printf("dashboard: 6 provider stores of %zu documents\n", config.provider_documents);
  rb_write_missing_stores(root, config.provider_documents);
  std::printf("  restart with the stores: %.2f s\n", resident.start());
  const std::vector<std::string> present = rb_present_stores(root);
  bool met = true;
  met &= rb_time_route(resident.port(), "/api/status", requests);
  met &= rb_time_route(resident.port(), "/metrics", requests);
  if (present.size() < std::size(kRbProviders)) {
    std::string gone;
    for (const char* provider : kRbProviders) {
      const std::string name = fmt::format("{}-memory", provider);
      if (std::find(present.begin(), present.end(), name) == present.end()) gone += " " + name;
    }
    std::printf(
        "  on opening, the resident moved the legacy stores%s into its shared store; they are "
        "written again as <provider>-mcp-index stores (listed by the dashboard, not moved) and "
        "the resident restarted:\n",
        gone.c_str());
    const int again = resident.stop();
    if (again != 0) rb_fail(fmt::format("the resident ended with status {} on SIGTERM", again));
    rb_write_missing_stores(root, config.provider_documents, "-mcp-index");
    std::printf("  restart with the stores: %.2f s\n", resident.start());
    met &= rb_time_route(resident.port(), "/api/status", requests);
    met &= rb_time_route(resident.port(), "/metrics", requests);
  }
  return met;
}

// ---- the run -----------------------------------------------------------------------------------

fs::path rb_make_base() {
  fs::path base = kelvarin::bench::fresh_run_folder("krb");
  if (base.empty()) rb_fail("cannot make a workspace folder");
  return base;
}

std::optional<RbConfig> rb_parse(int argc, char** argv) {
  RbConfig config;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--quick") != args.end()) {
    config.quick = true;
    config.memories = 10'000;
    config.kills = 10;
    config.requests = 500;
    config.batches = 10;
    config.provider_documents = 1000;
  }
  for (std::string_view arg : args) {
    const auto [name, value] = kelvarin::bench::bench_argument(arg);
    if (arg == "--quick") continue;
    if (arg == "--keep") {
      config.keep = true;
    } else if (arg == "--seed-only") {
      config.seed_only = true;
      config.keep = true;
    } else if (arg.rfind("--seeded=", 0) == 0 && arg.size() > 9) {
      config.seeded = fs::path(arg.substr(9));
    } else if (arg.rfind("--program=", 0) == 0 && arg.size() > 10) {
      config.program = std::string(arg.substr(10));
    } else if (name == "--memories" && value >= 2) {
      config.memories = size_t(value);
    } else if (name == "--kills" && value >= 0) {
      config.kills = int(value);
    } else if (name == "--requests" && value >= 1) {
      config.requests = int(value);
    } else if (name == "--batches" && value >= 1) {
      config.batches = int(value);
    } else if (name == "--users" && value >= 1) {
      config.users = size_t(value);
    } else if (name == "--visible" && value >= 0) {
      config.visible = int(value);
    } else if (name == "--provider-documents" && value >= 1) {
      config.provider_documents = size_t(value);
    } else {
      return std::nullopt;
    }
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: resident_bench [--quick] [--memories=N] [--kills=N] [--requests=N] [--batches=N]\n"
      "                      [--provider-documents=N] [--keep] [--seed-only] [--seeded=DIR]\n"
      "                      [--program=PATH] [--users=N] [--visible=N]\n"
      "  The resident service as agents meet it, the real program driven over keep-alive HTTP.\n"
      "  --memories=N            memories of 10 users (default 100000; --quick: 10000)\n"
      "  --users=N               users the memories belong to (default 10)\n"
      "  --visible=N             adds that wait for visibility, 1 s apart (default 10)\n"
      "  --kills=N               kills and restarts (default 1000; --quick: 10)\n"
      "  --requests=N            timed requests per latency figure (default 2000; --quick: 500)\n"
      "  --batches=N             batches per writing connection (default 100; --quick: 10)\n"
      "  --provider-documents=N  documents per provider store (default 10000; --quick: 1000)\n"
      "  --keep                  leave the workspace and the resident's log\n"
      "  --seed-only             seed, check the listing, stop the resident and keep the "
      "workspace\n"
      "  --seeded=DIR            start from a copy of the seeded workspace DIR/w, not seeding\n"
      "  --program=PATH          the kelvarin program to start (default: this build's)\n");
  usage.answer_help(argc, argv);
  const std::optional<RbConfig> parsed = rb_parse(argc, argv);
  if (!parsed) usage.fail();
  const RbConfig config = *parsed;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  g_rb_keep = config.keep;
  g_rb_base = rb_make_base();
  const fs::path root = g_rb_base / "w";
  const fs::path log = g_rb_base / "resident.log";
  const uint16_t port = rb_free_port();
  g_rb_host = fmt::format("127.0.0.1:{}", port);
  if (!config.seeded.empty()) {
    const auto copying = Clock::now();
    std::error_code error;
    fs::copy(config.seeded / "w", root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
      rb_fail(fmt::format("cannot copy the seeded workspace {}: {}", (config.seeded / "w").string(),
                          error.message()));
    }
    // The earlier resident's socket folder is its own.
    fs::remove_all(root / ".kelvarin" / "runtime", error);
    std::printf("the seeded workspace %s copied in %.1f s\n", (config.seeded / "w").c_str(),
                seconds_since(copying));
  } else {
    fs::create_directories(root / ".kelvarin");
    std::ofstream(root / "README.md") << "# Team notes\n\nThe services of the team and their "
                                         "owners.\n";
  }
  std::ofstream(root / ".kelvarin" / "server.toml")
      << "resident_http_bind = \"" << g_rb_host << "\"\n";
  std::printf(
      "workspace %s, %d cores, %s mode: %zu memories of %zu users, %d kills, %d requests "
      "per figure, %d batches per connection, %zu documents per provider store\n",
      root.c_str(), usable_cores(), config.quick ? "quick" : "full", config.memories, config.users,
      config.kills, config.requests, config.batches, config.provider_documents);

  const auto start = Clock::now();
  bool met = true;
  {
    RbResident resident(config.program, root, log, port);
    std::printf("resident started in %.2f s\n", resident.start());
    if (config.seeded.empty()) {
      const std::vector<size_t> per_user = rb_seed(port, config);
      rb_check_seed_listing(port, per_user);
    }
    if (config.seed_only) {
      const int stopped = resident.stop();
      if (stopped != 0)
        rb_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
      std::printf("seeded in %.0f s; the workspace is kept in %s (pass --seeded=%s)\n",
                  seconds_since(start), g_rb_base.c_str(), g_rb_base.c_str());
      return 0;
    }
    met &= rb_measure_search(port, config);
    met &= rb_measure_openclaw_bootstrap(port, root, config);
    met &= rb_measure_add(port, config);
    met &= rb_measure_batches(port, config);
    met &= rb_measure_search_while_adding(port, config);
    met &= rb_measure_visible_adds(port, config);
    rb_crash(resident, root, config);
    met &= rb_dashboard(resident, root, config);
    const int stopped = resident.stop();
    if (stopped != 0) rb_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  }
  if (!g_rb_failed.empty()) {
    for (const std::string& failed : g_rb_failed)
      std::fprintf(stderr, "resident_bench: %s\n", failed.c_str());
    rb_fail(fmt::format("{} checks failed after {:.0f} s; targets {}", g_rb_failed.size(),
                        seconds_since(start), met ? "all met" : "NOT all met"));
  }
  std::printf("all checks passed in %.0f s; targets %s (%d cores)\n", seconds_since(start),
              met ? "all met" : "NOT all met", usable_cores());
  std::error_code ignored;
  if (config.keep) {
    std::printf("the workspace is kept in %s\n", g_rb_base.c_str());
  } else {
    fs::remove_all(g_rb_base, ignored);
  }
  return 0;
}
