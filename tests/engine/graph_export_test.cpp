/*
 * Runs the nine graph writers (DOT, JSON and HTML for the document, chunk and entity graphs) and
 * compares the files they leave with expected text. graph_of turns a list of small pages into a
 * graph inside a temporary folder, and written sends a graph through one writer and reads the
 * result back. The kWriters table drives the checks shared by the nine, the empty graph and the
 * refused path. The escaping helpers and the chunk graph counts are tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/export.hpp"
#include "support/temp_dir.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::export_ {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;

using Writer = Result<std::string> (*)(const workspace::graph::Graph&, const std::string&);

struct NamedWriter {
  std::string name;
  Writer write;
};

// EmptyGraph pairs this table with its expected texts by index, so a new or moved row needs the
// same change there.
const NamedWriter kWriters[] = {
    {"doc dot", export_graph_dot},
    {"doc json", export_graph_json},
    {"doc html", export_graph_cytoscape_html},
    {"chunk dot", export_chunk_graph_dot},
    {"chunk json", export_chunk_graph_json},
    {"chunk html", export_chunk_graph_cytoscape_html},
    {"entity dot", export_entity_graph_dot},
    {"entity json", export_entity_graph_json},
    {"entity html", export_entity_graph_cytoscape_html},
};

std::string slurp_graph(const fs::path& path) {
  // Binary mode keeps line feeds as they are on disk, so exact comparisons do not depend on the
  // platform.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The graph of a folder holding `files` (relative path, content).
workspace::graph::Graph graph_of(const TempDir& dir,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
  // Pages live under "corpus" while written uses "out" beside it, so exported files stay outside
  // the folder a graph is built from.
  const fs::path root = dir.path() / "corpus";
  fs::create_directories(root);
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the build reads it.
    std::ofstream(root / name, std::ios::binary) << content;
  }
  Result<workspace::graph::Graph> g =
      workspace::graph::Graph::build(root, 5'000'000, 50'000, 20, 100'000'000);
  EXPECT_TRUE(g.ok());
  // ASSERT macros cannot be used in a function that returns a value, so a failed build is recorded
  // above and the test carries on with an empty graph.
  return g.ok() ? std::move(*g) : workspace::graph::Graph{};
}

// Runs a writer into the temporary folder and returns what it wrote.
std::string written(const TempDir& dir, Writer write, const workspace::graph::Graph& graph) {
  // Nothing here creates "out", so the writer is expected to make the parent folder. Repeated
  // calls with one TempDir reuse this path, so a writer must also replace the earlier content
  // instead of adding to it.
  const std::string path = (dir.path() / "out" / "graph.txt").string();
  Result<std::string> result = write(graph, path);
  // The streamed message is evaluated on failure alone, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  if (!result.ok()) return {};
  EXPECT_EQ(*result, path);
  return slurp_graph(path);
}

// In these cases dot_escape changes quotes and backslashes and leaves line breaks raw.
// js_string_escape also escapes line breaks and breaks up "</", so that text inside a script
// element cannot end it.
TEST(GraphExportEscapeTest, DotAndScript) {
  struct Case {
    std::string text;
    std::string dot;
    std::string js;
  };
  // In the fourth row the leading "</" becomes "<\/" in the script form, but the last slash has a
  // backslash before it, not "<", so there the backslash is doubled and nothing else is added.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(a "b" \c)", R"(a \"b\" \\c)", R"(a \"b\" \\c)"},
      {"line\nbreak\r", "line\nbreak\r", "line\\nbreak\\r"},
      {"</script><\\/", "</script><\\\\/", "<\\/script><\\\\/"},
      {"tab\t'quote'", "tab\t'quote'", "tab\t'quote'"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dot_escape(c.text), c.dot) << c.text;
    EXPECT_EQ(js_string_escape(c.text), c.js) << c.text;
  }
}

TEST(GraphExportTest, EmptyGraph) {
  TempDir dir;
  const workspace::graph::Graph empty;
  const std::string json = "{\n  \"nodes\": [],\n  \"edges\": []\n}";
  const std::string expected[] = {
      "digraph kelvarin_graph {\n  rankdir=LR;\n  node [shape=box, style=rounded];\n}",
      json,
      "",
      "digraph kelvarin_chunk_graph {\n  rankdir=LR;\n  node [shape=box, style=rounded];\n}",
      json,
      "",
      "digraph kelvarin_entity_graph {\n  rankdir=LR;\n"
      "  node [shape=ellipse, style=filled, fillcolor=\"#e8f1ff\"];\n}",
      json,
      "",
  };
  for (size_t i = 0; i < std::size(kWriters); ++i) {
    SCOPED_TRACE(kWriters[i].name);
    const std::string text = written(dir, kWriters[i].write, empty);
    // Rows without an exact text are the HTML pages, checked by their start, end and a few fixed
    // parts.
    if (!expected[i].empty()) {
      EXPECT_EQ(text, expected[i]);
      continue;
    }
    EXPECT_TRUE(text.starts_with("<!doctype html>")) << text;
    EXPECT_TRUE(text.ends_with("</html>")) << "no final line feed";
    EXPECT_NE(text.find("nodes: []"), std::string::npos) << text;
    EXPECT_NE(text.find("edges: []"), std::string::npos) << text;
    EXPECT_NE(text.find("<script src=\"./cytoscape.min.js\"></script>"), std::string::npos);
  }
}

// "auth.md" and "sub/Auth.md" reduce to the same concept, so two nodes share the id "auth" and
// stay separate entries. "[[release-notes]]" reaches "release notes", a page may link to itself,
// and "[[missing page]]" gives no edge, which leaves three edges.
TEST(GraphExportTest, DocLevel) {
  TempDir dir;
  const workspace::graph::Graph graph =
      graph_of(dir, {{"auth.md", "See [[release-notes]].\n"},
                     {"release notes.md", "[[auth]], [[release notes]] and [[missing page]].\n"},
                     {"sub/Auth.md", "Another page of the same concept.\n"}});
  // DOT ids get the prefix "n_" and an underscore for the space, while labels keep source and
  // concept as they are. The break in a label is a backslash and an n, added outside dot_escape,
  // which would double the backslash.
  EXPECT_EQ(written(dir, export_graph_dot, graph),
            "digraph kelvarin_graph {\n"
            "  rankdir=LR;\n"
            "  node [shape=box, style=rounded];\n"
            "  \"n_auth\" [label=\"auth.md\\n(auth)\"];\n"
            "  \"n_release_notes\" [label=\"release notes.md\\n(release notes)\"];\n"
            "  \"n_auth\" [label=\"sub/Auth.md\\n(auth)\"];\n"
            "  \"n_auth\" -> \"n_release_notes\";\n"
            "  \"n_release_notes\" -> \"n_auth\";\n"
            "  \"n_release_notes\" -> \"n_release_notes\";\n"
            "}");
  EXPECT_EQ(written(dir, export_graph_json, graph),
            R"({
  "nodes": [
    {
      "id": "auth",
      "concept": "auth",
      "source": "auth.md"
    },
    {
      "id": "release notes",
      "concept": "release notes",
      "source": "release notes.md"
    },
    {
      "id": "auth",
      "concept": "auth",
      "source": "sub/Auth.md"
    }
  ],
  "edges": [
    {
      "source": "auth",
      "target": "release notes"
    },
    {
      "source": "release notes",
      "target": "auth"
    },
    {
      "source": "release notes",
      "target": "release notes"
    }
  ]
})");
  // The file must equal the pretty form of the exported records, so the writer and
  // build_graph_json_export cannot drift apart.
  EXPECT_EQ(
      written(dir, export_graph_json, graph),
      common::json::to_text(build_graph_json_export(graph.pages), common::json::Style::kPretty));
  const std::string html = written(dir, export_graph_cytoscape_html, graph);
  EXPECT_NE(html.find("<title>Kelvarin Graph</title>"), std::string::npos);
  EXPECT_NE(html.find("{ data: { id: \"release notes\", label: \"release notes\", source: "
                      "\"release notes.md\" } },\n"
                      "{ data: { id: \"auth\", label: \"auth\", source: \"sub/Auth.md\" } }\n"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("{ data: { source: \"release notes\", target: \"release notes\" } }\n"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("const cy = cytoscape("), std::string::npos);
}

TEST(GraphExportTest, ChunkLevelEscapesHeadings) {
  TempDir dir;
  const workspace::graph::Graph graph = graph_of(
      dir, {{"a.md", "intro\n\n# Say \"hi\" \\ now </script>\n\nbody\n"}, {"b.md", "[[a]]\n"}});
  EXPECT_EQ(written(dir, export_chunk_graph_dot, graph),
            "digraph kelvarin_chunk_graph {\n"
            "  rankdir=LR;\n"
            "  node [shape=box, style=rounded];\n"
            "  \"a.md::0\" [label=\"a.md\\n(document):1-2\"];\n"
            "  \"a.md::1\" [label=\"a.md\\nSay \\\"hi\\\" \\\\ now </script>:3-5\"];\n"
            "  \"b.md::0\" [label=\"b.md\\n(document):1-1\"];\n"
            "  \"a.md::0\" -> \"a.md::1\";\n"
            "  \"b.md::0\" -> \"a.md::0\";\n"
            "}");
  const std::string json = written(dir, export_chunk_graph_json, graph);
  EXPECT_NE(json.find(R"(    {
      "id": "a.md::1",
      "chunk_id": "a.md::1",
      "doc_id": "a.md",
      "heading": "Say \"hi\" \\ now </script>",
      "start_line": 3,
      "end_line": 5
    },)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"(    {
      "source": "b.md::0",
      "target": "a.md::0",
      "kind": "doc_link"
    })"),
            std::string::npos)
      << json;
  Result<ChunkGraphJsonExport> records = build_chunk_graph_json_export(graph);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(json, common::json::to_text(*records, common::json::Style::kPretty));
  const std::string html = written(dir, export_chunk_graph_cytoscape_html, graph);
  EXPECT_NE(html.find("<title>Kelvarin Chunk Graph</title>"), std::string::npos);
  EXPECT_NE(
      html.find(
          R"({ data: { id: "a.md::1", label: "Say \"hi\" \\ now <\/script>", source: "a.md" } })"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find(R"({ data: { source: "a.md::0", target: "a.md::1", kind: "next" } })"),
            std::string::npos)
      << html;
  // The search text is the end of the raw heading plus the quote and comma that close its label,
  // so the page's own script tags do not match.
  EXPECT_EQ(html.find("</script>\","), std::string::npos) << "the heading cannot close the script";
}

// The expected nodes come from walking entity_index itself, so the test fixes their order and form
// without fixing which entities are found.
TEST(GraphExportTest, EntityLevelFollowsTheNameMap) {
  TempDir dir;
  const workspace::graph::Graph graph =
      graph_of(dir, {{"zeta.md", "Alpha Station and Beta Works use the API.\n"},
                     {"alpha.md", "See [[zeta]].\n"}});
  // With no entities the prefix check below would pass on the header alone.
  ASSERT_FALSE(graph.entity_index.empty());
  std::string nodes;
  std::string node_elements;
  for (const auto& [name, node] : graph.entity_index) {
    nodes += "  \"" + dot_escape(name) + "\" [label=\"" + dot_escape(name) + "\"];\n";
    node_elements += "{ data: { id: \"" + name + "\", label: \"" + name + "\" } }";
  }
  const std::string dot = written(dir, export_entity_graph_dot, graph);
  EXPECT_TRUE(
      dot.starts_with("digraph kelvarin_entity_graph {\n  rankdir=LR;\n  node "
                      "[shape=ellipse, style=filled, fillcolor=\"#e8f1ff\"];\n" +
                      nodes))
      << dot;
  EXPECT_NE(dot.find("  \"alpha\" -> \"zeta\" [label=\"doc_link\"];\n"), std::string::npos) << dot;
  EXPECT_NE(dot.find("[label=\"co_occurs\"];\n"), std::string::npos) << dot;
  // The last line has no line feed, hence the one added. The 4 below is three header lines and the
  // closing brace; each node and each edge takes one more line.
  const size_t lines = std::count(dot.begin(), dot.end(), '\n') + 1;
  EXPECT_EQ(lines, 4 + graph.entity_index.size() + graph.entity_graph.edge_count());

  Result<EntityGraphJsonExport> e = build_entity_graph_json_export(graph);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->nodes.size(), graph.entity_index.size());
  EXPECT_EQ(e->edges.size(), graph.entity_graph.edge_count());
  EXPECT_EQ(written(dir, export_entity_graph_json, graph),
            common::json::to_text(*e, common::json::Style::kPretty));
  const std::string html = written(dir, export_entity_graph_cytoscape_html, graph);
  EXPECT_NE(html.find("<title>Kelvarin Entity Graph</title>"), std::string::npos);
  EXPECT_NE(html.find("{ data: { source: \"alpha\", target: \"zeta\", kind: \"doc_link\" } }"),
            std::string::npos)
      << html;
}

TEST(GraphExportTest, RefusedPathsWriteNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken");
  const std::string target = (dir.path() / "taken").string();
  const workspace::graph::Graph empty;
  for (const NamedWriter& w : kWriters) {
    SCOPED_TRACE(w.name);
    Result<std::string> result = w.write(empty, target);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "refusing to write: output path is a directory");
    // The refusal must come before anything is created inside the folder.
    EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));
  }
}

// In the second case "a.md" has two chunks and "b.md" one. A "next" edge joins the first two,
// "[[a]]" and "[[b]]" give two link edges, and "[[none]]" gives none: 1 + 2 = 3 edges, and 3
// chunks over 2 pages average 1.5. Without pages the average is 0.0, not a division by zero.
TEST(ChunkGraphStatsTest, Counts) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    ChunkGraphStats stats;
    std::string json;
  };
  const Case cases[] = {
      {"no pages", {}, {}, R"({
  "chunk_nodes": 0,
  "chunk_edges": 0,
  "next_edges": 0,
  "doc_link_edges": 0,
  "docs_with_chunks": 0,
  "avg_chunks_per_doc": 0.0
})"},
      {"three chunks on two pages",
       {{"a.md", "# One\nx\n# Two\ny\n"}, {"b.md", "[[a]] [[b]] [[none]]\n"}},
       {3, 3, 1, 2, 2, 1.5f},
       R"({
  "chunk_nodes": 3,
  "chunk_edges": 3,
  "next_edges": 1,
  "doc_link_edges": 2,
  "docs_with_chunks": 2,
  "avg_chunks_per_doc": 1.5
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // graph_of writes to "corpus" under the folder it gets, so a fresh folder for each case keeps
    // the pages of one case out of the next.
    TempDir case_dir;
    const ChunkGraphStats stats = chunk_graph_stats(graph_of(case_dir, c.files));
    EXPECT_EQ(stats, c.stats);
    EXPECT_EQ(common::json::to_text(stats, common::json::Style::kPretty), c.json);
  }
}

}  // namespace
}  // namespace kelvarin::engine::export_
