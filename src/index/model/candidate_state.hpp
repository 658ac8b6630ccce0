// The scorer's running account of one candidate document during one query.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvarin::index::model {

// Created with empty lists and zero sums the first time a contribution reaches its document; every
// contribution adds the same amount to `total` and to exactly one of the eleven signal sums, whose
// order is that of ScoreBreakdown.
struct CandidateState {
  std::vector<std::string> matched_entities;  // query strings of entity matches, with repeats
  std::vector<std::string> matched_terms;     // query strings of term and claim matches
  float total = 0.0f;
  float lexical = 0.0f;
  float entity = 0.0f;
  float term = 0.0f;
  float claim = 0.0f;
  float semantic = 0.0f;
  float topic = 0.0f;
  float doc_type = 0.0f;
  float recency = 0.0f;
  float graph_link = 0.0f;
  float entity_graph = 0.0f;
  float sequence_rerank = 0.0f;

  bool operator==(const CandidateState&) const = default;
};

// The candidates of one query by dense document number. Nothing that reaches a result may depend
// on its iteration order.
using CandidateMap = std::unordered_map<uint32_t, CandidateState>;

}  // namespace kelvarin::index::model
