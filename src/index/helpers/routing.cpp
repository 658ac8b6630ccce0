/*
 * Turns evidence found in listed documents into a capped addition to their candidates' scores. The
 * query tokens are first reduced to content and unit terms, then each document's facts are
 * gathered into one Evidence by one of two routes: per-document tables holding token places, or
 * the document's rerank values and record. Both routes feed the same seed_score, which weighs the
 * facts by intent or rejects the document. Only an accepted document touches the candidate map.
 */
#include "index/helpers/routing.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "index/helpers.hpp"
#include "index/model/doc_rerank_cache.hpp"
#include "index/model/doc_table.hpp"
#include "text/temporal/dates.hpp"

namespace kelvarin::index::helpers {

namespace {

// Caps one document's seed, not its running sums: for Count, 3 matched terms, 1 key hit and a date
// give 0.72 + 0.35 + 0.05 = 1.12, which is added as 0.85.
constexpr float kMaxSeedScore = 0.85f;

using query::query_semantics::QueryRoutingIntent;

// Most tokens differ from the wanted one in length or first byte; testing those first keeps the
// scan of every candidate's tokens cheap.
bool contains(std::span<const std::string> tokens, std::string_view token) {
  // An empty token has no first byte, so it must not reach the token[0] test below.
  if (token.empty()) return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return t.size() == token.size() && t[0] == token[0] && std::string_view(t) == token;
  });
}

// A section chunk's timestamp or else the record's own reads as a date.
bool is_dated(const records::DocRecord& record) {
  const bool chunk_dated =
      std::any_of(record.section_chunks.begin(), record.section_chunks.end(),
                  [](const records::SectionChunk& chunk) {
                    return text::temporal::parse_date(chunk.timestamp).has_value();
                  });
  return chunk_dated || text::temporal::parse_date(record.timestamp).has_value();
}

// What one document offers a routed question.
struct Evidence {
  // Counts query terms found, not their occurrences: a term that stands five times in the document
  // still adds 1.
  float matched = 0.0f;
  float key_hits = 0.0f;
  bool number = false;
  bool unit = false;
  bool dated = false;
  bool temporal = false;
};

// The document's seed before the cap, or none when it is not seeded.
std::optional<float> seed_score(const Evidence& e, QueryRoutingIntent intent) {
  switch (intent) {
    // Temporal terms alone are enough here: with no match and no date the seed is 0.04. A date
    // alone also seeds, with 0.05.
    case QueryRoutingIntent::Count: {
      float s = 0.24f * e.matched + 0.35f * e.key_hits;
      if (e.dated) s += 0.05f;
      if (e.temporal) return s + 0.04f;
      if (s > 0.0f) return s;
      return std::nullopt;
    }
    case QueryRoutingIntent::Sum: {
      float s = 0.2f * e.matched + 0.12f * e.key_hits;
      if (e.number) s += 0.3f;
      if (e.unit) s += 0.18f;
      if (e.dated) s += 0.04f;
      if (!e.dated && s <= 0.0f) return std::nullopt;
      // Matches and a date cannot seed by themselves: 3 matched terms and a date reach 0.64, yet
      // the document is dropped without a number or unit.
      if (e.number || e.unit) return s;
      return std::nullopt;
    }
    case QueryRoutingIntent::Sequence: {
      float s = 0.2f * e.matched + 0.12f * e.key_hits;
      if (e.dated) s += 0.28f;
      if (e.temporal) s += 0.14f;
      if (e.number) s += 0.08f;
      // Order needs a time signal, so matches and a number do not suffice. With 2 matched terms, a
      // date and a number the seed is 0.4 + 0.28 + 0.08 = 0.76.
      if (!e.dated && !e.temporal) return std::nullopt;
      if (s > 0.0f) return s;
      return std::nullopt;
    }
  }
  // An intent without a case above seeds nothing.
  return std::nullopt;
}

}  // namespace

void seed_routing_candidates(const model::MemoryIndex& index, model::CandidateMap& candidates,
                             std::span<const uint32_t> doc_numbers,
                             std::span<const std::string> query_tokens,
                             const model::TextSet& query_entity_keys, QueryRoutingIntent intent,
                             text::lang::Lang lang) {
  if (doc_numbers.empty() || index.doc_u32_to_id().empty() || index.docs().empty()) return;
  const std::vector<std::string> content_terms = routing_content_terms(query_tokens, lang);
  const std::vector<std::string> unit_terms = routing_unit_terms(query_tokens);

  // An index from a query image answers from its per-document tables, with the terms as places
  // in its token vocabulary: no document's tokens or record is made, though a question may route
  // over every document.
  const size_t count = index.doc_u32_to_id().size();
  // Each table must have exactly one row per document number, because the loop checks n against
  // count alone before indexing them.
  const bool by_places = index.has_rerank_places() && index.doc_temporal_terms().size() == count &&
                         index.doc_rerank_numbers().size() == count &&
                         index.doc_dates().size() == count;
  std::vector<std::optional<uint32_t>> content_places;
  std::vector<std::optional<uint32_t>> unit_places;
  if (by_places) {
    for (const std::string& term : content_terms)
      content_places.push_back(index.rerank_place(term));
    for (const std::string& term : unit_terms)
      unit_places.push_back(index.rerank_place(term));
  }

  for (const uint32_t n : doc_numbers) {
    // Guards the unchecked table reads below; a number without a doc id is skipped.
    if (n >= count) continue;
    Evidence e;
    if (by_places) {
      const std::span<const uint32_t> tokens = index.doc_rerank_tokens().row_or_empty(n);
      if (tokens.empty() || !index.has_record(n)) continue;
      // A term without a place in the vocabulary matches no document.
      auto has = [&](const std::optional<uint32_t>& place) {
        return place && std::find(tokens.begin(), tokens.end(), *place) != tokens.end();
      };
      e.matched = static_cast<float>(std::count_if(content_places.begin(), content_places.end(), has));
      e.number = index.doc_rerank_numbers()[n] != 0;
      e.unit = std::any_of(unit_places.begin(), unit_places.end(), has);
      e.dated = index.doc_dates()[n].has_value();
      e.temporal = index.doc_temporal_terms()[n] != 0;
    } else {
      const model::DocRerankValues* values = index.doc_rerank(n);
      if (values == nullptr) continue;
      const std::vector<std::string>& tokens = values->tokens;
      if (tokens.empty()) continue;
      const records::DocRecord* record = index.record(n);
      if (record == nullptr) continue;
      e.matched = static_cast<float>(
          std::count_if(content_terms.begin(), content_terms.end(),
                        [&](const std::string& term) { return contains(tokens, term); }));
      e.number = values->has_number;
      e.unit = std::any_of(unit_terms.begin(), unit_terms.end(),
                           [&](const std::string& unit) { return contains(tokens, unit); });
      // The dates table may be shorter than the list of documents; past its end the record's
      // timestamps are parsed instead.
      e.dated = n < index.doc_dates().size() ? index.doc_dates()[n].has_value() : is_dated(*record);
      e.temporal = !record->temporal_terms.empty();
    }
    const model::TextRange keys = index.doc_entity_keys().row_or_empty(n);
    // Walks the document's keys rather than the query's, so query keys the document lacks cost no
    // lookup.
    e.key_hits = static_cast<float>(std::count_if(keys.begin(), keys.end(), [&](auto k) {
      return query_entity_keys.find(k) != query_entity_keys.end();
    }));

    const std::optional<float> score = seed_score(e, intent);
    if (!score) continue;
    const float s = std::min(*score, kMaxSeedScore);
    // Indexing creates a missing candidate, so it must come after the score check, or rejected
    // documents would become candidates too. A number listed twice is credited twice.
    model::CandidateState& state = candidates[n];
    state.total += s;
    state.semantic += s;
  }
}

}  // namespace kelvarin::index::helpers
