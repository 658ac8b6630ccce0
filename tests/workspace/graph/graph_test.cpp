/*
 * Builds graphs from workspaces on disk and checks the page, chunk and entity graphs that come
 * out. Small workspaces are written to a temporary directory from a map of paths to contents, then
 * go through the same build call as the fixture. Expected edges are compared as sorted labels or
 * as counts per kind, so the tests do not depend on the order in which edges were added. The
 * reachability test makes its graph by hand, and the last test compares two forms of concept
 * normalization without building a graph.
 */
#include "workspace/graph/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "workspace/adapters/workspace_fixture.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::workspace::graph {
namespace {

using testing::FixtureWorkspace;
using testing::TempDir;
using testing::write_file;

// A failed build is recorded and an empty graph returned, so the calling test goes on and may
// report further failures that follow from the first.
Graph build(const std::filesystem::path& root) {
  auto g = Graph::build(root, 5'000'000, 50'000, 20, 100'000'000);
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::move(g).value() : Graph{};
}

// A workspace made of the given files (path -> content).
Graph build_files(const std::map<std::string, std::string>& files) {
  TempDir dir;
  for (const auto& [path, content] : files)
    write_file(dir.path() / path, content);
  // The graph is complete before dir is destroyed at the end of this function.
  return build(dir.path());
}

// A template because the chunk and entity graphs have different edge types; to_string is chosen by
// the type of the edge.
template <typename G>
std::map<std::string, int> edge_kinds(const G& graph) {
  std::map<std::string, int> counts;
  for (Index e = 0; e < graph.edge_count(); ++e)
    ++counts[std::string(to_string(graph.edge(e)))];
  return counts;
}

// Page-graph edges as "source -> target" labels, sorted.
std::vector<std::string> page_edges(const Graph& g) {
  // Parallel edges stay as repeated labels, so a test can see that two links between the same
  // nodes were both kept.
  std::vector<std::string> out;
  for (Index e = 0; e < g.page_graph.edge_count(); ++e)
    out.push_back(g.page_graph.node(g.page_graph.edge_source(e)) + " -> " +
                  g.page_graph.node(g.page_graph.edge_target(e)));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GraphTest, FixtureNodeAndEdgeCounts) {
  FixtureWorkspace ws;
  Graph g = build(ws.root());
  // The counts below describe the whole fixture, so adding a page or a link to it changes several
  // of them together.
  ASSERT_EQ(g.pages.size(), 9u);
  EXPECT_EQ(g.tier0_records.size(), 9u);
  EXPECT_EQ(g.skipped.not_utf8, 1u);

  EXPECT_EQ(g.page_graph.node_count(), 9u);
  EXPECT_EQ(page_edges(g), (std::vector<std::string>{
                               "archive/2023-plan.md -> archive/2024-plan.md",
                               "archive/2024-plan.md -> archive/2023-plan.md",
                               "deploy-guide.md -> ops/runbook.md", "index.md -> deploy-guide.md",
                               "index.md -> ops/runbook.md", "ops/runbook.md -> deploy-guide.md"}));

  // deploy-guide.md: front matter, five sections; index.md: front matter and one section.
  EXPECT_EQ(g.chunk_nodes.size(), 15u);
  EXPECT_EQ(g.chunk_graph.node_count(), 15u);
  // A page with k chunks has k - 1 "next" edges, so 15 chunks over 9 pages leave 15 - 9 = 6. The
  // six "doc_link" edges match the six page edges above.
  EXPECT_EQ(edge_kinds(g.chunk_graph), (std::map<std::string, int>{{"doc_link", 6}, {"next", 6}}));
  EXPECT_EQ(g.page_chunk_ids.at("deploy-guide.md").size(), 6u);

  // The white space inside a name is kept as written, line ends included.
  EXPECT_EQ(
      g.page_entity_keys.at("release-notes.md"),
      (std::vector<std::string>{"deploy guide", "release notes", "release notes\n\nversion"}));
  // The keys of a page are sorted and without duplicates, and the page's own concept is among
  // them.
  EXPECT_EQ(g.page_entity_keys.at("deploy-guide.md"),
            (std::vector<std::string>{"api", "check", "deploy guide", "deploy guide\n\nfollow",
                                      "nothing", "related", "release notes", "rollback\n\nif",
                                      "runbook", "slack", "staging checklist", "team", "the"}));
  EXPECT_EQ(g.entity_graph.node_count(), g.entity_index.size());
  // Each page joins every pair of its keys once: the 13 keys of deploy-guide.md make 13 * 12 / 2 =
  // 78 edges. The sum runs page by page, so a pair found on two pages, such as "deploy guide" and
  // "release notes", counts twice.
  size_t co_occurs = 0;
  for (const auto& [path, keys] : g.page_entity_keys)
    co_occurs += keys.size() * (keys.size() - 1) / 2;
  EXPECT_EQ(
      edge_kinds(g.entity_graph),
      (std::map<std::string, int>{{"co_occurs", static_cast<int>(co_occurs)}, {"doc_link", 6}}));
}

// Pages are nodes by path but are looked up by concept. Both x.md files have the concept "x", and
// the index keeps one node for it, so a/x.md still has a node but no edge touches it.
TEST(GraphTest, SharedConceptNamesTheLastPage) {
  Graph g = build_files({{"a/x.md", "[[y]]"}, {"b/x.md", "[[y]]"}, {"y.md", "[[x]]"}});
  ASSERT_EQ(g.page_graph.node_count(), 3u);
  EXPECT_EQ(g.page_graph.node(g.page_index.at("x")), "b/x.md");
  // Both x pages' links leave the node of the later one.
  EXPECT_EQ(page_edges(g),
            (std::vector<std::string>{"b/x.md -> y.md", "b/x.md -> y.md", "y.md -> b/x.md"}));
  // Degrees count parallel edges, so two links from pages of one concept give 2 here.
  EXPECT_EQ(g.page_graph.out_degree(g.page_index.at("x")), 2u);
  EXPECT_EQ(g.page_graph.in_degree(g.page_index.at("y")), 2u);
}

TEST(GraphTest, Chunks) {
  struct Chunk {
    std::string heading;
    std::uint64_t start;
    std::uint64_t end;
    std::string text;
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<Chunk> expected;
  };
  // In the first case B is blank and makes no chunk. It uses up no number either, so C gets the id
  // "p.md::2" while its lines stay 6 to 7. A page without any section text still gives one
  // "(document)" chunk.
  const Case cases[] = {
      {"sections, a blank section loses its heading",
       "intro\n# A\nbody a\n# B\n\n# C\nbody c",
       {{"(document)", 1, 1, "intro"}, {"A", 2, 3, "body a"}, {"C", 6, 7, "body c"}}},
      {"only a title", "# Only a title", {{"(document)", 1, 1, "# Only a title"}}},
      {"empty page", "", {{"(document)", 1, 1, ""}}},
      {"blank page keeps its text untrimmed", "\n\n", {{"(document)", 1, 2, "\n\n"}}},
      {"a lone # takes the next line as heading", "#\nIntro\nbody", {{"Intro", 2, 3, "body"}}},
  };
  for (const Case& c : cases) {
    Graph g = build_files({{"p.md", c.content}});
    // Stops the test on a wrong count, since the loop below indexes chunk_nodes by the expected
    // size.
    ASSERT_EQ(g.chunk_nodes.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const ChunkNode& chunk = g.chunk_nodes[i];
      EXPECT_EQ(chunk.id, "p.md::" + std::to_string(i)) << c.name;
      EXPECT_EQ(chunk.page, "p.md") << c.name;
      EXPECT_EQ(chunk.heading, c.expected[i].heading) << c.name << " " << i;
      EXPECT_EQ(chunk.start_line, c.expected[i].start) << c.name << " " << i;
      EXPECT_EQ(chunk.end_line, c.expected[i].end) << c.name << " " << i;
      EXPECT_EQ(chunk.text, c.expected[i].text) << c.name << " " << i;
      EXPECT_EQ(g.chunk_graph.node(g.chunk_node_index.at(chunk.id)), chunk.id) << c.name;
    }
    // The unsigned subtraction cannot wrap, because each case expects at least one chunk, even the
    // empty page.
    EXPECT_EQ(g.chunk_graph.edge_count(), c.expected.size() - 1) << c.name << ": Next edges";
  }
}

// A link target is looked up separately among pages and among entities. The capitalised "Other" in
// b.md makes an entity, so [[Other]] gives an entity edge, while the page and chunk graphs have
// only the edge to b.md.
TEST(GraphTest, LinkToAConceptWithoutPage) {
  Graph g = build_files({{"a.md", "See [[Other]] and [[b]]."}, {"b.md", "Other things.\n"}});
  // "Other" is an entity of b.md, not a page.
  EXPECT_EQ(page_edges(g), (std::vector<std::string>{"a.md -> b.md"}));
  EXPECT_EQ(edge_kinds(g.chunk_graph), (std::map<std::string, int>{{"doc_link", 1}}));
  ASSERT_TRUE(g.entity_index.contains("other"));
  std::vector<std::string> doc_links;
  for (Index e = 0; e < g.entity_graph.edge_count(); ++e) {
    // The entities of a page are also joined by co-occurrence edges, which would hide the two
    // links under test.
    if (g.entity_graph.edge(e) != EntityEdgeKind::DocLink) continue;
    doc_links.push_back(g.entity_graph.node(g.entity_graph.edge_source(e)) + " -> " +
                        g.entity_graph.node(g.entity_graph.edge_target(e)));
  }
  std::sort(doc_links.begin(), doc_links.end());
  EXPECT_EQ(doc_links, (std::vector<std::string>{"a -> b", "a -> other"}));
}

TEST(GraphTest, Entities) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> expected;  // besides the page's own concept "pp"
  };
  const Case cases[] = {
      {"at most three words, then the next match",
       "the Release Train Engineering Board met",
       {"board", "release train engineering"}},
      {"Unicode word boundaries: no 'caf' from Café", "Café Society", {"society"}},
      {"acronyms of 2 to 8 capitals", "API and HTTPS, not ABCDEFGHIJ or X", {"api", "https"}},
      {"a capitalised word of two letters is too short", "An", {}},
      {"two short words together are long enough", "An Ox", {"an ox"}},
      {"white space between words may cross lines", "Deploy\nGuide", {"deploy\nguide"}},
  };
  for (const Case& c : cases) {
    Graph g = build_files({{"pp.md", c.content}});
    std::vector<std::string> expected = c.expected;
    // The own concept is added to each row and the list sorted again, because page_entity_keys
    // holds its keys in sorted order.
    expected.push_back("pp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(g.page_entity_keys.at("pp.md"), expected) << c.name;
  }
}

TEST(GraphTest, EntityMatchLimits) {
  // 150 distinct capitalised words ("Waa", "Wab", ...) and 100 distinct acronyms ("QAA", ...).
  std::string content;
  // The full stop keeps neighbours apart; with only a blank between them, up to three words would
  // join into one entity. Two letters count in base 26: i = 149 gives 149 / 26 = 5 and 149 % 26 =
  // 19, so "Wft".
  for (int i = 0; i < 150; ++i)
    content += std::string("W") + char('a' + i / 26) + char('a' + i % 26) + ". ";
  for (int i = 0; i < 100; ++i)
    content += std::string("Q") + char('A' + i / 26) + char('A' + i % 26) + " ";
  Graph g = build_files({{"pp.md", content}});
  const std::vector<std::string>& keys = g.page_entity_keys.at("pp.md");
  // The page's own concept, 100 of the 150 words and 80 of the 100 acronyms: each kind of match
  // has its own limit. These 181 keys give 181 * 180 / 2 = 16290 edges below.
  EXPECT_EQ(keys.size(), 1u + 100u + 80u);
  // Only the capitalised words start with "w" after lower-casing; the acronyms start with "q" and
  // the page's concept with "p".
  EXPECT_EQ(
      std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k[0] == 'w'; }),
      100);
  EXPECT_EQ(g.entity_graph.edge_count(), keys.size() * (keys.size() - 1) / 2);
}

TEST(GraphTest, ReachabilityAndComponents) {
  // 0 -> 1 -> 2 -> 1, 3 -> 0, 4 alone.
  PageGraph g;
  for (const char* label : {"a", "b", "c", "d", "e"})
    g.add_node(label);
  g.add_edge(0, 1);
  g.add_edge(1, 2);
  g.add_edge(2, 1);
  g.add_edge(3, 0);
  const Index start[] = {0};
  // A start node counts as reached, and edges are followed forwards only: d points to a but is not
  // reached from it.
  EXPECT_EQ(reachable_from(g, start), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(reachable_from(g, {}), std::vector<bool>(5, false));
  std::vector<Index> comp = strong_components(g);
  // Component numbers are compared only with each other, so the test does not fix their values.
  // The four components are b with c, then a, d and e alone.
  EXPECT_EQ(comp[1], comp[2]);
  EXPECT_NE(comp[0], comp[1]);
  EXPECT_NE(comp[3], comp[0]);
  EXPECT_NE(comp[4], comp[0]);
  EXPECT_EQ(std::set<Index>(comp.begin(), comp.end()).size(), 4u);
}

}  // namespace
}  // namespace kelvarin::workspace::graph

namespace kelvarin::workspace::graph {
namespace {

// Only agreement between the two forms is tested here, not the keys themselves. The inputs mix
// plain ASCII, ASCII control characters, Unicode white space at the ends and cut or stray UTF-8
// bytes.
TEST(GraphTextHelpersTest, FastFormsAgreeWithTheReference) {
  const char* const texts[] = {
      "",
      "  Deploy-Guide_x \n",
      "\t\v\f\r\n",
      "x-",
      "API_Key-Store",
      "Café ",
      " \u3000Straße\u00a0",
      "a\u2028",
      "\u00a0",
      "mixed ascii and ü",
      "\x80 bad",
      "tail \xe2\x80",
      "\xe2\x80\xa8\xe2",
      "\x1c\x1d\x1e\x1f",
  };
  // The buffer is never cleared between cases, so a call that appended to the old content, or left
  // its tail in place, would fail. The first text is empty and has to empty the buffer.
  std::string reused = "left over from an earlier, longer text";
  for (const char* text : texts) {
    normalize_concept_into(text, reused);
    EXPECT_EQ(reused, normalize_concept(text)) << text;
  }
}

}  // namespace
}  // namespace kelvarin::workspace::graph
