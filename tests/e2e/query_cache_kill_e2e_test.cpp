// A query cache whose build or save was killed part way answers as a fresh build does. Round after
// round a page of a small project (tests/fixtures/query_golden/corpus) gets new text, a `kelvarin
// query`, `context` or `index` over it is started and killed (SIGKILL) after a seeded delay (in
// some rounds a second one, over the same pages or after another edit), and then a warm query in
// the same working directory is held to a fresh build of the same pages in an empty one: the same
// answer, with at most one warning more, and the run after it exactly the fresh answer. A kill can
// leave the cache's record, query image and full-text folder from two different builds, or a
// full-text folder half removed; whatever it leaves must give a hit of the current build or a
// rebuild, never a stale answer.
//
// The delays are drawn up to a little over the time one cold build took here, so that kills fall
// anywhere in the build and the save, whatever the machine's speed. The seed is fixed; a failure
// names the round and what was killed. A second test pins the leftover that a removal cut short
// used to leave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

extern char** environ;

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSeed = 0x6b696c6c;
constexpr int kRounds = 40;
// Midnight of 1990-01-01 UTC: every page is so old that its recency score is zero on any day.
constexpr std::int64_t kKillPageTime = 631'152'000;

// The pages the rounds edit.
const char* const kEditedPages[] = {"budget.md", "sensors/buoys.md", "ops/incidents.md", "faq.md"};

std::vector<std::string> with_options(std::vector<std::string> args) {
  args.insert(args.begin() + (args[0] == "index" ? 1 : 2), "../corpus");
  args.insert(args.end(), {"--tier1-ner-provider", "heuristic"});
  return args;
}

void copy_kill_pages(const fs::path& corpus) {
  fs::create_directories(corpus.parent_path());
  fs::copy(fs::path(KELVARIN_FIXTURES_DIR) / "query_golden" / "corpus", corpus,
           fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file()) set_file_time(entry.path(), kKillPageTime);
  }
}

void append_line(const fs::path& corpus, const std::string& page, const std::string& line,
                 std::int64_t time) {
  write_file(corpus / page, read_file(corpus / page) + "\n" + line + "\n");
  set_file_time(corpus / page, time);
}

// Starts kelvarin with `args` in `cwd`, its output thrown away, and kills it after `delay`.
void run_and_kill(const std::vector<std::string>& args, const fs::path& cwd,
                  std::chrono::microseconds delay) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv = {const_cast<char*>(KELVARIN_BINARY)};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, KELVARIN_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "cannot start " << KELVARIN_BINARY;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);  // a program that has ended already is a zombie until reaped: harmless
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The answer without its timing and clock values.
std::string kill_masked(std::string text) {
  static const std::regex elapsed(R"("elapsed_ms": \d+)");
  static const std::regex generated(R"("generated_at_unix": \d+)");
  text = std::regex_replace(text, elapsed, R"("elapsed_ms": <elapsed_ms>)");
  return std::regex_replace(text, generated, R"("generated_at_unix": <generated_at_unix>)");
}

std::vector<std::string> kill_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines of `err` that `expected` does not hold.
std::vector<std::string> extra_lines(const std::string& expected, const std::string& err) {
  const std::vector<std::string> want = kill_lines_of(expected);
  std::vector<std::string> extra;
  for (const std::string& line : kill_lines_of(err)) {
    if (std::find(want.begin(), want.end(), line) == want.end()) extra.push_back(line);
  }
  return extra;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out = "kelvarin";
  for (const std::string& arg : args)
    out += " '" + arg + "'";
  return out;
}

TEST(QueryCacheKillEndToEnd, KilledBuildsAndSavesNeverServeAStaleAnswer) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);
  TempDir dir("query-cache-kill");
  const fs::path work = dir.path() / "work";
  const fs::path fresh = dir.path() / "fresh";
  copy_kill_pages(work / "corpus");
  copy_kill_pages(fresh / "corpus");
  fs::create_directories(work / "request");

  // One cold build, timed: the delays are drawn up to a little over it.
  const Clock::time_point start = Clock::now();
  const ProgramRun cold = kelvarin(with_options({"query", "buoy battery"}), work / "request");
  const auto build_time =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ASSERT_EQ(cold.status, 0) << cold.err;

  std::mt19937 random(kSeed);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 8; ++i)
      w += static_cast<char>('a' + pick(26));
    return w;
  };
  int warnings = 0;
  for (int round = 0; round < kRounds; ++round) {
    // One or two killed runs, the first after an edit.
    std::string killed;
    std::string page;
    std::string latest;
    const int kills = 1 + static_cast<int>(pick(3) == 0);
    for (int k = 0; k < kills; ++k) {
      // Now and then a second run over the same pages, which the first may have saved already.
      if (k == 0 || pick(2) == 0) {
        page = kEditedPages[pick(std::size(kEditedPages))];
        latest = word();
        const std::string line = "Round " + std::to_string(round) + ": the " + latest +
                                 " spare cost " + std::to_string(100 + pick(900)) + " EUR.";
        const std::int64_t time = kKillPageTime + 60 * (2 * round + k + 1);
        append_line(work / "corpus", page, line, time);
        append_line(fresh / "corpus", page, line, time);
      }
      const std::vector<std::vector<std::string>> commands = {
          {"query", latest}, {"context", latest, "--result-count", "3"}, {"index"}};
      const std::vector<std::string> args = with_options(commands[pick(commands.size())]);
      const auto delay = std::chrono::microseconds(
          static_cast<std::int64_t>(build_time.count() * (pick(1201) / 1000.0)));
      ASSERT_NO_FATAL_FAILURE(run_and_kill(args, work / "request", delay));
      killed += "\n  " + joined(args) + " killed after " + std::to_string(delay.count()) + " us";
    }

    // The warm answer and a fresh build's, side by side.
    const std::vector<std::vector<std::string>> asks = {
        {"query", latest + " spare cost"},
        {"query", "how much did the spares cost in total"},
        {"context", latest + " spare", "--result-count", "3"}};
    const std::vector<std::string> ask = with_options(asks[pick(asks.size())]);
    const fs::path fresh_request = fresh / ("request-" + std::to_string(round));
    fs::create_directories(fresh_request);
    ProgramRun expected;
    std::jthread fresh_build([&] { expected = kelvarin(ask, fresh_request); });
    const ProgramRun warm = kelvarin(ask, work / "request");
    fresh_build.join();
    const std::string what =
        "round " + std::to_string(round) + ", " + joined(ask) + " after" + killed + "\n";
    ASSERT_EQ(expected.status, 0) << what << expected.err;
    if (ask[1] == latest + " spare cost") {
      EXPECT_NE(expected.out.find("\"doc_id\": \"" + page + "\""), std::string::npos)
          << what << "the fresh build does not find the edited page:\n"
          << expected.out;
    }
    EXPECT_EQ(warm.status, 0) << what << warm.err;
    EXPECT_EQ(kill_masked(warm.out), kill_masked(expected.out)) << what << warm.err;
    const std::vector<std::string> extra = extra_lines(expected.err, warm.err);
    EXPECT_LE(extra.size(), 1u) << what << warm.err;
    for (const std::string& line : extra)
      EXPECT_TRUE(line.starts_with("warning: ")) << what << line;
    warnings += static_cast<int>(extra.size());

    const ProgramRun again = kelvarin(ask, work / "request");
    EXPECT_EQ(kill_masked(again.out), kill_masked(expected.out)) << what << "the run after";
    EXPECT_EQ(again.err, expected.err) << what << "the run after";
    fs::remove_all(fresh_request);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d rounds, cold build %lld us, %d warm answers after damage\n", kRounds,
              static_cast<long long>(build_time.count()), warnings);
}

// A full-text folder whose removal was cut short holds segment files without a commit. The next
// query, whether the pages changed since (a rebuild) or not (the record names that folder), must
// rebuild the full-text index and answer as a fresh build does, and the run after it again.
TEST(QueryCacheKillEndToEnd, FullTextFilesWithoutACommitAreRebuilt) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);
  const std::vector<std::string> ask = with_options({"query", "how much did the spares cost"});
  for (const bool edited : {true, false}) {
    TempDir dir("query-cache-no-commit");
    const fs::path work = dir.path() / "work";
    const fs::path fresh = dir.path() / "fresh";
    copy_kill_pages(work / "corpus");
    copy_kill_pages(fresh / "corpus");
    fs::create_directories(work / "request");
    fs::create_directories(fresh / "request");
    ASSERT_EQ(kelvarin(ask, work / "request").status, 0);
    size_t commits = 0;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(work / "request" / ".kelvarin-cache")) {
      if (entry.path().filename() == "fulltext.commit") commits += fs::remove(entry.path());
    }
    ASSERT_EQ(commits, 1u);
    if (edited) {
      for (const fs::path& corpus : {work / "corpus", fresh / "corpus"})
        append_line(corpus, "budget.md", "Spare: the gauge cost 120 EUR.", kKillPageTime + 60);
    }

    const ProgramRun expected = kelvarin(ask, fresh / "request");
    ASSERT_EQ(expected.status, 0) << expected.err;
    // The answer shows the full-text channel, or the comparison would prove nothing.
    ASSERT_TRUE(std::regex_search(expected.out, std::regex(R"("lexical_score": [1-9])")))
        << expected.out;
    const ProgramRun warm = kelvarin(ask, work / "request");
    EXPECT_EQ(kill_masked(warm.out), kill_masked(expected.out)) << "edited " << edited << "\n"
                                                                << warm.err;
    EXPECT_LE(extra_lines(expected.err, warm.err).size(), edited ? 0u : 1u) << warm.err;
    const ProgramRun again = kelvarin(ask, work / "request");
    EXPECT_EQ(kill_masked(again.out), kill_masked(expected.out))
        << "edited " << edited << ", the run after";
    EXPECT_EQ(again.err, expected.err) << "edited " << edited << ", the run after";
  }
}

}  // namespace
}  // namespace kelvarin::testing
