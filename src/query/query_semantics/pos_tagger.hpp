// The query word tagger: a part-of-speech label for every word of a query, from a fixed table of
// closed-class words, two English verb lists and suffix and capitalisation rules; no model is
// loaded. Words of other scripts fall through to the noun rules.
//
//   heuristic_pos_tags("How many books did I buy?")
//     // How WRB, many DT, books VBZ, did VBD, I PRP, buy VB (each with score 0.55)
#pragma once

#include <string_view>
#include <vector>

#include "query/query_semantics/records.hpp"

namespace kelvarin::query::query_semantics {

// The score of every tag the tagger makes.
inline constexpr double kHeuristicTagScore = 0.55;

// One tag per white-space separated word that is not empty once leading and trailing ASCII
// punctuation is trimmed, in query order. The word keeps its own case; the label is one of "NN",
// "NNS", "NNP", "CD", "RB", "VB", "VBD", "VBG", "VBN", "VBP", "VBZ", "CC", "IN", "DT", "PRP",
// "WRB".
std::vector<POSTag> heuristic_pos_tags(std::string_view query);

}  // namespace kelvarin::query::query_semantics
