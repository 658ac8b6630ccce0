// The index dump, the lint review with its query cache, and the extraction listings, through the
// built program on a copy of the fixture workspace, each run in a fresh working directory (the
// cache lives there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kProjectSkipWarning = "warning: skipped 1 Markdown file (1 not valid UTF-8)\n";

const std::string kReviewLines =
    "Issues:\n"
    "- Low link density in .drafts/idea.md (outgoing 0, avg 0.7)\n"
    "- Low link density in empty.md (outgoing 0, avg 0.7)\n"
    "- Low link density in release-notes.md (outgoing 0, avg 0.7)\n"
    "- Low link density in staging-checklist.md (outgoing 0, avg 0.7)\n"
    "- Unreachable page: .drafts/idea.md\n"
    "- Unreachable page: archive/2023-plan.md\n"
    "- Unreachable page: archive/2024-plan.md\n"
    "- Unreachable page: empty.md\n"
    "- Unreachable page: release-notes.md\n"
    "- Unreachable page: staging-checklist.md\n"
    "- Missing cross-ref in .drafts/idea.md -> [[runbook]] (high)\n"
    "- Missing cross-ref in deploy-guide.md -> [[release notes]] (high)\n"
    "- Missing cross-ref in deploy-guide.md -> [[staging checklist]] (high)\n"
    "- Missing cross-ref in ops/runbook.md -> [[staging checklist]] (high)\n"
    "- Missing cross-ref in release-notes.md -> [[deploy guide]] (high)\n";

// The pages the walk reads, in its order.
const char* const kPages[] = {".drafts/idea.md",
                              "archive/2023-plan.md",
                              "archive/2024-plan.md",
                              "deploy-guide.md",
                              "empty.md",
                              "index.md",
                              "ops/runbook.md",
                              "release-notes.md",
                              "staging-checklist.md"};

// How often `needle` occurs in `text`.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The spaCy helper could not be used, so the build ranked with the heuristic: the index was built.
bool rebuilt(const ProgramRun& run) {
  return count(run.err, "warning: spacy ranker unavailable for model ") == 1;
}

// The names in the cache folder.
std::vector<std::string> cache_entries(const fs::path& cwd) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cwd / ".kelvarin-cache"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProjectIndexEndToEnd, IndexPrintsTheExportAndLeavesTheCache) {
  FixtureWorkspace ws;
  TempDir cwd;
  const ProgramRun run =
      kelvarin({"index", ws.root().string(), "--tier1-ner-provider", "heuristic"}, cwd.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, kProjectSkipWarning);
  EXPECT_TRUE(run.out.starts_with("{\n  \"docs\": {\n    \".drafts/idea.md\": {\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n}\n"));
  for (const char* page : kPages) {
    EXPECT_EQ(count(run.out, std::string("\n    \"") + page + "\": {\n      \"doc_id\": "), 1u)
        << page;
  }
  size_t at = 0;
  for (const char* key :
       {"entity_to_docs", "term_to_docs", "claim_to_docs", "topic_to_docs", "doc_type_to_docs"}) {
    at = run.out.find(std::string("\n  \"") + key + "\": ", at);
    EXPECT_NE(at, std::string::npos) << key;
  }
  EXPECT_NE(run.out.find("\"key_entities\": [\n"), std::string::npos);

  const std::vector<std::string> names = cache_entries(cwd.path());
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  const std::string key = names[0].substr(0, names[0].find('.'));
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{16}"))) << key;
  // The record of the pages the build walked, so that the next query reads only what changed.
  EXPECT_EQ(names, (std::vector<std::string>{key + ".core.bin", key + ".index", key + ".json",
                                             key + ".pages"}));
  EXPECT_TRUE(fs::is_directory(cwd.path() / ".kelvarin-cache" / (key + ".index") / "lexical"));
  EXPECT_TRUE(read_file(cwd.path() / ".kelvarin-cache" / (key + ".json"))
                  .starts_with("{\"version\":\"v2-query-cache\",\"path\":"));
}

// Both spellings print the redacted form, which keeps only the documents' public fields and the
// topic and kind maps.
TEST(ProjectIndexEndToEnd, RedactedIndex) {
  FixtureWorkspace ws;
  std::vector<std::string> outs;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--index-redacted"},
        std::vector<std::string>{"--index", "--index-redacted"}}) {
    TempDir cwd;
    std::vector<std::string> args = options;
    args.insert(args.end(), {ws.root().string(), "--tier1-ner-provider", "heuristic"});
    const ProgramRun run = kelvarin(args, cwd.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kProjectSkipWarning);
    EXPECT_TRUE(run.out.starts_with("{\n  \"docs\": {\n    \".drafts/idea.md\": {\n")) << run.out;
    EXPECT_NE(run.out.find("\n  \"topic_to_docs\": "), std::string::npos);
    EXPECT_EQ(run.out.find("\"entity_to_docs\""), std::string::npos);
    EXPECT_EQ(run.out.find("\"key_entities\""), std::string::npos);
    EXPECT_EQ(count(run.out, "\"provenance\": {"), std::size(kPages));
    outs.push_back(run.out);
  }
  EXPECT_EQ(outs[0], outs[1]);
}

// The review's lines are exact and its status 0 however it is asked for; with the helper missing
// the first run builds (and warns), the next ones answer from the cache.
TEST(ProjectIndexEndToEnd, ReviewReusesTheCacheUntilSomethingChanges) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent");
  FixtureWorkspace ws;
  TempDir cwd;
  const std::string root = ws.root().string();
  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> before;
    bool rebuilds;
  };
  const std::vector<Step> steps = {
      {"first run", {"review", root}, [] {}, true},
      {"unchanged", {"review", root}, [] {}, false},
      {"--review", {"--review", root}, [] {}, false},
      {"a page touched",
       {"review", root},
       [&] { set_file_time(ws.root() / "index.md", 1'800'000'000); },
       true},
      {"after the touch", {"review", root}, [] {}, false},
      // A path that matches no page still selects another index configuration.
      {"an ignored path added",
       {"review", root},
       [&] { write_file(ws.root() / "kelvarin.json", R"({"ignore_paths": ["nothing-here"]})"); },
       true},
      {"with the ignored path", {"review", root}, [] {}, false},
      {"another language", {"review", root, "--lang", "en"}, [] {}, true},
      {"that language again", {"review", root, "--lang", "en"}, [] {}, false},
      {"the first settings", {"review", root}, [] {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const ProgramRun run = kelvarin(step.args, cwd.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kReviewLines);
    EXPECT_EQ(rebuilt(run), step.rebuilds) << run.err;
    EXPECT_TRUE(run.err.starts_with(kProjectSkipWarning)) << run.err;
    if (!step.rebuilds) {
      EXPECT_EQ(run.err, kProjectSkipWarning);
    }
  }
}

// Page names come from the corpus: one that holds a colour sequence or a line feed is shown with
// its control characters escaped, so the review neither drives the terminal nor prints a line the
// name forged.
TEST(ProjectIndexEndToEnd, ReviewEscapesHostilePageNames) {
  TempDir project;
  write_file(project.path() / "index.md", "# Index\n\nSee [[a]].\n");
  write_file(project.path() / "a.md", "# A\n\nSee [[index]].\n");
  write_file(project.path() / "\x1b[31mred \x1b[0m.md", "# Red\n");
  write_file(project.path() / "x\n- Orphan page: forged.md", "# X\n");
  TempDir cwd;
  const ProgramRun run = kelvarin(
      {"review", project.path().string(), "--tier1-ner-provider", "heuristic"}, cwd.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Issues:\n"
            "- Low link density in \\e[31mred \\e[0m.md (outgoing 0, avg 0.5)\n"
            "- Low link density in x\\n- Orphan page: forged.md (outgoing 0, avg 0.5)\n"
            "- Unreachable page: \\e[31mred \\e[0m.md\n"
            "- Unreachable page: x\\n- Orphan page: forged.md\n");
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
}

// Without a command word, options alone run the review of the working directory.
TEST(ProjectIndexEndToEnd, OptionsAloneRunTheReviewOfTheWorkingDirectory) {
  FixtureWorkspace ws;
  const ProgramRun run = kelvarin({"--tier1-ner-provider", "heuristic"}, ws.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kReviewLines);
  EXPECT_EQ(run.err, kProjectSkipWarning);
  EXPECT_TRUE(fs::is_directory(ws.root() / ".kelvarin-cache"));
}

TEST(ProjectIndexEndToEnd, ReviewWithoutIssues) {
  TempDir project;
  write_file(project.path() / "a.md", "# A\n\nSee [[b]].\n");
  write_file(project.path() / "b.md", "# B\n\nSee [[a]].\n");
  TempDir cwd;
  const ProgramRun run = kelvarin(
      {"review", project.path().string(), "--tier1-ner-provider", "heuristic"}, cwd.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "No issues found\n");
  EXPECT_EQ(run.err, "");
}

// A core that cannot be loaded is one warning and a rebuild from the pages; the cache is saved
// again, so the next run is quiet.
TEST(ProjectIndexEndToEnd, DeletedCoreFallsBackOnce) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent");
  FixtureWorkspace ws;
  TempDir cwd;
  const std::vector<std::string> args = {"review", ws.root().string()};
  ASSERT_TRUE(rebuilt(kelvarin(args, cwd.path())));
  for (const std::string& name : cache_entries(cwd.path())) {
    if (name.ends_with(".core.bin")) fs::remove(cwd.path() / ".kelvarin-cache" / name);
  }
  ProgramRun run = kelvarin(args, cwd.path());
  EXPECT_EQ(run.out, kReviewLines);
  EXPECT_TRUE(rebuilt(run)) << run.err;
  EXPECT_EQ(count(run.err, "warning: binary core cache load failed (falling back): "), 1u)
      << run.err;
  run = kelvarin(args, cwd.path());
  EXPECT_EQ(run.out, kReviewLines);
  EXPECT_EQ(run.err, kProjectSkipWarning);
}

// A cache folder that cannot be one: the review warns that it could not keep the index and still
// prints its lines.
TEST(ProjectIndexEndToEnd, CacheFolderIsAFile) {
  FixtureWorkspace ws;
  TempDir cwd;
  write_file(cwd.path() / ".kelvarin-cache", "not a folder");
  for (int i = 0; i < 2; ++i) {
    const ProgramRun run =
        kelvarin({"review", ws.root().string(), "--tier1-ner-provider", "heuristic"}, cwd.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kReviewLines);
    EXPECT_EQ(count(run.err, "warning: unable to persist review search index: "), 1u) << run.err;
    EXPECT_TRUE(fs::is_regular_file(cwd.path() / ".kelvarin-cache"));
  }
}

// The index dump warns with its own words when it cannot keep the index.
TEST(ProjectIndexEndToEnd, IndexDumpCannotPersist) {
  FixtureWorkspace ws;
  TempDir cwd;
  write_file(cwd.path() / ".kelvarin-cache", "not a folder");
  const ProgramRun run =
      kelvarin({"index", ws.root().string(), "--tier1-ner-provider", "heuristic"}, cwd.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("{\n  \"docs\": {\n")) << run.out;
  EXPECT_EQ(count(run.err, "warning: unable to persist query cache: "), 1u) << run.err;
}

// The spaCy provider without an interpreter: one warning line, then the heuristic entities of
// every page, exactly what the heuristic provider prints.
TEST(ProjectIndexEndToEnd, Tier1EntitiesFallBackToTheHeuristic) {
  FixtureWorkspace ws;
  TempDir cwd;
  const ProgramRun heuristic =
      kelvarin({"--show-tier1-entities", ws.root().string(), "--tier1-ner-provider", "heuristic"},
               cwd.path());
  EXPECT_EQ(heuristic.status, 0);
  EXPECT_EQ(heuristic.err, kProjectSkipWarning);
  for (const char* page : kPages) {
    EXPECT_EQ(
        count(heuristic.out, std::string("    \"id\": \"") + page + "\",\n    \"source\": \"" +
                                 page + "\",\n    \"key_entities\": ["),
        1u)
        << page;
  }
  EXPECT_EQ(count(heuristic.out, "\"source\": \"heuristic-scored\""),
            count(heuristic.out, "\"label\": "));
  EXPECT_FALSE(fs::exists(cwd.path() / ".kelvarin-cache"));

  const ScopedEnv python("SPACY_PYTHON", "/nonexistent");
  const ProgramRun spacy = kelvarin({"--show-tier1-entities", ws.root().string()}, cwd.path());
  EXPECT_EQ(spacy.status, 0);
  EXPECT_EQ(spacy.out, heuristic.out);
  EXPECT_TRUE(spacy.err.starts_with(kProjectSkipWarning)) << spacy.err;
  EXPECT_EQ(count(spacy.err, "warning: "), 2u) << spacy.err;
  EXPECT_TRUE(std::regex_search(
      spacy.err,
      std::regex("\nwarning: spacy ranker unavailable \\([^\n]+\\), falling back to heuristic\n$")))
      << spacy.err;
}

TEST(ProjectIndexEndToEnd, Tier1TermsByRake) {
  FixtureWorkspace ws;
  TempDir cwd;
  const ProgramRun run = kelvarin(
      {"--show-tier1-terms", "--tier1-term-ranker", "rake", ws.root().string()}, cwd.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, kProjectSkipWarning);
  EXPECT_TRUE(
      run.out.starts_with("[\n  {\n    \"id\": \".drafts/idea.md\",\n    \"source\": "
                          "\".drafts/idea.md\",\n    \"important_terms\": [\n      {\n"
                          "        \"term\": \"rough idea\",\n        \"score\": 4.0,\n"
                          "        \"source\": \"rake-style\"\n      },\n"))
      << run.out;
  for (const char* page : kPages)
    EXPECT_EQ(count(run.out, std::string("    \"id\": \"") + page + "\",\n"), 1u) << page;
  // A page without terms keeps its record.
  EXPECT_EQ(count(run.out,
                  "    \"id\": \"empty.md\",\n    \"source\": \"empty.md\",\n"
                  "    \"important_terms\": []\n"),
            1u);
  EXPECT_EQ(count(run.out, "\"source\": \"rake-style\""), count(run.out, "\"term\": "));
  EXPECT_GT(count(run.out, "\"term\": "), 0u);
  EXPECT_TRUE(run.out.ends_with("\n]\n"));
}

TEST(ProjectIndexEndToEnd, EmptyCorpusListsNothing) {
  const ScopedEnv python("SPACY_PYTHON", "/nonexistent");
  TempDir corpus;
  for (const char* option : {"--show-tier1-entities", "--show-tier1-terms"}) {
    const ProgramRun run = kelvarin({option, corpus.path().string()}, corpus.path());
    EXPECT_EQ(run.status, 0) << option;
    EXPECT_EQ(run.out, "[]\n") << option;
  }
}

}  // namespace
}  // namespace kelvarin::testing
