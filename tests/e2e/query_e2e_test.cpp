// `kelvarin query` and `kelvarin context` through the built program on a copy of the fixture
// workspace, each test in a fresh working directory (the query cache lives there).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The exact standard error of a clean run over the fixture workspace, which holds one Markdown
// file that is not valid UTF-8. Tests compare against this text in full or as a prefix, so adding
// another undecodable page to the fixture means changing the count here.
const std::string kQuerySkipWarning = "warning: skipped 1 Markdown file (1 not valid UTF-8)\n";
const char* const kHeuristic[] = {"--tier1-ner-provider", "heuristic"};

// Takes `args` by value, so appending the provider options leaves the caller's vector as it was;
// the cached-repeat test passes the same vector twice and relies on that.
ProgramRun run_in(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.end(), std::begin(kHeuristic), std::end(kHeuristic));
  return kelvarin(args, cwd);
}

// The top-level keys of a printed object in the order printed.
std::vector<std::string> printed_keys(const std::string& text) {
  std::vector<std::string> keys;
  // Works on the raw text because nlohmann's `json` sorts object keys when parsing, which would
  // lose the printed order. A newline, two spaces and a quote match only keys at the first indent
  // level: nested keys are indented deeper, and a line break inside a JSON string is escaped. The
  // match is four characters long, hence `at + 4` for the start of the name.
  for (size_t at = text.find("\n  \""); at != std::string::npos; at = text.find("\n  \"", at + 1)) {
    const size_t start = at + 4;
    keys.push_back(text.substr(start, text.find('"', start) - start));
  }
  return keys;
}

// Keeps order and repeats, so callers can check ranking and uniqueness. It serves both "results"
// and "top_chunks"; an entry without "doc_id" makes `at` throw and fails the test.
std::vector<std::string> doc_ids(const json& hits) {
  std::vector<std::string> ids;
  for (const json& hit : hits)
    ids.push_back(hit.at("doc_id").get<std::string>());
  return ids;
}

TEST(QueryEndToEnd, PlainQueryAndItsCachedRepeat) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  const std::vector<std::string> args = {"query", "deploy guide rollback", ws.root().string(),
                                         "--count", "9"};
  const ProgramRun first = run_in(cwd.path(), args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, kQuerySkipWarning);
  EXPECT_EQ(printed_keys(first.out),
            (std::vector<std::string>{"query", "elapsed_ms", "result_count", "analysis", "results",
                                      "aggregation"}));
  const json out = json::parse(first.out);
  EXPECT_EQ(out.at("query"), "deploy guide rollback");
  // The parser stores a non-negative integer as unsigned, so a fraction, a negative number or a
  // quoted value fails here.
  EXPECT_TRUE(out.at("elapsed_ms").is_number_unsigned());
  const json& results = out.at("results");
  EXPECT_GE(results.size(), 1u);
  EXPECT_LE(results.size(), 9u);  // --count 9
  EXPECT_EQ(out.at("result_count"), results.size());
  const std::vector<std::string> ids = doc_ids(results);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "deploy-guide.md"), ids.end()) << first.out;
  EXPECT_TRUE(out.at("aggregation").is_null());
  EXPECT_EQ(out.at("analysis").at("original_query"), "deploy guide rollback") << first.out;

  // The second run takes the index from the cache: same hits, nothing rebuilt.
  const ProgramRun second = run_in(cwd.path(), args);
  ASSERT_EQ(second.status, 0) << second.err;
  // The skipped file must be reported on the repeat as well, not just on the run that first read
  // the pages.
  EXPECT_EQ(second.err, kQuerySkipWarning);
  const json again = json::parse(second.out);
  // Only the hits and the analysis are compared, since "elapsed_ms" may differ between two runs.
  EXPECT_EQ(again.at("results"), out.at("results"));
  EXPECT_EQ(again.at("analysis"), out.at("analysis"));
}

// --count N asks for N hits (5 unless given), clamped to 1..=50.
TEST(QueryEndToEnd, CountSetsHowManyHits) {
  TempDir root("query-e2e-count");
  // Eight pages are more than the default of 5 and the largest in-range request of 7, so those
  // cases are cut by the count and not by a lack of matches. Every page holds both query words.
  const size_t pages = 8;
  for (size_t i = 0; i < pages; ++i) {
    write_file(root.path() / ("heron" + std::to_string(i) + ".md"),
               "# Heron " + std::to_string(i) + "\n\nA grey heron waded in pond " +
                   std::to_string(i) + ".\n");
  }
  // All cases share this directory, so a later count must be obeyed even though an earlier request
  // with another count has already run here.
  TempDir cwd("query-e2e");
  struct Case {
    std::vector<std::string> count;
    size_t hits;
  };
  // The empty option list exercises the default of 5. A count of 0 is raised to 1, while 100 is
  // lowered to 50 and then limited by the 8 pages there are. `--result-count` must act like
  // `--count`.
  const std::vector<Case> cases = {
      {{}, 5},
      {{"--count", "7"}, 7},
      {{"--count", "2"}, 2},
      {{"--count", "0"}, 1},
      {{"--count", "100"}, pages},
      {{"--result-count", "6"}, 6},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "grey heron", root.path().string()};
    args.insert(args.end(), c.count.begin(), c.count.end());
    const ProgramRun run = run_in(cwd.path(), args);
    ASSERT_EQ(run.status, 0) << ::testing::PrintToString(c.count) << ": " << run.err;
    const json out = json::parse(run.out);
    EXPECT_EQ(out.at("results").size(), c.hits) << ::testing::PrintToString(c.count);
    EXPECT_EQ(out.at("result_count"), c.hits) << ::testing::PrintToString(c.count);
  }
}

// "How long did Caroline stay in Sweden?" is a question whose "long" is no word to look up: the
// page that answers comes first, and no page is matched for saying "long".
TEST(QueryEndToEnd, QuestionPhraseWordsAreNotLookedUp) {
  TempDir root("query-e2e-question");
  write_file(root.path() / "trip.md",
             "# Caroline's trip\n\nCaroline went to Sweden in May and stayed there for three "
             "weeks before flying home.\n");
  // Bait for the first question: it repeats "long" but names neither Caroline nor Sweden, so a
  // lookup of "long" would bring it in.
  write_file(root.path() / "island.md",
             "# Long Island\n\nLong Island is long. The Long Island railroad runs long trains "
             "to Long Beach.\n");
  // The same kind of bait for the second question, through the word "far".
  write_file(root.path() / "lake.md",
             "# The lake\n\nMelanie painted a sunrise over the lake far from town.\n");
  TempDir cwd("query-e2e");
  for (const char* question :
       {"How long did Caroline stay in Sweden?", "how far did Caroline travel to Sweden"}) {
    const ProgramRun run = run_in(cwd.path(), {"query", question, root.path().string()});
    ASSERT_EQ(run.status, 0) << question << ": " << run.err;
    const json out = json::parse(run.out);
    EXPECT_EQ(out.at("analysis").at("kind"), "Other") << question;
    const json& results = out.at("results");
    // Must stop the test when there are no hits, because `results[0]` is read next.
    ASSERT_FALSE(results.empty()) << run.out;
    EXPECT_EQ(results[0].at("doc_id"), "trip.md") << run.out;
    for (const json& hit : results) {
      // Every hit is checked, not just the first, so a bait page listed lower down for "long" or
      // "far" still fails.
      for (const char* list : {"matched_entities", "matched_terms"}) {
        for (const json& word : hit.at(list)) {
          EXPECT_NE(word, "long") << question << ": " << hit.at("doc_id") << " " << list;
          EXPECT_NE(word, "far") << question << ": " << hit.at("doc_id") << " " << list;
        }
      }
    }
  }
}

TEST(QueryEndToEnd, AggregationByQuestion) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  struct Case {
    const char* query;
    // Also selects the check in the loop: with nullptr, `answer` is never read.
    const char* intent;  // nullptr: "aggregation" is null
    const char* answer;
  };
  const std::vector<Case> cases = {
      // The two yearly plans are the evidence.
      {"how many plans are there?", "count", "2"},
      {"what is the capital of France?", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_in(cwd.path(), {"query", c.query, ws.root().string()});
    ASSERT_EQ(run.status, 0) << c.query << ": " << run.err;
    const json out = json::parse(run.out);
    if (c.intent == nullptr) {
      // Matched on the raw text, which also pins "aggregation" as the last key, directly before
      // the closing brace and the final newline.
      EXPECT_NE(run.out.find("\n  \"aggregation\": null\n}\n"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(out.at("aggregation").at("intent"), c.intent) << run.out;
      EXPECT_EQ(out.at("aggregation").at("answer_text"), c.answer) << run.out;
      EXPECT_EQ(out.at("aggregation").at("evidence_count"),
                out.at("aggregation").at("citations").size());
    }
  }
}

TEST(QueryEndToEnd, ContextByDocTakesOneChunkPerDocumentInHitOrder) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  const std::string text = "release notes staging checklist deploy guide";
  // The plain query supplies the reference ranking for the context request below; both use the
  // same text and pages.
  const ProgramRun query = run_in(cwd.path(), {"query", text, ws.root().string()});
  ASSERT_EQ(query.status, 0) << query.err;
  const ProgramRun run = run_in(cwd.path(), {"context", text, ws.root().string(), "--count", "3",
                                             "--llm-chunk-strategy", "by-doc"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      printed_keys(run.out),
      (std::vector<std::string>{"mode", "query", "generated_at_unix", "corpus_path", "elapsed_ms",
                                "chunk_result_count", "top_chunks", "prompt_policy"}));
  const json out = json::parse(run.out);
  EXPECT_EQ(out.at("mode"), "llm_context");
  EXPECT_EQ(out.at("corpus_path"), ws.root().string());
  const json& chunks = out.at("top_chunks");
  ASSERT_EQ(chunks.size(), 3u) << run.out;
  EXPECT_EQ(out.at("chunk_result_count"), 3u);
  const std::vector<std::string> docs = doc_ids(chunks);
  // The set drops repeats, so a size of 3 means that the three chunks come from three different
  // documents.
  EXPECT_EQ(std::set<std::string>(docs.begin(), docs.end()).size(), 3u);
  // In the order of the documents' first hits (the plain query's top 5 lead the context's 20).
  const std::vector<std::string> hits = doc_ids(json::parse(query.out).at("results"));
  // Position in `hits` of the previous chunk's document; each next one may not lie before it.
  // Documents found at 0, 2, 3 pass, while 0, 3, 2 fails at the third because 2 is less than 3.
  size_t last = 0;
  for (const std::string& doc : docs) {
    const auto at = std::find(hits.begin(), hits.end(), doc);
    // Must end the test when the document is missing, since the position computed below would
    // otherwise be that of `end()`.
    ASSERT_NE(at, hits.end()) << doc;
    EXPECT_GE(static_cast<size_t>(at - hits.begin()), last) << doc;
    last = static_cast<size_t>(at - hits.begin());
  }
}

TEST(QueryEndToEnd, ContextChunkCountIsClamped) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  struct Case {
    const char* count;
    // An upper bound only, as the fixture may yield fewer than 50 chunks. For "0" it meets the
    // lower bound checked below, so exactly one chunk must come back.
    size_t at_most;
  };
  for (const Case& c : std::vector<Case>{{"0", 1}, {"100", 50}}) {
    const ProgramRun run = run_in(cwd.path(), {"context", "deploy release staging runbook plan",
                                               ws.root().string(), "--count", c.count});
    ASSERT_EQ(run.status, 0) << c.count << ": " << run.err;
    const json out = json::parse(run.out);
    EXPECT_GE(out.at("top_chunks").size(), 1u) << c.count;
    EXPECT_LE(out.at("top_chunks").size(), c.at_most) << c.count;
    EXPECT_EQ(out.at("chunk_result_count"), out.at("top_chunks").size());
  }
}

TEST(QueryEndToEnd, SimplifiedContextIsSortedWithTextChunks) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  const std::string text = "deploy guide rollback";
  const ProgramRun full = run_in(cwd.path(), {"context", text, ws.root().string()});
  // The option is spelled `--simplifed`, and the run must exit with 0 given that spelling.
  const ProgramRun simple =
      run_in(cwd.path(), {"context", text, ws.root().string(), "--simplifed"});
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(simple.status, 0) << simple.err;
  EXPECT_EQ(printed_keys(simple.out),
            (std::vector<std::string>{"chunk_result_count", "corpus_path", "elapsed_ms",
                                      "generated_at_unix", "mode", "prompt_policy", "query",
                                      "top_chunks"}));
  // Parsing sorts the keys and `dump(2)` prints them with two-space indents, so equality holds
  // only if the program's output is sorted at every level, indented the same way and ended by one
  // newline.
  EXPECT_EQ(simple.out, json::parse(simple.out).dump(2) + "\n");
  // Copied into a value on purpose of lifetime: `at` returns a reference into the temporary made
  // by `parse`, which is gone after this statement.
  const json chunks = json::parse(simple.out).at("top_chunks");
  const json records = json::parse(full.out).at("top_chunks");
  ASSERT_GE(records.size(), 1u);
  // Equal sizes are required before the loop, which indexes both arrays with the same `i`. Each
  // simplified chunk must be the bare "text" string of the full record at that position.
  ASSERT_EQ(chunks.size(), records.size());
  for (size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i], records[i].at("text")) << i;
}

// With both options the context request runs, with the --llm-context text.
TEST(QueryEndToEnd, ContextWinsOverQuery) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  const ProgramRun run = run_in(cwd.path(), {"--query", "alpha", "--llm-context",
                                             "deploy guide rollback", ws.root().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json out = json::parse(run.out);
  EXPECT_EQ(out.at("mode"), "llm_context");
  EXPECT_EQ(out.at("query"), "deploy guide rollback");
}

TEST(QueryEndToEnd, FolderWithoutMarkdownAnswersNothingTwice) {
  TempDir root("query-e2e-empty");
  write_file(root.path() / "notes.txt", "not markdown");
  TempDir cwd("query-e2e");
  // The second pass repeats the request in the same working directory, so whatever the first left
  // there must not change the empty answer or add a warning.
  for (int run_number = 1; run_number <= 2; ++run_number) {
    const ProgramRun run = run_in(cwd.path(), {"query", "anything", root.path().string()});
    EXPECT_EQ(run.status, 0) << run_number << ": " << run.err;
    // A file that is not Markdown is passed over silently; it does not count as skipped.
    EXPECT_EQ(run.err, "") << run_number;
    EXPECT_NE(run.out.find("\n  \"result_count\": 0,\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n  \"results\": [],\n"), std::string::npos) << run.out;
  }
}

// A cache that cannot be written warns once; the answer is still printed.
TEST(QueryEndToEnd, UnwritableCacheWarnsAndAnswers) {
  FixtureWorkspace ws;
  TempDir cwd("query-e2e");
  // A regular file under the cache folder's name keeps the folder from being created. Unlike
  // removed write permission, this also holds when the tests run as root.
  write_file(cwd.path() / ".kelvarin-cache", "a file, not a folder");
  const ProgramRun run = run_in(cwd.path(), {"query", "deploy guide", ws.root().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Only the start is pinned, because the text after the colon gives the cause of the failure.
  EXPECT_TRUE(run.err.starts_with(kQuerySkipWarning + "warning: unable to persist query cache: "))
      << run.err;
  // Two newlines mean two lines, the skipped-file warning and the cache warning, so a second cache
  // warning would fail here.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  EXPECT_GE(json::parse(run.out).at("results").size(), 1u) << run.out;
}

}  // namespace
}  // namespace kelvarin::testing
