/*
 * Builds small Markdown workspaces on disk and checks that the ways of turning them into source
 * documents agree. The graph path goes from a walk through the graph and the ignore filter to the
 * documents; a golden file and hand-written values pin it down first. Its output is then the
 * reference for the two paths that start from a walk's shared pages, one making the documents
 * afresh and one keeping them between calls. Those later tests edit a folder step by step with one
 * page cache, so each step depends on the ones before it.
 */
#include "workspace/adapters/source_documents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "workspace/adapters/workspace_fixture.hpp"

namespace kelvarin::workspace::adapters {
namespace {

using testing::FixtureWorkspace;
using testing::TempDir;
using testing::write_file;

// The limits are the same numbers the later tests pass to the walk and the corpus. A failed build
// is recorded as a test failure but still gives back an empty graph, so callers carry on and
// should check sizes before they index.
workspace::graph::Graph build(const std::filesystem::path& root) {
  auto g = workspace::graph::Graph::build(root, 5'000'000, 50'000, 20, 100'000'000);
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::move(g).value() : workspace::graph::Graph{};
}

// Keeps the order of the graph's pages, so comparing the result checks order as well as
// membership.
std::vector<std::string> page_paths(const workspace::graph::Graph& g) {
  std::vector<std::string> out;
  for (const workspace::graph::Page& page : g.pages)
    out.push_back(page.rel_path);
  return out;
}

// Read next to page_paths to show that records are filtered in step with pages and stay in the
// same order.
std::vector<std::string> record_sources(const workspace::graph::Graph& g) {
  std::vector<std::string> out;
  for (const workspace::graph::Tier0Record& record : g.tier0_records)
    out.push_back(record.source);
  return out;
}

// Relies on the file times that FixtureWorkspace sets, since timestamps are part of the golden
// text. With KELVARIN_UPDATE_GOLDEN set the golden file is rewritten before it is read back, so
// that comparison then passes whatever the documents hold.
TEST(SourceDocumentsTest, FixtureGivesGoldenDocuments) {
  FixtureWorkspace ws;
  std::vector<records::source::SourceDocument> docs = graph_to_source_documents(build(ws.root()));
  // Has to be fatal, because docs[3] is indexed further down.
  ASSERT_EQ(docs.size(), 9u);
  const std::string actual = records::source::to_json_pretty(docs) + "\n";
  EXPECT_EQ(actual, testing::golden_or_update("source_documents.json", actual));
  // A graph kept by the caller gives the same documents as one handed over.
  const workspace::graph::Graph kept = build(ws.root());
  EXPECT_EQ(records::source::to_json_pretty(graph_to_source_documents(kept)) + "\n", actual);

  const records::source::SourceDocument& guide = docs[3];
  EXPECT_EQ(guide.doc_id, "deploy-guide.md");
  EXPECT_EQ(guide.source, "deploy-guide.md");
  EXPECT_EQ(guide.concept_, "deploy-guide");
  EXPECT_EQ(guide.links, (std::vector<std::string>{"ops/runbook.md"}));
  // The fixture gives its files 1,700,000,000 seconds plus 1,000 for each file before them;
  // deploy-guide.md is fifth in that list, so 1,700,000,000 + 4 * 1,000.
  EXPECT_EQ(guide.timestamp, "1700004000");
  EXPECT_EQ(guide.author_agent, "deploy-bot");
  EXPECT_EQ(guide.filters,
            (std::map<std::string, std::string>{{"supersedes_id", "old-deploy.md"}}));
  EXPECT_FALSE(guide.group_id.has_value());
  EXPECT_TRUE(guide.key_phrases.empty());
  EXPECT_EQ(guide.key_phrase_extraction_hash, "");
}

// A page must still become a document when no record describes it: the optional fields stay unset
// and the length comes from the content itself.
TEST(SourceDocumentsTest, PageWithoutRecord) {
  TempDir dir;
  write_file(dir.path() / "ops" / "runbook.md", "# Runbook\n");
  write_file(dir.path() / "a.md", "Links [[Runbook]] and [[Nowhere]].");
  workspace::graph::Graph g = build(dir.path());
  // Dropped after the build, so the pages and their resolved links stay while the record data is
  // gone.
  g.tier0_records.clear();
  std::vector<records::source::SourceDocument> docs = graph_to_source_documents(g);
  ASSERT_EQ(docs.size(), 2u);
  // Runbook resolves by concept to the page in the subfolder; Nowhere matches no page and leaves
  // no entry behind.
  EXPECT_EQ(docs[0].links, (std::vector<std::string>{"ops/runbook.md"}));
  EXPECT_FALSE(docs[0].timestamp.has_value());
  EXPECT_FALSE(docs[0].author_agent.has_value());
  EXPECT_EQ(docs[0].doc_length, docs[0].content.size());
  EXPECT_TRUE(docs[0].filters.empty());
}

TEST(SourceDocumentsTest, IgnorePaths) {
  TempDir dir;
  for (const char* path :
       {"archive/a.md", "Old-ARCHIVE.md", "notes/archive-2024/b.md", "keep.md", "notes/c.md"})
    write_file(dir.path() / path, "text");
  const workspace::graph::Graph built = build(dir.path());

  struct Case {
    const char* name;
    std::vector<std::string> ignore;
    std::vector<std::string> expected;
  };
  // Blank entries must be dropped after trimming, since an empty substring would match every path.
  // The entry "  Archive " shows trimming and case folding together: it removes a folder, a file
  // name in capitals and a folder nested under notes. Expected paths are in byte order, which puts
  // "Old-ARCHIVE.md" before "archive/a.md".
  const Case cases[] = {
      {"empty list", {}, page_paths(built)},
      {"blank entries only", {"", "   "}, page_paths(built)},
      {"substring anywhere, case-insensitive", {"  Archive "}, {"keep.md", "notes/c.md"}},
      {"several entries",
       {"KEEP", "c.md"},
       {"Old-ARCHIVE.md", "archive/a.md", "notes/archive-2024/b.md"}},
  };
  for (const Case& c : cases) {
    // Each case filters the same built graph, so apply_ignore_paths must leave its argument as it
    // was.
    workspace::graph::Graph g = apply_ignore_paths(built, c.ignore);
    EXPECT_EQ(page_paths(g), c.expected) << c.name;
    EXPECT_EQ(record_sources(g), c.expected) << c.name;
    // The graphs keep describing every page.
    EXPECT_EQ(g.page_graph.node_count(), 5u) << c.name;
    // Only pages and records shrink; chunk nodes and the page index still cover ignored pages, so
    // code that uses them after filtering can meet pages that are no longer in the page list.
    EXPECT_EQ(g.chunk_nodes.size(), built.chunk_nodes.size()) << c.name;
    EXPECT_EQ(g.page_index, built.page_index) << c.name;
    EXPECT_EQ(graph_to_source_documents(g).size(), c.expected.size()) << c.name;
  }
}

// The documents of a walk's shared pages are those of the graph path (pages, ignore filter,
// documents) over the same walk, through edits that change what an unchanged page's links resolve
// to: a page that wins a concept, a linked page that goes.
TEST(SourceDocumentsTest, SharedPagesGiveTheDocumentsOfTheGraphPath) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  write_file(root / "a.md",
             "---\nauthor: ann\nsupersedes: old.md\n---\n# A\n[[Runbook]] [[b]] [x](c.md)");
  write_file(root / "b.md", "# B\n[[a]] [[nowhere]]");
  write_file(root / "archive" / "c.md", "# C\n[[b]]");
  write_file(root / "ops" / "runbook.md", "# Runbook\n");
  // Shared by all the steps below; a fresh cache for each step would never exercise reuse of
  // unchanged pages.
  markdown::PageCache cache;
  // The ASSERTs return from this lambda only, so a failed walk ends its own step and the later
  // steps still run.
  const auto expect_same = [&](const char* step) {
    auto walked = markdown::walk_markdown_pages(root, 5'000'000, 50'000, 20, 100'000'000, cache);
    ASSERT_TRUE(walked.ok());
    auto corpus = markdown::build_markdown_corpus(root, 5'000'000, 50'000, 20, 100'000'000);
    ASSERT_TRUE(corpus.ok());
    const workspace::graph::Graph pages = workspace::graph::Graph::pages_of(*corpus);
    // The lists cover no filter, blanks that filter nothing, a case difference, two entries at
    // once, and a page that others link to.
    const std::vector<std::vector<std::string>> ignores = {
        {}, {"", "  "}, {"ARCHIVE"}, {"runbook", "b.md"}, {"a.md"}};
    for (const std::vector<std::string>& ignore : ignores) {
      const std::vector<records::source::SourceDocument> expected =
          graph_to_source_documents(ignore.empty() ? pages : apply_ignore_paths(pages, ignore));
      // Takes the ignore list itself, whereas the graph path needs apply_ignore_paths as a
      // separate step first.
      const std::vector<records::source::SourceDocument> got =
          shared_pages_to_source_documents(walked->pages, ignore);
      EXPECT_EQ(got, expected) << step << ", ignoring " << ignore.size() << " entries"
                               << (ignore.empty() ? "" : " from " + ignore[0]);
    }
  };
  expect_same("first walk");
  // Later walks take the unchanged pages from the cache only once they have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expect_same("settled");
  write_file(root / "z" / "runbook.md", "# Another runbook\n");  // walked last: wins "runbook"
  expect_same("a later page wins a concept");
  // The text of a.md and archive/c.md stays the same, yet their [[b]] links lose their target.
  std::filesystem::remove(root / "b.md");
  expect_same("a linked page gone");
}

// Kept from walk to walk, the documents are those of the graph path and stay the same objects
// except where a page changed or what its links resolve to did.
TEST(SourceDocumentsTest, KeptDocumentsAreRemadeOnlyForWhatChanged) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  write_file(root / "a.md", "# A\n[[Runbook]] [[b]]");
  write_file(root / "b.md", "# B\n[[a]] [[nowhere]]");
  write_file(root / "c.md", "# C\nno links");
  write_file(root / "ops" / "runbook.md", "# Runbook\n");
  // Lets the new files settle before the first walk, so that the second step can already find them
  // unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  markdown::PageCache cache;
  PageDocuments kept;
  std::map<std::string, const records::source::SourceDocument*> last;
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::vector<std::string> ignore;
    std::set<std::string> remade;  // every other document is the same object as before
  };
  // Edits add up from step to step. A new z/runbook.md takes over the concept that a.md links to,
  // so a.md is remade while ops/runbook.md is not. There is no wait after writing it, but the
  // later steps ignore it, so it cannot appear in their sets. The last step also respells "Z/" as
  // "z/", which by itself must remake nothing.
  const Step steps[] = {
      {"first walk", [] {}, {}, {"a.md", "b.md", "c.md", "ops/runbook.md"}},
      {"nothing changed", [] {}, {}, {}},
      {"one page's text",
       [&] {
         // The new text is as long as the old, 12 bytes in all, so the file size alone does not
         // show the change.
         write_file(root / "c.md", "# C\nnew text");
         // Read a second after its change, so that the next walk takes it as unchanged.
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
       },
       {},
       {"c.md"}},
      {"a later page wins a linked concept",
       [&] { write_file(root / "z" / "runbook.md", "# Other\n"); },
       {},
       {"a.md", "z/runbook.md"}},
      {"the winner ignored", [] {}, {"Z/"}, {"a.md"}},
      {"a linked page gone", [&] { std::filesystem::remove(root / "b.md"); }, {"z/"}, {"a.md"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    auto walked = markdown::walk_markdown_pages(root, 5'000'000, 50'000, 20, 100'000'000, cache);
    ASSERT_TRUE(walked.ok());
    // Must run on the same object in each step, as it compares with what the previous call kept.
    const std::vector<SharedDocument> got = kept.documents_of(walked->pages, step.ignore);
    auto corpus = markdown::build_markdown_corpus(root, 5'000'000, 50'000, 20, 100'000'000);
    ASSERT_TRUE(corpus.ok());
    const std::vector<records::source::SourceDocument> expected = graph_to_source_documents(
        apply_ignore_paths(workspace::graph::Graph::pages_of(*corpus), step.ignore));
    ASSERT_EQ(got.size(), expected.size());
    std::set<std::string> remade;
    std::map<std::string, const records::source::SourceDocument*> now;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(*got[i], expected[i]);
      now[got[i]->doc_id] = got[i].get();
      auto before = last.find(got[i]->doc_id);
      // Identity is tested by address: an equal document at a new address still counts as remade,
      // which the value comparison above would not notice.
      if (before == last.end() || before->second != got[i].get()) remade.insert(got[i]->doc_id);
    }
    EXPECT_EQ(remade, step.remade);
    // Counts the documents made by the latest call only; a page that was removed or ignored adds
    // nothing.
    EXPECT_EQ(kept.last_made(), step.remade.size());
    last = std::move(now);
  }
}

}  // namespace
}  // namespace kelvarin::workspace::adapters
