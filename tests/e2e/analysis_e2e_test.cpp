// Corpus analysis, the graph exports and the ontology export through the built program, on a copy
// of a small corpus: docs/a/ holds the pages "api-gateway", "auth", "release notes", "rate-limit"
// and "rate-limits" (two names that share their spaced forms), with a "Quick Start Guide" and
// "Related pages" heading, a code block and inline code naming a concept, pages that link to
// themselves, a dangling link and a heading with a double quote, a backslash and a closing script
// tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

fs::path analysis_fixture() {
  return fs::path(KELVARIN_FIXTURES_DIR) / "analysis";
}

// Compares with a golden file of the analysis fixture; with KELVARIN_UPDATE_GOLDEN set, rewrites
// it first.
std::string golden(std::string_view name, const std::string& actual) {
  const fs::path path = analysis_fixture() / "golden" / name;
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) write_file(path, actual);
  return read_file(path);
}

// A copy of the corpus in a fresh folder, with room beside it for outputs. The files' times (the
// documents' timestamps) are fixed: 1,700,000,000 seconds plus 1,000 per file in byte order.
class Corpus {
 public:
  Corpus() {
    root_ = dir_.path() / "corpus";
    fs::copy(analysis_fixture() / "pages", root_, fs::copy_options::recursive);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::int64_t t = 1'700'000'000;
    for (const fs::path& file : files) {
      set_file_time(file, t);
      t += 1000;
    }
  }
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path root_;
};

// A folder holding `files` (relative path, content).
class SmallCorpus {
 public:
  explicit SmallCorpus(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(root());
    for (const auto& [name, content] : files)
      write_file(root() / name, content);
  }
  fs::path root() const { return dir_.path() / "corpus"; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(AnalysisEndToEnd, ReportsAndListings) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  const Case cases[] = {
      {{"analyze"}, "analyze.txt"},
      {{"--analyze"}, "analyze.txt"},
      {{"--show-concepts"}, "show-concepts.txt"},
      {{"--debug-matches"}, "debug-matches.txt"},
      {{"--show-chunk-graph-stats"}, "chunk-graph-stats.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Corpus corpus;
    std::vector<std::string> args = c.args;
    args.push_back(corpus.root().string());
    const ProgramRun run = kelvarin(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden(c.golden, run.out));
    // Nothing is written beside the corpus, nor into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(corpus.dir()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(corpus.root() / ".kelvarin"));
  }
}

TEST(AnalysisEndToEnd, SmallCorpora) {
  const std::string noise_only =
      "Suggested config:\n"
      "{\n"
      "  \"stopwords\": [],\n"
      "  \"ignore_sections\": [\"unscoped\", \"related\"],\n"
      "  \"ignore_crossref_sections\": [\"unscoped\", \"related\"],\n"
      "  \"ignore_paths\": [],\n"
      "  \"allowlist_concepts\": []\n"
      "}\n"
      "\n"
      "Stats:\n"
      "pages: 0\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string option;
    std::string out;
  };
  const Case cases[] = {
      {"noise pages only",
       {{"docs/setup.md", "# Setup\nsetup and api\n"}, {"docs/api.md", "api\n"}},
       "--analyze",
       noise_only},
      {"no pages", {}, "--analyze", noise_only},
      {"one page mentioning its own concept",
       {{"widget.md", "A widget, said the widget.\n"}},
       "--analyze",
       "Suggested config:\n"
       "{\n"
       "  \"stopwords\": [\"widget\"],\n"
       "  \"ignore_sections\": [\"unscoped\"],\n"
       "  \"ignore_crossref_sections\": [\"unscoped\"],\n"
       "  \"ignore_paths\": [],\n"
       "  \"allowlist_concepts\": []\n"
       "}\n"
       "\n"
       "Stats:\n"
       "pages: 1\n"
       "top concepts:\n"
       "- widget (1)\n"
       "top sections:\n"
       "- unscoped (1)\n"},
      {"concepts without patterns", {{"docs/setup.md", "setup\n"}}, "--show-concepts", ""},
      {"matches without patterns", {{"docs/setup.md", "setup\n"}}, "--debug-matches", ""},
      {"chunk statistics without chunks",
       {},
       "--show-chunk-graph-stats",
       "{\n"
       "  \"chunk_nodes\": 0,\n"
       "  \"chunk_edges\": 0,\n"
       "  \"next_edges\": 0,\n"
       "  \"doc_link_edges\": 0,\n"
       "  \"docs_with_chunks\": 0,\n"
       "  \"avg_chunks_per_doc\": 0.0\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallCorpus corpus(c.files);
    const ProgramRun run = kelvarin({c.option, corpus.root().string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
}

// The ignored paths of the configuration are dropped before the analysis.
TEST(AnalysisEndToEnd, IgnoredPathsAreLeftOut) {
  Corpus corpus;
  write_file(corpus.root() / "kelvarin.json", R"({"ignore_paths": ["RATE-LIMIT"]})");
  const ProgramRun run = kelvarin({"--debug-matches", corpus.root().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("rate-limit"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("docs/a/api-gateway.md\n"), std::string::npos) << run.out;
}

TEST(GraphExportEndToEnd, EveryLevelAndFormat) {
  struct Case {
    std::string format;
    std::string level;
    std::string golden;
    std::string report;  // the format's and the level's names
  };
  const Case cases[] = {
      {"dot", "doc", "graph-doc.dot", "Dot, level=Doc"},
      {"json", "doc", "graph-doc.json", "Json, level=Doc"},
      {"cytoscape-html", "doc", "graph-doc.html", "CytoscapeHtml, level=Doc"},
      {"dot", "chunk", "graph-chunk.dot", "Dot, level=Chunk"},
      {"json", "chunk", "graph-chunk.json", "Json, level=Chunk"},
      {"cytoscape-html", "chunk", "graph-chunk.html", "CytoscapeHtml, level=Chunk"},
      {"dot", "entity", "graph-entity.dot", "Dot, level=Entity"},
      {"json", "entity", "graph-entity.json", "Json, level=Entity"},
      {"cytoscape-html", "entity", "graph-entity.html", "CytoscapeHtml, level=Entity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Corpus corpus;
    const std::string out = "exports/" + c.golden;
    const ProgramRun run = kelvarin(
        {"export", "graph", c.format, "corpus", "--level", c.level, "--output", out}, corpus.dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Wrote graph export (" + c.report + ") with 5 pages to " + out + "\n");
    const std::string text = read_file(corpus.dir() / out);
    EXPECT_EQ(text, golden(c.golden, text));
  }
}

TEST(GraphExportEndToEnd, EmptyGraph) {
  SmallCorpus corpus({});
  ProgramRun run =
      kelvarin({"export", "graph", "dot", "corpus", "--output", "g.dot"}, corpus.dir());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Wrote graph export (Dot, level=Doc) with 0 pages to g.dot\n");
  EXPECT_EQ(read_file(corpus.dir() / "g.dot"),
            "digraph kelvarin_graph {\n  rankdir=LR;\n  node [shape=box, style=rounded];\n}");
}

// Without --graph-out every format goes to the one default name.
TEST(GraphExportEndToEnd, DefaultOutputName) {
  Corpus corpus;
  const ProgramRun run = kelvarin({"--export-graph", "json", "corpus"}, corpus.dir());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Wrote graph export (Json, level=Doc) with 5 pages to kelvarin-graph.dot\n");
  EXPECT_EQ(read_file(corpus.dir() / "kelvarin-graph.dot"),
            read_file(analysis_fixture() / "golden" / "graph-doc.json"));
}

TEST(GraphExportEndToEnd, RefusedOutputPaths) {
  struct Case {
    std::string name;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"a linked output path", "linked.dot", "refusing to write: output path is a symlink"},
      {"a directory", "folder", "refusing to write: output path is a directory"},
      {"a parent traversal", "a/../b.dot", "refusing to write: parent traversal is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Corpus corpus;
    write_file(corpus.dir() / "target.txt", "keep me");
    fs::create_symlink("target.txt", corpus.dir() / "linked.dot");
    fs::create_directory(corpus.dir() / "folder");
    fs::create_directory(corpus.dir() / "a");
    const ProgramRun run =
        kelvarin({"export", "graph", "dot", "corpus", "--output", c.output}, corpus.dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.error + "\n");
    EXPECT_EQ(read_file(corpus.dir() / "target.txt"), "keep me");
    EXPECT_TRUE(fs::is_empty(corpus.dir() / "folder"));
    EXPECT_TRUE(fs::is_empty(corpus.dir() / "a"));
    EXPECT_FALSE(fs::exists(corpus.dir() / "b.dot"));
  }
}

// The program's clock cannot be fixed from outside, so the time is compared as a number; the
// golden file comes from the engine's own test at a fixed time.
TEST(OntologyExportEndToEnd, Golden) {
  Corpus corpus;
  const ProgramRun run = kelvarin({"export", "ontology", "corpus", "--output", "out/ontology.json",
                                   "--tier1-ner-provider", "heuristic"},
                                  corpus.dir());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Wrote ontology export with 5 docs to out/ontology.json\n");
  std::string text = read_file(corpus.dir() / "out" / "ontology.json");
  const std::string key = "\n  \"generated_at_unix\": ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
  const size_t digits = at + key.size();
  const size_t end = text.find(',', digits);
  ASSERT_NE(end, std::string::npos);
  EXPECT_GT(std::stoull(text.substr(digits, end - digits)), 1'700'000'000u);
  text.replace(digits, end - digits, "1700000000");
  EXPECT_EQ(text, read_file(analysis_fixture() / "golden" / "ontology.json"));
  // The export keeps nothing else: no query cache, no state directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(corpus.dir()), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(corpus.root() / ".kelvarin"));
}

TEST(OntologyExportEndToEnd, DefaultsAndRefusal) {
  Corpus corpus;
  // The default entity provider is spaCy; without it the heuristic ranker stands in, with at most
  // warnings on standard error.
  ProgramRun run = kelvarin({"--export-ontology", "corpus"}, corpus.dir());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote ontology export with 5 docs to kelvarin-ontology.json\n");
  EXPECT_TRUE(run.err.empty() || run.err.starts_with("warning: ")) << run.err;
  EXPECT_TRUE(fs::is_regular_file(corpus.dir() / "kelvarin-ontology.json"));

  write_file(corpus.dir() / "target.txt", "keep me");
  fs::create_symlink("target.txt", corpus.dir() / "linked.json");
  run = kelvarin({"export", "ontology", "corpus", "--output", "linked.json", "--tier1-ner-provider",
                  "heuristic"},
                 corpus.dir());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: refusing to write: output path is a symlink\n");
  EXPECT_EQ(read_file(corpus.dir() / "target.txt"), "keep me");
}

}  // namespace
}  // namespace kelvarin::testing
