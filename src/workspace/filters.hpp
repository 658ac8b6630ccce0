// Filters over concepts: which concepts are too generic for the lint to report or match.
#pragma once

#include <string_view>

#include "workspace/config.hpp"

namespace kelvarin::workspace::filters {

// True when the concept is at most 2 bytes long, made only of ASCII digits, one of the fixed
// noise words ("docs", "setup", "the", ...; exact comparison) or one of the configured
// stopwords after workspace::config::normalize_list. The concept itself is compared unchanged.
bool is_noise_concept(std::string_view concept_key, const workspace::config::Config& config);

}  // namespace kelvarin::workspace::filters
