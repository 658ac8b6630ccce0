/*
 * Raises the totals of candidates that were collected earlier, changing the shared candidate map
 * in place. The metadata pass runs first, then the ranking copies each total into a list, and the
 * later passes use that frozen list to choose their documents while they write to the live map.
 * The list is not ranked again, so what a later pass adds changes neither the seeds nor the depth
 * of the others. Per-document data comes from the index's tables where they reach and is otherwise
 * worked out from the record.
 */
#include "index/model/signal_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "index/helpers.hpp"
#include "index/model/doc_rerank_cache.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::model {

namespace {

using query::query_semantics::QueryRoutingIntent;

constexpr float kTopicWeight = 0.35f;
constexpr float kDocTypeWeight = 0.25f;
constexpr float kClaimOverlapWeight = 0.45f;
constexpr float kClaimPairBonus = 0.15f;
// A claim with confidence 0 therefore still counts, as if it had 0.1.
constexpr float kMinClaimConfidence = 0.1f;
constexpr float kMaxRecency = 0.25f;
constexpr float kRecencyHalfLifeDays = 30.0f;
// The ranked list is sorted only this far. The seed count, the sequence depth and the entity graph
// depth must not exceed it, or those passes would pick documents from the unordered rest.
constexpr size_t kRankedHead = 100;
constexpr size_t kGraphSeeds = 5;
constexpr float kGraphLinkStrength = 0.22f;
// Applied to each graph signal on its own, so the two passes together can add up to 1.2 to a
// candidate that starts with neither.
constexpr float kGraphCap = 0.6f;
constexpr float kEntityGraphWeight = 0.08f;
constexpr size_t kSequenceRerankDepth = 30;
constexpr float kTokenOverlapWeight = 0.08f;
constexpr float kNgramOverlapWeight = 0.08f;
constexpr float kLcsWeight = 0.05f;

// Moves the total and one signal sum by the same amount; passes go through here so that the two
// stay in step.
void add(CandidateState& state, float CandidateState::*signal, float amount) {
  state.total += amount;
  state.*signal += amount;
}

const records::DocRecord* record_of(const MemoryIndex& index, uint32_t doc) {
  return index.record(doc);
}

// Membership in a set of texts. A query holds a handful of terms, and comparing a token with each
// of them is cheaper than hashing it; larger sets are hashed.
class TermSet {
 public:
  // Keeps a reference to the set and, for a small one, views of its strings, so the set must
  // outlive this object and stay unchanged.
  explicit TermSet(const TextSet& set) : set_(set) {
    if (set.size() <= kScanLimit) small_.assign(set.begin(), set.end());
  }
  bool contains(std::string_view token) const {
    if (set_.size() > kScanLimit) return set_.contains(token);
    return std::any_of(small_.begin(), small_.end(), [&](std::string_view t) {
      // Length and first character rule out most mismatches before the full comparison; the empty
      // check comes first because an empty view has no t[0].
      return t.size() == token.size() && (t.empty() || t[0] == token[0]) && t == token;
    });
  }

 private:
  static constexpr size_t kScanLimit = 16;
  const TextSet& set_;
  std::vector<std::string_view> small_;
};

// The number of tokens (with repeats) that the set holds.
template <typename Tokens>
size_t count_in(const Tokens& tokens, const TermSet& set) {
  // Tokens a, b, a against the set {a} give 2.
  return static_cast<size_t>(std::count_if(tokens.begin(), tokens.end(),
                                           [&](std::string_view t) { return set.contains(t); }));
}

// The tokens of a per-document table when it has an entry for the document, else of the text.
size_t table_or_text_hits(const TextLists& table, uint32_t doc,
                          const std::optional<std::string>* text, const TermSet& query_terms) {
  // A table row is final even when it is empty; the text is read only for a number beyond the
  // table.
  if (doc < table.size()) return count_in(table[doc], query_terms);
  // `text` is null when the caller did not look the record up, and the optional is empty when the
  // record has no such field.
  if (text == nullptr || !*text) return 0;
  return count_in(text::tokenizer::tokenize(**text, false), query_terms);
}

// The best claim overlap of the record's claims with the query terms.
float claim_overlap(const MemoryIndex& index, uint32_t doc, const records::DocRecord& record,
                    const TermSet& query_terms) {
  const std::vector<std::vector<std::string>>* per_claim =
      doc < index.doc_claim_tokens().size() ? &index.doc_claim_tokens()[doc] : nullptr;
  float best = 0.0f;
  for (size_t i = 0; i < record.top_claims.size(); ++i) {
    const records::Claim& claim = record.top_claims[i];
    // Declared outside the branch below because `tokens` may point into it until the end of this
    // iteration.
    std::vector<std::string> computed;
    std::span<const std::string> tokens;
    // Unlike the topic and type tables, an empty row here does not settle the matter: the tokens
    // are then made from the claim.
    if (per_claim != nullptr && i < per_claim->size() && !(*per_claim)[i].empty()) {
      tokens = (*per_claim)[i];
    } else {
      computed = helpers::claim_tokens(claim);
      tokens = computed;
    }
    const size_t r = count_in(tokens, query_terms);
    // Also keeps the division below from a zero token count, since a claim without tokens has no
    // hits.
    if (r == 0) continue;
    // NaN fails the comparison and counts as the floor.
    const float c =
        claim.confidence >= kMinClaimConfidence ? claim.confidence : kMinClaimConfidence;
    // With 2 of 4 tokens matched and confidence 0.8 this is 0.45 x 0.5 x 0.8 = 0.18, and the pair
    // bonus adds 0.12, giving 0.30.
    float value =
        kClaimOverlapWeight * (static_cast<float>(r) / static_cast<float>(tokens.size())) * c;
    if (r >= 2) value += kClaimPairBonus * c;
    // The maximum, not the sum, so a record gains nothing from merely having many matching claims.
    best = std::max(best, value);
  }
  return best;
}

float recency_of(std::optional<common::date::Date> date, common::date::Date today) {
  if (!date) return 0.0f;
  // A date in the future counts as today and gets the full 0.25; 30 days give 0.125 and 60 days
  // 0.0625.
  const int64_t days = std::max<int64_t>(today - *date, 0);
  const float decay = std::exp2(-static_cast<float>(days) / kRecencyHalfLifeDays);
  return std::min(kMaxRecency * decay, kMaxRecency);
}

// The entity names of a document: its per-document keys, or those of its record (computed into
// `scratch`) beyond the table.
std::vector<std::string_view> entity_names(const MemoryIndex& index, uint32_t doc,
                                           std::vector<std::string>& scratch) {
  // The returned views point into the index or into `scratch`, so they must be used before the
  // next call with the same `scratch`.
  if (doc < index.doc_entity_keys().size()) {
    const TextRange keys = index.doc_entity_keys()[doc];
    return {keys.begin(), keys.end()};
  }
  // Cleared first so that a document without a record yields no names instead of those left by the
  // previous call.
  scratch.clear();
  if (const records::DocRecord* record = record_of(index, doc))
    scratch = helpers::normalized_entity_keys(record->key_entities);
  return {scratch.begin(), scratch.end()};
}

}  // namespace

std::optional<common::date::Date> document_date(const MemoryIndex& index, uint32_t doc,
                                                const records::DocRecord* record) {
  // The record is not read where the table reaches, which lets metadata_pass hand over a null one
  // there.
  if (doc < index.doc_dates().size()) return index.doc_dates()[doc];
  return record != nullptr ? document_date(*record) : std::nullopt;
}

void metadata_pass(const MemoryIndex& index, CandidateMap& candidates,
                   const TextSet& query_term_set, bool recency_enabled, common::date::Date today,
                   const TextSet* claim_term_set) {
  // Both term sets are prepared once, ahead of the loop, and shared by all candidates.
  const TermSet query_terms(query_term_set);
  const TermSet claim_terms(claim_term_set != nullptr ? *claim_term_set : query_term_set);
  for (auto& [doc, state] : candidates) {
    if (doc >= index.doc_u32_to_id().size()) continue;
    // The per-document tables are filled from the records and stay empty for a number without
    // one, so the record itself is looked up only where a table does not reach or the claims are
    // read: a document without a record gets nothing either way.
    const bool tables_reach = doc < index.doc_topic_tokens().size() &&
                              doc < index.doc_type_tokens().size() &&
                              doc < index.doc_dates().size();
    const records::DocRecord* record = nullptr;
    // Claims live only in the record, so an index with claim tokens needs it even when the three
    // tables reach.
    if (!tables_reach || index.index_claim_tokens()) {
      record = record_of(index, doc);
      if (record == nullptr) continue;
    }

    const size_t topic = table_or_text_hits(
        index.doc_topic_tokens(), doc, record ? &record->probable_topic : nullptr, query_terms);
    // There is no cap: three matching topic tokens add 1.05.
    if (topic > 0) add(state, &CandidateState::topic, kTopicWeight * static_cast<float>(topic));
    const size_t type = table_or_text_hits(index.doc_type_tokens(), doc,
                                           record ? &record->doc_type_guess : nullptr, query_terms);
    if (type > 0) add(state, &CandidateState::doc_type, kDocTypeWeight * static_cast<float>(type));

    if (index.index_claim_tokens()) {
      // `record` is not null here: the lookup above runs under the same flag and skips the
      // candidate when it finds none.
      const float overlap = claim_overlap(index, doc, *record, claim_terms);
      if (overlap > 0.0f) add(state, &CandidateState::claim, overlap);
    }
    if (recency_enabled) {
      const float recency = recency_of(document_date(index, doc, record), today);
      if (recency > 0.0f) add(state, &CandidateState::recency, recency);
    }
  }
}

std::vector<RankedCandidate> rank_candidates(const MemoryIndex& index,
                                             const CandidateMap& candidates) {
  std::vector<RankedCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const auto& [doc, state] : candidates)
    ranked.push_back({doc, state.total});
  // With 250 candidates the best 100 are sorted and the other 150 follow unordered; with 40 the
  // whole list is sorted.
  const size_t head = std::min(kRankedHead, ranked.size());
  const auto before = [&](const RankedCandidate& a, const RankedCandidate& b) {
    return ranks_before(a.total, index.doc_u32_to_id()[a.doc], b.total,
                        index.doc_u32_to_id()[b.doc]);
  };
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(head),
                    ranked.end(), before);
  return ranked;
}

bool graph_passes_run(std::optional<QueryRoutingIntent> intent) {
  return !intent || *intent == QueryRoutingIntent::Sequence;
}

bool sequence_rerank_runs(std::optional<QueryRoutingIntent> intent, bool temporal,
                          std::span<const std::string> query_terms) {
  // The intent Sequence is not enough by itself: once an intent is set, only the temporal flag
  // lets this pass run.
  return (!intent || temporal) && !query_terms.empty();
}

void graph_link_pass(const MemoryIndex& index, CandidateMap& candidates,
                     std::span<const RankedCandidate> ranked) {
  const size_t seeds = std::min(kGraphSeeds, ranked.size());
  for (size_t i = 0; i < seeds; ++i) {
    // Taken from the ranked list, not from the map, so a seed raised by an earlier seed's link
    // does not pass that gain on.
    const float s = ranked[i].total;
    // A seed whose share does not compare (a NaN total) links with no strength.
    float share = s / (1.0f + s);
    if (!(share > 0.0f)) share = 0.0f;
    // A total below -1 makes the quotient exceed 1, as -2 / -1 = 2 does.
    share = std::min(share, 1.0f);
    const float strength = kGraphLinkStrength * share;
    const records::DocRecord* record = record_of(index, ranked[i].doc);
    if (record == nullptr) continue;
    for (const std::string& link : record->doc_links) {
      auto number = index.doc_id_to_u32().find(link);
      if (number == index.doc_id_to_u32().end()) continue;
      auto target = candidates.find(number->second);
      if (target == candidates.end()) continue;  // links never make candidates
      // Only the room left under the cap is added: a candidate already at 0.55 gets 0.05 from a
      // strength of 0.11, and one at 0.6 gets nothing.
      const float amount = std::min(strength, kGraphCap - target->second.graph_link);
      if (amount > 0.0f) add(target->second, &CandidateState::graph_link, amount);
    }
  }
}

// First gathers the entity names of the seeds into one set, then counts for each document in the
// sorted head how many of its names are in it. The seeds are part of that head and match their own
// names, so a seed with three non-empty names gains 0.24.
void entity_graph_pass(const MemoryIndex& index, CandidateMap& candidates,
                       std::span<const RankedCandidate> ranked) {
  const size_t seeds = std::min(kGraphSeeds, ranked.size());
  if (seeds == 0) return;
  std::vector<std::string> scratch;
  TextSet seed_entities;
  for (size_t i = 0; i < seeds; ++i) {
    // The names may be views into `scratch`, which the next document refills, so they are put into
    // the set right away.
    for (std::string_view name : entity_names(index, ranked[i].doc, scratch)) {
      if (!name.empty()) seed_entities.emplace(name);
    }
  }
  if (seed_entities.empty()) return;
  const TermSet seed_set(seed_entities);
  const size_t depth = std::min(kRankedHead, ranked.size());
  for (size_t i = 0; i < depth; ++i) {
    const size_t shared = count_in(entity_names(index, ranked[i].doc, scratch), seed_set);
    auto state = candidates.find(ranked[i].doc);
    if (state == candidates.end()) continue;
    // Seven shared names give 0.56; eight would give 0.64 and are held to 0.6.
    const float amount = std::min(kEntityGraphWeight * static_cast<float>(shared),
                                  kGraphCap - state->second.entity_graph);
    if (amount > 0.0f) add(state->second, &CandidateState::entity_graph, amount);
  }
}

namespace {

// The token overlap of the sequence pass over token places, for an index from a query image
// (doc_rerank_tokens): the same ratio as helpers::token_overlap_ratio, without making any
// document's tokens. Only when the pass adds no n-gram or subsequence measure, which read the
// tokens themselves.
bool sequence_rerank_by_places(const MemoryIndex& index, CandidateMap& candidates,
                               std::span<const RankedCandidate> ranked, size_t depth,
                               std::span<const std::string> query_terms) {
  // Returning false happens before any candidate is touched, so the caller can still run the
  // token-based way without counting twice.
  if (index.text_rerank_ngram() || index.text_rerank_lcs() || !index.has_rerank_places()) {
    return false;
  }
  // The terms no document has are left out: they count against the ratio only.
  std::vector<uint32_t> query_places;
  query_places.reserve(query_terms.size());
  for (const std::string& term : query_terms) {
    // A term that occurs twice in the query leaves two places here, matching the two it takes up
    // in the divisor below.
    if (std::optional<uint32_t> place = index.rerank_place(term)) query_places.push_back(*place);
  }
  for (size_t i = 0; i < depth; ++i) {
    const uint32_t doc = ranked[i].doc;
    const std::span<const uint32_t> tokens = index.doc_rerank_tokens().row_or_empty(doc);
    // The check on the query terms guards the division below.
    if (tokens.empty() || query_terms.empty()) continue;
    size_t hits = 0;
    for (const uint32_t place : query_places) {
      if (std::find(tokens.begin(), tokens.end(), place) != tokens.end()) ++hits;
    }
    // Divides by all query terms, not just those with a place: of four terms, one unknown to the
    // index and two found in the document, the ratio is 2/4 and the gain 0.04.
    const float ratio = static_cast<float>(hits) / static_cast<float>(query_terms.size());
    const float r = kTokenOverlapWeight * ratio;
    if (!(r > 0.0f)) continue;
    auto state = candidates.find(doc);
    if (state != candidates.end()) add(state->second, &CandidateState::sequence_rerank, r);
  }
  // True means the pass is done, even if no candidate gained anything.
  return true;
}

}  // namespace

void sequence_rerank_pass(const MemoryIndex& index, CandidateMap& candidates,
                          std::span<const RankedCandidate> ranked,
                          std::span<const std::string> query_terms) {
  const size_t depth = std::min(kSequenceRerankDepth, ranked.size());
  // Places and tokens are alternatives; running both would add the overlap twice.
  if (sequence_rerank_by_places(index, candidates, ranked, depth, query_terms)) return;
  for (size_t i = 0; i < depth; ++i) {
    const uint32_t doc = ranked[i].doc;
    // Holds the tokens made for this document while `tokens` points at them; it stays empty when
    // cached ones are used.
    std::vector<std::string> computed;
    std::span<const std::string> tokens;
    if (const DocRerankValues* cached = index.doc_rerank(doc)) {
      tokens = cached->tokens;
    } else if (const records::DocRecord* record = record_of(index, doc)) {
      computed = text::tokenizer::tokenize(
          text::query_expansion::normalize_for_index(helpers::candidate_rerank_text(*record)),
          false);
      tokens = computed;
    }
    // Reached with no tokens also when the document has neither cached values nor a record.
    if (tokens.empty()) continue;
    // With both switches on and all three ratios at 1, the gain is 0.08 + 0.08 + 0.05 = 0.21.
    float r = kTokenOverlapWeight * helpers::token_overlap_ratio(query_terms, tokens);
    if (index.text_rerank_ngram())
      r += kNgramOverlapWeight * helpers::ngram_overlap_ratio(query_terms, tokens, 2);
    if (index.text_rerank_lcs()) r += kLcsWeight * helpers::lcs_ratio(query_terms, tokens);
    // Written as a negation so that a NaN is skipped along with zero.
    if (!(r > 0.0f)) continue;
    // A lookup by find, since indexing the map could create a candidate.
    auto state = candidates.find(doc);
    if (state != candidates.end()) add(state->second, &CandidateState::sequence_rerank, r);
  }
}

SignalPassTimings run_signal_passes(const MemoryIndex& index, CandidateMap& candidates,
                                    const ScorerQuery& query) {
  SignalPassTimings timings;
  {
    // This clock encloses the metadata clock, so the two timings cover the same work and must not
    // be summed.
    const Stopwatch accumulation;
    const Stopwatch metadata;
    metadata_pass(index, candidates, query.query_term_set, query.recency_enabled,
                  common::date::today_utc(), &query.claim_term_set);
    timings.metadata_ms = metadata.elapsed_ms();
    timings.candidate_accumulation_ms = accumulation.elapsed_ms();
  }
  std::vector<RankedCandidate> ranked;
  {
    const Stopwatch rank;
    // Has to follow the metadata pass, whose gains thereby count in the choice of seeds, and
    // precede the passes that read the list.
    ranked = rank_candidates(index, candidates);
    timings.candidate_rank_ms = rank.elapsed_ms();
  }
  if (graph_passes_run(query.routing_intent)) {
    const Stopwatch graph;
    // Neither graph pass sees the other's gains: both read the frozen list, and each checks the
    // cap against its own signal.
    graph_link_pass(index, candidates, ranked);
    timings.graph_ms = graph.elapsed_ms();
    const Stopwatch entity_graph;
    entity_graph_pass(index, candidates, ranked);
    timings.entity_graph_ms = entity_graph.elapsed_ms();
  }
  // Started outside the condition, so a skipped rerank reports the tiny time of the check, while
  // skipped graph passes leave their timings at 0.
  const Stopwatch sequence;
  if (sequence_rerank_runs(query.routing_intent, query.temporal, query.query_terms))
    sequence_rerank_pass(index, candidates, ranked, query.query_terms);
  timings.sequence_rerank_ms = sequence.elapsed_ms();
  return timings;
}

}  // namespace kelvarin::index::model
