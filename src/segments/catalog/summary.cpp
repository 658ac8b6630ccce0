#include "segments/catalog/summary.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "text/lang.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::segments::catalog {

namespace {

constexpr float kMinTermScore = 0.1f;
constexpr float kTopicWeight = 1.0f;
constexpr std::string_view kNounPhraseSource = "quiset-np";

// Content activation: every word enters with a base activation, decays by the factor per later
// word and leaves the window below the floor; boosted words lift the words still in the window.
constexpr float kBaseActivation = 0.04f;
constexpr float kWindowDecay = 0.82f;
constexpr float kWindowFloor = 0.015f;
constexpr float kEntityActivation = 1.4f;
constexpr float kTopicActivation = 0.8f;
constexpr float kLiftShare = 0.08f;
constexpr size_t kRecordContentTerms = 24;
constexpr float kLocalMemoryFactor = 0.35f;
constexpr size_t kLocalMemoryTerms = 96;

const float* find_boost(const index::model::TextMap<float>& boosts, std::string_view term) {
  auto it = boosts.find(term);
  return it == boosts.end() ? nullptr : &it->second;
}

// An important term's weight: its score, but at least 0.1; NaN counts as 0.1.
float term_score(float score) {
  return std::isnan(score) || score < kMinTermScore ? kMinTermScore : score;
}

// The weights one record adds to a map of the summary, in the order it adds them: replayed record
// by record in doc-id order, each entry's sum is made of the same additions in the same order.
using Additions = std::vector<std::pair<std::string, float>>;

void add_tokens(Additions& additions, const TermSet& tokens, float weight) {
  for (const std::string& token : tokens)
    additions.emplace_back(token, weight);
}

void replay(WeightMap& map, const Additions& additions) {
  for (const auto& [token, weight] : additions)
    map[token] += weight;
}

void add_boosts(index::model::TextMap<float>& boosts, const TermSet& tokens, float weight) {
  for (const std::string& token : tokens)
    boosts[token] += weight;
}

// The unstemmed words of a noun-phrase entity that no stopword set of its language holds, once
// per occurrence.
void add_noun_phrase_words(Additions& entities, std::string_view text, float weight) {
  const text::lang::Lang language = text::lang::detect_lang(text);
  for (std::string& token : text::tokenizer::tokenize(text, false)) {
    if (text::tokenizer::is_stopword_for_lang(token, false, language)) continue;
    entities.emplace_back(std::move(token), weight);
  }
}

struct RecordBoosts {
  index::model::TextMap<float> term;
  index::model::TextMap<float> entity;
  index::model::TextMap<float> topic;
};

// The spreading-activation pass over one record's content words.
WeightMap content_activation(std::string_view content, const RecordBoosts& boosts) {
  index::model::TextMap<uint32_t> node_of;
  std::vector<std::string_view> node_tokens;
  std::vector<float> node_scores;
  // A word's activation depends on the word alone: worked out when it is first met.
  std::vector<float> node_activations;
  std::vector<std::pair<uint32_t, float>> window;
  const std::vector<std::string> tokens = ordered_tokens(content);
  for (const std::string& token : tokens) {
    auto [it, inserted] = node_of.try_emplace(token, static_cast<uint32_t>(node_tokens.size()));
    if (inserted) {
      node_tokens.push_back(it->first);
      node_scores.push_back(0.0f);
      float activation = kBaseActivation;
      if (const float* b = find_boost(boosts.term, token)) activation = kBaseActivation + *b;
      if (const float* b = find_boost(boosts.entity, token)) activation += kEntityActivation * *b;
      if (const float* b = find_boost(boosts.topic, token)) activation += kTopicActivation * *b;
      node_activations.push_back(activation);
    }
    const uint32_t node = it->second;
    if (!window.empty()) {
      for (auto& entry : window)
        entry.second *= kWindowDecay;
      std::erase_if(window, [](const auto& entry) { return entry.second < kWindowFloor; });
    }
    const float activation = node_activations[node];
    if (activation > kBaseActivation && !window.empty()) {
      for (auto& entry : window)
        entry.second += activation * kLiftShare;
    }
    auto in_window = std::find_if(window.begin(), window.end(),
                                  [node](const auto& entry) { return entry.first == node; });
    if (in_window != window.end()) {
      in_window->second += activation;
    } else {
      window.emplace_back(node, activation);
    }
    for (const auto& [n, weight] : window)
      node_scores[n] += weight;
  }
  WeightMap scores;
  for (size_t i = 0; i < node_tokens.size(); ++i)
    scores.emplace(node_tokens[i], node_scores[i]);
  return scores;
}

}  // namespace

// What one record gives its segment's summary.
struct RecordRouting {
  Additions terms;
  Additions entities;
  Additions topics;
  WeightMap content;  // its share of the local memory, before the factor
};

// A record's share with a fingerprint of what it was made from.
struct RecordShare {
  uint64_t inputs = 0;
  RecordRouting routing;
};

struct RecordShares {
  std::unordered_map<std::string, std::shared_ptr<const RecordShare>> by_doc_id;
};

namespace {

// Segments of at least this many records keep their records' shares: a rebuild of a small one
// costs little anyway.
constexpr size_t kKeptSharesFrom = 256;

// A fingerprint of everything record_routing reads.
uint64_t routing_inputs(const records::DocRecord& record) {
  common::hash::SipHasher13 hash;
  hash.write_str(record.content);
  hash.write_optional_str(record.probable_topic);
  hash.write_u64(record.important_terms.size());
  for (const records::RankedTerm& term : record.important_terms) {
    hash.write_str(term.term);
    hash.write_u64(std::bit_cast<uint32_t>(term.score));
  }
  hash.write_u64(record.key_entities.size());
  for (const records::Tier1Entity& entity : record.key_entities) {
    hash.write_str(entity.text);
    hash.write_str(entity.source);
    hash.write_u64(entity.score ? std::bit_cast<uint32_t>(*entity.score) : uint64_t{1} << 32);
  }
  return hash.finish();
}

RecordRouting record_routing(const records::DocRecord& record) {
  RecordRouting routing;
  RecordBoosts boosts;
  if (record.probable_topic) {
    const TermSet tokens = query_tokens(*record.probable_topic);
    add_tokens(routing.topics, tokens, kTopicWeight);
    add_boosts(boosts.topic, tokens, kTopicWeight);
  }
  for (const records::RankedTerm& term : record.important_terms) {
    const TermSet tokens = query_tokens(term.term);
    const float weight = term_score(term.score);
    add_tokens(routing.terms, tokens, weight);
    add_boosts(boosts.term, tokens, weight);
  }
  for (const records::Tier1Entity& entity : record.key_entities) {
    const float weight = entity.score.value_or(1.0f);
    const TermSet tokens = query_tokens(entity.text);
    add_tokens(routing.entities, tokens, weight);
    if (entity.source == kNounPhraseSource) {
      add_noun_phrase_words(routing.entities, entity.text, weight);
    }
    add_boosts(boosts.entity, tokens, weight);
  }
  routing.content = content_activation(record.content, boosts);
  normalize_distribution(routing.content);
  retain_top_terms(routing.content, kRecordContentTerms);
  normalize_distribution(routing.content);
  return routing;
}

}  // namespace

bool SegmentRoutingSummary::operator==(const SegmentRoutingSummary& other) const {
  return terms == other.terms && entities == other.entities && topics == other.topics &&
         local_memory == other.local_memory;
}

SegmentRoutingSummary SegmentRoutingSummary::from_index(const index::model::MemoryIndex& index,
                                                        const SegmentRoutingSummary* previous,
                                                        const std::set<std::string>* changed) {
  std::vector<const records::DocRecord*> records;
  records.reserve(index.docs().size());
  for (const auto& [doc_id, record] : index.docs().entries())
    records.push_back(&record);
  std::sort(records.begin(), records.end(),
            [](const auto* a, const auto* b) { return a->doc_id < b->doc_id; });

  // Each record's share is worked out on its own, on several threads (or taken from the previous
  // build when its inputs are the same); the shares are then added in doc-id order, so the sums
  // are the same whatever the threads did.
  const bool keep = records.size() >= kKeptSharesFrom;
  const RecordShares* earlier = previous != nullptr ? previous->record_shares.get() : nullptr;
  std::vector<std::shared_ptr<const RecordShare>> shares(records.size());
  tbb::parallel_for(size_t{0}, records.size(), [&](size_t i) {
    const records::DocRecord& record = *records[i];
    const std::shared_ptr<const RecordShare>* before = nullptr;
    if (keep && earlier != nullptr) {
      auto found = earlier->by_doc_id.find(record.doc_id);
      if (found != earlier->by_doc_id.end()) before = &found->second;
    }
    // The very record the earlier build held: its share (and inputs) are what they were.
    if (before != nullptr && changed != nullptr && !changed->contains(record.doc_id)) {
      shares[i] = *before;
      return;
    }
    const uint64_t inputs = keep ? routing_inputs(record) : 0;
    if (before != nullptr && (*before)->inputs == inputs) {
      shares[i] = *before;
      return;
    }
    shares[i] = std::make_shared<const RecordShare>(RecordShare{inputs, record_routing(record)});
  });
  // Each distribution takes the shares in doc-id order on a task of its own: its sums are those
  // of one pass over the records. The shares are kept for the next build beside them.
  SegmentRoutingSummary summary;
  tbb::parallel_invoke(
      [&] {
        if (!keep) return;
        auto kept = std::make_shared<RecordShares>();
        kept->by_doc_id.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i)
          kept->by_doc_id.emplace(records[i]->doc_id, shares[i]);
        summary.record_shares = std::move(kept);
      },
      [&] {
        for (const auto& share : shares)
          replay(summary.topics, share->routing.topics);
      },
      [&] {
        for (const auto& share : shares)
          replay(summary.terms, share->routing.terms);
      },
      [&] {
        for (const auto& share : shares)
          replay(summary.entities, share->routing.entities);
      },
      [&] {
        for (const auto& share : shares)
          merge_distribution(summary.local_memory, share->routing.content, kLocalMemoryFactor);
      });
  tbb::parallel_invoke([&] { normalize_distribution(summary.terms); },
                       [&] { normalize_distribution(summary.entities); },
                       [&] { normalize_distribution(summary.topics); },
                       [&] {
                         normalize_distribution(summary.local_memory);
                         retain_top_terms(summary.local_memory, kLocalMemoryTerms);
                         normalize_distribution(summary.local_memory);
                       });
  return summary;
}

bool SegmentRoutingSummary::covers_term(std::string_view term) const {
  return terms.contains(term) || entities.contains(term) || topics.contains(term) ||
         local_memory.contains(term);
}

float SegmentRoutingSummary::local_term_weight(std::string_view term) const {
  return weight_in(terms, term) + 1.8f * weight_in(entities, term) +
         1.2f * weight_in(topics, term) + 1.5f * weight_in(local_memory, term);
}

std::vector<std::string> SegmentRoutingSummary::evidence_types_for_term(
    std::string_view term) const {
  std::vector<std::string> types;
  if (entities.contains(term)) types.emplace_back("entity");
  if (terms.contains(term)) types.emplace_back("term");
  if (topics.contains(term)) types.emplace_back("topic");
  if (local_memory.contains(term)) types.emplace_back("local_memory");
  return types;
}

float SegmentRoutingSummary::coverage_evidence_multiplier(std::string_view term) const {
  float multiplier = entities.contains(term) ? 1.45f : 1.0f;
  if (local_memory.contains(term)) multiplier += 0.35f;
  if (topics.contains(term)) multiplier += 0.15f;
  return multiplier;
}

}  // namespace kelvarin::segments::catalog
