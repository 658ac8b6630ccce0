// The running state of a coverage team selection: what the segments chosen so far already cover,
// so that the next pick is valued by what it adds. Routing owns and updates it; a segment's team
// coverage gain reads it.
#pragma once

#include "segments/catalog/terms.hpp"

namespace kelvarin::segments::routing {

struct TeamCoverageState {
  catalog::TermSet covered_terms;     // query terms the chosen segments cover
  catalog::TermSet covered_evidence;  // "{evidence type}:{query term}" they show
  catalog::TermSet connection_terms;  // the chosen segments' connection terms
  bool has_dated_records = false;     // a chosen segment has a timestamp or temporal terms
};

}  // namespace kelvarin::segments::routing
