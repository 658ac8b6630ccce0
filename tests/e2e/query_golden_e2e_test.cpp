// The answers of `kelvarin query` and `kelvarin context`, pinned: a table of requests run through
// the built program over a small project's pages (tests/fixtures/query_golden/corpus), each
// request's whole output held to tests/fixtures/query_golden/answers.txt. The table runs four
// times, so that a change to the query cache or to how a warm query loads its index shows as a
// changed answer:
//   cold   every request in an empty working directory of its own (the query cache lives in
//          ".kelvarin-cache" there), so each one builds its index;
//   warm   the same directories again: each request loads the cache the cold pass left;
//   touch  after one page got a new modification time and the same text: each request rebuilds;
//   edit   after one page's text changed: each request rebuilds in its old directory and must
//          answer as a fresh build over the edited pages in an empty directory does (the edit
//          changes answers, so this pass is held to that fresh build, not to the golden file).
// The first three are compared with the golden file. The requests name the pages as
// "../corpus" from their directories, so no temporary folder shows in an answer. A second test
// damages each of the cache's three artefacts in turn (cut short, one byte changed, deleted):
// the next answer must still be the golden one, with at most one warning more, and the one after
// it exactly the golden one again.
//
// The golden file holds, request by request, the command line, the exit status and the whole
// standard output and standard error, with two values replaced by placeholders: every
// "elapsed_ms" (a timing) and every "generated_at_unix" (the clock). To record new answers after
// an intended change, run
//   KELVARIN_UPDATE_GOLDEN=1 build/e2e_tests --gtest_filter='QueryGolden.*'
// which rewrites the file from the cold pass (the other passes are still compared with it), and
// review the file's diff.
//
// The answers stay the same from day to day: every page gets a modification time on 1990-01-01
// (a page's date feeds a recency score that decays with today's date, and its date words feed
// the sum answers), no request names a time ("last week" is resolved against today), the time
// zone and locale are fixed, and the heuristic entity finder is asked for with SPACY_PYTHON
// naming no program, so Python is never started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(KELVARIN_FIXTURES_DIR) / "query_golden";
const fs::path kGolden = kFixture / "answers.txt";

// Midnight of 1990-01-01 UTC, every page's modification time: on any day from now on the
// recency score of so old a page is zero.
constexpr std::int64_t kPageTime = 631'152'000;
// The touched page's time: later on the same day, so that its date words do not change.
constexpr std::int64_t kTouchTime = kPageTime + 3600;
constexpr std::int64_t kEditTime = kPageTime + 7200;

// The page the touch and edit passes change; its costs feed the sum question.
constexpr const char* kChangedPage = "budget.md";

// The requests: the command word, the text, then options. Each runs as
// `kelvarin WORD TEXT ../corpus OPTIONS... --tier1-ner-provider heuristic`.
const std::vector<std::vector<std::string>> kRequests = {
    {"query", "deploy guide rollback"},
    {"query", "how many buoys are there"},                // count
    {"query", "how much did the sensors cost in total"},  // sum
    {"query", "salinity probe drift recalibration"},
    {"query", "Ines Duarte"},  // the deploy guide's front-matter author
    {"query", "which page supersedes the old deploy notes"},
    {"query", "floppy disk deploy notes"},  // the words of the superseded page
    {"query", "battery voltage 11 volts"},
    {"query", "water temperature depth thermometer"},
    {"query", "receiver failure downtime storm"},
    {"query", "xylophone quasar nebula"},  // no hit
    {"query", "Wassertemperatur Jürgen Messgeräte"},
    {"context", "deploy guide rollback", "--result-count", "3"},
    {"context", "salinity drift field trips", "--result-count", "0"},  // clamped to one
    {"context", "buoy thermometer salinity battery", "--result-count", "100",
     "--llm-chunk-strategy", "all"},
    {"context", "buoy thermometer salinity battery", "--result-count", "4", "--llm-chunk-strategy",
     "by-doc"},
    {"context", "deploy guide rollback", "--simplifed"},
    {"context", "Wassertemperatur Messgeräte", "--simplifed", "--llm-chunk-strategy", "by-doc"},
};

std::vector<std::string> command_args(const std::vector<std::string>& request) {
  std::vector<std::string> args = {request[0], request[1], "../corpus"};
  args.insert(args.end(), request.begin() + 2, request.end());
  args.insert(args.end(), {"--tier1-ner-provider", "heuristic"});
  return args;
}

// ---- the pages ----------------------------------------------------------------------------------

void set_times(const fs::path& root, std::int64_t seconds) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) set_file_time(entry.path(), seconds);
  }
}

// A copy of the fixture pages at `dir`, every file at kPageTime.
void copy_pages(const fs::path& dir) {
  fs::create_directories(dir.parent_path());
  fs::copy(kFixture / "corpus", dir, fs::copy_options::recursive);
  set_times(dir, kPageTime);
}

// The edit pass's change: the sensors cost more (the sum answer moves).
void edit_page(const fs::path& corpus) {
  const fs::path page = corpus / kChangedPage;
  std::string text = read_file(page);
  const std::string from = "850 EUR";
  const std::string to = "990 EUR";
  size_t replaced = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    ++replaced;
  }
  ASSERT_EQ(replaced, 2u) << page;
  write_file(page, text);
  set_file_time(page, kEditTime);
}

// ---- running the table --------------------------------------------------------------------------

// The command line as a shell would take it back.
std::string command_line(const std::vector<std::string>& args) {
  std::string line = "kelvarin";
  for (const std::string& arg : args) {
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("-_./").find(c) != std::string_view::npos;
    });
    line += ' ';
    line += plain ? arg : "'" + arg + "'";
  }
  return line;
}

std::string masked(std::string text) {
  static const std::regex elapsed(R"("elapsed_ms": \d+)");
  static const std::regex generated(R"("generated_at_unix": \d+)");
  text = std::regex_replace(text, elapsed, R"("elapsed_ms": <elapsed_ms>)");
  return std::regex_replace(text, generated, R"("generated_at_unix": <generated_at_unix>)");
}

std::string section(std::string text) {
  text = masked(std::move(text));
  if (!text.empty() && text.back() != '\n') text += "\n--- (no newline at end)\n";
  return text;
}

// One request's block of the golden file.
std::string block(const std::vector<std::string>& args, const ProgramRun& run) {
  return "=== " + command_line(args) + "\n--- exit status " + std::to_string(run.status) +
         "\n--- stdout\n" + section(run.out) + "--- stderr\n" + section(run.err);
}

// A block's first line, which names its request.
std::string header(const std::string& block) {
  return block.substr(0, block.find('\n'));
}

std::string golden_text(const std::vector<std::string>& blocks) {
  std::string text =
      "# The answers of `kelvarin query` and `kelvarin context` over\n"
      "# tests/fixtures/query_golden/corpus, checked by tests/e2e/query_golden_e2e_test.cpp.\n"
      "# KELVARIN_UPDATE_GOLDEN=1 rewrites this file from the program's answers.\n";
  for (const std::string& b : blocks)
    text += "\n" + b;
  return text;
}

// Calls `f(i)` for every i below `n` on a few threads: the requests share only the pages, which
// they read, and running them side by side keeps the table quick. Each program runs threads of its
// own, so more than four at once only adds contention.
void for_each_side_by_side(size_t n, const std::function<void(size_t)>& f) {
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  for (size_t w = 0; w < std::min(workers, n); ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++)
        f(i);
    });
  }
}

fs::path request_dir(const fs::path& root, size_t i) {
  return root / ("request-" + std::to_string(i));
}

// Runs the whole table once for each root, with the pages at `root / "corpus"` and request i in
// `root / "request-i"` (made when missing), all side by side; the blocks of each root in table
// order.
std::vector<std::vector<std::string>> run_tables(const std::vector<fs::path>& roots) {
  const size_t n = kRequests.size();
  std::vector<std::vector<std::string>> blocks(roots.size(), std::vector<std::string>(n));
  for (const fs::path& root : roots) {
    for (size_t i = 0; i < n; ++i)
      fs::create_directories(request_dir(root, i));
  }
  for_each_side_by_side(roots.size() * n, [&](size_t k) {
    const std::vector<std::string> args = command_args(kRequests[k % n]);
    blocks[k / n][k % n] = block(args, kelvarin(args, request_dir(roots[k / n], k % n)));
  });
  return blocks;
}

std::vector<std::string> run_table(const fs::path& root) {
  return run_tables({root}).front();
}

// Every file of each request's cache folder with its size, modification time and a hash of its
// bytes: a load leaves it as it was, a rebuild does not.
std::vector<std::string> cache_states(const fs::path& root) {
  std::vector<std::string> states;
  for (size_t i = 0; i < kRequests.size(); ++i) {
    const fs::path cache = request_dir(root, i) / ".kelvarin-cache";
    std::vector<std::string> files;
    if (fs::is_directory(cache)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache)) {
        if (!entry.is_regular_file()) continue;
        files.push_back(fs::relative(entry.path(), cache).string() + " " +
                        std::to_string(entry.file_size()) + " " +
                        std::to_string(entry.last_write_time().time_since_epoch().count()) + " " +
                        std::to_string(std::hash<std::string>{}(read_file(entry.path()))));
      }
    }
    std::sort(files.begin(), files.end());
    std::string state;
    for (const std::string& file : files)
      state += file + "\n";
    states.push_back(std::move(state));
  }
  return states;
}

// ---- comparing ----------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where `actual` first leaves `expected`: the line, the request it falls in and three lines
// around it from each side. Empty when the two are equal.
std::string first_difference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return {};
  const std::vector<std::string> want = lines_of(expected);
  const std::vector<std::string> got = lines_of(actual);
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at])
    ++at;
  std::string request;
  for (size_t i = std::min(at + 1, want.size()); i-- > 0;) {
    if (want[i].starts_with("=== ")) {
      request = ", in\n" + want[i];
      break;
    }
  }
  auto excerpt = [&](const std::vector<std::string>& lines) {
    std::string out;
    const size_t first = at >= 3 ? at - 3 : 0;
    for (size_t i = first; i < std::min(at + 4, lines.size()); ++i)
      out += (i == at ? "> " : "  ") + std::to_string(i + 1) + " | " + lines[i] + "\n";
    if (at >= lines.size()) out += "> " + std::to_string(at + 1) + " | (end)\n";
    return out;
  };
  return "first difference at line " + std::to_string(at + 1) + " of " +
         std::to_string(want.size()) + " expected (" + std::to_string(got.size()) + " actual)" +
         request + "\nexpected:\n" + excerpt(want) + "actual:\n" + excerpt(got);
}

void expect_same(const std::string& expected, const std::string& actual, const std::string& what) {
  const std::string difference = first_difference(expected, actual);
  if (!difference.empty()) ADD_FAILURE() << what << ": " << difference;
}

TEST(QueryGolden, AnswersStayTheSameColdWarmTouchedAndEdited) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);

  TempDir dir("query-golden");
  const fs::path root = dir.path() / "old";
  copy_pages(root / "corpus");

  const std::vector<std::string> cold = run_table(root);
  for (size_t i = 0; i < cold.size(); ++i)
    EXPECT_NE(cold[i].find("\n--- exit status 0\n"), std::string::npos)
        << header(cold[i]) << "\n"
        << cold[i].substr(cold[i].rfind("--- stderr\n"));
  std::string golden;
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    golden = golden_text(cold);
    write_file(kGolden, golden);
    std::printf("rewrote %s\n", kGolden.c_str());
  } else {
    golden = read_file(kGolden);
    ASSERT_FALSE(golden.empty()) << "no golden file at " << kGolden
                                 << "; KELVARIN_UPDATE_GOLDEN=1 writes it";
  }
  expect_same(golden, golden_text(cold), "cold pass against " + kGolden.string());

  const std::vector<std::string> built = cache_states(root);
  const std::vector<std::string> warm = run_table(root);
  expect_same(golden, golden_text(warm), "warm pass against " + kGolden.string());
  const std::vector<std::string> loaded = cache_states(root);
  for (size_t i = 0; i < kRequests.size(); ++i) {
    EXPECT_FALSE(built[i].empty()) << "no cache after the cold pass: " << header(cold[i]);
    expect_same(built[i], loaded[i], "the warm pass wrote to the cache of " + header(cold[i]));
  }

  set_file_time(root / "corpus" / kChangedPage, kTouchTime);
  const std::vector<std::string> touched = run_table(root);
  expect_same(golden, golden_text(touched), "pass after a touch against " + kGolden.string());
  const std::vector<std::string> rebuilt = cache_states(root);
  for (size_t i = 0; i < kRequests.size(); ++i)
    EXPECT_NE(loaded[i], rebuilt[i]) << "no rebuild after the touch: " << header(cold[i]);

  ASSERT_NO_FATAL_FAILURE(edit_page(root / "corpus"));
  const fs::path fresh_root = dir.path() / "fresh";
  copy_pages(fresh_root / "corpus");
  ASSERT_NO_FATAL_FAILURE(edit_page(fresh_root / "corpus"));
  const std::vector<std::vector<std::string>> edit_pass = run_tables({root, fresh_root});
  const std::vector<std::string>& edited = edit_pass[0];
  const std::vector<std::string>& fresh = edit_pass[1];
  size_t changed = 0;
  for (size_t i = 0; i < kRequests.size(); ++i) {
    expect_same(fresh[i], edited[i], "after the edit, old cache against a fresh build");
    if (edited[i] != cold[i]) ++changed;
  }
  // Else the edit pass would prove nothing: the sum question at least answers otherwise.
  EXPECT_GE(changed, 1u);
}

// The golden block of each request, by its first line.
std::vector<std::string> golden_blocks(const std::string& golden) {
  std::vector<std::string> blocks;
  size_t at = golden.find("\n=== ");
  while (at != std::string::npos) {
    const size_t next = golden.find("\n=== ", at + 1);
    blocks.push_back(golden.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  return blocks;
}

// The artefacts of the one cache configuration in a request's directory.
struct Artefacts {
  fs::path record;
  fs::path image;
  fs::path commit;
  fs::path segment;
};

Artefacts artefacts(const fs::path& request) {
  Artefacts out;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(request / ".kelvarin-cache")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".core.bin")) out.image = entry.path();
    if (name.ends_with(".json") && entry.path().parent_path().filename() == ".kelvarin-cache" &&
        name.size() == 21) {
      out.record = entry.path();
    }
    if (name == "fulltext.commit") out.commit = entry.path();
    if (name.ends_with(".kfs")) out.segment = entry.path();
  }
  return out;
}

TEST(QueryGolden, DamagedCacheGivesTheSameAnswersWithAtMostOneWarning) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);
  const std::vector<std::string> golden = golden_blocks(read_file(kGolden));
  ASSERT_EQ(golden.size(), kRequests.size());

  using Damage = std::function<void(const fs::path&)>;
  const std::vector<std::pair<std::string, Damage>> damages = {
      {"cut short", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"one byte changed",
       [](const fs::path& file) {
         std::string bytes = read_file(file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         write_file(file, bytes);
       }},
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
  };
  const std::vector<std::pair<std::string, fs::path Artefacts::*>> targets = {
      {"record", &Artefacts::record},
      {"image", &Artefacts::image},
      {"full-text commit", &Artefacts::commit},
      {"full-text segment", &Artefacts::segment}};
  // A plain query, the sum question and a context request, in turn.
  const size_t requests[] = {0, 2, 12};

  TempDir dir("query-golden-damage");
  copy_pages(dir.path() / "corpus");
  struct Case {
    std::string name;
    size_t request;
    fs::path Artefacts::*target;
    Damage damage;
  };
  std::vector<Case> cases;
  for (const auto& [target_name, target] : targets) {
    for (const auto& [damage_name, damage] : damages) {
      cases.push_back({target_name + " " + damage_name,
                       requests[cases.size() % std::size(requests)], target, damage});
    }
  }
  for_each_side_by_side(cases.size(), [&](size_t k) {
    const Case& c = cases[k];
    const fs::path request = request_dir(dir.path(), k);
    fs::create_directories(request);
    const std::vector<std::string> args = command_args(kRequests[c.request]);
    kelvarin(args, request);
    const fs::path file = artefacts(request).*(c.target);
    ASSERT_FALSE(file.empty()) << c.name;
    c.damage(file);

    const std::string after = block(args, kelvarin(args, request));
    const std::string& want = golden[c.request];
    const size_t err_at = want.rfind("--- stderr\n");
    EXPECT_EQ(after.substr(0, after.rfind("--- stderr\n")), want.substr(0, err_at)) << c.name;
    const std::vector<std::string> want_err = lines_of(want.substr(err_at));
    std::vector<std::string> extra;
    for (const std::string& line : lines_of(after.substr(after.rfind("--- stderr\n")))) {
      if (std::find(want_err.begin(), want_err.end(), line) == want_err.end())
        extra.push_back(line);
    }
    EXPECT_LE(extra.size(), 1u) << c.name << "\n" << after;
    for (const std::string& line : extra)
      EXPECT_TRUE(line.starts_with("warning: ")) << c.name << ": " << line;

    expect_same(want, block(args, kelvarin(args, request)), c.name + ", the run after");
  });
}

// The cache is opened while the corpus is fingerprinted, but what it holds counts only for the
// corpus it was made from: after an edit a damaged image is a quiet miss, not a warning.
TEST(QueryGolden, DamageUnderAnEditedCorpusIsAQuietMiss) {
  const ScopedEnv tz("TZ", "UTC");
  const ScopedEnv locale("LC_ALL", "C");
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent/python3");
  const ScopedEnv timings("KELVARIN_QUERY_TIMINGS", nullptr);
  TempDir dir("query-golden-edit-damage");
  copy_pages(dir.path() / "corpus");
  const fs::path request = dir.path() / "request";
  fs::create_directories(request);
  const std::vector<std::string> args = command_args(kRequests[2]);
  const ProgramRun cold = kelvarin(args, request);
  ASSERT_EQ(cold.status, 0) << cold.err;

  const fs::path image = artefacts(request).image;
  ASSERT_FALSE(image.empty());
  std::string bytes = read_file(image);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  write_file(image, bytes);
  ASSERT_NO_FATAL_FAILURE(edit_page(dir.path() / "corpus"));

  const fs::path fresh = dir.path() / "fresh";
  copy_pages(fresh / "corpus");
  ASSERT_NO_FATAL_FAILURE(edit_page(fresh / "corpus"));
  fs::create_directories(fresh / "request");
  expect_same(block(args, kelvarin(args, fresh / "request")), block(args, kelvarin(args, request)),
              "a damaged image under an edited corpus");
}

}  // namespace
}  // namespace kelvarin::testing
