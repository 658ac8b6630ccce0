#include "workspace/adapters/source_documents.hpp"

#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/unicode.hpp"
#include "workspace/config.hpp"

namespace kelvarin::workspace::adapters {

workspace::graph::Graph apply_ignore_paths(workspace::graph::Graph graph,
                                           const std::vector<std::string>& ignore_paths) {
  if (ignore_paths.empty()) return graph;
  const std::vector<std::string> fragments = workspace::config::normalize_list(ignore_paths);

  std::vector<workspace::graph::Page> kept;
  kept.reserve(graph.pages.size());
  for (workspace::graph::Page& page : graph.pages) {
    const std::string lowered = common::unicode::to_lower(page.rel_path);
    bool ignored = false;
    for (const std::string& fragment : fragments) {
      if (lowered.find(fragment) != std::string::npos) {
        ignored = true;
        break;
      }
    }
    if (!ignored) kept.push_back(std::move(page));
  }
  graph.pages = std::move(kept);

  std::set<std::string_view> paths;
  for (const workspace::graph::Page& page : graph.pages)
    paths.insert(page.rel_path);
  std::vector<workspace::graph::Tier0Record> records;
  records.reserve(graph.tier0_records.size());
  for (workspace::graph::Tier0Record& record : graph.tier0_records) {
    if (paths.contains(record.source)) records.push_back(std::move(record));
  }
  graph.tier0_records = std::move(records);
  return graph;
}

namespace {

// The documents of `graph`'s pages; a graph given as an rvalue gives up its pages' texts and
// headings to them instead of having them copied.
template <typename GraphRef>
std::vector<records::source::SourceDocument> documents_of(GraphRef&& graph) {
  constexpr bool kTake = !std::is_lvalue_reference_v<GraphRef>;
  std::map<std::string_view, const workspace::graph::Tier0Record*> records;
  for (const workspace::graph::Tier0Record& record : graph.tier0_records)
    records[record.source] = &record;
  std::map<std::string_view, std::string_view> concept_path;
  for (const workspace::graph::Page& page : graph.pages)
    concept_path[page.concept_] = page.rel_path;

  std::vector<records::source::SourceDocument> documents;
  documents.reserve(graph.pages.size());
  for (auto& page : graph.pages) {
    records::source::SourceDocument d;
    d.doc_id = page.rel_path;
    d.source = page.rel_path;
    d.doc_length = page.content.size();
    if constexpr (kTake) {
      d.content = std::move(page.content);
      d.headings = std::move(page.headings);
    } else {
      d.content = page.content;
      d.headings = page.headings;
    }
    d.concept_ = page.raw_concept;
    for (const std::string& link : page.links) {
      auto it = concept_path.find(link);
      if (it != concept_path.end()) d.links.emplace_back(it->second);
    }
    auto record = records.find(page.rel_path);
    if (record != records.end()) {
      const workspace::graph::Tier0Record& r = *record->second;
      d.timestamp = r.timestamp;
      d.doc_length = r.doc_length;
      d.author_agent = r.author_agent;
      auto supersedes = r.metadata.find("supersedes_id");
      if (supersedes != r.metadata.end()) d.filters.emplace("supersedes_id", supersedes->second);
    }
    documents.push_back(std::move(d));
  }
  return documents;
}

}  // namespace

std::vector<records::source::SourceDocument> graph_to_source_documents(
    const workspace::graph::Graph& graph) {
  return documents_of(graph);
}

std::vector<records::source::SourceDocument> graph_to_source_documents(
    workspace::graph::Graph&& graph) {
  return documents_of(std::move(graph));
}

}  // namespace kelvarin::workspace::adapters
