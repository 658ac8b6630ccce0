#include "workspace/graph/graph.hpp"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/strong_components.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::workspace::graph {

std::string_view to_string(ChunkEdgeKind kind) {
  return kind == ChunkEdgeKind::Next ? "next" : "doc_link";
}
std::string_view to_string(EntityEdgeKind kind) {
  return kind == EntityEdgeKind::CoOccurs ? "co_occurs" : "doc_link";
}

// ---- topology -----------------------------------------------------------------------------------

Index Topology::add_node_slot() {
  if (nodes_.size() >= kNoIndex) return kNoIndex;
  nodes_.push_back(NodeSlot{});
  return static_cast<Index>(nodes_.size() - 1);
}

Index Topology::add_edge_slot(Index source, Index target) {
  if (edges_.size() >= kNoIndex) return kNoIndex;
  const Index e = static_cast<Index>(edges_.size());
  edges_.push_back(EdgeSlot{source, target, nodes_[source].first_out, nodes_[target].first_in});
  nodes_[source].first_out = e;
  nodes_[target].first_in = e;
  ++nodes_[source].out_degree;
  ++nodes_[target].in_degree;
  return e;
}

namespace {

using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;

BoostGraph to_boost(const Topology& graph) {
  BoostGraph g(graph.node_count());
  for (Index e = 0; e < graph.edge_count(); ++e)
    boost::add_edge(graph.edge_source(e), graph.edge_target(e), g);
  return g;
}

}  // namespace

std::vector<bool> reachable_from(const Topology& graph, std::span<const Index> starts) {
  std::vector<bool> reached(graph.node_count(), false);
  if (starts.empty()) return reached;
  BoostGraph g = to_boost(graph);
  std::vector<boost::default_color_type> colors(graph.node_count(), boost::white_color);
  auto color_map =
      boost::make_iterator_property_map(colors.begin(), boost::get(boost::vertex_index, g));
  // One color map for every start: a node already reached is not searched again.
  for (Index start : starts) {
    if (colors[start] == boost::white_color)
      boost::depth_first_visit(g, start, boost::default_dfs_visitor(), color_map);
  }
  for (Index n = 0; n < graph.node_count(); ++n)
    reached[n] = colors[n] != boost::white_color;
  return reached;
}

std::vector<Index> strong_components(const Topology& graph) {
  std::vector<Index> component(graph.node_count(), 0);
  if (graph.node_count() == 0) return component;
  BoostGraph g = to_boost(graph);
  boost::strong_components(
      g, boost::make_iterator_property_map(component.begin(), boost::get(boost::vertex_index, g)));
  return component;
}

// ---- build --------------------------------------------------------------------------------------

namespace {

namespace unicode = common::unicode;

const common::regex::Regex& heading_re() {
  static const common::regex::Regex re(R"((?m)^#{1,6}\s+(.*)$)");
  return re;
}
const common::regex::Regex& capitalised_re() {
  static const common::regex::Regex re(R"(\b([A-Z][a-z]+(?:\s+[A-Z][a-z]+){0,2})\b)");
  return re;
}
const common::regex::Regex& acronym_re() {
  static const common::regex::Regex re(R"(\b([A-Z]{2,8})\b)");
  return re;
}

constexpr size_t kMaxCapitalisedMatches = 100;
constexpr size_t kMaxAcronymMatches = 80;

// L(x): the number of lines in the first x bytes, a last line without a line feed counted. Offsets
// only grow while one page is cut, so the count carries on from the previous call.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  std::uint64_t lines_before(size_t offset) {
    for (; pos_ < offset; ++pos_)
      if (text_[pos_] == '\n') ++newlines_;
    const bool open_line = offset > 0 && text_[offset - 1] != '\n';
    return newlines_ + (open_line ? 1 : 0);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::uint64_t newlines_ = 0;
};

void build_page_graph(Graph& g) {
  size_t links = 0;
  for (const Page& page : g.pages)
    links += page.links.size();
  g.page_graph.reserve(g.pages.size(), links);
  for (const Page& page : g.pages) {
    Index node = g.page_graph.add_node(page.rel_path);
    g.page_index[page.concept_] = node;
  }
  if (g.page_index.empty()) return;
  // The same lookups as in page_index, hashed: every link of every page is looked up.
  std::unordered_map<std::string_view, Index> by_concept(g.page_index.size());
  for (const auto& [concept_key, node] : g.page_index)
    by_concept.emplace(concept_key, node);
  for (const Page& page : g.pages) {
    const Index source = by_concept.at(page.concept_);
    for (const std::string& link : page.links) {
      auto it = by_concept.find(link);
      if (it != by_concept.end()) g.page_graph.add_edge(source, it->second);
    }
  }
}

// Cuts one page into its heading sections, appended to `chunks`.
void page_chunks(const Page& page, std::vector<ChunkNode>& chunks) {
  const size_t first = chunks.size();
  std::string_view content = page.content;
  LineCounter lines(content);
  std::string_view heading = "(document)";
  size_t section_start = 0;
  auto emit = [&](size_t section_end) {
    std::string_view text = common::unicode::trim_white_space(
        content.substr(section_start, section_end - section_start));
    if (text.empty()) return;
    ChunkNode& chunk = chunks.emplace_back();
    chunk.id = page.rel_path;
    chunk.id += "::";
    chunk.id += std::to_string(chunks.size() - 1 - first);
    chunk.page = page.rel_path;
    chunk.heading = heading;
    chunk.text = text;
    chunk.start_line = std::max<std::uint64_t>(1, lines.lines_before(section_start));
    chunk.end_line = std::max(chunk.start_line, lines.lines_before(section_end));
  };
  for (const common::regex::Match& m : heading_re().captures_all(content)) {
    emit(m.start());
    heading = common::unicode::trim_white_space(m[1]);
    section_start = m.end();
  }
  emit(content.size());
  if (chunks.size() == first) {
    ChunkNode& chunk = chunks.emplace_back();
    chunk.id = page.rel_path + "::0";
    chunk.page = page.rel_path;
    chunk.heading = "(document)";
    chunk.text = page.content;
    chunk.start_line = 1;
    chunk.end_line = std::max<std::uint64_t>(1, LineCounter(content).lines_before(content.size()));
  }
}

void build_chunk_graph(Graph& g) {
  std::map<std::string_view, std::string_view> concept_path;
  for (const Page& page : g.pages)
    concept_path[page.concept_] = page.rel_path;

  // Each heading starts a section, plus the text before the first one: room for every chunk in
  // the usual case, so the chunks are cut straight into place.
  size_t expected = 0;
  for (const Page& page : g.pages)
    expected += page.headings.size() + 1;
  g.chunk_nodes.reserve(expected);
  g.chunk_graph.reserve(expected, expected + expected / 8);

  for (const Page& page : g.pages) {
    const size_t first = g.chunk_nodes.size();
    page_chunks(page, g.chunk_nodes);
    std::vector<std::string>& ids = g.page_chunk_ids[page.rel_path];
    ids.clear();
    ids.reserve(g.chunk_nodes.size() - first);
    Index previous = kNoIndex;
    for (size_t c = first; c < g.chunk_nodes.size(); ++c) {
      const std::string& id = g.chunk_nodes[c].id;
      Index node = g.chunk_graph.add_node(id);
      g.chunk_node_index.insert_or_assign(g.chunk_node_index.end(), id, node);
      ids.push_back(id);
      if (previous != kNoIndex) g.chunk_graph.add_edge(previous, node, ChunkEdgeKind::Next);
      previous = node;
    }
  }

  // The first chunk node of each page name and of each concept, looked up once here instead of
  // through the ordered maps for every link.
  std::unordered_map<std::string_view, Index> path_first(g.page_chunk_ids.size());
  for (const auto& [rel_path, ids] : g.page_chunk_ids) {
    if (!ids.empty()) path_first.emplace(rel_path, g.chunk_node_index.at(ids.front()));
  }
  std::unordered_map<std::string_view, Index> concept_first(concept_path.size());
  for (const auto& [concept_key, rel_path] : concept_path) {
    auto first = path_first.find(rel_path);
    if (first != path_first.end()) concept_first.emplace(concept_key, first->second);
  }
  for (const Page& page : g.pages) {
    auto own = path_first.find(page.rel_path);
    if (own == path_first.end()) continue;
    const Index source = own->second;
    for (const std::string& link : page.links) {
      auto target = concept_first.find(link);
      if (target == concept_first.end()) continue;
      g.chunk_graph.add_edge(source, target->second, ChunkEdgeKind::DocLink);
    }
  }
}

// f(match) for the first `limit` matches, left to right without overlap; the rest of the text is
// not searched. The patterns never match the empty text.
template <typename F>
void for_first_matches(const common::regex::Regex& re, std::string_view text, size_t limit, F&& f) {
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos <= text.size(); ++n) {
    std::optional<common::regex::Match> m = re.captures(text, pos);
    if (!m) return;
    f(*m);
    pos = m->end();
  }
}

// The page's entity keys, ascending and without duplicates.
std::vector<std::string> page_entities(const Page& page) {
  std::set<std::string> keys;
  std::string own = normalize_concept(page.concept_);
  if (!own.empty()) keys.insert(std::move(own));

  std::string_view content = page.content;
  for_first_matches(capitalised_re(), content, kMaxCapitalisedMatches,
                    [&](const common::regex::Match& m) {
                      std::string key = normalize_concept(m[1]);
                      if (key.size() > 2) keys.insert(std::move(key));
                    });
  for_first_matches(acronym_re(), content, kMaxAcronymMatches, [&](const common::regex::Match& m) {
    std::string key = normalize_concept(m.str());
    if (key.size() > 1) keys.insert(std::move(key));
  });
  return {keys.begin(), keys.end()};
}

void build_entity_graph(Graph& g) {
  size_t edges = 0;
  for (const Page& page : g.pages) {
    std::vector<std::string> keys = page_entities(page);
    for (const std::string& key : keys) {
      auto [it, added] = g.entity_index.try_emplace(key, kNoIndex);
      if (added) it->second = g.entity_graph.add_node(key);
    }
    edges += keys.size() * (keys.size() - (keys.empty() ? 0 : 1)) / 2 + page.links.size();
    g.page_entity_keys[page.rel_path] = std::move(keys);
  }
  g.entity_graph.reserve(g.entity_graph.node_count(), edges);

  std::vector<Index> nodes;
  for (const auto& [rel_path, keys] : g.page_entity_keys) {
    nodes.clear();
    for (const std::string& key : keys)
      nodes.push_back(g.entity_index.at(key));
    for (size_t i = 0; i < nodes.size(); ++i)
      for (size_t j = i + 1; j < nodes.size(); ++j)
        g.entity_graph.add_edge(nodes[i], nodes[j], EntityEdgeKind::CoOccurs);
  }

  for (const Page& page : g.pages) {
    auto own = g.entity_index.find(normalize_concept(page.concept_));
    if (own == g.entity_index.end()) continue;
    for (const std::string& link : page.links) {
      auto target = g.entity_index.find(normalize_concept(link));
      if (target != g.entity_index.end())
        g.entity_graph.add_edge(own->second, target->second, EntityEdgeKind::DocLink);
    }
  }
}

}  // namespace

Graph Graph::pages_of(workspace::adapters::markdown::Corpus corpus) {
  Graph g;
  g.pages.reserve(corpus.pages.size());
  for (workspace::adapters::markdown::SourcePage& source : corpus.pages) {
    g.pages.push_back(Page{std::move(source.path), std::move(source.rel_path),
                           std::move(source.concept_), std::move(source.raw_concept),
                           std::move(source.content), std::move(source.headings),
                           std::move(source.links)});
  }
  g.tier0_records = std::move(corpus.records);
  g.skipped = corpus.skipped;
  return g;
}

Graph Graph::from_corpus(workspace::adapters::markdown::Corpus corpus) {
  Graph g = pages_of(std::move(corpus));
  build_page_graph(g);
  build_chunk_graph(g);
  build_entity_graph(g);
  return g;
}

Result<Graph> Graph::build(const std::filesystem::path& root, std::uint64_t max_bytes,
                           std::uint64_t max_files, std::uint64_t max_depth,
                           std::uint64_t max_total_bytes) {
  KELVARIN_ASSIGN_OR_RETURN(workspace::adapters::markdown::Corpus corpus,
                            workspace::adapters::markdown::build_markdown_corpus(
                                root, max_bytes, max_files, max_depth, max_total_bytes));
  return from_corpus(std::move(corpus));
}

}  // namespace kelvarin::workspace::graph
