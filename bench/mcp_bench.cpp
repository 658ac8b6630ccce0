// The MCP front end as an agent meets it: the real program `kelvarin --claude-code-serve ROOT`
// driven over pipes by a client process (one JSON-RPC request per line on its standard input, one
// reply per line on its standard output), forwarding the memory tools to the workspace's running
// resident service.
//
//   build/mcp_bench [--quick] [--memories=N] [--requests=N] [--keep]
//
// Defaults: 10,000 memories, 30 fresh front ends for the start-up figure, 2,000 timed requests per
// round-trip figure. --quick (well under a minute): 1,000 memories, 10 front ends, 200 requests;
// the other options override either set. --keep leaves the workspace and the programs' logs.
//
// The workspace is a fresh folder on /dev/shm when there is one (else the temporary folder) with
// one Markdown page. `kelvarin --resident-server` is started there, its standard error appended to
// "resident.log" beside the workspace, and is ready once it prints its IPC listening line. The
// memories (one user message each of realistic varied sentences, the same on every machine) are
// written through POST /provider-memory/add/batch on its socket. Every front end is started in the
// workspace with its standard error appended to "front_end.log" beside it.
//
//  1. Start-up: the time from spawning a fresh front end to reading its reply to "initialize",
//     which must be the handshake of the server "kelvarin". p50 (target < 50 ms), and the slowest;
//     the time until the front end ends at the end of its input is reported apart.
//  2. "tools/list" on one front end, after 20 untimed requests: p50 (target < 1 ms) and p99.
//     Every reply must list the tools, "search" among them.
//  3. "tools/call" of the tool "search" (3 words of the vocabulary, top_k 5) on the same front
//     end, after 20 untimed calls: p50 (target < 10 ms) and p99. Every reply must be a result
//     whose content[0].text parses as JSON with a non-empty "results" list. The tool "info" (the
//     forwarding without a search) is timed the same way for reference.
//
// The run fails (exit 1) on a wrong or missing reply, an empty search answer, or a front end that
// does not end with status 0 at the end of its input. Missed targets are printed, not failed. Run
// it under `taskset -c 0,1` for the 2-core figures (the programs inherit the affinity).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/figures.hpp"
#include "support/resident.hpp"
#include "support/seed.hpp"
#include "support/team_text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::micros_since;
using kelvarin::bench::quantile;
using kelvarin::bench::TeamText;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- the run's settings and its end ------------------------------------------------------------

struct MbConfig {
  size_t memories = 10'000;
  int starts = 30;
  int requests = 2000;
  bool quick = false;
  bool keep = false;
};

// The workspace folder (removed when the run ends unless kept), the running resident and the
// running front end (killed when a failed check ends the run).
kelvarin::bench::RunFolder g_mb_folder;
std::atomic<pid_t> g_mb_resident{-1};
std::atomic<pid_t> g_mb_front_end{-1};

[[noreturn]] void mb_fail(const std::string& what) {
  kelvarin::bench::end_failed_run("mcp_bench", what, g_mb_folder,
                                  {&g_mb_front_end, &g_mb_resident});
}

// ---- the front end over pipes ------------------------------------------------------------------

// `kelvarin --claude-code-serve ROOT` started in ROOT with pipes for its standard input and
// output. A front end that stops answering for 300 s, closes its output or ends ends the run.
class MbFrontEnd {
 public:
  MbFrontEnd(const fs::path& root, const fs::path& log) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      mb_fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string program = KELVARIN_BINARY;
    std::string flag = "--claude-code-serve";
    std::string where = root.string();
    char* argv[] = {program.data(), flag.data(), where.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_ = input[1];
    from_ = output[0];
    if (spawned != 0) {
      pid_ = -1;
      mb_fail(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
    }
    g_mb_front_end = pid_;
  }
  MbFrontEnd(const MbFrontEnd&) = delete;
  MbFrontEnd& operator=(const MbFrontEnd&) = delete;
  ~MbFrontEnd() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      g_mb_front_end = -1;
    }
  }

  // Writes `request` as one line and reads the one line of its reply (without its line feed).
  std::string call(std::string_view request, std::string_view what) {
    std::string line(request);
    line.push_back('\n');
    for (size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(to_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) mb_fail(fmt::format("{}: the front end closed its input", what));
      sent += size_t(n);
    }
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return reply;
      }
      pollfd ready{from_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, 300'000);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) mb_fail(fmt::format("{}: the front end did not answer within 300 s", what));
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        mb_fail(fmt::format("{}: the front end closed its output with {} bytes unanswered", what,
                            buffer_.size()));
      }
      buffer_.append(chunk, size_t(got));
    }
  }

  // Closes its input and waits for it to end; its exit status.
  int finish() {
    ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    g_mb_front_end = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

std::string mb_request(int id, std::string_view method, const json& params = nullptr) {
  json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

// The reply parsed, which must be the result of the request `id`.
json mb_result(const std::string& reply, int id, std::string_view what) {
  const json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    mb_fail(fmt::format("{} answered no JSON object: {}", what, reply.substr(0, 300)));
  }
  if (parsed.value("jsonrpc", "") != "2.0" || !parsed.contains("id") || parsed.at("id") != id ||
      !parsed.contains("result") || parsed.contains("error")) {
    mb_fail(fmt::format("{} answered no result for the request {}: {}", what, id,
                        reply.substr(0, 300)));
  }
  return parsed.at("result");
}

void mb_finish(MbFrontEnd& front_end) {
  if (const int status = front_end.finish(); status != 0) {
    mb_fail(fmt::format("the front end ended with status {} at the end of its input", status));
  }
}

// ---- 1. start-up -------------------------------------------------------------------------------

bool mb_measure_start_up(const fs::path& root, const fs::path& log, const MbConfig& config) {
  const std::string initialize = mb_request(1, "initialize");
  std::vector<double> micros;
  std::vector<double> ends;
  for (int i = -2; i < config.starts; ++i) {
    const auto start = Clock::now();
    MbFrontEnd front_end(root, log);
    const std::string reply = front_end.call(initialize, "initialize");
    const double took = micros_since(start);
    const json result = mb_result(reply, 1, "initialize");
    const json* server = result.contains("serverInfo") ? &result.at("serverInfo") : nullptr;
    if (server == nullptr || !server->is_object() || server->value("name", "") != "kelvarin" ||
        !result.contains("protocolVersion")) {
      mb_fail("initialize answered no handshake of kelvarin: " + reply.substr(0, 300));
    }
    const auto closing = Clock::now();
    mb_finish(front_end);
    if (i >= 0) {
      micros.push_back(took);
      ends.push_back(micros_since(closing));
    }
  }
  const double p50 = quantile(micros, 0.5) / 1000;
  std::printf(
      "start-up, spawn to the initialize reply: p50 %.1f ms (target < 50 ms: %s), slowest %.1f ms "
      "over %zu fresh front ends; end of input to exit: p50 %.1f ms\n",
      p50, verdict(p50 < 50), quantile(micros, 1.0) / 1000, micros.size(),
      quantile(ends, 0.5) / 1000);
  return p50 < 50;
}

// ---- 2. and 3. round trips on one front end ----------------------------------------------------

// `requests` sent one after another after 20 untimed ones (the first ones again); `check` sees
// every reply's result. The microseconds of the timed requests. Request i has the id i + 2.
template <typename Check>
std::vector<double> mb_time_requests(MbFrontEnd& front_end,
                                     const std::vector<std::pair<int, std::string>>& requests,
                                     std::string_view what, Check check_result) {
  std::vector<double> micros;
  micros.reserve(requests.size());
  for (size_t i = 0; i < requests.size() + 20; ++i) {
    const auto& [id, request] = requests[i < 20 ? i % requests.size() : i - 20];
    const auto start = Clock::now();
    const std::string reply = front_end.call(request, what);
    const double took = micros_since(start);
    check_result(mb_result(reply, id, what), reply);
    if (i >= 20) micros.push_back(took);
  }
  return micros;
}

// The JSON text of content[0].text of a tool's result.
json mb_tool_text(const json& result, const std::string& reply, std::string_view what) {
  const json* content =
      result.is_object() && result.contains("content") ? &result.at("content") : nullptr;
  if (result.value("isError", false) || content == nullptr || !content->is_array() ||
      content->empty() || !content->front().is_object() || !content->front().contains("text") ||
      !content->front().at("text").is_string()) {
    mb_fail(fmt::format("{} answered no text result: {}", what, reply.substr(0, 300)));
  }
  json text =
      json::parse(content->front().at("text").get_ref<const std::string&>(), nullptr, false);
  if (text.is_discarded()) {
    mb_fail(fmt::format("{} answered a text that is not JSON: {}", what, reply.substr(0, 300)));
  }
  return text;
}

bool mb_measure_round_trips(const fs::path& root, const fs::path& log, const MbConfig& config) {
  MbFrontEnd front_end(root, log);
  mb_result(front_end.call(mb_request(1, "initialize"), "initialize"), 1, "initialize");

  // 2. tools/list
  std::vector<std::pair<int, std::string>> lists;
  for (int i = 0; i < config.requests; ++i) {
    lists.emplace_back(i + 2, mb_request(i + 2, "tools/list"));
  }
  size_t tools = 0;
  const std::vector<double> listed =
      mb_time_requests(front_end, lists, "tools/list", [&](const json& result, const auto& reply) {
        const json* list = result.contains("tools") ? &result.at("tools") : nullptr;
        const bool has_search = list != nullptr && list->is_array() &&
                                std::any_of(list->begin(), list->end(), [](const json& tool) {
                                  return tool.is_object() && tool.value("name", "") == "search";
                                });
        if (!has_search) mb_fail("tools/list answered no tool search: " + reply.substr(0, 300));
        tools = list->size();
      });
  const double list_p50 = quantile(listed, 0.5) / 1000;
  std::printf(
      "tools/list round trip: p50 %.3f ms (target < 1 ms: %s), p99 %.3f ms over %zu requests; "
      "%zu tools\n",
      list_p50, verdict(list_p50 < 1), quantile(listed, 0.99) / 1000, listed.size(), tools);

  // 3. tools/call search, and info for reference
  TeamText asked(7);
  std::vector<std::pair<int, std::string>> searches;
  for (int i = 0; i < config.requests; ++i) {
    const json params{{"name", "search"}, {"arguments", {{"query", asked.query()}, {"top_k", 5}}}};
    searches.emplace_back(i + 2, mb_request(i + 2, "tools/call", params));
  }
  size_t hits = 0;
  size_t reply_bytes = 0;
  const std::vector<double> searched = mb_time_requests(
      front_end, searches, "tools/call search", [&](const json& result, const auto& reply) {
        const json answer = mb_tool_text(result, reply, "tools/call search");
        const json* results =
            answer.is_object() && answer.contains("results") ? &answer.at("results") : nullptr;
        if (results == nullptr || !results->is_array() || results->empty()) {
          mb_fail("tools/call search answered no results: " + reply.substr(0, 300));
        }
        hits += results->size();
        reply_bytes += reply.size();
      });
  const size_t answers = searched.size() + 20;
  const double search_p50 = quantile(searched, 0.5) / 1000;
  std::printf(
      "tools/call search round trip, top_k 5: p50 %.2f ms (target < 10 ms: %s), p99 %.2f ms over "
      "%zu calls; %.1f hits and %.0f bytes per reply\n",
      search_p50, verdict(search_p50 < 10), quantile(searched, 0.99) / 1000, searched.size(),
      double(hits) / double(answers), double(reply_bytes) / double(answers));

  const std::string info_params = json{{"name", "info"}, {"arguments", json::object()}}.dump();
  std::vector<std::pair<int, std::string>> infos;
  for (int i = 0; i < config.requests; ++i) {
    infos.emplace_back(i + 2, mb_request(i + 2, "tools/call", json::parse(info_params)));
  }
  size_t documents = 0;
  const std::vector<double> informed = mb_time_requests(
      front_end, infos, "tools/call info", [&](const json& result, const auto& reply) {
        documents = mb_tool_text(result, reply, "tools/call info").value("docs_count", size_t{0});
      });
  if (documents < config.memories) {
    mb_fail(fmt::format("the tool info counts {} documents after {} memories were added", documents,
                        config.memories));
  }
  std::printf(
      "tools/call info round trip (reference, no search): p50 %.3f ms, p99 %.3f ms over %zu "
      "calls; the store holds %zu documents\n",
      quantile(informed, 0.5) / 1000, quantile(informed, 0.99) / 1000, informed.size(), documents);
  mb_finish(front_end);
  return list_p50 < 1 && search_p50 < 10;
}

// ---- the run -----------------------------------------------------------------------------------

bool mb_run(const MbConfig& config) {
  const fs::path root = kelvarin::bench::team_notes_workspace(g_mb_folder, "kfb", &mb_fail);
  const fs::path& canonical = root;
  std::printf("workspace %s: %zu memories, %d front ends started, %d requests per figure\n",
              canonical.c_str(), config.memories, config.starts, config.requests);

  kelvarin::bench::ResidentProcess resident(
      KELVARIN_BINARY, root, g_mb_folder.path / "resident.log", &mb_fail, &g_mb_resident);
  const fs::path socket = kelvarin::bench::start_on_socket(resident, &mb_fail);
  kelvarin::bench::seed_team_memories(socket, config.memories, &mb_fail);

  const fs::path log = g_mb_folder.path / "front_end.log";
  bool met = mb_measure_start_up(canonical, log, config);
  met &= mb_measure_round_trips(canonical, log, config);
  const int stopped = resident.stop();
  if (stopped != 0) mb_fail(fmt::format("the resident ended with status {} on SIGTERM", stopped));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  return kelvarin::bench::run_resident_bench<MbConfig>(
      "mcp_bench", argc, argv, g_mb_folder,
      [](MbConfig& config) {
        config.memories = 1000;
        config.starts = 10;
        config.requests = 200;
      },
      &mb_run);
}
