/*
 * Finds each page's graph node through its concept and judges that node; a page without a node is
 * passed over by these tests. The fallback for a graph without index pages reads the pages' own
 * link lists instead. Findings are appended in page order, behind whatever the caller's list
 * already holds.
 */
#include "workspace/rules/orphan_pages.hpp"

#include <fmt/core.h>

#include <set>
#include <string_view>

namespace kelvarin::workspace::rules::orphan_pages {

double average_link_count(const workspace::graph::Graph& graph) {
  const workspace::graph::Index nodes = graph.page_graph.node_count();
  if (nodes == 0) return 0.0;
  return static_cast<double>(graph.page_graph.edge_count()) / static_cast<double>(nodes);
}

void check_orphans(const workspace::graph::Graph& graph, std::vector<std::string>& issues) {
  if (!graph.pages.empty() && !graph.page_index.empty()) {
    const double average = average_link_count(graph);
    for (const workspace::graph::Page& page : graph.pages) {
      auto node = graph.page_index.find(page.concept_);
      if (node == graph.page_index.end()) continue;
      const workspace::graph::Index outgoing = graph.page_graph.out_degree(node->second);
      // With 6 edges over 4 nodes the average is 1.5 and the limit 0.75, so a page with no
      // outgoing edge is reported and a page with one is not.
      if (average > 0.0 && static_cast<double>(outgoing) < average / 2.0) {
        issues.push_back(fmt::format("Low link density in {} (outgoing {}, avg {:.1f})",
                                     page.rel_path, outgoing, average));
      }
    }
  }

  std::vector<workspace::graph::Index> index_pages;
  for (const auto& [concept_key, node] : graph.page_index) {
    std::string_view label = graph.page_graph.node(node);
    if (label.size() >= 8 && label.ends_with("index.md")) index_pages.push_back(node);
  }

  if (!index_pages.empty()) {
    // The result is indexed by node number, not by position in graph.pages, hence the lookup for
    // each page below.
    const std::vector<bool> reached =
        workspace::graph::reachable_from(graph.page_graph, index_pages);
    for (const workspace::graph::Page& page : graph.pages) {
      auto node = graph.page_index.find(page.concept_);
      if (node != graph.page_index.end() && !reached[node->second])
        issues.push_back(fmt::format("Unreachable page: {}", page.rel_path));
    }
    // Leaving here keeps an unreachable page from being reported again as an orphan.
    return;
  }

  // The views borrow the link strings held by the graph, which outlives this local set.
  std::set<std::string_view> linked;
  for (const workspace::graph::Page& page : graph.pages)
    for (const std::string& link : page.links)
      linked.insert(link);
  if (graph.pages.size() < 2) return;
  for (const workspace::graph::Page& page : graph.pages) {
    if (!linked.contains(page.concept_))
      issues.push_back(fmt::format("Orphan page: {}", page.rel_path));
  }
}

}  // namespace kelvarin::workspace::rules::orphan_pages
