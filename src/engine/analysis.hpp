// Corpus analysis helpers of the command engine. For now the section-kind folding, which the
// cross-reference lint shares and which therefore lives with the concept keys.
#pragma once

#include <string>
#include <string_view>

#include "graph/concept_keys.hpp"

namespace kelvarin::engine::analysis {

inline std::string normalize_heading(std::string_view heading) {
  return graph::normalize_heading(heading);
}

}  // namespace kelvarin::engine::analysis
