// Filters over concepts: which concepts are too generic for the lint to report or match.
#pragma once

#include <string_view>

#include "config.hpp"

namespace kelvarin::filters {

// True when the concept is at most 2 bytes long, made only of ASCII digits, one of the fixed
// noise words ("docs", "setup", "the", ...; exact comparison) or one of the configured
// stopwords after config::normalize_list. The concept itself is compared unchanged.
bool is_noise_concept(std::string_view concept_key, const config::Config& config);

}  // namespace kelvarin::filters
