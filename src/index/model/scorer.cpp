#include "index/model/scorer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "index/helpers/routing.hpp"
#include "index/memory_build.hpp"
#include "index/model/filters.hpp"
#include "index/model/grouping.hpp"
#include "index/model/signal_passes.hpp"
#include "index/model/trie.hpp"
#include "query/query_terms.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::model {

namespace {

using query::query_semantics::QueryEvidenceRelation;

constexpr size_t kMinPrefixBytes = 4;
constexpr size_t kInitialCandidateSlots = 2048;
constexpr float kPrefixMatchWeight = 0.25f;
constexpr float kEvidenceSeedWeight = 0.7f;
constexpr float kWholeQueryEntityWeight = 1.5f;
constexpr float kWholeQueryKnownFactor = 1.25f;
constexpr float kEntityWeight = 1.2f;
constexpr float kKnownEntityFactor = 1.4f;
constexpr float kTermWeight = 0.8f;
constexpr float kClaimWeight = 0.7f;
constexpr float kExpandedEntityWeight = 0.45f;
constexpr float kExpandedKnownFactor = 1.2f;
constexpr float kExpandedTermWeight = 0.35f;
constexpr float kExpandedClaimWeight = 0.42f;

// The documents a query may reach: a bitmap of numbers, or none for all.
class DocFilter {
 public:
  DocFilter(const MemoryIndex& index, const query::DocIdSet* ids, const query::DocBitmap* bitmap) {
    if (bitmap != nullptr) {
      bitmap_ = bitmap;
    } else if (ids != nullptr) {
      // Ids the index does not know are dropped, so a set of unknown ids lets nothing through.
      owned_ = doc_bitmap_for_ids(index, *ids);
      bitmap_ = &*owned_;
    }
  }
  bool allows(uint32_t doc) const { return bitmap_ == nullptr || bitmap_->contains(doc); }

 private:
  std::optional<query::DocBitmap> owned_;
  const query::DocBitmap* bitmap_ = nullptr;
};

// One kind of document posting (entity or term): its lists by lexicon id, the signal it adds to
// and the list of query strings it matched.
struct PostingKind {
  const FlatLists<DocPosting>& lists;
  float CandidateState::*signal;
  std::vector<std::string> CandidateState::*matched;
};

// The factors of one lexicon id's contribution: how well the query string matched its entry, the
// kind's weight and the query's factor.
struct PostingWeight {
  float match = 1.0f;
  float weight = 0.0f;
  float factor = 1.0f;
};

// Adds contributions to candidates that pass the filter, creating them on first contact.
class Collector {
 public:
  Collector(const MemoryIndex& index, const DocFilter& filter, CandidateMap& candidates)
      : index_(index), filter_(filter), candidates_(candidates) {}

  // The state of a document that may take a contribution, or null.
  CandidateState* reach(uint32_t doc) {
    if (doc >= index_.doc_u32_to_id().size() || !filter_.allows(doc)) return nullptr;
    return &candidates_[doc];
  }
  CandidateState* reach(std::string_view doc_id) {
    auto number = index_.doc_id_to_u32().find(doc_id);
    if (number == index_.doc_id_to_u32().end()) return nullptr;
    return reach(number->second);
  }

  static void add(CandidateState& state, float CandidateState::*signal, float amount) {
    state.total += amount;
    state.*signal += amount;
  }

  // Every document posting of the lexicon id in `kind`'s lists: match x (weight x posting
  // weight) x factor to its signal, and the query string pushed to its matched list when one is
  // given.
  void postings(const PostingKind& kind, uint32_t id, PostingWeight by, const std::string* text) {
    if (id >= kind.lists.size()) return;
    for (const auto& [doc, w] : kind.lists[id]) {
      CandidateState* state = reach(doc);
      if (state == nullptr) continue;
      add(*state, kind.signal, by.match * (by.weight * w) * by.factor);
      if (text != nullptr) (state->*kind.matched).push_back(*text);
    }
  }

  // The claim postings of a key: weight x score to `claim`.
  void claims(std::string_view key, float weight, const std::string* text) {
    auto list = index_.claim_to_docs().find(key);
    if (list == index_.claim_to_docs().end()) return;
    const size_t docs = index_.doc_u32_to_id().size();
    for (const NumberedPosting& posting : list->second) {
      // A number past the document table stands for an id the table does not name both ways.
      CandidateState* state =
          posting.doc < docs ? reach(posting.doc) : reach(index_.posting_id(posting.doc));
      if (state == nullptr) continue;
      add(*state, &CandidateState::claim, weight * posting.score);
      if (text != nullptr) state->matched_terms.push_back(*text);
    }
  }

 private:
  const MemoryIndex& index_;
  const DocFilter& filter_;
  CandidateMap& candidates_;
};

// The lexicon ids a query term matches: its exact entry at full weight, else (for a term of
// kMinPrefixBytes or more) the entry prefix_ids gives at a quarter.
std::vector<std::pair<uint32_t, float>> term_matches(const LexiconTrie& trie, std::string_view q) {
  std::vector<std::pair<uint32_t, float>> out;
  if (std::optional<uint32_t> exact = trie.get(q)) {
    out.emplace_back(*exact, 1.0f);
  } else if (q.size() >= kMinPrefixBytes) {
    for (const uint32_t id : trie.prefix_ids(q))
      out.emplace_back(id, kPrefixMatchWeight);
  }
  return out;
}

// Adds the exact entry of `text` to a query term's matches at full weight; an entry the term
// already matched (by prefix) is raised to full weight, not matched twice.
void add_exact_match(const LexiconTrie& trie, std::string_view text,
                     std::vector<std::pair<uint32_t, float>>& matches) {
  const std::optional<uint32_t> exact = trie.get(text);
  if (!exact) return;
  for (auto& [id, match] : matches) {
    if (id == *exact) {
      match = 1.0f;
      return;
    }
  }
  matches.emplace_back(*exact, 1.0f);
}

}  // namespace

std::string index_timing_line(const QueryTimings& t, double sparse_setup_ms, uint64_t candidates) {
  return fmt::format(
      "index_timing total={:.3f} parse={:.3f} sparse_setup={:.3f} sparse={:.3f} lexical={:.3f} "
      "posting={:.3f} accumulate={:.3f} metadata={:.3f} rank={:.3f} graph={:.3f} "
      "entity_graph={:.3f} sequence={:.3f} evidence={:.3f} group_build={:.3f} group_sort={:.3f} "
      "candidates={}",
      t.rerank_ms, t.parse_ms, sparse_setup_ms, t.sparse_scoring_ms, t.lexical_merge_ms,
      t.posting_scoring_ms, t.candidate_accumulation_ms, t.metadata_ms, t.candidate_rank_ms,
      t.graph_ms, t.entity_graph_ms, t.sequence_rerank_ms, t.evidence_ms, t.group_build_ms,
      t.group_sort_ms, candidates);
}

namespace {

// A query as the scorer reads it: its terms (in `query`), the expanded terms, and which of its
// terms are stopwords.
struct ParsedQuery {
  ScorerQuery query;
  // The expansions of the query terms, then the caller's local terms that are neither a query
  // term nor an expansion, in order.
  std::vector<std::string> expanded;
  std::string normalized_query;
  bool whole_query_stopword = false;
  std::vector<uint8_t> stopword_terms;  // per query term
  // The words of the query as page text is posted, tied to their query terms.
  std::vector<query::query_terms::SurfaceForm> surfaces;
};

// The query terms, their expansions and stopwords, the surface forms of the query terms and the
// known entities among them, all from the classification's lexical terms; none for a query without
// terms.
std::optional<ParsedQuery> parse_query(
    const MemoryIndex& index, std::string_view query, std::span<const std::string> local_terms,
    const query::classification::QueryClassification* classification) {
  if (classification != nullptr && !classification->lexical_terms) return std::nullopt;
  ParsedQuery parsed;
  ScorerQuery& q = parsed.query;
  // A request without a classification has its text classified here.
  q.classification =
      classification != nullptr ? *classification : query::classification::classify(query);
  if (!q.classification.lexical_terms) return std::nullopt;
  // The term lists move out of the query's copy of the classification into the scorer's fields.
  query::query_terms::PreparedQueryTerms prepared =
      *std::exchange(q.classification.lexical_terms, std::nullopt);
  parsed.surfaces = std::exchange(q.classification.surface_forms, {});
  q.lang = q.classification.lang;
  q.query_terms = std::move(prepared.query_terms);
  std::vector<std::string>& expanded = parsed.expanded;
  expanded = std::move(prepared.expanded_terms);
  {
    TextSet present(q.query_terms.begin(), q.query_terms.end());
    present.insert(expanded.begin(), expanded.end());
    for (const std::string& term : local_terms) {
      if (present.insert(term).second) expanded.push_back(term);
    }
  }
  parsed.normalized_query = std::move(prepared.normalized_query);
  const std::string& normalized_query = parsed.normalized_query;
  // A stopword says nothing about a page: through entity, term and claim postings it would make
  // a hit of any page that says "the" or "what".
  const auto is_stopword = [&](std::string_view text) {
    return text::tokenizer::is_stopword_for_lang(text, true, q.lang);
  };
  parsed.whole_query_stopword = is_stopword(normalized_query);
  std::vector<uint8_t>& stopword_terms = parsed.stopword_terms;
  stopword_terms.resize(q.query_terms.size());
  for (size_t i = 0; i < q.query_terms.size(); ++i)
    stopword_terms[i] = is_stopword(q.query_terms[i]);
  const LexiconTrie& entity_trie = index.entity_trie();
  if (!parsed.whole_query_stopword && entity_trie.get(normalized_query))
    q.known_entities.insert(normalized_query);
  for (size_t i = 0; i < q.query_terms.size(); ++i) {
    if (!stopword_terms[i] && entity_trie.get(q.query_terms[i]))
      q.known_entities.insert(q.query_terms[i]);
  }
  return parsed;
}

// The query term set, and the claim term set of the terms that are no stopwords.
void fill_term_sets(ParsedQuery& parsed) {
  ScorerQuery& q = parsed.query;
  q.query_term_set = TextSet(q.query_terms.begin(), q.query_terms.end());
  for (size_t i = 0; i < q.query_terms.size(); ++i) {
    if (!parsed.stopword_terms[i]) q.claim_term_set.insert(q.query_terms[i]);
  }
}

// Every BM25 hit's score, unchanged, to `lexical`.
void merge_lexical_hits(Collector& collect, const LexicalScores* lexical_hits) {
  if (lexical_hits == nullptr) return;
  for (const auto& [doc_id, score] : *lexical_hits) {
    if (CandidateState* state = collect.reach(doc_id))
      Collector::add(*state, &CandidateState::lexical, score);
  }
}

// The index's own postings of the whole query, the query terms (with their surface forms) and the
// expanded terms: entity, term and claim contributions at the weights of scorer.hpp.
void collect_postings(const MemoryIndex& index, Collector& collect, const ParsedQuery& parsed) {
  const ScorerQuery& q = parsed.query;
  const LexiconTrie& entity_trie = index.entity_trie();
  const LexiconTrie& term_trie = index.term_trie();
  const PostingKind entities{index.entity_postings_doc(), &CandidateState::entity,
                             &CandidateState::matched_entities};
  const PostingKind terms{index.term_postings_doc(), &CandidateState::term,
                          &CandidateState::matched_terms};
  const bool known_query = !q.known_entities.empty();
  std::optional<uint32_t> whole_query_id;
  if (!parsed.whole_query_stopword) whole_query_id = entity_trie.get(parsed.normalized_query);
  if (whole_query_id) {
    collect.postings(
        entities, *whole_query_id,
        {.weight = kWholeQueryEntityWeight, .factor = known_query ? kWholeQueryKnownFactor : 1.0f},
        &parsed.normalized_query);
  }
  const bool claim_keys = index.index_claim_tokens() && !index.claim_to_docs().empty();
  for (size_t i = 0; i < q.query_terms.size(); ++i) {
    if (parsed.stopword_terms[i]) continue;
    const std::string& term = q.query_terms[i];
    const float entity_factor = q.known_entities.contains(term) ? kKnownEntityFactor : 1.0f;
    for (const auto& [id, match] : term_matches(entity_trie, term)) {
      collect.postings(entities, id,
                       {.match = match, .weight = kEntityWeight, .factor = entity_factor}, &term);
    }
    std::vector<std::pair<uint32_t, float>> term_ids = term_matches(term_trie, term);
    for (const query::query_terms::SurfaceForm& surface : parsed.surfaces) {
      if (surface.term == i) add_exact_match(term_trie, surface.text, term_ids);
    }
    for (const auto& [id, match] : term_ids) {
      collect.postings(terms, id, {.match = match, .weight = kTermWeight}, &term);
    }
    if (claim_keys) collect.claims(term, kClaimWeight, &term);
  }
  for (const std::string& term : parsed.expanded) {
    if (std::optional<uint32_t> id = entity_trie.get(term)) {
      const float factor = q.known_entities.contains(term) ? kExpandedKnownFactor : 1.0f;
      collect.postings(entities, *id, {.weight = kExpandedEntityWeight, .factor = factor}, nullptr);
    }
    if (std::optional<uint32_t> id = term_trie.get(term)) {
      collect.postings(terms, *id, {.weight = kExpandedTermWeight}, nullptr);
    }
    if (claim_keys) collect.claims(term, kExpandedClaimWeight, nullptr);
  }
}

// For count, sum and sequence questions: the routing seed over the candidates so far, in number
// order.
void seed_routing(const MemoryIndex& index, CandidateMap& candidates, const ScorerQuery& q) {
  if (!q.routing_intent) return;
  std::vector<uint32_t> numbers;
  numbers.reserve(candidates.size());
  for (const auto& [doc, state] : candidates)
    numbers.push_back(doc);
  std::sort(numbers.begin(), numbers.end());
  helpers::seed_routing_candidates(index, candidates, numbers, q.query_terms, q.known_entities,
                                   *q.routing_intent, q.lang);
}

// The signal passes and the grouping over the candidates: the hits, with their timings.
void rank_candidates(const MemoryIndex& index, CandidateMap& candidates, const ScorerQuery& q,
                     QueryOutput& out) {
  QueryTimings& timings = out.timings;
  const SignalPassTimings passes = run_signal_passes(index, candidates, q);
  timings.candidate_accumulation_ms = passes.candidate_accumulation_ms;
  timings.metadata_ms = passes.metadata_ms;
  timings.candidate_rank_ms = passes.candidate_rank_ms;
  timings.graph_ms = passes.graph_ms;
  timings.entity_graph_ms = passes.entity_graph_ms;
  timings.sequence_rerank_ms = passes.sequence_rerank_ms;

  GroupingOutput grouped = group_and_assemble(index, candidates, q);
  out.results = std::move(grouped.results);
  timings.evidence_ms = grouped.evidence_ms;
  timings.group_build_ms = grouped.group_build_ms;
  timings.group_sort_ms = grouped.group_sort_ms;
  timings.ranking_ms = grouped.ranking_ms;
  out.diagnostics.evidence_groups = std::move(grouped.evidence_groups);
}

}  // namespace

QueryOutput MemoryIndex::score_candidates(const ScorerRequest& request) const {
  const Stopwatch total;

  // ---- parse ----
  std::optional<ParsedQuery> parsed =
      parse_query(*this, request.query, request.local_terms, request.classification);
  if (!parsed) return QueryOutput{};
  if (doc_u32_to_id().empty()) return QueryOutput{};
  ScorerQuery& q = parsed->query;
  q.routing_intent = request.routing_intent;
  q.evidence_requirements = request.evidence_requirements;
  q.temporal = request.temporal;
  q.recency_enabled = request.recency_enabled;
  q.pool = request.pool;

  QueryOutput out;
  QueryTimings& timings = out.timings;
  timings.parse_ms = total.elapsed_ms();

  // ---- sparse phase ----
  const Stopwatch sparse;
  const Stopwatch setup;
  fill_term_sets(*parsed);
  const DocFilter filter(*this, request.allowed_doc_ids, request.allowed_bitmap);
  const double sparse_setup_ms = setup.elapsed_ms();

  CandidateMap candidates;
  // Most queries gather hundreds to thousands of candidates; growing the table step by step
  // rehashes it several times.
  candidates.reserve(std::min<size_t>(doc_u32_to_id().size(), kInitialCandidateSlots));
  Collector collect(*this, filter, candidates);

  if (request.evidence_requirements.relation == QueryEvidenceRelation::PersonalParticipation &&
      !claim_to_docs().empty()) {
    collect.claims(memory_build::kParticipationKey, kEvidenceSeedWeight, nullptr);
  }
  {
    const Stopwatch merge;
    merge_lexical_hits(collect, request.lexical_hits);
    timings.lexical_merge_ms = merge.elapsed_ms();
  }
  {
    const Stopwatch posting;
    collect_postings(*this, collect, *parsed);
    timings.posting_scoring_ms = posting.elapsed_ms();
  }
  {
    const Stopwatch seed;
    seed_routing(*this, candidates, q);
    timings.routing_seed_ms = seed.elapsed_ms();
  }
  timings.sparse_scoring_ms = sparse.elapsed_ms();

  // ---- passes, grouping, hits ----
  rank_candidates(*this, candidates, q, out);

  out.diagnostics.query_terms = q.query_terms.size();
  out.diagnostics.expanded_terms = parsed->expanded.size();
  out.diagnostics.lexical_hits = request.lexical_hits != nullptr ? request.lexical_hits->size() : 0;
  out.diagnostics.candidates = candidates.size();

  const double scorer_ms = total.elapsed_ms();
  timings.total_ms = scorer_ms;
  timings.snapshot_query_ms = scorer_ms;
  timings.rerank_ms = scorer_ms;

  if (std::getenv("KELVARIN_QUERY_TIMINGS") != nullptr) {
    const std::string line =
        index_timing_line(timings, sparse_setup_ms, out.diagnostics.candidates) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

}  // namespace kelvarin::index::model
