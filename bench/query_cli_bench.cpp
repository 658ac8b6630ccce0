// `kelvarin query` judged as a user meets it: the real program started as a fresh process per
// question, timed as a whole process (wall time, and peak resident memory of the child from
// wait4), beside SQLite FTS5 answering the same questions from a prebuilt database, also one fresh
// process per question. The corpora: a copy of a real documentation tree (kubernetes-community)
// and generated ones (5,000 pages by default, about 24 MB of Markdown; 20,000 are about 96 MB).
//
// Per corpus it prints:
//   - the Markdown bytes the walk reads (every *.md file);
//   - cold `kelvarin query` in a fresh working directory, once with the default entity provider
//     and once with `--tier1-ner-provider heuristic`: wall time, processor time and peak RSS;
//     the default run should take at most 1.3 times the heuristic one (wall);
//   - the query cache on disk after each cold run (all of .kelvarin-cache/): at most 4 times the
//     Markdown bytes;
//   - warm runs of a fixed question list, kelvarin and FTS5 in turn (A B A B, so a busy machine
//     slows both alike), R repeats: median wall time, processor time and peak RSS of each (the
//     processor time is the steadier figure on a shared machine); kelvarin's median wall
//     at most 2 times FTS5's; kelvarin's largest warm peak RSS at most 4 times the Markdown bytes;
//     the elapsed_ms kelvarin prints (its own search time), median and p90;
//   - agreement: every question answered by both with at least one page, and the mean overlap of
//     the two top-5 page sets;
//   - warm `kelvarin recall QUESTION --count 10 ROOT` (the project's page store, made by a first,
//     untimed run) against the same FTS5 process, in turn as above: the same figures, its median
//     wall at most 3 times FTS5's, and its top-5 pages (pages only, memories left out) against
//     FTS5's and against `kelvarin query`'s. Measured on the real corpus and on generated ones of
//     at most --recall-max-pages pages (the recall of a bigger one costs minutes per repeat).
//
//   query_cli_bench [--real DIR] [--pages N[,N...]] [--repeats R] [--parts cold,warm,recall]
//                   [--recall-max-pages N] [--kelvarin PATH]
//
// --real "" skips the real corpus, --pages 0 the generated ones. The FTS5 side is this program run
// again as `query_cli_bench --fts5-query DB TEXT`: it opens the database read-only, asks for the
// question's words joined by OR, each quoted so that no word is read as query syntax, and prints
// the five best pages' paths. The database (one table of path and text, the Porter stemmer over
// Unicode words, optimized) is built once per corpus by this process.
//
// Children are started with fork and exec, never posix_spawn: a child sharing this process's
// address space until exec would report this process's peak as its own. A forked child still
// starts from this process's private pages, so the smallest peak a child can show is printed
// (the "spawn floor", /bin/true started the same way).
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/checkout.hpp"
#include "support/markdown_workspace.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kColdProviderTarget = 1.3;  // default provider / heuristic, cold wall
constexpr double kCacheTarget = 4.0;         // cache bytes / Markdown bytes
constexpr double kWarmWallTarget = 2.0;      // kelvarin query / FTS5, median warm wall
constexpr double kRecallWallTarget = 3.0;    // kelvarin recall / FTS5, median warm wall
constexpr double kWarmRssTarget = 4.0;       // kelvarin warm peak RSS / Markdown bytes
constexpr size_t kTopPages = 5;
// With 5,000 pages this makes about 24 MB of Markdown.
constexpr size_t kGeneratedPageBytes = 4800;

// ---- questions ----------------------------------------------------------------------------------

// Written from reading the kubernetes-community pages; the page each came from is beside it.
const std::vector<std::string> kRealQuestions = {
    // community-membership.md
    "How do I become a member of the Kubernetes GitHub organization?",
    // contributors/devel/sig-testing/flaky-tests.md
    "What is the zero-flake policy for flaky tests?",
    // communication/zoom-guidelines.md
    "How do I obtain a Zoom license for my SIG meetings?",
    // sig-scalability/slos/pod_startup_latency.md
    "What is the pod startup latency SLO?",
    // contributors/guide/pull-requests.md
    "Why is my pull request not getting reviewed?",
    // contributors/guide/issue-triage.md
    "How do I triage newly created issues?",
    // elections/steering/<year>/README.md
    "Who is eligible to vote in the steering committee election?",
    // contributors/guide/first-contribution.md
    "How do I find a good first issue to work on?",
    // sig-architecture/api-review-process.md
    "How does the API review process work?",
    // contributors/devel/sig-architecture/api-conventions.md
    "What goes in the spec and status of an API object?",
    // communication/slack-guidelines.md
    "How do I join the Kubernetes Slack?",
};

// Over the generated corpus's vocabulary (bench/support/markdown_workspace.hpp): its words, the
// names and acronyms it mentions, and a page's name ("window-layer-2417").
const std::vector<std::string> kGeneratedQuestions = {
    "when does the cache layer roll back a snapshot",
    "which replica shard has a latency budget",
    "Release Train deploy guide",
    "who is Bob Stone",
    "window layer 2417",
    "TLS token window",
    "how many shards does every session store",
    "Query Planner review plan",
    "Cache Warmer JSON record",
    "RPC request latency under budget",
};

// ---- options ------------------------------------------------------------------------------------

struct Options {
  fs::path real;  // default: kubernetes-community among the corpora beside the checkout
  std::vector<size_t> pages = {5000};
  size_t repeats = 3;
  bool cold = true;
  bool warm = true;
  bool recall = true;
  size_t recall_max_pages = 5000;
  fs::path kelvarin;  // default: beside this program
};

const kelvarin::bench::Usage kUsage(
    "usage: query_cli_bench [--real DIR] [--pages N[,N...]] [--repeats R]\n"
    "                       [--parts cold,warm,recall] [--recall-max-pages N] [--kelvarin PATH]\n"
    "  --real DIR      real Markdown tree, copied before use (\"\" skips it; default:\n"
    "                  kubernetes-community in ../shared/corpora beside the checkout)\n"
    "  --pages LIST    pages of each generated corpus, e.g. 5000,20000 (0 skips them;\n"
    "                  default 5000)\n"
    "  --repeats R     warm runs of each question per engine (default 3)\n"
    "  --parts LIST    any of cold, warm and recall (default cold,warm,recall)\n"
    "  --recall-max-pages N  the largest generated corpus whose recall is measured\n"
    "                  (default 5000)\n"
    "  --kelvarin PATH the program measured (default: kelvarin beside this program)\n");

std::optional<Options> parse_options(int argc, char** argv, const fs::path& self) {
  Options options;
  options.kelvarin = self.parent_path() / "kelvarin";
  options.real = kelvarin::bench::default_corpora_dir(self) / "kubernetes-community";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--real") {
      options.real = value;
    } else if (flag == "--pages") {
      options.pages.clear();
      std::istringstream sizes(value);
      std::string size;
      while (std::getline(sizes, size, ',')) {
        const size_t pages = kUsage.count(size, "--pages");
        if (pages > 0) options.pages.push_back(pages);
      }
    } else if (flag == "--recall-max-pages") {
      options.recall_max_pages = kUsage.count(value, "--recall-max-pages");
    } else if (flag == "--repeats") {
      options.repeats = kUsage.count(value, "--repeats", 1);
    } else if (flag == "--parts") {
      options.cold = value.find("cold") != std::string::npos;
      options.warm = value.find("warm") != std::string::npos;
      options.recall = value.find("recall") != std::string::npos;
      if (!options.cold && !options.warm && !options.recall) return std::nullopt;
    } else if (flag == "--kelvarin") {
      options.kelvarin = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---- small helpers ------------------------------------------------------------------------------

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Nearest rank.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

std::string verdict(bool met) {
  return met ? "met" : "NOT met";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command line as a shell would need it typed, for the report only.
std::string shell_quoted(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_./=,:") == std::string::npos;
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg)
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} (1, 5, 15 min) on {} processors", one, five, fifteen,
                     ::sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- the corpus on disk -------------------------------------------------------------------------

// The walk's rule: a regular file (links not followed) whose name ends in ".md" and is not ".md".
bool is_markdown(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return entry.symlink_status().type() == fs::file_type::regular && name.size() > 3 &&
         name.ends_with(".md");
}

// Every Markdown file under `root`, as paths relative to it, in byte order.
std::vector<std::string> markdown_files(const fs::path& root) {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (is_markdown(entry)) files.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

uint64_t markdown_bytes(const fs::path& root, const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files)
    total += fs::file_size(root / file);
  return total;
}

// All regular files below `dir`, by their sizes.
uint64_t directory_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.symlink_status().type() == fs::file_type::regular) total += entry.file_size();
  }
  return total;
}

// ---- child processes ----------------------------------------------------------------------------

struct ChildRun {
  bool ok = false;  // started and exited with status 0
  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;  // user and system: steadier than the wall on a busy machine
  double peak_rss_mb = 0.0;
  std::string out;
  std::string err;
  std::string failure;  // how it failed, when it did
};

// Runs `argv` in `cwd` with standard input from /dev/null and its outputs in files under
// `scratch`, and waits for it. Wall time covers fork to reaping; the peak RSS is the child's own
// (wait4).
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& cwd,
                   const fs::path& scratch) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  const std::string out_path = (scratch / "child.out").string();
  const std::string err_path = (scratch / "child.err").string();

  ChildRun run;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.failure = fmt::format("fork: {}", std::strerror(errno));
    return run;
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd : {in, out, err})
      if (fd > 2) ::close(fd);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  pid_t waited;
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  if (waited < 0) {
    run.failure = fmt::format("wait4: {}", std::strerror(errno));
  } else if (WIFSIGNALED(status)) {
    run.failure = fmt::format("ended by signal {}", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    run.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  }
  run.ok = run.failure.empty();
  return run;
}

void print_failure(const std::vector<std::string>& argv, const ChildRun& run) {
  fmt::print("!! FAILED ({}): {}\n", run.failure, shell_quoted(argv));
  const std::string tail = run.err.size() > 2000 ? run.err.substr(run.err.size() - 2000) : run.err;
  fmt::print("!! its standard error ends:\n{}\n", tail);
}

// ---- FTS5 ---------------------------------------------------------------------------------------

bool sqlite_ok(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "sqlite %s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "");
  return false;
}

bool sqlite_exec(sqlite3* db, const char* sql) {
  return sqlite_ok(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// The question as an FTS5 query: its words joined by OR, each a quoted string (inner quotes
// doubled), so that words such as NOT, NEAR or a stray '*' are searched, never obeyed. Pieces
// without a letter or digit (a lone '?') are left out.
std::string fts5_match_expression(std::string_view text) {
  std::string expression;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    const bool has_alnum = std::any_of(word.begin(), word.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c >= 0x80;
    });
    if (!has_alnum) continue;
    if (!expression.empty()) expression += " OR ";
    expression += '"';
    for (char c : word)
      expression += c == '"' ? std::string("\"\"") : std::string(1, c);
    expression += '"';
  }
  return expression;
}

// The hidden mode: prints the paths of the best pages for `text`, one a line.
int fts5_query_main(const char* db_path, const char* text) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr);
  if (!sqlite_ok(opened, db, "open")) {
    sqlite3_close(db);
    return 1;
  }
  const std::string sql =
      fmt::format("SELECT path FROM pages WHERE pages MATCH ? ORDER BY rank LIMIT {}", kTopPages);
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite_ok(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "prepare");
  const std::string expression = fts5_match_expression(text);
  ok = ok && sqlite_ok(sqlite3_bind_text(statement, 1, expression.c_str(), -1, SQLITE_TRANSIENT),
                       db, "bind");
  int rc = SQLITE_ROW;
  while (ok && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::printf("%s\n", reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  ok = ok && sqlite_ok(rc, db, "step");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok ? 0 : 1;
}

// One table of every Markdown page: its path (returned, not searched) and its text, the English
// stemmer over Unicode words, merged into one segment at the end.
bool build_fts5_database(const fs::path& root, const std::vector<std::string>& files,
                         const fs::path& db_path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(db_path.c_str(), &db);
  if (!sqlite_ok(opened, db, "open")) {
    sqlite3_close(db);
    return false;
  }
  bool ok = sqlite_exec(db,
                        "CREATE VIRTUAL TABLE pages USING fts5(path UNINDEXED, body, "
                        "tokenize = 'porter unicode61')") &&
            sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite_ok(sqlite3_prepare_v2(db, "INSERT INTO pages(path, body) VALUES (?, ?)", -1,
                                          &insert, nullptr),
                       db, "prepare");
  for (size_t i = 0; ok && i < files.size(); ++i) {
    const std::string body = read_file(root / files[i]);
    ok = sqlite_ok(sqlite3_bind_text(insert, 1, files[i].c_str(), -1, SQLITE_TRANSIENT), db,
                   "bind") &&
         sqlite_ok(sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()),
                                     SQLITE_TRANSIENT),
                   db, "bind") &&
         sqlite_ok(sqlite3_step(insert), db, "insert") &&
         sqlite_ok(sqlite3_reset(insert), db, "reset");
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite_exec(db, "COMMIT") &&
       sqlite_exec(db, "INSERT INTO pages(pages) VALUES ('optimize')");
  sqlite3_close(db);
  return ok;
}

// ---- answers ------------------------------------------------------------------------------------

struct Answer {
  std::vector<std::string> pages;  // distinct pages in rank order, relative to the corpus root
  std::optional<double> elapsed_ms;
};

// The pages of `kelvarin query` or `kelvarin recall` answers (a recall's memories left out), the
// first kTopPages distinct ones.
Answer parse_kelvarin_answer(const std::string& out, const fs::path& root) {
  Answer answer;
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return answer;
  if (doc.contains("elapsed_ms") && doc["elapsed_ms"].is_number())
    answer.elapsed_ms = doc["elapsed_ms"].get<double>();
  if (!doc.contains("results") || !doc["results"].is_array()) return answer;
  const std::string prefix = root.string() + "/";
  for (const nlohmann::json& hit : doc["results"]) {
    if (!hit.contains("source") || !hit["source"].is_string()) continue;
    if (hit.contains("kind") && hit["kind"] == "memory") continue;
    std::string page = hit["source"].get<std::string>();
    if (page.starts_with(prefix)) page.erase(0, prefix.size());
    if (std::find(answer.pages.begin(), answer.pages.end(), page) == answer.pages.end() &&
        answer.pages.size() < kTopPages)
      answer.pages.push_back(page);
  }
  return answer;
}

Answer parse_fts5_answer(const std::string& out) {
  Answer answer;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) answer.pages.push_back(line);
  }
  return answer;
}

// Shared pages over the longer of the two lists (over 5 when both are full).
double overlap(const Answer& a, const Answer& b) {
  const size_t longer = std::max(a.pages.size(), b.pages.size());
  if (longer == 0) return 0.0;
  const std::set<std::string> first(a.pages.begin(), a.pages.end());
  size_t shared = 0;
  for (const std::string& page : b.pages)
    shared += first.count(page);
  return static_cast<double>(shared) / static_cast<double>(longer);
}

// ---- one corpus ---------------------------------------------------------------------------------

struct Corpus {
  std::string name;
  fs::path root;  // the copy measured
  const std::vector<std::string>* questions;
  fs::path work;     // its working directories, database and child outputs
  size_t pages = 0;  // of a generated corpus; 0 for a real one
};

struct Programs {
  fs::path kelvarin;
  fs::path self;
};

std::vector<std::string> kelvarin_argv(const Programs& programs, const Corpus& corpus,
                                       const std::string& question, bool heuristic) {
  std::vector<std::string> argv = {programs.kelvarin.string(), "query", question,
                                   corpus.root.string()};
  if (heuristic) {
    argv.push_back("--tier1-ner-provider");
    argv.push_back("heuristic");
  }
  return argv;
}

// The recall command as an agent runs it: ten results over the project's stores.
std::vector<std::string> recall_argv(const Programs& programs, const Corpus& corpus,
                                     const std::string& question) {
  return {programs.kelvarin.string(), "recall", question, "--count", "10", corpus.root.string()};
}

std::vector<std::string> fts5_argv(const Programs& programs, const Corpus& corpus,
                                   const std::string& question) {
  return {programs.self.string(), "--fts5-query", (corpus.work / "fts5.db").string(), question};
}

// A fresh, empty working directory below the corpus's work folder.
fs::path fresh_directory(const Corpus& corpus, const std::string& name) {
  const fs::path dir = corpus.work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct ColdRun {
  ChildRun run;
  uint64_t cache_bytes = 0;
};

ColdRun measure_cold(const Programs& programs, const Corpus& corpus, const fs::path& cwd,
                     bool heuristic) {
  ColdRun cold;
  const std::vector<std::string> argv =
      kelvarin_argv(programs, corpus, corpus.questions->front(), heuristic);
  ::malloc_trim(0);
  cold.run = run_child(argv, cwd, corpus.work);
  if (!cold.run.ok) print_failure(argv, cold.run);
  cold.cache_bytes = directory_bytes(cwd / ".kelvarin-cache");
  return cold;
}

// What the warm runs collected, each list over every question and repeat.
struct Warm {
  std::vector<double> kelvarin_wall, kelvarin_cpu, kelvarin_rss, kelvarin_elapsed_ms;
  std::vector<double> fts5_wall, fts5_cpu, fts5_rss;
  std::vector<Answer> kelvarin_first, fts5_first;  // each question's answer in the first repeat
  std::vector<size_t> kelvarin_empty, fts5_empty;  // runs without a page, per question
  size_t failures = 0;
};

// One run of one engine; its answer is added to `answers` on the first repeat.
void warm_run(const std::vector<std::string>& argv, const Corpus& corpus, const fs::path& cwd,
              bool is_kelvarin, size_t question, bool first_repeat, Warm& warm) {
  const ChildRun run = run_child(argv, cwd, corpus.work);
  if (!run.ok) {
    print_failure(argv, run);
    ++warm.failures;
  }
  const Answer answer =
      is_kelvarin ? parse_kelvarin_answer(run.out, corpus.root) : parse_fts5_answer(run.out);
  if (run.ok) {
    (is_kelvarin ? warm.kelvarin_wall : warm.fts5_wall).push_back(run.wall_seconds);
    (is_kelvarin ? warm.kelvarin_cpu : warm.fts5_cpu).push_back(run.cpu_seconds);
    (is_kelvarin ? warm.kelvarin_rss : warm.fts5_rss).push_back(run.peak_rss_mb);
    if (is_kelvarin && answer.elapsed_ms) warm.kelvarin_elapsed_ms.push_back(*answer.elapsed_ms);
  }
  if (answer.pages.empty()) ++(is_kelvarin ? warm.kelvarin_empty : warm.fts5_empty)[question];
  if (first_repeat) (is_kelvarin ? warm.kelvarin_first : warm.fts5_first).push_back(answer);
}

using ArgvOf = std::function<std::vector<std::string>(const std::string& question)>;

// `kelvarin_of` gives the kelvarin command of a question (query or recall).
Warm measure_warm(const Programs& programs, const Corpus& corpus, const fs::path& cwd,
                  size_t repeats, const ArgvOf& kelvarin_of) {
  Warm warm;
  const std::vector<std::string>& questions = *corpus.questions;
  warm.kelvarin_empty.assign(questions.size(), 0);
  warm.fts5_empty.assign(questions.size(), 0);
  ::malloc_trim(0);
  for (size_t r = 0; r < repeats; ++r) {
    for (size_t q = 0; q < questions.size(); ++q) {
      warm_run(kelvarin_of(questions[q]), corpus, cwd, true, q, r == 0, warm);
      warm_run(fts5_argv(programs, corpus, questions[q]), corpus, cwd, false, q, r == 0, warm);
    }
  }
  return warm;
}

// ---- report -------------------------------------------------------------------------------------

// Whether every target of the corpus was met, for the closing line.
struct Verdicts {
  std::vector<std::string> lines;
  bool all_met = true;
  void add(const std::string& corpus, const std::string& figure, bool met) {
    lines.push_back(fmt::format("  {:<22} {:<44} {}", corpus, figure, verdict(met)));
    all_met = all_met && met;
  }
};

void print_row(const std::string& figure, const std::string& value, const std::string& target,
               const std::string& result) {
  fmt::print("  {:<44} {:>18}  {:<16} {}\n", figure, value, target, result);
}

void report_cold(const Corpus& corpus, uint64_t md_bytes, const ColdRun& plain,
                 const ColdRun& heuristic, Verdicts& verdicts) {
  fmt::print("\ncold `kelvarin query` (one run each, fresh working directory)\n");
  print_row("figure", "value", "target", "");
  print_row("default provider: wall", fmt::format("{:.2f} s", plain.run.wall_seconds), "", "");
  print_row("default provider: processor (user + sys)",
            fmt::format("{:.2f} s", plain.run.cpu_seconds), "", "");
  print_row("default provider: peak RSS", fmt::format("{:.1f} MB", plain.run.peak_rss_mb), "", "");
  print_row("heuristic provider: wall", fmt::format("{:.2f} s", heuristic.run.wall_seconds), "",
            "");
  print_row("heuristic provider: processor (user + sys)",
            fmt::format("{:.2f} s", heuristic.run.cpu_seconds), "", "");
  print_row("heuristic provider: peak RSS", fmt::format("{:.1f} MB", heuristic.run.peak_rss_mb), "",
            "");
  if (!plain.run.ok || !heuristic.run.ok) {
    fmt::print("  !! a cold run failed: no verdicts\n");
    verdicts.add(corpus.name, "cold runs", false);
    return;
  }
  const double ratio = plain.run.wall_seconds / heuristic.run.wall_seconds;
  const bool ratio_met = ratio <= kColdProviderTarget;
  print_row("default / heuristic wall", fmt::format("{:.2f}x", ratio),
            fmt::format("<= {:.1f}x", kColdProviderTarget), verdict(ratio_met));
  verdicts.add(corpus.name, "cold default / heuristic wall", ratio_met);
  for (const auto& [label, cold] :
       {std::pair{"default", &plain}, std::pair{"heuristic", &heuristic}}) {
    const double factor = static_cast<double>(cold->cache_bytes) / static_cast<double>(md_bytes);
    const bool met = factor <= kCacheTarget;
    print_row(fmt::format("cache on disk after cold run ({})", label),
              fmt::format("{:.1f} MB = {:.2f}x", megabytes(cold->cache_bytes), factor),
              fmt::format("<= {:.0f}x Markdown", kCacheTarget), verdict(met));
    verdicts.add(corpus.name, fmt::format("cache / Markdown ({})", label), met);
  }
}

// `engine` names the kelvarin command measured ("query" or "recall").
void report_agreement(const Corpus& corpus, const std::string& engine, const Warm& warm,
                      size_t repeats, Verdicts& verdicts) {
  const std::vector<std::string>& questions = *corpus.questions;
  fmt::print("\nagreement (top {} pages of the first repeat; empty answers over all repeats)\n",
             kTopPages);
  fmt::print("  {:>8} {:>5} {:>6}  {}\n", engine, "FTS5", "shared", "question");
  double total = 0.0;
  size_t loud = 0;
  for (size_t q = 0;
       q < questions.size() && q < warm.kelvarin_first.size() && q < warm.fts5_first.size(); ++q) {
    const Answer& k = warm.kelvarin_first[q];
    const Answer& f = warm.fts5_first[q];
    const double share = overlap(k, f);
    total += share;
    fmt::print("  {:>8} {:>5} {:>6.2f}  {}\n", k.pages.size(), f.pages.size(), share, questions[q]);
    fmt::print("  {:>21}  {:<6} top: {}\n", "", engine, k.pages.empty() ? "-" : k.pages.front());
    fmt::print("  {:>21}  FTS5   top: {}\n", "", f.pages.empty() ? "-" : f.pages.front());
    for (const auto& [name, empty] : {std::pair{engine, warm.kelvarin_empty[q]},
                                      std::pair{std::string("FTS5"), warm.fts5_empty[q]}}) {
      if (empty == 0) continue;
      ++loud;
      fmt::print("  !!!! {} answered NOTHING in {} of {} runs: {}\n", name, empty, repeats,
                 questions[q]);
    }
  }
  const double mean = questions.empty() ? 0.0 : total / static_cast<double>(questions.size());
  fmt::print("  mean overlap of the top-{} page sets ({} / FTS5): {:.2f}\n", kTopPages, engine,
             mean);
  fmt::print("  questions answered with nothing: {}\n", loud == 0 ? "none" : "SEE !!!! ABOVE");
  verdicts.add(corpus.name, fmt::format("every question answered by {} and FTS5", engine),
               loud == 0);
}

// The top pages of the two kelvarin commands side by side: the same engine over the same pages,
// so they should mostly agree.
void report_query_recall_agreement(const Corpus& corpus, const Warm& query, const Warm& recall) {
  double total = 0.0;
  size_t same_top = 0;
  const size_t n = std::min(query.kelvarin_first.size(), recall.kelvarin_first.size());
  for (size_t q = 0; q < n; ++q) {
    const Answer& a = query.kelvarin_first[q];
    const Answer& b = recall.kelvarin_first[q];
    total += overlap(a, b);
    same_top += !a.pages.empty() && !b.pages.empty() && a.pages.front() == b.pages.front();
  }
  fmt::print(
      "\nagreement of `kelvarin query` and `kelvarin recall` on {}: mean overlap of the top-{} "
      "page sets {:.2f}, the same best page for {} of {} questions\n",
      corpus.name, kTopPages, n == 0 ? 0.0 : total / static_cast<double>(n), same_top, n);
}

void report_warm(const Corpus& corpus, const std::string& engine, double wall_target,
                 uint64_t md_bytes, const Warm& warm, size_t repeats, Verdicts& verdicts) {
  fmt::print(
      "\nwarm `kelvarin {}` ({} questions x {} repeats, each a fresh process, kelvarin and FTS5 "
      "in turn)\n",
      engine, corpus.questions->size(), repeats);
  fmt::print("load average: {}\n", load_average());
  fmt::print("  {:<44} {:>12} {:>12}\n", "", engine, "FTS5");
  fmt::print("  {:<44} {:>9.1f} ms {:>9.1f} ms\n", "median wall", median(warm.kelvarin_wall) * 1e3,
             median(warm.fts5_wall) * 1e3);
  fmt::print("  {:<44} {:>9.1f} ms {:>9.1f} ms\n", "median processor (user + sys)",
             median(warm.kelvarin_cpu) * 1e3, median(warm.fts5_cpu) * 1e3);
  fmt::print("  {:<44} {:>9.1f} MB {:>9.1f} MB\n", "median peak RSS", median(warm.kelvarin_rss),
             median(warm.fts5_rss));
  fmt::print("  {:<44} {:>9.1f} MB {:>9.1f} MB\n", "largest peak RSS", largest(warm.kelvarin_rss),
             largest(warm.fts5_rss));
  if (warm.kelvarin_wall.empty() || warm.fts5_wall.empty()) {
    fmt::print("  !! no successful warm run of an engine: no verdicts\n");
    verdicts.add(corpus.name, fmt::format("warm {} runs", engine), false);
    return;
  }
  print_row("figure", "value", "target", "");
  const double wall_ratio = median(warm.kelvarin_wall) / median(warm.fts5_wall);
  const bool wall_met = wall_ratio <= wall_target;
  print_row(fmt::format("{} / FTS5 median wall", engine), fmt::format("{:.1f}x", wall_ratio),
            fmt::format("<= {:.0f}x", wall_target), verdict(wall_met));
  verdicts.add(corpus.name, fmt::format("warm {} / FTS5 median wall", engine), wall_met);
  print_row(fmt::format("{} / FTS5 median processor", engine),
            fmt::format("{:.1f}x", median(warm.kelvarin_cpu) / median(warm.fts5_cpu)), "", "");
  const double rss_factor = largest(warm.kelvarin_rss) / megabytes(md_bytes);
  const bool rss_met = rss_factor <= kWarmRssTarget;
  print_row(fmt::format("{} largest warm peak RSS / Markdown", engine),
            fmt::format("{:.1f}x", rss_factor), fmt::format("<= {:.0f}x", kWarmRssTarget),
            verdict(rss_met));
  verdicts.add(corpus.name, fmt::format("warm {} peak RSS / Markdown", engine), rss_met);
  print_row(fmt::format("{} elapsed_ms (own search): median", engine),
            fmt::format("{:.0f} ms", median(warm.kelvarin_elapsed_ms)), "", "");
  print_row(fmt::format("{} elapsed_ms (own search): p90", engine),
            fmt::format("{:.0f} ms", percentile(warm.kelvarin_elapsed_ms, 0.9)), "", "");
  if (warm.failures > 0) {
    fmt::print("  !! {} warm runs failed (left out of the figures)\n", warm.failures);
    verdicts.add(corpus.name, fmt::format("warm {} runs all succeeded", engine), false);
  }
  report_agreement(corpus, engine, warm, repeats, verdicts);
}

void report_commands(const Programs& programs, const Corpus& corpus, const fs::path& warm_dir) {
  const std::string& question = corpus.questions->front();
  fmt::print("\ncommand lines (QUESTION stands for each question; the first is shown)\n");
  fmt::print("  cold, default:   cd {}/cold-default && {}\n", corpus.work.string(),
             shell_quoted(kelvarin_argv(programs, corpus, question, false)));
  fmt::print("  cold, heuristic: cd {}/cold-heuristic && {}\n", corpus.work.string(),
             shell_quoted(kelvarin_argv(programs, corpus, question, true)));
  fmt::print("  warm kelvarin:   cd {} && {}\n", warm_dir.string(),
             shell_quoted(kelvarin_argv(programs, corpus, question, false)));
  fmt::print("  warm recall:     {}\n", shell_quoted(recall_argv(programs, corpus, question)));
  fmt::print("  warm FTS5:       {}\n", shell_quoted(fts5_argv(programs, corpus, question)));
  fmt::print("  FTS5 query text: {}\n", fts5_match_expression(question));
}

// The peak a child shows when it does nothing (see the header).
void report_spawn_floor(const fs::path& scratch) {
  ::malloc_trim(0);
  const ChildRun floor = run_child({"/bin/true"}, scratch, scratch);
  fmt::print("spawn floor (/bin/true started as the children are): {:.1f} ms, peak RSS {:.1f} MB\n",
             floor.wall_seconds * 1e3, floor.peak_rss_mb);
}

// Measures one prepared corpus and prints its table.
bool run_corpus(const Programs& programs, const Corpus& corpus, const Options& options,
                Verdicts& verdicts) {
  const std::vector<std::string> files = markdown_files(corpus.root);
  const uint64_t md_bytes = markdown_bytes(corpus.root, files);
  fmt::print("\n==== {}: {} ====\n", corpus.name, corpus.root.string());
  fmt::print("Markdown read by the walk: {} files, {} bytes ({:.2f} MB)\n", files.size(), md_bytes,
             megabytes(md_bytes));

  const fs::path cold_default = fresh_directory(corpus, "cold-default");
  if (options.cold) {
    const ColdRun plain = measure_cold(programs, corpus, cold_default, false);
    const fs::path cold_heuristic = fresh_directory(corpus, "cold-heuristic");
    const ColdRun heuristic = measure_cold(programs, corpus, cold_heuristic, true);
    fs::remove_all(cold_heuristic);
    report_cold(corpus, md_bytes, plain, heuristic, verdicts);
  }
  const bool recall =
      options.recall && (corpus.pages == 0 || corpus.pages <= options.recall_max_pages);
  if (options.warm || recall) {
    const Clock::time_point start = Clock::now();
    const bool built = build_fts5_database(corpus.root, files, corpus.work / "fts5.db");
    const double build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!built) return false;
    fmt::print("\nFTS5 database: built in {:.1f} s, {:.1f} MB (once, not timed against kelvarin)\n",
               build_seconds, megabytes(fs::file_size(corpus.work / "fts5.db")));
    report_spawn_floor(corpus.work);
  }
  Warm query_warm;
  if (options.warm) {
    if (!options.cold) {
      // The warm runs need the cache a first run leaves behind.
      const ColdRun priming = measure_cold(programs, corpus, cold_default, false);
      if (!priming.run.ok) return false;
    }
    query_warm = measure_warm(programs, corpus, cold_default, options.repeats,
                              [&](const std::string& question) {
                                return kelvarin_argv(programs, corpus, question, false);
                              });
    report_warm(corpus, "query", kWarmWallTarget, md_bytes, query_warm, options.repeats, verdicts);
  }
  if (recall) {
    // The first recall indexes the pages into the project's page store; the warm ones open it.
    const fs::path recall_cwd = fresh_directory(corpus, "recall");
    const std::vector<std::string> first_argv =
        recall_argv(programs, corpus, corpus.questions->front());
    ::malloc_trim(0);
    const ChildRun first = run_child(first_argv, recall_cwd, corpus.work);
    if (!first.ok) {
      print_failure(first_argv, first);
      verdicts.add(corpus.name, "first recall", false);
      return false;
    }
    fmt::print(
        "\nfirst `kelvarin recall` (indexes the pages): {:.2f} s wall, {:.2f} s processor, "
        "peak RSS {:.1f} MB\n",
        first.wall_seconds, first.cpu_seconds, first.peak_rss_mb);
    const Warm recall_warm = measure_warm(
        programs, corpus, recall_cwd, options.repeats,
        [&](const std::string& question) { return recall_argv(programs, corpus, question); });
    report_warm(corpus, "recall", kRecallWallTarget, md_bytes, recall_warm, options.repeats,
                verdicts);
    if (options.warm) report_query_recall_agreement(corpus, query_warm, recall_warm);
  } else if (options.recall) {
    fmt::print("\nrecall not measured on {} pages (--recall-max-pages {})\n", corpus.pages,
               options.recall_max_pages);
  }
  report_commands(programs, corpus, cold_default);
  return true;
}

fs::path make_work_directory() {
  char pattern[] = "/tmp/kelvarin-query-cli-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--fts5-query") {
    return fts5_query_main(argv[2], argv[3]);
  }
  kUsage.answer_help(argc, argv);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::optional<Options> options = parse_options(argc, argv, self);
  if (!options) kUsage.fail();
  if (!options->real.empty() && !fs::is_directory(options->real)) {
    std::fprintf(stderr, "no corpus at %s (--real names another; \"\" skips it)\n",
                 options->real.c_str());
    return 1;
  }
  const Programs programs{fs::absolute(options->kelvarin), self};
  if (!fs::exists(programs.kelvarin)) {
    std::fprintf(stderr, "no program at %s\n", programs.kelvarin.c_str());
    return 1;
  }
  const fs::path work = make_work_directory();
  if (work.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  fmt::print("query_cli_bench: kelvarin {}; {} repeats; parts:{}{}{}\n", programs.kelvarin.string(),
             options->repeats, options->cold ? " cold" : "", options->warm ? " warm" : "",
             options->recall ? " recall" : "");
  fmt::print("load average at start: {}\n", load_average());
  report_spawn_floor(work);

  std::vector<Corpus> corpora;
  if (!options->real.empty()) {
    const fs::path copy = work / "real" / "corpus";
    fs::create_directories(copy.parent_path());
    fs::copy(options->real, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    corpora.push_back({options->real.filename().string(), copy, &kRealQuestions, work / "real", 0});
  }
  for (const size_t pages : options->pages) {
    const fs::path folder = work / fmt::format("generated-{}", pages);
    const fs::path root = folder / "corpus";
    fs::create_directories(root);
    kelvarin::bench::write_markdown_workspace(root, pages, kGeneratedPageBytes);
    corpora.push_back(
        {fmt::format("generated-{}", pages), root, &kGeneratedQuestions, folder, pages});
  }

  Verdicts verdicts;
  bool ok = true;
  for (const Corpus& corpus : corpora)
    ok = run_corpus(programs, corpus, *options, verdicts) && ok;

  fmt::print("\n==== targets ====\n");
  for (const std::string& line : verdicts.lines)
    fmt::print("{}\n", line);
  fmt::print("all targets: {}\n", verdict(verdicts.all_met));
  fmt::print("load average at end: {}\n", load_average());
  std::error_code ec;
  fs::remove_all(work, ec);
  return ok ? 0 : 1;
}
