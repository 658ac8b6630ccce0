/*
 * Tests how a Markdown corpus is built: which files a walk takes, what it draws from a page and
 * when it stops. The walk tests lay out files, run a walk and compare its paths, records and skip
 * counters with written-out values. The parsers for front matter, links and headings are also
 * called directly on short texts. The cache tests take a walk without a cache as their reference.
 * Their steps depend on order, since the number of files a cached walk reads follows from the
 * earlier walks and from the file changes in between.
 */
#include "workspace/adapters/markdown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "workspace/adapters/workspace_fixture.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::workspace::adapters::markdown {
namespace {

namespace fs = std::filesystem;
using testing::FixtureWorkspace;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These defaults are wide enough that the fixture pages reach none of them. A test about a limit
// passes its own small value instead.
constexpr std::uint64_t kMaxBytes = 5'000'000;
constexpr std::uint64_t kMaxFiles = 50'000;
constexpr std::uint64_t kMaxDepth = 20;
constexpr std::uint64_t kMaxTotal = 100'000'000;

// A failed build is reported as a test failure and then yields an empty corpus, so the caller goes
// on with no pages. Callers that index into the pages therefore compare the paths or the size
// first.
Corpus walk(const fs::path& root, std::uint64_t max_bytes = kMaxBytes,
            std::uint64_t max_files = kMaxFiles, std::uint64_t max_depth = kMaxDepth,
            std::uint64_t max_total = kMaxTotal) {
  auto corpus = build_markdown_corpus(root, max_bytes, max_files, max_depth, max_total);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a Corpus.
  EXPECT_TRUE(corpus.ok());
  return corpus.ok() ? std::move(corpus).value() : Corpus{};
}

// Keeps the order of the walk, so comparing the result with a list checks the sorting as well as
// the choice of files.
std::vector<std::string> rel_paths(const Corpus& corpus) {
  std::vector<std::string> out;
  for (const SourcePage& page : corpus.pages)
    out.push_back(page.rel_path);
  return out;
}

TEST(MarkdownCorpusTest, FixtureWorkspaceGivesGoldenTier0Records) {
  FixtureWorkspace ws;
  Corpus corpus = walk(ws.root());

  // Sorted walk, hidden folders included; the non-UTF-8 page, the upper-case and other extensions
  // and both symbolic links are left out.
  const std::vector<std::string> expected = {".drafts/idea.md",
                                             "archive/2023-plan.md",
                                             "archive/2024-plan.md",
                                             "deploy-guide.md",
                                             "empty.md",
                                             "index.md",
                                             "ops/runbook.md",
                                             "release-notes.md",
                                             "staging-checklist.md"};
  EXPECT_EQ(rel_paths(corpus), expected);
  // Pages and records run in parallel: records[i] belongs to pages[i]. The size check is an ASSERT
  // because the loop below indexes both by the same number.
  ASSERT_EQ(corpus.records.size(), corpus.pages.size());
  for (size_t i = 0; i < corpus.pages.size(); ++i)
    EXPECT_EQ(corpus.records[i].id, corpus.pages[i].rel_path) << i;

  // Comparing the whole struct also proves that the other counters stay at zero and that neither
  // stop flag is set. Symbolic links and files with other extensions are passed over without being
  // counted.
  WalkSkips skips;
  skips.not_utf8 = 1;
  EXPECT_EQ(corpus.skipped, skips);

  const std::string actual = ws.placeholder_root(to_json_pretty(corpus.records)) + "\n";
  EXPECT_EQ(actual, testing::golden_or_update("tier0.json", actual));
}

TEST(MarkdownCorpusTest, FixturePagesCarryNamesHeadingsAndLinks) {
  FixtureWorkspace ws;
  Corpus corpus = walk(ws.root());
  // The map holds plain pointers into corpus.pages, so the corpus has to stay alive and unchanged
  // while the map is used. Lookups below go through at(), which throws for a missing page where
  // operator[] would insert a null pointer.
  std::map<std::string, const SourcePage*> by_path;
  for (const SourcePage& page : corpus.pages)
    by_path[page.rel_path] = &page;
  ASSERT_EQ(by_path.size(), 9u);

  // The raw concept is the file name without its extension. The concept is the key derived from
  // it, here with the hyphen turned into a space.
  const SourcePage& guide = *by_path.at("deploy-guide.md");
  EXPECT_EQ(guide.raw_concept, "deploy-guide");
  EXPECT_EQ(guide.concept_, "deploy guide");
  EXPECT_EQ(guide.path, (ws.root() / "deploy-guide.md").native());
  // A "#" line inside a code block counts as a heading.
  EXPECT_EQ(guide.headings, (std::vector<std::string>{
                                "Deploy Guide", "Rollback", "Release Notes are generated here",
                                "Staging Checklist review", "Related pages"}));
  // Links are kept as concept keys, in the same form as concept_. The "deploy guide" link of the
  // runbook below thus equals the concept_ of this page, whichever way the link was written.
  EXPECT_EQ(guide.links, (std::set<std::string>{"runbook"}));

  // Setext headings only: from the Markdown parser, last first.
  const SourcePage& runbook = *by_path.at("ops/runbook.md");
  EXPECT_EQ(runbook.headings, (std::vector<std::string>{"Operations", "Runbook"}));
  EXPECT_EQ(runbook.links, (std::set<std::string>{"deploy guide"}));

  EXPECT_EQ(by_path.at("index.md")->links, (std::set<std::string>{"deploy guide", "runbook"}));
  EXPECT_EQ(by_path.at("archive/2024-plan.md")->links, (std::set<std::string>{"2023 plan"}));
  EXPECT_TRUE(by_path.at("staging-checklist.md")->links.empty()) << "external links add nothing";
  EXPECT_TRUE(by_path.at("empty.md")->headings.empty());
}

TEST(MarkdownCorpusTest, FrontMatter) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> expected;
  };
  // Keys are lower-cased, so "Author" becomes "author". Double quotes are stripped before single
  // ones: "'v'" loses both pairs and gives v, while '"w"' loses only the outer single pair and
  // keeps its double quotes. The block ends at the second marker, so "x: 3" after it is not read,
  // and "x: a: b" splits at its first colon into x and "a: b". A marker counts only at the very
  // first byte, so a blank or a byte-order mark before it means no front matter.
  const Case cases[] = {
      {"author and agent",
       "---\nAuthor: 'Ann'\nagent: bot\n---\n# T\n",
       {{"author", "Ann"}, {"agent", "bot"}}},
      {"quotes: double then single",
       "---\nk: \"'v'\"\nq: '\"w\"'\n---\n",
       {{"k", "v"}, {"q", "\"w\""}}},
      {"no closing line runs to the end", "---\na: 1\nb: 2", {{"a", "1"}, {"b", "2"}}},
      {"later key wins, first colon splits", "---\nx: 1\nx: a: b\n---\nx: 3\n", {{"x", "a: b"}}},
      {"crlf lines", "---\r\na: 1\r\n---\r\n", {{"a", "1"}}},
      {"empty key or value dropped", "---\n: v\nk:\n---\n", {}},
      {"lists stay text, items without colon ignored",
       "---\ntags: [a, b]\n- x\n- y: z\n---\n",
       {{"tags", "[a, b]"}, {"- y", "z"}}},
      {"leading blank: no front matter", " ---\na: 1\n---\n", {}},
      {"byte-order mark: no front matter", "\xEF\xBB\xBF---\na: 1\n---\n", {}},
      {"only the marker", "---", {}},
      {"no marker", "a: 1\n", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_frontmatter_kv(c.text), c.expected) << c.name;
}

TEST(MarkdownCorpusTest, Links) {
  struct Case {
    const char* name;
    const char* text;
    std::set<std::string> expected;
  };
  // In the first case both spellings, "Other Page" with a section and "other-page.md", fold to the
  // one key "other page", so the set holds a single entry. A target that is only a section, such
  // as [[#top]], names no page and is dropped. An alias after the bar stays part of the key.
  const Case cases[] = {
      {"wiki with section and markdown file",
       "[[Other Page#Part]] and [x](other-page.md)",
       {"other page"}},
      {"external targets add nothing", "[a](https://x.org/p.md) [b](mailto:a@b.c) [[#top]]", {}},
      {"image reference", "![diagram](img/flow-chart.png)", {"flow chart"}},
      {"wiki target trimmed, alias kept", "[[  Page|Alias ]]", {"page|alias"}},
      {"front matter and code count too",
       "---\nx: [[Meta]]\n---\n```\n[[In Code]]\n```\n",
       {"meta", "in code"}},
      {"wiki link does not cross lines", "[[a\nb]]", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_links(c.text), c.expected) << c.name;
}

// Builds the deeply nested inputs of the heading cases, such as forty thousand quote marks, that
// could not sensibly be written out.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

TEST(MarkdownCorpusTest, Headings) {
  struct Case {
    const char* name;
    // A std::string here, unlike the other case tables, because some texts are put together at run
    // time with repeat() and the case must own them.
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"atx levels, trimmed", "# One  \ntext\n###### Six\n####### Seven\n", {"One", "Six"}},
      {"a lone # takes the next line", "#\nIntro\nbody", {"Intro"}},
      {"crlf line ends", "# Title\r\nbody\r\n", {"Title"}},
      {"setext from the parser, last first", "Title\n===\n\nSub\n---\n", {"Sub", "Title"}},
      {"parser heading text is direct text only", "Plain *em* end\n===\n", {"Plain  end"}},
      {"empty parser heading", "   #\n", {"(heading level 1)"}},
      {"no heading", "just text\n", {}},
      {"parser headings inside quotes and lists",
       "> Quoted\n> ===\n\n> > - Deeper\n> >   ---\n",
       {"Deeper", "Quoted"}},
      {"links and nested brackets in parser heading text",
       "1. one\n   - [a [b] c](u) and [x] ![i [j]](k)\n     ===\n",
       {" and [x] "}},
      {"a hundred levels of quotes",
       repeat("> ", 100) + "Deep\n" + repeat(">", 100) + " ===\n",
       {"Deep"}},
      // Thousands of nested quotes with a long bracket run inside once took the parser many
      // seconds; the nesting beyond a hundred levels is read as text.
      {"quotes nested past the limit",
       "Deep\n====\n" + repeat("> ", 40000) + "deep\n" + repeat("[", 40000) + "x" +
           repeat("]", 40000),
       {"Deep"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_headings(c.text), c.expected) << c.name;
}

// A walk with a cache gives the corpus of a walk without one, and reads again only the files
// that changed, or changed too shortly before they were read to be told apart by their times.
TEST(MarkdownCorpusTest, ACacheGivesTheSameCorpusAndReadsOnlyWhatChanged) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.md", "---\nauthor: ann\n---\n# Alpha\nSee [[beta]].\n");
  write_file(root / "beta.md", "# Beta\nback to [alpha](a.md)\n");
  write_file(root / "sub" / "c.md", "# Gamma\n");
  write_file(root / "bad.md", std::string("\xff\xfe not text"));
  // The reference walk takes no cache, so it does not touch the read count of the cache. That is
  // why it can share an EXPECT_EQ with a cached walk, whose arguments are evaluated in no fixed
  // order.
  const auto uncached = [&] {
    auto corpus = build_markdown_corpus(root, 1000, 100, 10, 100000);
    EXPECT_TRUE(corpus.ok());
    return *corpus;
  };
  // One cache serves the whole test, and each read count below depends on what the walks before it
  // left here.
  PageCache cache;
  const auto cached = [&] {
    auto corpus = build_markdown_corpus(root, 1000, 100, 10, 100000, cache);
    EXPECT_TRUE(corpus.ok());
    return *corpus;
  };
  // Files changed within the last second are read again on every walk.
  EXPECT_EQ(cached(), uncached());
  // The four reads are the three pages and bad.md, which has to be read before it can be found not
  // to be UTF-8.
  EXPECT_EQ(cache.last_walk_reads(), 4u);
  EXPECT_EQ(cached(), uncached());
  EXPECT_EQ(cache.last_walk_reads(), 4u);

  // Puts the last change more than a second before the next read. With a shorter wait the files
  // would still count as freshly changed and the single read expected further down would become
  // four.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(cached(), uncached());
  // Still four: what the earlier walks read was too close to the changes to be relied on. This
  // walk is the first whose reads the next one can reuse.
  EXPECT_EQ(cache.last_walk_reads(), 4u);
  // Read more than a second after their last change: only the file that is not text is read.
  EXPECT_EQ(cached(), uncached());
  // bad.md gives no page to keep, so it is read again on each walk.
  EXPECT_EQ(cache.last_walk_reads(), 1u);

  // Same size, new text; one file gone, one new.
  write_file(root / "beta.md", "# Beta\nback to [gamma](c.md)\n");
  fs::remove(root / "sub" / "c.md");
  write_file(root / "d.md", "# Delta\n");
  const Corpus after = cached();
  EXPECT_EQ(after, uncached());
  // The three reads are the changed beta.md, the new d.md and bad.md. a.md comes from the cache,
  // and the removed file costs nothing.
  EXPECT_EQ(cache.last_walk_reads(), 3u);
  EXPECT_EQ(after.pages.size(), 3u);

  // Another root starts over.
  TempDir other;
  // The same relative name as in the first root but with other text, so a cache that looked only
  // at relative names would return the old page.
  write_file(other.path() / "a.md", "# Other\n");
  auto elsewhere = build_markdown_corpus(other.path(), 1000, 100, 10, 100000, cache);
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_EQ(elsewhere->pages.size(), 1u);
  EXPECT_EQ(elsewhere->pages[0].content, "# Other\n");
  EXPECT_EQ(cache.last_walk_reads(), 1u);
}

// The shared walk gives the pages and records of the walk without a cache, in order, and hands
// out the very page objects of the last walk for files that did not change; a page once handed
// out never changes, whatever happens to its file.
TEST(MarkdownCorpusTest, ASharedWalkGivesTheCorpusAndKeepsUnchangedPagesShared) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.md", "---\nauthor: ann\n---\n# Alpha\nSee [[beta]].\n");
  write_file(root / "beta.md", "# Beta\nback to [alpha](a.md)\n");
  write_file(root / "sub" / "c.md", "# Gamma\n");
  write_file(root / "bad.md", std::string("\xff\xfe not text"));
  // Twice the max_bytes of 1000 used below. It is counted as too large and is not among the files
  // read.
  write_file(root / "big.md", std::string(2000, 'x'));
  PageCache cache;
  const auto shared = [&] {
    auto corpus = walk_markdown_pages(root, 1000, 100, 10, 100000, cache);
    EXPECT_TRUE(corpus.ok());
    return corpus.ok() ? std::move(corpus).value() : SharedCorpus{};
  };
  // The corpus of a walk without a cache, page by page and record by record.
  const auto expect_corpus = [&](const SharedCorpus& got, const char* step) {
    const Corpus expected = walk(root, 1000, 100, 10, 100000);
    // ASSERT in a lambda leaves only the lambda, not the test. It keeps the loop from indexing
    // past the shorter list, and the step label tells which walk went wrong.
    ASSERT_EQ(got.pages.size(), expected.pages.size()) << step;
    for (size_t i = 0; i < got.pages.size(); ++i) {
      EXPECT_EQ(got.pages[i]->page, expected.pages[i]) << step << " page " << i;
      EXPECT_EQ(got.pages[i]->record, expected.records[i]) << step << " page " << i;
    }
    EXPECT_EQ(got.skipped, expected.skipped) << step;
  };
  // The map holds SharedPage handles and not plain pointers, so the pages outlive the corpus they
  // came from. This matters where it is called on a temporary corpus.
  const auto by_path = [](const SharedCorpus& corpus) {
    std::map<std::string, SharedPage> pages;
    for (const SharedPage& page : corpus.pages)
      pages[page->page.rel_path] = page;
    return pages;
  };

  // Files changed within the last second are read again, so wait until they are settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const SharedCorpus first = shared();
  expect_corpus(first, "first walk");
  // Files that are left out do not show up among the pages, so the counters are the only trace of
  // them here.
  EXPECT_EQ(first.skipped.not_utf8, 1u);
  EXPECT_EQ(first.skipped.too_large, 1u);
  const SharedCorpus second = shared();
  expect_corpus(second, "unchanged");
  EXPECT_EQ(cache.last_walk_reads(), 1u);  // the file that is not text
  // Compares addresses and not contents: equal pages could also be fresh copies. Since first still
  // holds its pages, their addresses cannot have been reused for new objects.
  for (size_t i = 0; i < first.pages.size(); ++i)
    EXPECT_EQ(second.pages[i].get(), first.pages[i].get()) << "page " << i;

  // A copy by value, taken before the file is rewritten. It is what the page held by the earlier
  // walks is compared with later.
  const WalkedPage beta_before = *by_path(first).at("beta.md");
  // The new text has the same length as the old, so the size alone does not give the change away.
  write_file(root / "beta.md", "# Beta\nback to [gamma](c.md)\n");
  fs::remove(root / "sub" / "c.md");
  write_file(root / "d.md", "# Delta\n");
  const SharedCorpus third = shared();
  expect_corpus(third, "one changed, one gone, one new");
  const auto before = by_path(second);
  const auto after = by_path(third);
  EXPECT_EQ(after.at("a.md").get(), before.at("a.md").get());
  // The old page is still held by before, so a changed file has to show up as a second object at
  // another address and not as an update in place.
  EXPECT_NE(after.at("beta.md").get(), before.at("beta.md").get());
  EXPECT_EQ(after.count("sub/c.md"), 0u);
  EXPECT_EQ(after.at("d.md")->page.content, "# Delta\n");
  // What the earlier walks handed out is as it was.
  EXPECT_EQ(*before.at("beta.md"), beta_before);
  // The file is already gone from the disk, so the text can only come from the page still held.
  EXPECT_EQ(before.at("sub/c.md")->page.content, "# Gamma\n");

  // The copying walk over the same cache gives the same corpus and keeps sharing.
  auto copied = build_markdown_corpus(root, 1000, 100, 10, 100000, cache);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, walk(root, 1000, 100, 10, 100000));
  EXPECT_EQ(by_path(shared()).at("a.md").get(), before.at("a.md").get());

  // A root with nothing to walk gives nothing.
  auto none = walk_markdown_pages(root / "missing", 1000, 100, 10, 100000, cache);
  // A missing root is not an error: the walk succeeds with no pages.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->pages.empty());
}

TEST(MarkdownCorpusTest, WalkLimits) {
  TempDir dir;
  write_file(dir.path() / "a.md", std::string(10, 'a'));  // exactly max_bytes
  write_file(dir.path() / "b.md", std::string(11, 'b'));  // one byte more
  write_file(dir.path() / "c.md", std::string(5, 'c'));
  write_file(dir.path() / "d.md", std::string(5, 'd'));

  struct Case {
    const char* name;
    std::uint64_t max_files;
    std::uint64_t max_total;
    std::vector<std::string> expected;
    WalkSkips skips;
  };
  // max_bytes is 10, so b.md with its 11 bytes is skipped as too large in each case that gets that
  // far. With max_files 2, a.md and b.md use up the count and the walk stops at c.md. With a total
  // of 15, a.md and c.md make 10 + 5 and fit exactly, and d.md would make 20, so the walk stops
  // there. A total of 20 holds all three pages because the 11 bytes of b.md are not added.
  const Case cases[] = {
      {"max_files 0 stops at the first file", 0, kMaxTotal, {}, {0, 0, 0, true, false}},
      {"a skipped file still counts toward max_files",
       2,
       kMaxTotal,
       {"a.md"},
       {1, 0, 0, true, false}},
      {"all files", 10, kMaxTotal, {"a.md", "c.md", "d.md"}, {1, 0, 0, false, false}},
      {"the file that reaches the total exactly is read",
       10,
       15,
       {"a.md", "c.md"},
       {1, 0, 0, false, true}},
      {"a skipped file adds nothing to the total",
       10,
       20,
       {"a.md", "c.md", "d.md"},
       {1, 0, 0, false, false}},
      {"the file that exceeds the total ends the walk", 10, 9, {}, {0, 0, 0, false, true}},
  };
  for (const Case& c : cases) {
    Corpus corpus = walk(dir.path(), 10, c.max_files, kMaxDepth, c.max_total);
    EXPECT_EQ(rel_paths(corpus), c.expected) << c.name;
    EXPECT_EQ(corpus.records.size(), corpus.pages.size()) << c.name;
    EXPECT_EQ(corpus.skipped, c.skips) << c.name;
  }
}

TEST(MarkdownCorpusTest, Depth) {
  TempDir dir;
  write_file(dir.path() / "top.md", "t");
  write_file(dir.path() / "one" / "mid.md", "m");
  write_file(dir.path() / "one" / "two" / "deep.md", "d");
  struct Case {
    std::uint64_t max_depth;
    std::vector<std::string> expected;
  };
  // Files directly in the root lie at level 1 and each folder adds one, so one/two/deep.md needs a
  // depth of 3. A depth of 0 takes nothing.
  const Case cases[] = {
      {0, {}},
      {1, {"top.md"}},
      {2, {"one/mid.md", "top.md"}},
      {3, {"one/mid.md", "one/two/deep.md", "top.md"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rel_paths(walk(dir.path(), kMaxBytes, kMaxFiles, c.max_depth)), c.expected)
        << "max_depth " << c.max_depth;
}

TEST(MarkdownCorpusTest, DocsFolderIsPreferred) {
  TempDir dir;
  write_file(dir.path() / "README.md", "# Readme");
  write_file(dir.path() / "docs" / "guide.md", "# Guide");
  write_file(dir.path() / "docs" / "api" / "ref.md", "# Ref");
  Corpus corpus = walk(dir.path());
  // README.md is left out because a docs folder exists. Paths still start at the given root and
  // keep their "docs/" prefix.
  EXPECT_EQ(rel_paths(corpus), (std::vector<std::string>{"docs/api/ref.md", "docs/guide.md"}));
  EXPECT_EQ(corpus.pages[1].path, (dir.path() / "docs" / "guide.md").native());
}

TEST(MarkdownCorpusTest, FileRoot) {
  TempDir dir;
  write_file(dir.path() / "notes" / "today.md", "# Today\n");
  write_file(dir.path() / "notes" / "other.md", "# Other\n");
  write_file(dir.path() / "notes" / "today.txt", "text\n");
  const fs::path root = dir.path() / "notes" / "today.md";

  // A file as root gives that page alone, without its neighbours, and its relative path is just
  // the file name.
  Corpus corpus = walk(root);
  EXPECT_EQ(rel_paths(corpus), (std::vector<std::string>{"today.md"}));
  EXPECT_EQ(corpus.pages[0].path, root.native());
  EXPECT_TRUE(walk(root, kMaxBytes, kMaxFiles, 0).pages.empty()) << "the file lies at level 1";
  EXPECT_TRUE(walk(dir.path() / "notes" / "today.txt").pages.empty());
  EXPECT_TRUE(walk(dir.path() / "missing").pages.empty());

  // A symbolic link as the root names a file, but the walk does not take links.
  fs::create_symlink("today.md", dir.path() / "notes" / "link.md");
  EXPECT_TRUE(walk(dir.path() / "notes" / "link.md").pages.empty());

  // A bare file name walks it beside the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the checks;
  // otherwise a failing ASSERT would leave the later tests in the temporary folder.
  fs::current_path(dir.path() / "notes");
  Corpus bare = walk("today.md");
  fs::current_path(cwd);
  EXPECT_EQ(rel_paths(bare), (std::vector<std::string>{"today.md"}));
  ASSERT_EQ(bare.pages.size(), 1u);
  EXPECT_EQ(bare.pages[0].path, "today.md");
}

TEST(MarkdownCorpusTest, SymbolicLinksAreIgnoredButABaseLinkIsFollowed) {
  TempDir dir;
  write_file(dir.path() / "real" / "page.md", "# Page");
  write_file(dir.path() / "outside" / "secret.md", "# Secret");
  fs::create_symlink("../outside/secret.md", dir.path() / "real" / "secret.md");
  fs::create_directory_symlink("../outside", dir.path() / "real" / "more");
  // A blocking open of a pipe for reading waits for a writer, so a walk that opened this entry
  // like a page would hang. Its name ends in .md, so the extension alone does not rule it out.
  ASSERT_EQ(::mkfifo((dir.path() / "real" / "pipe.md").c_str(), 0600), 0);
  fs::create_directory_symlink("real", dir.path() / "base-link");

  for (const fs::path& root : {dir.path() / "real", dir.path() / "base-link"}) {
    Corpus corpus = walk(root);
    EXPECT_EQ(rel_paths(corpus), (std::vector<std::string>{"page.md"})) << root;
    // Links and the pipe are passed over, not counted as unreadable.
    EXPECT_EQ(corpus.skipped, WalkSkips{}) << root;
  }
}

// File names that are not UTF-8 keep pages apart: "x\xe9.md" and "x\xe8.md" are two pages with
// two ids, each naming its bad byte, beside a valid name that looks like one of them; a folder
// name that is not UTF-8 is escaped the same way. The fingerprint's walk names them alike.
TEST(MarkdownCorpusTest, NamesNotUtf8StayApart) {
  TempDir dir;
  write_file(dir.path() / "x\xe9.md", "# Acute\n");
  write_file(dir.path() / "x\xe8.md", "# Grave\n");
  write_file(dir.path() / "x%E9.md", "# Percent\n");
  write_file(dir.path() / "x\uFFFD.md", "# Replacement\n");
  write_file(dir.path() / "d\xff" / "y.md", "# Folder\n");

  Corpus corpus = walk(dir.path());
  const std::vector<std::string> expected = {"d\uFFFDFF/y.md", "x%E9.md", "x\uFFFD.md",
                                             "x\uFFFDE8.md", "x\uFFFDE9.md"};
  std::vector<std::string> got = rel_paths(corpus);
  // Sorted so that the check does not hang on the walk's order. As raw bytes \xe8 comes before the
  // first byte of U+FFFD, \xef, but in the escaped text the plain U+FFFD name comes first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  for (size_t i = 0; i < corpus.pages.size(); ++i) {
    const SourcePage& page = corpus.pages[i];
    EXPECT_EQ(corpus.records[i].id, page.rel_path);
    EXPECT_EQ(corpus.records[i].source, page.rel_path);
    // path_bytes turns the escaped relative path back into the name on disk. The page's full path
    // is the escaped text of that real path, and the file can still be opened from rel_path alone.
    EXPECT_EQ(page.path, workspace::graph::path_text(
                             (dir.path() / workspace::graph::path_bytes(page.rel_path)).native()));
    EXPECT_EQ(page.content, read_file(dir.path() / workspace::graph::path_bytes(page.rel_path)));
  }

  std::vector<std::string> walked;
  walk_markdown_files(dir.path(), kMaxBytes, kMaxFiles, kMaxDepth, kMaxTotal,
                      [&](const WalkedFile& file) { walked.emplace_back(file.rel_path); });
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, expected);
}

TEST(MarkdownCorpusTest, WalkSkipsSummary) {
  struct Case {
    WalkSkips skips;
    const char* expected;
  };
  // The flags and counters are given in the order too large, unreadable, not UTF-8, stopped at
  // max_files, stopped at the total. The file count in the text is the sum of the first three, 1 +
  // 2 = 3 in the third case, and a stop is reported even when nothing was skipped.
  const Case cases[] = {
      {{}, ""},
      {{0, 0, 1, false, false}, "skipped 1 Markdown file (1 not valid UTF-8)"},
      {{1, 2, 0, false, true},
       "skipped 3 Markdown files (1 over max_bytes, 2 unreadable); walk stopped at "
       "max_total_bytes"},
      {{0, 0, 0, true, false}, "walk stopped at max_files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.skips.summary(), c.expected);
    // any() has to agree with the text: it is true exactly when the summary is not empty.
    EXPECT_EQ(c.skips.any(), *c.expected != '\0');
  }
}

}  // namespace
}  // namespace kelvarin::workspace::adapters::markdown
