// Recall as agents meet it: the recall command run as a whole process, its phases in process, and
// the warm request of the recall server.
//
//   build/recall_bench [--pages=N] [--requests=N] [--runs=N] [--keep]
//
// Defaults: a generated project of 5,000 Markdown pages of about 5 KB (folders of 100, the same
// files on every machine) in a fresh folder (on /dev/shm when there is one), 200 timed server
// requests and in-process queries, 10 warm runs of the command. --keep leaves the folder and the
// server's log. Every query asks for 10 results; the queries are two or three words of the pages,
// sometimes with a name or an acronym they mention, the same on every machine.
//
// 1. In process, on the project after its stores were removed (this part runs last, see 2):
//    open_workspace of the shared store "memory" with the command's ignore list and page builder,
//    first (the pages are indexed into the page store), then again when nothing changed (median
//    of 5), then after one page's modification time moved (median of 3; its content is
//    unchanged). The re-index is the first open minus the open when current. Then query_plain
//    (search) and hit_from over its results (excerpts) per query: p50 and p90 of each, and the
//    excerpts' share of search + excerpts over all queries (target under 10%).
// 2. The command `kelvarin recall QUERY --count 10 ROOT` started as a process on the fresh project:
//    the first run (it indexes the pages), then the warm runs with varied queries: wall time p50
//    and p90, and the peak resident memory (wait4). The programs run before the in-process part,
//    whose memory would otherwise show in their peaks.
// 3. The server `kelvarin recall serve ROOT` with pipes for its standard input and output: the
//    time until it writes {"ready":true}, first (it indexes the pages into its document index)
//    and again once indexed; then the requests, one at a time, each answer read before the next
//    request is written: round trip p50 (target under 20 ms), p90 and p99. Every answer must parse
//    and hold "results"; the server must end with status 0 once its input closes.
// 4. Agreement, on a few queries: the command's result ids must equal those of the same search in
//    process over the stores it left, and the server's best hit (from its own document index over
//    the same pages) must be among the in-process top 10; whether it is also the in-process best
//    hit is printed.
//
// A wrong or missing answer or a disagreement fails the run (exit 1); missed targets are printed,
// not failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "index/model/search_results.hpp"
#include "integrations/recall.hpp"
#include "records/document.hpp"
#include "services/memory_service.hpp"
#include "support/figures.hpp"
#include "support/markdown_workspace.hpp"
#include "support/resident.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace recall = kelvarin::integrations::recall;
namespace pages_detail = kelvarin::bench::markdown_workspace_detail;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using kelvarin::index::model::SearchResult;
using kelvarin::services::MemoryReadView;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kProgram = "recall_bench";
constexpr std::uint64_t kResultCount = 10;
constexpr std::size_t kPageBytes = 5000;
constexpr int kCurrentOpens = 5;
constexpr int kTouchedOpens = 3;
// The folders the recall command never indexes when the configuration names none.
const std::vector<std::string> kCommandIgnore = {"node_modules", "target",   "dist", "build",
                                                 "vendor",       "coverage", ".git"};

kelvarin::bench::RunFolder run_folder;
std::atomic<pid_t> running_pid{-1};

[[noreturn]] void fail(const std::string& why) {
  kelvarin::bench::end_failed_run(kProgram, why, run_folder, {&running_pid});
}

template <typename R>
void require(const R& result, std::string_view what) {
  if (!result.ok()) fail(fmt::format("{} failed: {}", what, result.error().to_string()));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  return quantile(std::move(values), 0.5);
}

// ---- queries ----------------------------------------------------------------------------------

// The words of the pages that a query keeps (no stopwords, nothing too short).
std::vector<std::string> query_words() {
  std::vector<std::string> words;
  for (const char* word : pages_detail::kWords) {
    if (!recall::query_terms(word).empty()) words.emplace_back(word);
  }
  return words;
}

// `count` varied queries: two or three words of the pages, or a word with a name or an acronym.
std::vector<std::string> varied_queries(std::size_t count, std::uint64_t seed) {
  const std::vector<std::string> words = query_words();
  kelvarin::bench::Rng rng(seed);
  auto word = [&] { return words[rng.below(words.size())]; };
  std::vector<std::string> queries;
  queries.reserve(count);
  while (queries.size() < count) {
    switch (rng.below(4)) {
      case 0:
        queries.push_back(word() + " " + word());
        break;
      case 1:
        queries.push_back(word() + " " + word() + " " + word());
        break;
      case 2:
        queries.push_back(std::string(rng.pick(pages_detail::kNames)) + " " + word());
        break;
      default:
        queries.push_back(word() + " " + rng.pick(pages_detail::kAcronyms));
        break;
    }
  }
  return queries;
}

// The queries of the agreement check: three pages' names as words, and three of words.
std::vector<std::string> agreement_queries(std::size_t pages) {
  std::vector<std::string> queries;
  for (const std::size_t page : {pages / 7, pages / 3, pages * 5 / 7}) {
    std::string name = pages_detail::page_name(page);
    std::replace(name.begin(), name.end(), '-', ' ');
    queries.push_back(std::move(name));
  }
  for (std::string query : {"rollback snapshot latency", "Query Planner budget", "journal shard"})
    queries.push_back(std::move(query));
  return queries;
}

// ---- in process -------------------------------------------------------------------------------

// The recall command's page builder, timed: the milliseconds its walks took and how many ran.
struct TimedBuilder {
  kelvarin::services::DocumentBuilder pages = kelvarin::services::markdown_page_builder({});
  double ms = 0;
  int runs = 0;

  kelvarin::services::DocumentBuilder builder() {
    return [this](const fs::path& at, const std::vector<std::string>& ignore) {
      const auto start = Clock::now();
      auto documents = pages(at, ignore);
      ms += ms_since(start);
      ++runs;
      return documents;
    };
  }
};

MemoryReadView open_as_command(const fs::path& root, TimedBuilder& timed) {
  auto opened = MemoryService::open_workspace(root, "memory", kCommandIgnore, timed.builder(),
                                              kCommandIgnore);
  require(opened, "open_workspace");
  return std::move(opened).value();
}

// One query as the command answers it: the ids of the results that have a stored record, the
// milliseconds of the search and of the excerpts, and the hits.
struct InProcessAnswer {
  std::vector<std::string> ids;
  double search_ms = 0;
  double excerpts_ms = 0;
  std::size_t hits = 0;
};

InProcessAnswer answer_in_process(const MemoryReadView& view, const std::string& query) {
  InProcessAnswer answer;
  auto start = Clock::now();
  auto results = view.query_plain_cached(query, kResultCount);
  answer.search_ms = ms_since(start);
  require(results, "query_plain_cached");
  start = Clock::now();
  std::vector<recall::RecallHit> hits;
  hits.reserve(results->size());
  for (const SearchResult& result : *results) {
    const kelvarin::records::DocRecord* record = view.store().record_by_id(result.doc_id);
    if (record == nullptr) continue;
    hits.push_back(recall::hit_from(result, *record, query));
    answer.ids.push_back(result.doc_id);
  }
  answer.excerpts_ms = ms_since(start);
  answer.hits = hits.size();
  return answer;
}

// Returns whether the excerpt target was met.
bool run_in_process(const fs::path& root, const std::vector<std::string>& queries) {
  std::printf("in process (open_workspace as the recall command opens it):\n");
  TimedBuilder timed;
  auto start = Clock::now();
  open_as_command(root, timed);
  const double first_ms = ms_since(start);
  if (timed.runs == 0) fail("the first open of a fresh project indexed no pages");
  std::printf("  open, first (indexes the pages): %.0f ms (page walk and conversion %.0f ms)\n",
              first_ms, timed.ms);

  std::vector<double> current;
  for (int run = 0; run < kCurrentOpens; ++run) {
    timed.runs = 0;
    start = Clock::now();
    open_as_command(root, timed);
    current.push_back(ms_since(start));
    if (timed.runs != 0) fail("open_workspace re-indexed a project whose pages did not change");
  }
  const double current_ms = median(current);
  std::printf("  open, current: p50 %.1f ms; re-index (first open minus current) %.0f ms\n",
              current_ms, first_ms - current_ms);

  const fs::path touched = root / pages_detail::page_dir(0) / (pages_detail::page_name(0) + ".md");
  std::vector<double> after_touch;
  int rebuilt = 0;
  for (int run = 0; run < kTouchedOpens; ++run) {
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(1 + run));
    timed.runs = 0;
    start = Clock::now();
    open_as_command(root, timed);
    after_touch.push_back(ms_since(start));
    rebuilt += timed.runs != 0 ? 1 : 0;
  }
  std::printf(
      "  open after one page's modification time moved: p50 %.0f ms (%d of %d opens "
      "re-indexed)\n",
      median(after_touch), rebuilt, kTouchedOpens);

  const MemoryReadView view = open_as_command(root, timed);
  answer_in_process(view, "warm the caches");  // untimed
  std::vector<double> searches, excerpts;
  double search_total = 0;
  double excerpt_total = 0;
  std::size_t hits = 0;
  for (const std::string& query : queries) {
    const InProcessAnswer answer = answer_in_process(view, query);
    searches.push_back(answer.search_ms);
    excerpts.push_back(answer.excerpts_ms);
    search_total += answer.search_ms;
    excerpt_total += answer.excerpts_ms;
    hits += answer.hits;
  }
  if (hits == 0) fail("no in-process query found anything");
  const double share = 100 * excerpt_total / (search_total + excerpt_total);
  const bool met = share < 10;
  std::printf("  search (query_plain, top %llu) over %zu queries: p50 %.2f ms, p90 %.2f ms\n",
              static_cast<unsigned long long>(kResultCount), queries.size(),
              quantile(searches, 0.5), quantile(searches, 0.9));
  std::printf("  excerpts (hit_from, %.1f hits a query): p50 %.2f ms, p90 %.2f ms\n",
              static_cast<double>(hits) / static_cast<double>(queries.size()),
              quantile(excerpts, 0.5), quantile(excerpts, 0.9));
  std::printf("  excerpts' share of search + excerpts: %.1f%% (target < 10%%): %s\n", share,
              verdict(met));
  return met;
}

// ---- processes --------------------------------------------------------------------------------

// A started program with its standard output on a pipe, and its standard input on another when
// asked (else /dev/null); its standard error goes to `log`.
struct Child {
  pid_t pid = -1;
  int input = -1;  // the write end of its standard input, or -1
  std::FILE* output = nullptr;
};

Child spawn_child(const std::vector<std::string>& args, bool with_input, const fs::path& log) {
  int out_pipe[2];
  int in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || (with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0))
    fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& arg : owned)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  const int spawned =
      posix_spawn(&child.pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (with_input) ::close(in_pipe[0]);
  if (spawned != 0) fail(fmt::format("cannot start {}: {}", args[0], std::strerror(spawned)));
  running_pid = child.pid;
  child.input = in_pipe[1];
  child.output = ::fdopen(out_pipe[0], "r");
  return child;
}

// Waits for the child: its exit status (128 + signal when killed) and peak memory in MB.
struct Ended {
  int status = 0;
  double peak_mb = 0;
};

Ended wait_child(Child& child) {
  if (child.input >= 0) ::close(child.input);
  if (child.output != nullptr) std::fclose(child.output);
  int status = 0;
  struct rusage usage {};
  if (::wait4(child.pid, &status, 0, &usage) != child.pid)
    fail(fmt::format("wait4: {}", std::strerror(errno)));
  running_pid = -1;
  child = Child{};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string read_all(std::FILE* in) {
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    text.append(buffer, n);
  return text;
}

// One line without its terminator; fails the run when the output ended.
std::string read_line(std::FILE* in, std::string_view what) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  fail(fmt::format("the output ended before {}", what));
}

void write_line(int fd, std::string line) {
  line += '\n';
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(fmt::format("write to the server: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
}

json parse_answer(const std::string& text, std::string_view what) {
  json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("results") ||
      !answer["results"].is_array()) {
    fail(fmt::format("{} answered no results list:\n{}", what, text.substr(0, 2000)));
  }
  return answer;
}

std::vector<std::string> answer_ids(const json& answer) {
  std::vector<std::string> ids;
  for (const json& hit : answer["results"])
    ids.push_back(hit.value("record_id", std::string()));
  return ids;
}

// ---- the command ------------------------------------------------------------------------------

struct CommandRun {
  double ms = 0;
  double peak_mb = 0;
  json answer;
};

CommandRun run_command(const fs::path& root, const std::string& query, const fs::path& log) {
  const auto start = Clock::now();
  Child child = spawn_child(
      {KELVARIN_BINARY, "recall", query, "--count", std::to_string(kResultCount), root.string()},
      false, log);
  const std::string text = read_all(child.output);
  const Ended ended = wait_child(child);
  CommandRun run;
  run.ms = ms_since(start);
  run.peak_mb = ended.peak_mb;
  if (ended.status != 0) {
    fail(fmt::format("the recall command ended with status {} (see {})", ended.status,
                     log.string()));
  }
  run.answer = parse_answer(text, "the recall command");
  return run;
}

void run_commands(const fs::path& root, const std::vector<std::string>& queries, int runs,
                  const fs::path& log) {
  std::printf("the command `kelvarin recall QUERY --count %llu ROOT`, whole process:\n",
              static_cast<unsigned long long>(kResultCount));
  const CommandRun cold = run_command(root, queries[0], log);
  std::printf("  first run (indexes the pages): %.0f ms, peak memory %.0f MB, elapsed_ms %s\n",
              cold.ms, cold.peak_mb, cold.answer.value("elapsed_ms", json()).dump().c_str());
  std::vector<double> walls, peaks, reported;
  for (int run = 0; run < runs; ++run) {
    const CommandRun warm =
        run_command(root, queries[static_cast<std::size_t>(run + 1) % queries.size()], log);
    walls.push_back(warm.ms);
    peaks.push_back(warm.peak_mb);
    reported.push_back(warm.answer.value("elapsed_ms", 0.0));
  }
  std::printf(
      "  warm, %d runs: p50 %.0f ms, p90 %.0f ms (its own elapsed_ms p50 %.0f); peak "
      "memory p50 %.0f MB\n",
      runs, quantile(walls, 0.5), quantile(walls, 0.9), quantile(reported, 0.5),
      quantile(peaks, 0.5));
}

// ---- the server -------------------------------------------------------------------------------

Child start_server(const fs::path& root, const fs::path& log, double& ready_ms) {
  const auto start = Clock::now();
  Child child = spawn_child({KELVARIN_BINARY, "recall", "serve", root.string()}, true, log);
  const std::string line = read_line(child.output, "the server's ready line");
  ready_ms = ms_since(start);
  const json ready = json::parse(line, nullptr, false);
  if (!ready.is_object() || ready.size() != 1 || ready.value("ready", false) != true)
    fail("the server's first line is not {\"ready\":true}: " + line);
  return child;
}

json ask_server(Child& server, const std::string& query, std::string_view source = {}) {
  json request = {{"query", query}, {"result_count", kResultCount}};
  if (!source.empty()) request["source"] = std::string(source);
  write_line(server.input, request.dump());
  return parse_answer(read_line(server.output, "an answer"), "the server");
}

void stop_server(Child& server, const char* what) {
  const Ended ended = wait_child(server);
  if (ended.status != 0)
    fail(fmt::format("the server ({}) ended with status {}", what, ended.status));
  std::printf("  %s: ended with status 0 when its input closed, peak memory %.0f MB\n", what,
              ended.peak_mb);
}

// The answers of the agreement queries, by query.
using Answers = std::vector<std::vector<std::string>>;

// Returns whether the request target was met; `server_ids` receives the server's result ids for
// each query of `agreement`.
bool run_server(const fs::path& root, const std::vector<std::string>& queries,
                const std::vector<std::string>& agreement, Answers& server_ids,
                const fs::path& log) {
  std::printf("the server `kelvarin recall serve ROOT`, request lines over pipes:\n");
  double ready_ms = 0;
  Child server = start_server(root, log, ready_ms);
  std::printf("  ready, first start (indexes the pages): %.0f ms\n", ready_ms);
  stop_server(server, "first start");

  server = start_server(root, log, ready_ms);
  std::printf("  ready, indexed: %.0f ms\n", ready_ms);
  ask_server(server, "warm the caches");
  std::vector<double> trips;
  std::size_t hits = 0;
  for (const std::string& query : queries) {
    const auto start = Clock::now();
    const json answer = ask_server(server, query);
    trips.push_back(ms_since(start));
    hits += answer["results"].size();
  }
  if (hits == 0) fail("no server request found anything");
  const double p50 = quantile(trips, 0.5);
  const bool met = p50 < 20;
  std::printf(
      "  request round trip, %zu requests of top %llu (%.1f hits each): p50 %.2f ms "
      "(target < 20): %s; p90 %.2f ms, p99 %.2f ms\n",
      queries.size(), static_cast<unsigned long long>(kResultCount),
      static_cast<double>(hits) / static_cast<double>(queries.size()), p50, verdict(met),
      quantile(trips, 0.9), quantile(trips, 0.99));

  // The memory stores: opened on the first such request, then kept.
  auto start = Clock::now();
  ask_server(server, queries[0], "codex");
  const double first_memory_ms = ms_since(start);
  std::vector<double> memory_trips;
  for (std::size_t i = 0; i < std::min<std::size_t>(queries.size(), 50); ++i) {
    start = Clock::now();
    ask_server(server, queries[i], "codex");
    memory_trips.push_back(ms_since(start));
  }
  std::printf(
      "  \"source\":\"codex\" (the project's memory stores): first %.1f ms, then p50 "
      "%.2f ms over %zu\n",
      first_memory_ms, quantile(memory_trips, 0.5), memory_trips.size());

  for (const std::string& query : agreement)
    server_ids.push_back(answer_ids(ask_server(server, query)));
  stop_server(server, "indexed start");
  return met;
}

// ---- agreement --------------------------------------------------------------------------------

std::string first_or_none(const std::vector<std::string>& ids) {
  return ids.empty() ? std::string("(none)") : ids.front();
}

// Compares the command and the server with the in-process search; fails the run on a
// disagreement.
void check_agreement(const std::vector<std::string>& queries, const Answers& in_process,
                     const Answers& command, const Answers& server) {
  std::printf("agreement over %zu queries:\n", queries.size());
  std::size_t same_best = 0;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::vector<std::string>& mine = in_process[i];
    if (command[i] != mine) {
      problems.push_back(fmt::format("\"{}\": the command answered [{}], in process [{}]",
                                     queries[i], fmt::join(command[i], ", "),
                                     fmt::join(mine, ", ")));
    }
    if (mine.empty() != server[i].empty() ||
        (!server[i].empty() &&
         std::find(mine.begin(), mine.end(), server[i].front()) == mine.end())) {
      problems.push_back(
          fmt::format("\"{}\": the server's best hit {} is not in the in-process "
                      "top {} [{}]",
                      queries[i], first_or_none(server[i]), kResultCount, fmt::join(mine, ", ")));
    }
    const bool same = first_or_none(server[i]) == first_or_none(mine);
    same_best += same ? 1 : 0;
    std::printf("  \"%s\": best hit %s in process%s\n", queries[i].c_str(),
                first_or_none(mine).c_str(),
                same ? ", the same from the server"
                     : fmt::format(", {} from the server", first_or_none(server[i])).c_str());
  }
  for (const std::string& problem : problems)
    std::fprintf(stderr, "%s: %s\n", std::string(kProgram).c_str(), problem.c_str());
  if (!problems.empty()) fail(fmt::format("{} disagreements", problems.size()));
  std::printf(
      "  the command's results equal the in-process ones for all %zu; the server's best "
      "hit is in the in-process top %llu for all, and the best for %zu\n",
      queries.size(), static_cast<unsigned long long>(kResultCount), same_best);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: recall_bench [--pages=N] [--requests=N] [--runs=N] [--keep]\n"
      "  Recall as agents meet it: the recall command as a whole process, its phases in process\n"
      "  and the warm request of the recall server, on a generated project.\n"
      "  --pages=N     Markdown pages of the project (default 5000)\n"
      "  --requests=N  timed server requests and in-process queries (default 200)\n"
      "  --runs=N      warm runs of the command (default 10)\n"
      "  --keep        leave the run's folder and the server's log\n");
  usage.answer_help(argc, argv);
  std::size_t pages = 5000;
  std::size_t requests = 200;
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto [name, value] = kelvarin::bench::bench_argument(arg);
    if (arg == "--keep") {
      run_folder.keep = true;
    } else if (name == "--pages" && value >= 1) {
      pages = static_cast<std::size_t>(value);
    } else if (name == "--requests" && value >= 1) {
      requests = static_cast<std::size_t>(value);
    } else if (name == "--runs" && value >= 1) {
      runs = static_cast<int>(value);
    } else {
      usage.fail();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  const auto started = Clock::now();

  run_folder.path = kelvarin::bench::fresh_run_folder("recall-bench");
  if (run_folder.path.empty()) fail("cannot make a run folder");
  const fs::path root = run_folder.path / "project";
  fs::create_directories(root);
  const fs::path log = run_folder.path / "kelvarin.log";
  const std::size_t bytes = kelvarin::bench::write_markdown_workspace(root, pages, kPageBytes);
  std::printf("%d cores; project of %zu pages (%.1f MB) in %s\n", kelvarin::bench::usable_cores(),
              pages, static_cast<double>(bytes) / 1e6, root.c_str());

  const std::vector<std::string> queries = varied_queries(requests, 7);
  const std::vector<std::string> agreement = agreement_queries(pages);

  // The programs run first, while this process is small: a child's peak memory as wait4 reports
  // it starts from the high-water mark of the process that spawned it.
  run_commands(root, queries, runs, log);
  Answers command_ids;
  for (const std::string& query : agreement)
    command_ids.push_back(answer_ids(run_command(root, query, log).answer));
  Answers server_ids;
  const bool server_met = run_server(root, queries, agreement, server_ids, log);
  Answers in_process_ids;
  {
    TimedBuilder timed;
    const MemoryReadView view = open_as_command(root, timed);
    if (timed.runs != 0) fail("the command left the project's stores out of date");
    for (const std::string& query : agreement)
      in_process_ids.push_back(answer_in_process(view, query).ids);
  }

  // In process, the first open indexes the pages again, into stores it makes itself.
  fs::remove_all(root / ".kelvarin");
  const bool excerpts_met = run_in_process(root, queries);
  check_agreement(agreement, in_process_ids, command_ids, server_ids);

  std::printf("targets: server request p50 < 20 ms %s; excerpts < 10%% of a request %s\n",
              verdict(server_met), verdict(excerpts_met));
  std::printf("all checks passed in %.0f s; targets %s\n", kelvarin::bench::seconds_since(started),
              server_met && excerpts_met ? "all met" : "NOT all met");
  if (run_folder.keep) {
    std::printf("the run's folder is kept in %s\n", run_folder.path.c_str());
  } else {
    fs::remove_all(run_folder.path);
  }
  return 0;
}
