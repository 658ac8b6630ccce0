// The graph exports of engine::export_ (declared in engine/export.hpp): the workspace graph at the
// page, chunk and entity level as Graphviz DOT, pretty JSON or a Cytoscape.js page.
//
// Each level is walked by one visitor that hands out its nodes and then its edges; the records,
// the JSON text, the DOT lines and the page's elements are all made from that walk, so the three
// formats cannot disagree. The writers append straight to one string of the export's likely size:
// a graph of a large workspace has hundreds of thousands of edges, and a string or record apiece
// would cost more than the text itself.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "engine/export.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::export_ {

namespace {

namespace json = common::json;

// ---- the three walks ----------------------------------------------------------------------------

// on_node(concept key, source) for every page in order, then on_edge(page concept, target) for
// every link of every page (byte order) whose target is the concept key of some page.
template <typename OnNode, typename OnEdge>
void visit_page_graph(const std::vector<workspace::graph::Page>& pages, OnNode&& on_node,
                      OnEdge&& on_edge) {
  // Holds views into the pages' own strings, so nothing is copied; the callbacks must leave
  // `pages` unchanged until the walk ends.
  std::set<std::string_view> concepts;
  for (const workspace::graph::Page& page : pages) {
    on_node(page.concept_, page.rel_path);
    // Two pages with the same concept key are each handed out as a node, while the set keeps the
    // key once.
    concepts.insert(page.concept_);
  }
  // The links need a second pass, because a page may link to one that comes later in the list and
  // its key is known only once the first loop has seen all pages.
  for (const workspace::graph::Page& page : pages) {
    for (const std::string& link : page.links) {
      // A link to a concept that no page has is dropped silently, so each edge handed out has a
      // node at both ends. With pages "a" and "b", where "a" links to "b" and "c", the only edge
      // from "a" is a to b.
      if (concepts.contains(link)) on_edge(page.concept_, link);
    }
  }
}

// The names of an edge's two nodes. The graph keeps every edge between existing nodes; a broken
// one is refused rather than read past the node table.
template <typename G>
Result<std::pair<std::string_view, std::string_view>> edge_nodes(const G& g,
                                                                 workspace::graph::Index e) {
  const workspace::graph::Index source = g.edge_source(e);
  const workspace::graph::Index target = g.edge_target(e);
  // Valid indices run from 0 to node_count() - 1, so an index equal to the count is already
  // refused. Both ends are checked before either name is looked up.
  if (source >= g.node_count() || target >= g.node_count()) {
    return Error(ErrorCode::kInternal, "graph edge refers to a missing node");
  }
  // The pair carries views, not copies: the names are good only while the graph is alive and
  // unchanged.
  return std::pair<std::string_view, std::string_view>{g.node(source), g.node(target)};
}

// on_node(chunk node) in order, then on_edge(source name, target name, kind text) per edge.
template <typename OnNode, typename OnEdge>
Status visit_chunk_graph(const workspace::graph::Graph& graph, OnNode&& on_node, OnEdge&& on_edge) {
  // Nodes come from chunk_nodes, but edge ends are named from the node table of chunk_graph. The
  // two must hold the same ids, or an edge in the output would name a node that was never listed.
  for (const workspace::graph::ChunkNode& chunk : graph.chunk_nodes)
    on_node(chunk);
  const workspace::graph::ChunkGraph& g = graph.chunk_graph;
  for (workspace::graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    // A broken edge ends the walk here, after the nodes and the earlier edges have been handed
    // out. Callers must therefore drop what they have gathered when the status is an error.
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    on_edge(nodes.first, nodes.second, workspace::graph::to_string(g.edge(edge)));
  }
  return ok_status();
}

// on_node(name) per entry of the name map (byte order), then on_edge(source, target, kind text).
template <typename OnNode, typename OnEdge>
Status visit_entity_graph(const workspace::graph::Graph& graph, OnNode&& on_node,
                          OnEdge&& on_edge) {
  // Only the name is used; the index beside it is not needed, since edge_nodes looks the names up
  // in the graph itself. Map order makes the node list the same from run to run.
  for (const auto& [name, node] : graph.entity_index)
    on_node(name);
  const workspace::graph::EntityGraph& g = graph.entity_graph;
  for (workspace::graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    // As in the chunk walk, an error leaves the caller with partial output that must not be used.
    KELVARIN_ASSIGN_OR_RETURN(auto nodes, edge_nodes(g, edge));
    on_edge(nodes.first, nodes.second, workspace::graph::to_string(g.edge(edge)));
  }
  return ok_status();
}

// ---- JSON: one shape for the records and for the graph
// -------------------------------------------

void write_page_node(json::Writer& w, std::string_view id, std::string_view concept_key,
                     std::string_view source) {
  // Called both for finished records and for nodes streamed straight from the walk, which keeps
  // the field names and their order the same in the two. A field added here shows up in both.
  w.begin_object();
  w.field("id", id);
  w.field("concept", concept_key);
  w.field("source", source);
  w.end_object();
}

void write_page_edge(json::Writer& w, std::string_view source, std::string_view target) {
  w.begin_object();
  w.field("source", source);
  w.field("target", target);
  w.end_object();
}

void write_chunk_node(json::Writer& w, std::string_view id, std::string_view chunk_id,
                      std::string_view doc_id, std::string_view heading, std::uint64_t start_line,
                      std::uint64_t end_line) {
  // `id` and `chunk_id` are separate fields, though the callers that walk the graph pass the
  // chunk's id for both; `doc_id` receives the chunk's page.
  w.begin_object();
  w.field("id", id);
  w.field("chunk_id", chunk_id);
  w.field("doc_id", doc_id);
  w.field("heading", heading);
  w.field("start_line", start_line);
  w.field("end_line", end_line);
  w.end_object();
}

void write_entity_node(json::Writer& w, std::string_view id, std::string_view label) {
  w.begin_object();
  w.field("id", id);
  w.field("label", label);
  w.end_object();
}

// The edges of the chunk and entity graphs share one shape.
void write_kind_edge(json::Writer& w, std::string_view source, std::string_view target,
                     std::string_view kind) {
  w.begin_object();
  w.field("source", source);
  w.field("target", target);
  w.field("kind", kind);
  w.end_object();
}

// The pretty JSON of {"nodes": [...], "edges": [...]}, written element by element: the nodes
// first, then start_edges() and the edges.
class JsonGraphText {
 public:
  // The constructor leaves the text open inside the "nodes" array, so the first thing a caller
  // writes through writer() must be a node or the call that starts the edges.
  explicit JsonGraphText(size_t reserve) : w_(text_, json::Style::kPretty) {
    text_.reserve(reserve);
    w_.begin_object();
    w_.key("nodes").begin_array();
  }
  json::Writer& writer() { return w_; }
  // Between the last node and the first edge.
  void start_edges() {
    // Callers have no hook between the two halves of a walk, so they call this before every edge.
    // The first call closes "nodes" and opens "edges"; with three edges, the second and third
    // calls return here.
    if (in_edges_) return;
    in_edges_ = true;
    w_.end_array();
    w_.key("edges").begin_array();
  }
  std::string finish() {
    // A graph without edges never called start_edges(), so it is called here to close "nodes" and
    // still give an empty "edges" array. With edges present it does nothing.
    start_edges();
    w_.end_array();
    w_.end_object();
    // Moves the text out, so finish() is called once and the writer is not used afterwards.
    return std::move(text_);
  }

 private:
  // Declared before w_ because members are built in declaration order and w_ is constructed on
  // this string. The writer stays tied to this object's text, so the object should stay where it
  // was made.
  std::string text_;
  json::Writer w_;
  // False while nodes are being written; set once and never reset.
  bool in_edges_ = false;
};

// ---- output
// --------------------------------------------------------------------------------------

Result<std::string> write_out(const std::string& output_path, std::string_view content) {
  // On failure the error is passed on; on success the caller gets back the path it gave. Exports
  // call this last, with the whole text ready.
  KELVARIN_TRY_STATUS(safe_write_text_file(output_path, content));
  return output_path;
}

// js_string_escape appended to `out`. The first four replacements make no "<" or "/", so the
// "</" to mend are exactly those of the text.
void append_js_escaped(std::string& out, std::string_view text) {
  // Holds the last character of the source text, not of the output. It starts as NUL so that a
  // leading "/" is copied plainly.
  char previous = '\0';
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
      // "</script>" becomes "<\/script>", which a script string reads back as the same text. A "/"
      // after any other character stays as it is, so "docs/a.md" is unchanged.
      case '/':
        // The text cannot close the script element.
        out += previous == '<' ? "\\/" : "/";
        break;
      default:
        out += c;
    }
    previous = c;
  }
}

void append_dot_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Puts a backslash before each backslash and quote: a"b\c becomes a\"b\\c. Everything else,
    // line feeds included, is copied unchanged, which a quoted DOT string permits.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

// The DOT node of a page: "n_" and the escaped concept key with its spaces as underscores.
void append_page_node_id(std::string& out, std::string_view concept_key) {
  // Node lines and both ends of edge lines must all build the id here, since DOT joins them by
  // equal text. "data flow" gives n_data_flow; the key with its spaces is still seen in the node's
  // label.
  out += "n_";
  for (char c : concept_key) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == ' ' ? '_' : c;
  }
}

// The DOT header lines; every later line is appended after a line feed, "}" last, so the text
// has no final line feed.
std::string dot_start(std::string_view name, std::string_view node_style, size_t reserve) {
  // `name` and `node_style` go in as they are, so `name` must be a plain DOT identifier and
  // `node_style` a ready attribute list with its own quotes where DOT needs them.
  std::string out;
  out.reserve(reserve);
  out += "digraph ";
  out += name;
  out += " {\n  rankdir=LR;\n  node [";
  out += node_style;
  out += "];";
  return out;
}

// Appends a page element value: `, key: "value"` with the value escaped for the script.
void append_js_value(std::string& out, std::string_view key, std::string_view value) {
  // The key is written without quotes, so it must be a valid script property name. Separators are
  // the caller's business: it appends ", " or the opening brace before the key.
  out += key;
  out += ": \"";
  append_js_escaped(out, value);
  out += '"';
}

// The element lists of the page, "," and a line feed between elements.
struct Elements {
  // Both lists hold ready script text without the outer brackets, which element_list adds. Keeping
  // them apart lets the page place nodes and edges in separate arrays.
  std::string nodes;
  std::string edges;

  // Call it once per element, just before writing that element, because the call itself may add
  // the separator. The returned reference is to the string object, so it stays valid as the text
  // grows.
  std::string& next_node() { return next(nodes); }
  std::string& next_edge() { return next(edges); }

 private:
  static std::string& next(std::string& list) {
    // An empty list is the only sign that no element has been written yet: the first call adds
    // nothing, the second puts ",\n" after the first element. A caller must write something before
    // asking for the next element.
    if (!list.empty()) list += ",\n";
    return list;
  }
};

// An element list as the page writes it: "[]" when empty, else one element per line.
std::string element_list(const std::string& elements) {
  if (elements.empty()) return "[]";
  return "[\n" + elements + "\n]";
}

std::string doc_page(const Elements& e) {
  // The text is a format string, so each literal brace of the CSS and script is doubled and the
  // two single pairs take the node and edge lists. Braces inside the lists are left alone, since
  // arguments are not parsed as format text. The page loads cytoscape.min.js from its own
  // directory, so that script has to lie beside it.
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
      element_list(e.nodes), element_list(e.edges));
}

// The compact page of the chunk and entity levels.
std::string compact_page(std::string_view title, int font_size, std::string_view background,
                         std::string_view edge_colour, const Elements& e) {
  // The slots are filled by position: title, nodes, edges, font size, node colour, then the edge
  // colour twice, for the line and for its arrow. Reordering the template means reordering the
  // arguments. Title and colours are not escaped, so they must be plain literals, as both callers
  // pass.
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
      title, element_list(e.nodes), element_list(e.edges), font_size, background, edge_colour,
      edge_colour);
}

// Likely sizes of an export, from the graph's counts: enough that the text is not copied while
// it grows.
size_t chunk_text_size(const workspace::graph::Graph& graph, size_t per_node, size_t per_edge) {
  // The result is used only to reserve memory. A low guess costs another allocation and a high one
  // some spare room; the exported text is the same either way.
  size_t bytes = 0;
  for (const workspace::graph::ChunkNode& chunk : graph.chunk_nodes)
    bytes += 2 * chunk.id.size() + chunk.page.size() + chunk.heading.size() + per_node;
  // A rough length for an id, taking a third of the average node size. With 20-byte ids, 10-byte
  // pages and headings and per_node 40, a node counts 100 bytes, the average is 33, and an edge
  // with per_edge 16 counts 2 * 33 + 16 = 82. The test for empty avoids dividing by zero.
  const size_t average_id = graph.chunk_nodes.empty() ? 0 : bytes / graph.chunk_nodes.size() / 3;
  return bytes + graph.chunk_graph.edge_count() * (2 * average_id + per_edge);
}

size_t entity_text_size(const workspace::graph::Graph& graph, size_t per_node, size_t per_edge) {
  size_t bytes = 0;
  for (const auto& [name, node] : graph.entity_index)
    bytes += 2 * name.size() + per_node;
  // Half a node's size stands for both names of an edge together, hence no factor of two below.
  // With 12-byte names and per_node 24, a node counts 48 bytes and the half is 24, just the two
  // names; per_edge 32 then makes 56 for each edge.
  const size_t average = graph.entity_index.empty() ? 0 : bytes / graph.entity_index.size() / 2;
  return bytes + graph.entity_graph.edge_count() * (average + per_edge);
}

size_t page_text_size(const std::vector<workspace::graph::Page>& pages, size_t per_node,
                      size_t per_edge) {
  size_t bytes = 0;
  size_t links = 0;
  for (const workspace::graph::Page& page : pages) {
    bytes += 2 * page.concept_.size() + page.rel_path.size() + per_node;
    // Counts every link, also those whose target has no page and which the walk will drop, so the
    // number of edges is never underestimated.
    links += page.links.size();
  }
  // Works as in entity_text_size. A 10-byte concept, an 18-byte path and per_node 32 make 70 bytes
  // a page, so the average is 35 and a link with per_edge 32 counts 67.
  const size_t average = pages.empty() ? 0 : bytes / pages.size() / 2;
  return bytes + links * (average + per_edge);
}

}  // namespace

std::string dot_escape(std::string_view text) {
  std::string out;
  // The result is at least as long as the input, so this is the least it needs; each escaped
  // character adds one byte more.
  out.reserve(text.size());
  append_dot_escaped(out, text);
  return out;
}

std::string js_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_js_escaped(out, text);
  return out;
}

// ---- JSON records ---------------------------------------------------------------------------

void write_json(common::json::Writer& w, const GraphJsonNode& node) {
  // Uses the same writer function as export_graph_json, so a page node looks alike whether it
  // comes from a record or straight from the graph.
  write_page_node(w, node.id, node.concept_, node.source);
}

void write_json(common::json::Writer& w, const GraphJsonEdge& edge) {
  write_page_edge(w, edge.source, edge.target);
}

void write_json(common::json::Writer& w, const GraphJsonExport& e) {
  // The keys and their order match what JsonGraphText writes; a change to the outer shape has to
  // be made in both places.
  w.begin_object();
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkGraphJsonNode& node) {
  write_chunk_node(w, node.id, node.chunk_id, node.doc_id, node.heading, node.start_line,
                   node.end_line);
}

void write_json(common::json::Writer& w, const ChunkGraphJsonEdge& edge) {
  // Shares write_kind_edge with the entity edges, so a change to the shape of one changes the
  // other.
  write_kind_edge(w, edge.source, edge.target, edge.kind);
}

void write_json(common::json::Writer& w, const ChunkGraphJsonExport& e) {
  w.begin_object();
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

void write_json(common::json::Writer& w, const EntityGraphJsonNode& node) {
  write_entity_node(w, node.id, node.label);
}

void write_json(common::json::Writer& w, const EntityGraphJsonEdge& edge) {
  write_kind_edge(w, edge.source, edge.target, edge.kind);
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

GraphJsonExport build_graph_json_export(const std::vector<workspace::graph::Page>& pages) {
  // Copies every string out of the pages, so the result can outlive them. It returns a plain value
  // rather than a Result because the page walk has no failing path.
  GraphJsonExport e;
  // Only the nodes are reserved: how many links survive the check against the known concepts is
  // not known before the walk.
  e.nodes.reserve(pages.size());
  visit_page_graph(
      pages,
      [&](std::string_view concept_key, std::string_view source) {
        // The concept key serves as both id and concept. The fields are filled by position, so
        // this list has to follow the member order of the record.
        e.nodes.push_back(
            GraphJsonNode{std::string(concept_key), std::string(concept_key), std::string(source)});
      },
      [&](std::string_view source, std::string_view target) {
        e.edges.push_back(GraphJsonEdge{std::string(source), std::string(target)});
      });
  return e;
}

Result<ChunkGraphJsonExport> build_chunk_graph_json_export(const workspace::graph::Graph& graph) {
  ChunkGraphJsonExport e;
  e.nodes.reserve(graph.chunk_nodes.size());
  // Exact, unlike for pages, since the walk hands out each edge of the graph or fails.
  e.edges.reserve(graph.chunk_graph.edge_count());
  // An edge that names a missing node makes the whole build fail; the half-filled record is
  // discarded with the return.
  KELVARIN_TRY_STATUS(visit_chunk_graph(
      graph,
      [&](const workspace::graph::ChunkNode& chunk) {
        e.nodes.push_back(ChunkGraphJsonNode{chunk.id, chunk.id, chunk.page, chunk.heading,
                                             chunk.start_line, chunk.end_line});
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        e.edges.push_back(
            ChunkGraphJsonEdge{std::string(source), std::string(target), std::string(kind)});
      }));
  return e;
}

Result<EntityGraphJsonExport> build_entity_graph_json_export(const workspace::graph::Graph& graph) {
  EntityGraphJsonExport e;
  e.nodes.reserve(graph.entity_index.size());
  e.edges.reserve(graph.entity_graph.edge_count());
  KELVARIN_TRY_STATUS(visit_entity_graph(
      graph,
      [&](const std::string& name) {
        // An entity has nothing but its name, which becomes both the id that edges refer to and
        // the label shown.
        e.nodes.push_back(EntityGraphJsonNode{name, name});
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        e.edges.push_back(
            EntityGraphJsonEdge{std::string(source), std::string(target), std::string(kind)});
      }));
  return e;
}

ChunkGraphStats chunk_graph_stats(const workspace::graph::Graph& graph) {
  // The counters are only incremented and the average is set only when there are documents, so the
  // struct's own defaults must start them at zero.
  ChunkGraphStats stats;
  const workspace::graph::ChunkGraph& g = graph.chunk_graph;
  stats.chunk_nodes = graph.chunk_nodes.size();
  stats.chunk_edges = g.edge_count();
  for (workspace::graph::Index edge = 0; edge < g.edge_count(); ++edge) {
    // Any kind other than Next is counted as a document link, so next_edges and doc_link_edges add
    // up to chunk_edges. A new edge kind would need its own branch to be told apart.
    if (g.edge(edge) == workspace::graph::ChunkEdgeKind::Next) {
      ++stats.next_edges;
    } else {
      ++stats.doc_link_edges;
    }
  }
  stats.docs_with_chunks = graph.page_chunk_ids.size();
  // Guards the division; without documents the average keeps its default. The casts keep the
  // fraction: 10 chunks in 4 documents give 2.5, where integer division would give 2.
  if (stats.docs_with_chunks > 0) {
    stats.avg_chunks_per_doc =
        static_cast<float>(stats.chunk_nodes) / static_cast<float>(stats.docs_with_chunks);
  }
  return stats;
}

// ---- the writers ----------------------------------------------------------------------------

Result<std::string> export_graph_dot(const workspace::graph::Graph& graph,
                                     const std::string& output_path) {
  std::string out =
      dot_start("kelvarin_graph", "shape=box, style=rounded", page_text_size(graph.pages, 32, 32));
  visit_page_graph(
      graph.pages,
      [&](std::string_view concept_key, std::string_view source) {
        // A page "data flow" in docs/a.md gives the line: "n_data_flow" [label="docs/a.md\n(data
        // flow)"];
        out += "\n  \"";
        append_page_node_id(out, concept_key);
        out += "\" [label=\"";
        append_dot_escaped(out, source);
        // Appended directly, because append_dot_escaped would double the backslash and the label
        // would show it instead of breaking the line.
        out += "\\n(";  // DOT's own line-break escape, not a line feed
        append_dot_escaped(out, concept_key);
        out += ")\"];";
      },
      [&](std::string_view source, std::string_view target) {
        out += "\n  \"";
        append_page_node_id(out, source);
        out += "\" -> \"";
        append_page_node_id(out, target);
        out += "\";";
      });
  // The closing brace is added after the walk whether or not there were nodes, so an empty graph
  // still gives a complete digraph.
  out += "\n}";
  return write_out(output_path, out);
}

Result<std::string> export_graph_json(const workspace::graph::Graph& graph,
                                      const std::string& output_path) {
  JsonGraphText text(page_text_size(graph.pages, 80, 64));
  // A reference to the writer inside `text`, so nodes and edges written through it and the switch
  // made by start_edges() act on the same JSON state.
  json::Writer& w = text.writer();
  visit_page_graph(
      graph.pages,
      [&](std::string_view concept_key, std::string_view source) {
        write_page_node(w, concept_key, concept_key, source);
      },
      [&](std::string_view source, std::string_view target) {
        // Has to come before the edge is written; otherwise the first edge would land in the
        // "nodes" array.
        text.start_edges();
        write_page_edge(w, source, target);
      });
  // The string from finish() is a temporary that lives until write_out returns, so passing it as a
  // view is sound.
  return write_out(output_path, text.finish());
}

Result<std::string> export_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                const std::string& output_path) {
  Elements e;
  visit_page_graph(
      graph.pages,
      [&](std::string_view concept_key, std::string_view source) {
        std::string& out = e.next_node();
        // `out += ...` is evaluated before the call and yields `out` itself, so the prefix is in
        // place when the key is appended. The same form puts the commas before the later values.
        append_js_value(out += "{ data: { ", "id", concept_key);
        append_js_value(out += ", ", "label", concept_key);
        append_js_value(out += ", ", "source", source);
        out += " } }";
      },
      [&](std::string_view source, std::string_view target) {
        std::string& out = e.next_edge();
        // In an edge, `source` and `target` are node ids and must match an `id` above exactly. In
        // a node, `source` is only data, the path of the page.
        append_js_value(out += "{ data: { ", "source", source);
        append_js_value(out += ", ", "target", target);
        out += " } }";
      });
  return write_out(output_path, doc_page(e));
}

Result<std::string> export_chunk_graph_dot(const workspace::graph::Graph& graph,
                                           const std::string& output_path) {
  std::string out =
      dot_start("kelvarin_chunk_graph", "shape=box, style=rounded", chunk_text_size(graph, 40, 16));
  // Returns before write_out when an edge is broken, so a failed export does not touch the output
  // path.
  KELVARIN_TRY_STATUS(visit_chunk_graph(
      graph,
      [&](const workspace::graph::ChunkNode& chunk) {
        out += "\n  \"";
        append_dot_escaped(out, chunk.id);
        out += "\" [label=\"";
        append_dot_escaped(out, chunk.page);
        out += "\\n";
        append_dot_escaped(out, chunk.heading);
        fmt::format_to(std::back_inserter(out), ":{}-{}\"];", chunk.start_line, chunk.end_line);
      },
      [&](std::string_view source, std::string_view target, std::string_view) {
        // The edge kind is left out of this format, so next edges and document links are drawn
        // alike; the JSON and the page do carry it.
        out += "\n  \"";
        append_dot_escaped(out, source);
        out += "\" -> \"";
        append_dot_escaped(out, target);
        out += "\";";
      }));
  out += "\n}";
  return write_out(output_path, out);
}

Result<std::string> export_chunk_graph_json(const workspace::graph::Graph& graph,
                                            const std::string& output_path) {
  JsonGraphText text(chunk_text_size(graph, 200, 100));
  json::Writer& w = text.writer();
  KELVARIN_TRY_STATUS(visit_chunk_graph(
      graph,
      [&](const workspace::graph::ChunkNode& chunk) {
        // The id is passed twice, for `id` and `chunk_id`, as build_chunk_graph_json_export does
        // with its record.
        write_chunk_node(w, chunk.id, chunk.id, chunk.page, chunk.heading, chunk.start_line,
                         chunk.end_line);
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        text.start_edges();
        write_kind_edge(w, source, target, kind);
      }));
  return write_out(output_path, text.finish());
}

Result<std::string> export_chunk_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                      const std::string& output_path) {
  Elements e;
  KELVARIN_TRY_STATUS(visit_chunk_graph(
      graph,
      [&](const workspace::graph::ChunkNode& chunk) {
        std::string& out = e.next_node();
        append_js_value(out += "{ data: { ", "id", chunk.id);
        // The heading is what the reader sees, while edges go by the id, so chunks with the same
        // heading remain separate nodes.
        append_js_value(out += ", ", "label", chunk.heading);
        append_js_value(out += ", ", "source", chunk.page);
        out += " } }";
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        std::string& out = e.next_edge();
        append_js_value(out += "{ data: { ", "source", source);
        append_js_value(out += ", ", "target", target);
        // Kept in the element's data for scripts to read; the page's own style has no rule that
        // depends on it.
        append_js_value(out += ", ", "kind", kind);
        out += " } }";
      }));
  return write_out(output_path, compact_page("Kelvarin Chunk Graph", 9, "#2a9d8f", "#777", e));
}

Result<std::string> export_entity_graph_dot(const workspace::graph::Graph& graph,
                                            const std::string& output_path) {
  // The fill colour carries its own quotes because DOT does not accept "#" in an unquoted value.
  std::string out =
      dot_start("kelvarin_entity_graph", "shape=ellipse, style=filled, fillcolor=\"#e8f1ff\"",
                entity_text_size(graph, 24, 32));
  KELVARIN_TRY_STATUS(visit_entity_graph(
      graph,
      [&](std::string_view name) {
        // The name is used as id without the prefix and underscores of page nodes, and the edges
        // below escape it in the same way, so the two match.
        out += "\n  \"";
        append_dot_escaped(out, name);
        out += "\" [label=\"";
        append_dot_escaped(out, name);
        out += "\"];";
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        out += "\n  \"";
        append_dot_escaped(out, source);
        out += "\" -> \"";
        append_dot_escaped(out, target);
        out += "\" [label=\"";
        out += kind;  // a fixed word, not escaped
        out += "\"];";
      }));
  out += "\n}";
  return write_out(output_path, out);
}

Result<std::string> export_entity_graph_json(const workspace::graph::Graph& graph,
                                             const std::string& output_path) {
  // The per-node and per-edge allowances are larger than for DOT, since pretty JSON repeats the
  // field names and indentation for every element.
  JsonGraphText text(entity_text_size(graph, 64, 100));
  json::Writer& w = text.writer();
  KELVARIN_TRY_STATUS(visit_entity_graph(
      graph, [&](std::string_view name) { write_entity_node(w, name, name); },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        // Safe to repeat for each edge; finish() covers the graph that has none.
        text.start_edges();
        write_kind_edge(w, source, target, kind);
      }));
  return write_out(output_path, text.finish());
}

Result<std::string> export_entity_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                       const std::string& output_path) {
  Elements e;
  KELVARIN_TRY_STATUS(visit_entity_graph(
      graph,
      [&](std::string_view name) {
        std::string& out = e.next_node();
        // Names are escaped for the script in nodes and edges alike, so the ids are equal again
        // once the browser has read the strings.
        append_js_value(out += "{ data: { ", "id", name);
        append_js_value(out += ", ", "label", name);
        out += " } }";
      },
      [&](std::string_view source, std::string_view target, std::string_view kind) {
        std::string& out = e.next_edge();
        append_js_value(out += "{ data: { ", "source", source);
        append_js_value(out += ", ", "target", target);
        append_js_value(out += ", ", "kind", kind);
        out += " } }";
      }));
  // Reached only after a complete walk, so the lists placed in the page are never cut short by a
  // broken edge.
  return write_out(output_path, compact_page("Kelvarin Entity Graph", 10, "#457b9d", "#666", e));
}

}  // namespace kelvarin::engine::export_
