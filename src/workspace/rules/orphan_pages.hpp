// The link-structure lint: pages with few outgoing links, and pages that an index page cannot
// reach or (without an index page) that no page links.
#pragma once

#include <string>
#include <vector>

#include "workspace/graph/graph.hpp"

namespace kelvarin::workspace::rules::orphan_pages {

// Appends, in this order: "Low link density in {} (outgoing {}, avg {})" for every page whose
// outgoing count is below half the average link count; then, when some page-graph node is an
// index page (its rel_path ends with "index.md"), "Unreachable page: {}" for every page no index
// page reaches, otherwise (two pages or more) "Orphan page: {}" for every page whose concept no
// page links.
void check_orphans(const workspace::graph::Graph& graph, std::vector<std::string>& issues);

// Page-graph edges per node, 0 without nodes; both link rules measure pages against it.
double average_link_count(const workspace::graph::Graph& graph);

}  // namespace kelvarin::workspace::rules::orphan_pages
