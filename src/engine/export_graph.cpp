// The graph exports of engine::export_ (declared in engine/export.hpp): the workspace graph at the
// page, chunk and entity level as Graphviz DOT, pretty JSON or a Cytoscape.js page.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "engine/export.hpp"
#include "graph/graph.hpp"

namespace kelvarin::engine::export_ {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The DOT node of a page: "n_" and the escaped concept key with its spaces as underscores.
std::string page_node_id(std::string_view concept_key) {
  std::string id(concept_key);
  std::replace(id.begin(), id.end(), ' ', '_');
  return "n_" + dot_escape(id);
}

// The names of an edge's two nodes. The graph keeps every edge between existing nodes; a broken
// one is refused rather than read past the node table.
template <typename G>
Result<std::pair<const std::string*, const std::string*>> edge_nodes(const G& g, graph::Index e) {
  const graph::Index source = g.edge_source(e);
  const graph::Index target = g.edge_target(e);
  if (source >= g.node_count() || target >= g.node_count()) {
    return Error(ErrorCode::kInternal, "graph edge refers to a missing node");
  }
  return std::pair{&g.node(source), &g.node(target)};
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> write_out(const std::string& output_path, std::string_view content) {
  KELVARIN_TRY_STATUS(safe_write_text_file(output_path, content));
  return output_path;
}

template <typename T>
Result<std::string> write_json_out(const T& record, const std::string& output_path) {
  return write_out(output_path, common::json::to_text(record, common::json::Style::kPretty));
}

// An element list of the page: "[]" when empty, else one element per line.
std::string element_list(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ",\n";
    out += elements[i];
  }
  out += "\n]";
  return out;
}

std::string doc_page(const std::string& nodes, const std::string& edges) {
  return fmt::format(
      R"(<!doctype html>
<html>
<head>
  <meta charset="utf-8">
  <title>Kelvarin Graph</title>
  <script src="./cytoscape.min.js"></script>
  <style>
    html, body {{ margin: 0; padding: 0; width: 100%; height: 100%; }}
    #cy {{ width: 100%; height: 100%; }}
  </style>
</head>
<body>
  <div id="cy"></div>
  <script>
    const elements = {{
      nodes: {},
      edges: {}
    }};
    const cy = cytoscape({{
      container: document.getElementById('cy'),
      elements,
      layout: {{ name: 'cose', animate: false }},
      style: [
        {{
          selector: 'node',
          style: {{
            'label': 'data(label)',
            'font-size': 10,
            'background-color': '#1f77b4',
            'color': '#111'
          }}
        }},
        {{
          selector: 'edge',
          style: {{
            'curve-style': 'bezier',
            'target-arrow-shape': 'triangle',
            'line-color': '#888',
            'target-arrow-color': '#888',
            'width': 1
          }}
        }}
      ]
    }});
  </script>
</body>
</html>)",
      nodes, edges);
}

// The compact page of the chunk and entity levels.
std::string compact_page(std::string_view title, int font_size, std::string_view background,
                         std::string_view edge_colour, const std::string& nodes,
                         const std::string& edges) {
  return fmt::format(
      R"(<!doctype html>
<html><head><meta charset="utf-8"><title>{}</title><script src="./cytoscape.min.js"></script>
<style>html, body {{ margin: 0; padding: 0; width: 100%; height: 100%; }} #cy {{ width: 100%; height: 100%; }}</style>
</head><body><div id="cy"></div><script>
const elements = {{ nodes: {}, edges: {} }};
cytoscape({{ container: document.getElementById('cy'), elements, layout: {{ name: 'cose', animate: false }}, style: [
{{ selector: 'node', style: {{ 'label': 'data(label)', 'font-size': {}, 'background-color': '{}' }} }},
{{ selector: 'edge', style: {{ 'curve-style': 'bezier', 'target-arrow-shape': 'triangle', 'line-color': '{}', 'target-arrow-color': '{}', 'width': 1 }} }}
] }});
</script></body></html>)",
      title, nodes, edges, font_size, background, edge_colour, edge_colour);
}

}  // namespace

std::string dot_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string js_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // Last, so the backslash it inserts is not doubled: the text cannot close the script element.
  replace_all(out, "</", "<\\/");
  return out;
}

// ---- JSON records ---------------------------------------------------------------------------

void write_json(common::json::Writer& w, const GraphJsonNode& node) {
  w.begin_object();
  w.field("id", node.id);
  w.field("concept", node.concept_);
  w.field("source", node.source);
  w.end_object();
}

void write_json(common::json::Writer& w, const GraphJsonEdge& edge) {
  w.begin_object();
  w.field("source", edge.source);
  w.field("target", edge.target);
  w.end_object();
}

void write_json(common::json::Writer& w, const GraphJsonExport& e) {
  w.begin_object();
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkGraphJsonNode& node) {
  w.begin_object();
  w.field("id", node.id);
  w.field("chunk_id", node.chunk_id);
  w.field("doc_id", node.doc_id);
  w.field("heading", node.heading);
  w.field("start_line", node.start_line);
  w.field("end_line", node.end_line);
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkGraphJsonEdge& edge) {
  w.begin_object();
  w.field("source", edge.source);
  w.field("target", edge.target);
  w.field("kind", edge.kind);
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkGraphJsonExport& e) {
  w.begin_object();
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

void write_json(common::json::Writer& w, const EntityGraphJsonNode& node) {
  w.begin_object();
  w.field("id", node.id);
  w.field("label", node.label);
  w.end_object();
}

void write_json(common::json::Writer& w, const EntityGraphJsonEdge& edge) {
  w.begin_object();
  w.field("source", edge.source);
  w.field("target", edge.target);
  w.field("kind", edge.kind);
  w.end_object();
}

void write_json(common::json::Writer& w, const EntityGraphJsonExport& e) {
  w.begin_object();
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkGraphStats& stats) {
  w.begin_object();
  w.field("chunk_nodes", stats.chunk_nodes);
  w.field("chunk_edges", stats.chunk_edges);
  w.field("next_edges", stats.next_edges);
  w.field("doc_link_edges", stats.doc_link_edges);
  w.field("docs_with_chunks", stats.docs_with_chunks);
  w.field("avg_chunks_per_doc", stats.avg_chunks_per_doc);
  w.end_object();
}

// ---- building the records -------------------------------------------------------------------

GraphJsonExport build_graph_json_export(const std::vector<graph::Page>& pages) {
  GraphJsonExport e;
  e.nodes.reserve(pages.size());
  std::set<std::string_view> concepts;
  for (const graph::Page& page : pages) {
    e.nodes.push_back(GraphJsonNode{page.concept_, page.concept_, page.rel_path});
    concepts.insert(page.concept_);
  }
  for (const graph::Page& page : pages) {
    for (const std::string& link : page.links) {
      if (concepts.contains(link)) e.edges.push_back(GraphJsonEdge{page.concept_, link});
    }
  }
  return e;
}

Result<ChunkGraphJsonExport> build_chunk_graph_json_export(const graph::Graph& graph) {
  ChunkGraphJsonExport e;
  e.nodes.reserve(graph.chunk_nodes.size());
  for (const graph::ChunkNode& chunk : graph.chunk_nodes) {
    e.nodes.push_back(ChunkGraphJsonNode{chunk.id, chunk.id, chunk.page, chunk.heading,
                                         chunk.start_line, chunk.end_line});
  }
  const graph::ChunkGraph& g = graph.chunk_graph;
  e.edges.reserve(g.edge_count());
  for (graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    e.edges.push_back(ChunkGraphJsonEdge{*nodes.first, *nodes.second,
                                         std::string(graph::to_string(g.edge(edge)))});
  }
  return e;
}

Result<EntityGraphJsonExport> build_entity_graph_json_export(const graph::Graph& graph) {
  EntityGraphJsonExport e;
  e.nodes.reserve(graph.entity_index.size());
  for (const auto& [name, node] : graph.entity_index)
    e.nodes.push_back(EntityGraphJsonNode{name, name});
  const graph::EntityGraph& g = graph.entity_graph;
  e.edges.reserve(g.edge_count());
  for (graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    e.edges.push_back(EntityGraphJsonEdge{*nodes.first, *nodes.second,
                                          std::string(graph::to_string(g.edge(edge)))});
  }
  return e;
}

ChunkGraphStats chunk_graph_stats(const graph::Graph& graph) {
  ChunkGraphStats stats;
  const graph::ChunkGraph& g = graph.chunk_graph;
  stats.chunk_nodes = graph.chunk_nodes.size();
  stats.chunk_edges = g.edge_count();
  for (graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    if (g.edge(edge) == graph::ChunkEdgeKind::Next) {
      ++stats.next_edges;
    } else {
      ++stats.doc_link_edges;
    }
  }
  stats.docs_with_chunks = graph.page_chunk_ids.size();
  if (stats.docs_with_chunks > 0) {
    stats.avg_chunks_per_doc =
        static_cast<float>(stats.chunk_nodes) / static_cast<float>(stats.docs_with_chunks);
  }
  return stats;
}

// ---- the writers ----------------------------------------------------------------------------

Result<std::string> export_graph_dot(const graph::Graph& graph, const std::string& output_path) {
  std::vector<std::string> lines = {"digraph kelvarin_graph {", "  rankdir=LR;",
                                    "  node [shape=box, style=rounded];"};
  std::set<std::string_view> concepts;
  for (const graph::Page& page : graph.pages) {
    lines.push_back(fmt::format("  \"{}\" [label=\"{}\\n({})\"];", page_node_id(page.concept_),
                                dot_escape(page.rel_path), dot_escape(page.concept_)));
    concepts.insert(page.concept_);
  }
  for (const graph::Page& page : graph.pages) {
    for (const std::string& link : page.links) {
      if (!concepts.contains(link)) continue;
      lines.push_back(
          fmt::format("  \"{}\" -> \"{}\";", page_node_id(page.concept_), page_node_id(link)));
    }
  }
  lines.emplace_back("}");
  return write_out(output_path, join_lines(lines));
}

Result<std::string> export_graph_json(const graph::Graph& graph, const std::string& output_path) {
  return write_json_out(build_graph_json_export(graph.pages), output_path);
}

Result<std::string> export_graph_cytoscape_html(const graph::Graph& graph,
                                                const std::string& output_path) {
  const GraphJsonExport e = build_graph_json_export(graph.pages);
  std::vector<std::string> nodes;
  nodes.reserve(e.nodes.size());
  for (const GraphJsonNode& n : e.nodes) {
    nodes.push_back(fmt::format(R"({{ data: {{ id: "{}", label: "{}", source: "{}" }} }})",
                                js_string_escape(n.id), js_string_escape(n.concept_),
                                js_string_escape(n.source)));
  }
  std::vector<std::string> edges;
  edges.reserve(e.edges.size());
  for (const GraphJsonEdge& edge : e.edges) {
    edges.push_back(fmt::format(R"({{ data: {{ source: "{}", target: "{}" }} }})",
                                js_string_escape(edge.source), js_string_escape(edge.target)));
  }
  return write_out(output_path, doc_page(element_list(nodes), element_list(edges)));
}

Result<std::string> export_chunk_graph_dot(const graph::Graph& graph,
                                           const std::string& output_path) {
  std::vector<std::string> lines = {"digraph kelvarin_chunk_graph {", "  rankdir=LR;",
                                    "  node [shape=box, style=rounded];"};
  for (const graph::ChunkNode& chunk : graph.chunk_nodes) {
    lines.push_back(fmt::format("  \"{}\" [label=\"{}\\n{}:{}-{}\"];", dot_escape(chunk.id),
                                dot_escape(chunk.page), dot_escape(chunk.heading), chunk.start_line,
                                chunk.end_line));
  }
  const graph::ChunkGraph& g = graph.chunk_graph;
  for (graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    lines.push_back(
        fmt::format("  \"{}\" -> \"{}\";", dot_escape(*nodes.first), dot_escape(*nodes.second)));
  }
  lines.emplace_back("}");
  return write_out(output_path, join_lines(lines));
}

Result<std::string> export_chunk_graph_json(const graph::Graph& graph,
                                            const std::string& output_path) {
  KELVARIN_ASSIGN_OR_RETURN(ChunkGraphJsonExport e, build_chunk_graph_json_export(graph));
  return write_json_out(e, output_path);
}

Result<std::string> export_chunk_graph_cytoscape_html(const graph::Graph& graph,
                                                      const std::string& output_path) {
  KELVARIN_ASSIGN_OR_RETURN(ChunkGraphJsonExport e, build_chunk_graph_json_export(graph));
  std::vector<std::string> nodes;
  nodes.reserve(e.nodes.size());
  for (const ChunkGraphJsonNode& n : e.nodes) {
    nodes.push_back(fmt::format(R"({{ data: {{ id: "{}", label: "{}", source: "{}" }} }})",
                                js_string_escape(n.id), js_string_escape(n.heading),
                                js_string_escape(n.doc_id)));
  }
  std::vector<std::string> edges;
  edges.reserve(e.edges.size());
  for (const ChunkGraphJsonEdge& edge : e.edges) {
    edges.push_back(fmt::format(R"({{ data: {{ source: "{}", target: "{}", kind: "{}" }} }})",
                                js_string_escape(edge.source), js_string_escape(edge.target),
                                js_string_escape(edge.kind)));
  }
  return write_out(output_path, compact_page("Kelvarin Chunk Graph", 9, "#2a9d8f", "#777",
                                             element_list(nodes), element_list(edges)));
}

Result<std::string> export_entity_graph_dot(const graph::Graph& graph,
                                            const std::string& output_path) {
  std::vector<std::string> lines = {"digraph kelvarin_entity_graph {", "  rankdir=LR;",
                                    "  node [shape=ellipse, style=filled, fillcolor=\"#e8f1ff\"];"};
  for (const auto& [name, node] : graph.entity_index) {
    const std::string escaped = dot_escape(name);
    lines.push_back(fmt::format("  \"{}\" [label=\"{}\"];", escaped, escaped));
  }
  const graph::EntityGraph& g = graph.entity_graph;
  for (graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    lines.push_back(fmt::format("  \"{}\" -> \"{}\" [label=\"{}\"];", dot_escape(*nodes.first),
                                dot_escape(*nodes.second), graph::to_string(g.edge(edge))));
  }
  lines.emplace_back("}");
  return write_out(output_path, join_lines(lines));
}

Result<std::string> export_entity_graph_json(const graph::Graph& graph,
                                             const std::string& output_path) {
  KELVARIN_ASSIGN_OR_RETURN(EntityGraphJsonExport e, build_entity_graph_json_export(graph));
  return write_json_out(e, output_path);
}

Result<std::string> export_entity_graph_cytoscape_html(const graph::Graph& graph,
                                                       const std::string& output_path) {
  KELVARIN_ASSIGN_OR_RETURN(EntityGraphJsonExport e, build_entity_graph_json_export(graph));
  std::vector<std::string> nodes;
  nodes.reserve(e.nodes.size());
  for (const EntityGraphJsonNode& n : e.nodes) {
    nodes.push_back(fmt::format(R"({{ data: {{ id: "{}", label: "{}" }} }})",
                                js_string_escape(n.id), js_string_escape(n.label)));
  }
  std::vector<std::string> edges;
  edges.reserve(e.edges.size());
  for (const EntityGraphJsonEdge& edge : e.edges) {
    edges.push_back(fmt::format(R"({{ data: {{ source: "{}", target: "{}", kind: "{}" }} }})",
                                js_string_escape(edge.source), js_string_escape(edge.target),
                                js_string_escape(edge.kind)));
  }
  return write_out(output_path, compact_page("Kelvarin Entity Graph", 10, "#457b9d", "#666",
                                             element_list(nodes), element_list(edges)));
}

}  // namespace kelvarin::engine::export_
