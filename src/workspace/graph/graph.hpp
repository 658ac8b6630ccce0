// The workspace graph: a folder of Markdown pages as pages with their tier-0 records, a page graph
// of wiki and Markdown links, a chunk graph of the pages' heading sections and an entity graph of
// the capitalised names and acronyms the pages mention. Built in one pass by Graph::build, then
// only read (the ignore-path filter of the source-document adapter may drop pages and records).
//
// Maps are ordered by the bytes of their keys, so everything that walks them (the lint, the
// exporters) gives the same result on every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "workspace/adapters/markdown.hpp"

namespace kelvarin::workspace::graph {

// The walker's records, by their graph names.
using Tier0Record = workspace::adapters::markdown::Tier0Record;
using WalkSkips = workspace::adapters::markdown::WalkSkips;
using workspace::adapters::markdown::to_json_pretty;

// ---- pages and chunks ---------------------------------------------------------------------------

// One Markdown page; the same fields as workspace::adapters::markdown::SourcePage, moved over from
// it.
struct Page {
  std::string path;  // walk base joined with the file's relative path (workspace::graph::path_text)
  std::string rel_path;     // the page's name everywhere else
  std::string concept_;     // normalize_concept(raw_concept)
  std::string raw_concept;  // the file stem; empty when the stem is not valid UTF-8
  std::string content;      // the whole file, front matter included
  std::vector<std::string> headings;
  std::set<std::string> links;  // concept keys the page links to

  bool operator==(const Page&) const = default;
};

// One heading section of a page.
struct ChunkNode {
  std::string id;       // "{rel_path}::{position in page}"
  std::string page;     // the page's rel_path
  std::string heading;  // the section heading, or "(document)"
  std::string text;     // the section body, trimmed
  std::uint64_t start_line = 1;
  std::uint64_t end_line = 1;

  bool operator==(const ChunkNode&) const = default;
};

enum class ChunkEdgeKind : std::uint8_t { Next, DocLink };
enum class EntityEdgeKind : std::uint8_t { CoOccurs, DocLink };

// "next" / "doc_link"; "co_occurs" / "doc_link".
std::string_view to_string(ChunkEdgeKind kind);
std::string_view to_string(EntityEdgeKind kind);

// ---- directed graphs ----------------------------------------------------------------------------

// Node and edge indices. The all-ones value is reserved, so a graph holds at most 2^32 - 1 nodes
// and as many edges.
using Index = std::uint32_t;
inline constexpr Index kNoIndex = 0xFFFFFFFFu;

// The shape of a directed graph without its labels: nodes and edges numbered from 0 in the order
// they were added, parallel edges and self-loops kept. Every node threads its outgoing and its
// incoming edges through the edge table (newest first), so adding is O(1) and a node's edges can
// be walked in both directions.
class Topology {
 public:
  Index node_count() const { return static_cast<Index>(nodes_.size()); }
  Index edge_count() const { return static_cast<Index>(edges_.size()); }
  Index edge_source(Index edge) const { return edges_[edge].source; }
  Index edge_target(Index edge) const { return edges_[edge].target; }
  Index out_degree(Index node) const { return nodes_[node].out_degree; }
  Index in_degree(Index node) const { return nodes_[node].in_degree; }

  // f(edge index) for every edge leaving / entering `node`.
  template <typename F>
  void for_each_out_edge(Index node, F&& f) const {
    for (Index e = nodes_[node].first_out; e != kNoIndex; e = edges_[e].next_out)
      f(e);
  }
  template <typename F>
  void for_each_in_edge(Index node, F&& f) const {
    for (Index e = nodes_[node].first_in; e != kNoIndex; e = edges_[e].next_in)
      f(e);
  }

 protected:
  // kNoIndex when the graph is full (the walk limits keep real workspaces far below that).
  Index add_node_slot();
  Index add_edge_slot(Index source, Index target);
  void reserve_slots(size_t nodes, size_t edges) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
  }

 private:
  struct NodeSlot {
    Index first_out = kNoIndex;
    Index first_in = kNoIndex;
    Index out_degree = 0;
    Index in_degree = 0;
  };
  struct EdgeSlot {
    Index source;
    Index target;
    Index next_out;
    Index next_in;
  };
  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
};

struct NoEdgeLabel {
  bool operator==(const NoEdgeLabel&) const = default;
};

template <typename NodeLabel, typename EdgeLabel>
class DiGraph : public Topology {
 public:
  Index add_node(NodeLabel label) {
    Index n = add_node_slot();
    if (n != kNoIndex) node_labels_.push_back(std::move(label));
    return n;
  }
  Index add_edge(Index source, Index target, EdgeLabel label = {}) {
    Index e = add_edge_slot(source, target);
    if (e != kNoIndex) edge_labels_.push_back(std::move(label));
    return e;
  }
  void reserve(size_t nodes, size_t edges) {
    reserve_slots(nodes, edges);
    node_labels_.reserve(nodes);
    edge_labels_.reserve(edges);
  }
  const NodeLabel& node(Index n) const { return node_labels_[n]; }
  const EdgeLabel& edge(Index e) const { return edge_labels_[e]; }

 private:
  std::vector<NodeLabel> node_labels_;
  std::vector<EdgeLabel> edge_labels_;
};

using PageGraph = DiGraph<std::string, NoEdgeLabel>;
using ChunkGraph = DiGraph<std::string, ChunkEdgeKind>;
using EntityGraph = DiGraph<std::string, EntityEdgeKind>;

// Every node reachable from any of `starts` along edge directions, the starts included
// (depth-first search). One flag per node.
std::vector<bool> reachable_from(const Topology& graph, std::span<const Index> starts);

// The strongly connected components: one component number per node; two nodes share a number
// exactly when each can reach the other.
std::vector<Index> strong_components(const Topology& graph);

// ---- the workspace graph ------------------------------------------------------------------------

struct Graph {
  std::vector<Page> pages;                        // walk order
  std::vector<Tier0Record> tier0_records;         // same order as the pages they were made with
  PageGraph page_graph;                           // node i: page i, labelled with its rel_path
  std::vector<ChunkNode> chunk_nodes;             // pages in order, each page's chunks in order
  ChunkGraph chunk_graph;                         // node i: chunk_nodes[i], labelled with its id
  EntityGraph entity_graph;                       // one node per distinct entity key
  std::map<std::string, Index> page_index;        // concept -> page node (the last page wins)
  std::map<std::string, Index> chunk_node_index;  // chunk id -> chunk node
  std::map<std::string, std::vector<std::string>> page_chunk_ids;    // rel_path -> chunk ids
  std::map<std::string, Index> entity_index;                         // entity key -> node
  std::map<std::string, std::vector<std::string>> page_entity_keys;  // rel_path -> sorted keys
  WalkSkips skipped;  // what the corpus walk left out, for the caller's warning

  // Reads the workspace with workspace::adapters::markdown::build_markdown_corpus (same arguments,
  // its error unchanged) and builds the page, chunk and entity graphs from the result.
  static Result<Graph> build(const std::filesystem::path& root, std::uint64_t max_bytes,
                             std::uint64_t max_files, std::uint64_t max_depth,
                             std::uint64_t max_total_bytes);
  // The graphs over a corpus already read (what build does after the walk).
  static Graph from_corpus(workspace::adapters::markdown::Corpus corpus);
  // The pages, tier-0 records and walk skips of a corpus already read, with no graph built: for a
  // reader of the pages alone, such as the store's page documents.
  static Graph pages_of(workspace::adapters::markdown::Corpus corpus);
};

}  // namespace kelvarin::workspace::graph
