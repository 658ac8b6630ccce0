// The engine's writer of output files and its exports: the tier-0 index, the workspace graph at
// three levels in three formats, and the ontology seed of a memory index. (The namespace is
// export_: `export` is a keyword.)
//
// Every export is built whole in memory and written once through safe_write_text_file; a writer
// returns the output path as it was given (the tier-0 index may add an extension).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "workspace/adapters/markdown.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json
namespace kelvarin::workspace::graph {
struct Graph;
struct Page;
}  // namespace kelvarin::workspace::graph
namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model

namespace kelvarin::engine::export_ {

// Writes `content` as the whole file at `output_path`. Refuses, creating nothing, an output path
// that is a directory (links followed), a symbolic link (also a dangling one), or whose parent
// part holds a ".." component or runs through a symbolic link (checked from "/" or the working
// directory, only the components written), each with the guard's message ("refusing to write:
// ..."). Creates missing parent directories. The file is replaced as a whole through a temporary
// file beside it, so a failed write leaves the previous content intact; a new file gets 0666 less
// the umask. Other errors are the operating system's, without added text.
Status safe_write_text_file(const std::string& output_path, std::string_view content);

// The path the tier-0 index is written to: `output_path` with ".json" appended when its file name
// has no extension. A name ending in a dot has an (empty) extension and is kept, as is a path
// without a file name.
std::string tier0_index_path(const std::string& output_path);

// Writes the tier-0 index of `records` (in graph order; a later record replaces an earlier one of
// the same id) for the corpus at `corpus_path` as pretty JSON without a final line feed, and
// returns the path written (tier0_index_path of `output_path`).
Result<std::string> write_tier0_index(
    const std::string& output_path,
    const std::vector<workspace::adapters::markdown::Tier0Record>& records,
    const std::string& corpus_path);

// ---- graph exports --------------------------------------------------------------------------
//
// Pages, chunk nodes and graph edges are written in the graph's order; a page's links and the
// entity names in byte order. A chunk-graph or entity-graph edge whose node is missing fails the
// export with "graph edge refers to a missing node".

// DOT escaping: "\" doubled, then `"` preceded by a backslash; nothing else (a line feed stays).
std::string dot_escape(std::string_view text);

// Escaping for a double-quoted string in the page's script element: "\" doubled, `"`, line feed
// and carriage return as \", \n and \r, and every "</" as "<\/".
std::string js_string_escape(std::string_view text);

// Doc level: one node per page, one edge per link to a concept that some page has.
struct GraphJsonNode {
  std::string id;        // the page's concept key
  std::string concept_;  // the same ("concept")
  std::string source;    // the page's path
};
struct GraphJsonEdge {
  std::string source;
  std::string target;
};
struct GraphJsonExport {
  std::vector<GraphJsonNode> nodes;
  std::vector<GraphJsonEdge> edges;
};

// Chunk level: one node per chunk node, one edge per chunk-graph edge.
struct ChunkGraphJsonNode {
  std::string id;  // the chunk id
  std::string chunk_id;
  std::string doc_id;
  std::string heading;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
};
struct ChunkGraphJsonEdge {
  std::string source;
  std::string target;
  std::string kind;  // "next" or "doc_link"
};
struct ChunkGraphJsonExport {
  std::vector<ChunkGraphJsonNode> nodes;
  std::vector<ChunkGraphJsonEdge> edges;
};

// Entity level: one node per entity name, one edge per entity-graph edge.
struct EntityGraphJsonNode {
  std::string id;  // the entity name
  std::string label;
};
struct EntityGraphJsonEdge {
  std::string source;
  std::string target;
  std::string kind;  // "co_occurs" or "doc_link"
};
struct EntityGraphJsonExport {
  std::vector<EntityGraphJsonNode> nodes;
  std::vector<EntityGraphJsonEdge> edges;
};

// JSON: the fields in declaration order.
void write_json(common::json::Writer& w, const GraphJsonNode& node);
void write_json(common::json::Writer& w, const GraphJsonEdge& edge);
void write_json(common::json::Writer& w, const GraphJsonExport& e);
void write_json(common::json::Writer& w, const ChunkGraphJsonNode& node);
void write_json(common::json::Writer& w, const ChunkGraphJsonEdge& edge);
void write_json(common::json::Writer& w, const ChunkGraphJsonExport& e);
void write_json(common::json::Writer& w, const EntityGraphJsonNode& node);
void write_json(common::json::Writer& w, const EntityGraphJsonEdge& edge);
void write_json(common::json::Writer& w, const EntityGraphJsonExport& e);

GraphJsonExport build_graph_json_export(const std::vector<workspace::graph::Page>& pages);
Result<ChunkGraphJsonExport> build_chunk_graph_json_export(const workspace::graph::Graph& graph);
Result<EntityGraphJsonExport> build_entity_graph_json_export(const workspace::graph::Graph& graph);

// The nine writers: Graphviz DOT (lines joined by line feeds, no final one), pretty JSON (no
// final line feed) and a page that draws the graph with Cytoscape.js, loaded from
// "./cytoscape.min.js" beside it.
Result<std::string> export_graph_dot(const workspace::graph::Graph& graph,
                                     const std::string& output_path);
Result<std::string> export_graph_json(const workspace::graph::Graph& graph,
                                      const std::string& output_path);
Result<std::string> export_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                const std::string& output_path);
Result<std::string> export_chunk_graph_dot(const workspace::graph::Graph& graph,
                                           const std::string& output_path);
Result<std::string> export_chunk_graph_json(const workspace::graph::Graph& graph,
                                            const std::string& output_path);
Result<std::string> export_chunk_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                      const std::string& output_path);
Result<std::string> export_entity_graph_dot(const workspace::graph::Graph& graph,
                                            const std::string& output_path);
Result<std::string> export_entity_graph_json(const workspace::graph::Graph& graph,
                                             const std::string& output_path);
Result<std::string> export_entity_graph_cytoscape_html(const workspace::graph::Graph& graph,
                                                       const std::string& output_path);

// The counts that --show-chunk-graph-stats prints.
struct ChunkGraphStats {
  std::uint64_t chunk_nodes = 0;
  std::uint64_t chunk_edges = 0;
  std::uint64_t next_edges = 0;
  std::uint64_t doc_link_edges = 0;
  std::uint64_t docs_with_chunks = 0;  // entries of the graph's page -> chunk ids map
  float avg_chunks_per_doc = 0.0f;     // chunk_nodes / docs_with_chunks, 0 without documents

  bool operator==(const ChunkGraphStats&) const = default;
};

ChunkGraphStats chunk_graph_stats(const workspace::graph::Graph& graph);

// JSON: the fields in declaration order, the average as the shortest 32-bit float ("2.5", "0.0").
void write_json(common::json::Writer& w, const ChunkGraphStats& stats);

// ---- ontology export ------------------------------------------------------------------------

// Writes the typed ontology seed of `index` (documents, their section chunks and the chunks' key
// entities as nodes; "belongs_to", "mentions" and "co_occurs" edges) as pretty JSON without a
// final line feed. Documents are visited by doc_id in byte order, entity keys and entity pairs
// in byte order, so one index always gives the same file but for `generated_at_unix` (from
// common::clock). Returns `output_path` as given.
Result<std::string> export_ontology_json(const index::model::MemoryIndex& index,
                                         const std::string& output_path,
                                         const std::string& corpus_path);

}  // namespace kelvarin::engine::export_
