/*
 * Answers a user's question from facts rather than text matches, and puts such answers ahead of
 * ordinary search hits. Claims stored with the user's records are tried first; only when they
 * yield nothing are the user's live documents handed to the relation extractor, whose index is
 * then queried. That index is cached per user behind the cache's mutex and reused while a
 * fingerprint of the documents stays the same. Both routes apply the same owner and visibility
 * filter at one moment in time. Blending is a separate step over finished lists and touches
 * neither store nor cache.
 */
#include "services/memory_read_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/date.hpp"
#include "common/hash.hpp"
#include "common/unicode.hpp"
#include "index/model/search_results.hpp"
#include "query/fact_question.hpp"
#include "query/query_plan.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "records/document.hpp"
#include "records/source.hpp"
#include "segments/relations/extractor.hpp"
#include "segments/relations/index.hpp"
#include "segments/relations/structured.hpp"
#include "text/lang.hpp"

namespace kelvarin::services {

namespace {

using common::date::Date;
using index::model::SearchResult;
using query::query_semantics::QueryEvidenceOrder;
using query::query_semantics::QueryEvidenceRelation;
using records::Claim;
using records::DocRecord;
using records::source::SourceDocument;
using segments::relations::RawRelation;
using segments::relations::RelationIndex;
using segments::relations::RelationTurn;
using segments::relations::StructuredHit;

constexpr std::string_view kFactsUserKey = "memory_user_id";
// Set by the store on every write that changes nothing else: no reason to extract again.
constexpr std::string_view kFactsRecordedAtKey = "kelvarin_recorded_at";
// Inclusive lower bound on a stored claim's confidence.
constexpr float kFactsMinConfidence = 0.35f;
// The extractor runs while the relations cache is locked, so this also bounds how long one run can
// hold up other questions that need the cache.
constexpr std::chrono::seconds kFactsExtractionDeadline{120};

// Nanoseconds, shared by the whole process; zero means that no override is set.
std::atomic<std::int64_t> g_facts_deadline_for_testing{0};

std::chrono::nanoseconds facts_extraction_deadline() {
  const std::int64_t ns = g_facts_deadline_for_testing.load();
  // A zero or negative override falls back to the default, so an override cannot put the deadline
  // in the past.
  if (ns > 0) return std::chrono::nanoseconds(ns);
  return kFactsExtractionDeadline;
}

// Whether the document is a live memory of the user: owned by them and visible at `now_ms` by the
// view's rule.
bool facts_user_document(const SourceDocument& document, std::string_view user_id,
                         const MemoryReadView::SupersededIds& superseded, std::uint64_t now_ms) {
  auto owner = document.filters.find(std::string(kFactsUserKey));
  // A document without an owner is left out, whoever asks.
  if (owner == document.filters.end() || owner->second != user_id) return false;
  return MemoryReadView::visible_at(document, superseded, now_ms);
}

// A score as a sort key: a NaN sorts last.
float facts_score_key(float score) {
  // Comparisons with NaN are false both ways, which would break the strict weak ordering that
  // std::stable_sort requires; minus infinity gives such a score a fixed place.
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

// Returns the first match in stored order, not the most confident one. An absent subject or object
// matches any value. The pointer leads into `record` and is valid only as long as its claims are.
const Claim* facts_first_claim(const DocRecord& record, std::string_view predicate,
                               std::optional<std::string_view> subject,
                               std::optional<std::string_view> object = std::nullopt) {
  for (const Claim& claim : record.top_claims) {
    if (claim.predicate != predicate) continue;
    if (subject && claim.subject != *subject) continue;
    if (object && claim.object != *object) continue;
    return &claim;
  }
  return nullptr;
}

std::optional<Date> facts_parse_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return query::query_semantics::parse_reference_date(*text);
}

// Answers from the claims that document analysis stored in the user's records, best first; empty
// when the query (planned as `prepared`) asks for no personal relation or no record answers.
std::vector<SearchResult> facts_native_results(const MemoryReadView& view,
                                               const MemoryReadView::SupersededIds& superseded,
                                               const memory_api::SearchRequest& request,
                                               const query::query_plan::PreparedQuery& prepared,
                                               std::uint64_t now_ms) {
  const query::TemporalQueryContext context = prepared.temporal_context();
  const auto& requirements = context.evidence_requirements;
  if (!requirements.relation) return {};
  // Any relation other than an acquisition is handled as participation in an event, so a newly
  // added relation kind would take that branch too.
  const bool acquisition = *requirements.relation == QueryEvidenceRelation::PersonalAcquisition;
  const std::string_view predicate = acquisition ? "acquired" : "participated_in";

  const std::optional<Date> window_start = facts_parse_date(context.window_start);
  const std::optional<Date> window_end = facts_parse_date(context.window_end);
  const std::optional<Date> anchor = facts_parse_date(context.anchor_date);
  // A window needs both ends: when only one of them is known, no record is filtered by date.
  const bool windowed = window_start && window_end;
  const bool relatives = !acquisition && prepared.classification().names_relative;

  const pipeline::store::IndexStore& store = view.store();
  std::vector<SearchResult> hits;
  // Parallel to `hits`.
  std::vector<std::optional<Date>> dates;
  for (const DocRecord* record : store.records()) {
    const SourceDocument* document = store.source_document_by_id(record->doc_id);
    if (document == nullptr ||
        !facts_user_document(*document, request.user_id, superseded, now_ms)) {
      continue;
    }

    // The first qualifying claim stands for the whole record, so a record gives at most one hit
    // even when several of its claims would answer.
    const Claim* primary = nullptr;
    for (const Claim& claim : record->top_claims) {
      // The negated >= also rejects a NaN confidence, which a plain `<` test would let through.
      if (claim.predicate != predicate || !(claim.confidence >= kFactsMinConfidence)) continue;
      // An acquisition counts only once it is completed; participation is accepted with any
      // status.
      if (acquisition && claim.status != records::ClaimStatus::kCompleted) continue;
      primary = &claim;
      break;
    }
    if (primary == nullptr) continue;

    const std::string& event = primary->object;
    const Claim* event_link = nullptr;
    const Claim* relative_link = nullptr;
    if (!acquisition) {
      // Follows two claims from the event to the user: with "wedding event_of cousin" and "cousin
      // relative_of user", the event "wedding" leads to "cousin", and that name must be the
      // subject of the second claim.
      event_link = facts_first_claim(*record, "event_of", event);
      if (event_link != nullptr) {
        relative_link =
            facts_first_claim(*record, "relative_of", event_link->object, std::string_view("user"));
      }
      // A missing link rules the record out only when the question names a relative; otherwise the
      // links just add to the evidence text.
      if (relatives && (event_link == nullptr || relative_link == nullptr)) continue;
    }

    const std::optional<Date> date = facts_parse_date(record->timestamp);
    // Both ends are inclusive. A record without a date cannot be placed in the window and is
    // dropped, though it would stay if there were no window.
    if (windowed && (!date || *date < *window_start || *date > *window_end)) continue;

    // Builds evidence such as "user participated_in wedding; role: guest; event_of: cousin; cousin
    // relative_of user". Parts without a claim are left out; an acquisition has the first part
    // only.
    std::string line = fmt::format("user {} {}", predicate, primary->object);
    if (!acquisition) {
      if (const Claim* role = facts_first_claim(*record, "participant_role", "user")) {
        line += fmt::format("; role: {}", role->object);
      }
      if (const Claim* type = facts_first_claim(*record, "event_type", event)) {
        line += fmt::format("; event_type: {}", type->object);
      }
      if (event_link != nullptr) line += fmt::format("; event_of: {}", event_link->object);
      if (relative_link != nullptr) {
        line += fmt::format("; {} relative_of {}", relative_link->subject, relative_link->object);
      }
      if (const Claim* time = facts_first_claim(*record, "event_time", event)) {
        line += fmt::format("; event_time: {}", time->object);
      }
    }

    float bonus = 0.0f;
    // Nearness to the anchor date adds up to 5 points, falling with the distance in days either
    // way: the same day gives 5 / 1 = 5, four days give 5 / 5 = 1, nine days give 0.5. The + 1
    // prevents a division by zero.
    if (date && anchor) {
      const std::int64_t days = date->day_number() - anchor->day_number();
      bonus = 5.0f / static_cast<float>((days < 0 ? -days : days) + 1);
    }

    SearchResult hit;
    hit.doc_id = record->doc_id;
    hit.source = record->source;
    hit.group_id = record->group_id;
    // A confidence of 0.8 with a bonus of 1 scores 8 + 100 + 1 = 109. A tenth of confidence is
    // worth one point, so a close date can outrank a more confident claim.
    hit.score = primary->confidence * 10.0f + 100.0f + bonus;
    hit.matched_entities = {primary->object};
    hit.probable_topic = record->probable_topic;
    hit.doc_type_guess = record->doc_type_guess;
    hit.relation_confidence = primary->confidence;
    hit.relation_evidence = {std::move(line)};
    hits.push_back(std::move(hit));
    dates.push_back(date);
  }

  // Sorts positions instead of the hits, because the comparison also needs `dates`, which would no
  // longer line up once hits had moved.
  std::vector<std::size_t> order(hits.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const bool by_date = requirements.order == QueryEvidenceOrder::EventDateAscending;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // In date order, dated hits come first, earliest at the front, and undated ones follow. Equal
    // dates, or two missing ones, fall through to the higher score and then to the smaller doc id,
    // which makes the order repeatable.
    if (by_date && dates[a] != dates[b]) {
      if (!dates[a] || !dates[b]) return dates[a].has_value();
      return *dates[a] < *dates[b];
    }
    const float sa = facts_score_key(hits[a].score);
    const float sb = facts_score_key(hits[b].score);
    if (sa != sb) return sa > sb;
    return hits[a].doc_id < hits[b].doc_id;
  });
  std::vector<SearchResult> sorted;
  sorted.reserve(hits.size());
  // Each position occurs once in `order`, so no hit is moved from twice.
  for (std::size_t i : order)
    sorted.push_back(std::move(hits[i]));
  return sorted;
}

// The documents' fingerprint: equal lists give equal values, and a change to any field that
// extraction reads (or to a filter other than the store's write time) gives another. Never 0,
// which marks an entry that has no build yet.
std::uint64_t facts_fingerprint(const std::vector<const SourceDocument*>& documents) {
  common::hash::SipHasher13 h;
  // Documents are hashed in list order, so the same set in another order would count as changed;
  // callers must keep the order stable.
  h.write_u64(documents.size());
  for (const SourceDocument* document : documents) {
    h.write_str(document->doc_id);
    h.write_str(document->content);
    h.write_optional_str(document->author_agent);
    h.write_str(document->source);
    h.write_optional_str(document->group_id);
    h.write_optional_str(document->timestamp);
    // The count ends the document, so that filters never read as the next document's fields.
    std::uint64_t filters = 0;
    for (const auto& [key, value] : document->filters) {
      if (key == kFactsRecordedAtKey) continue;
      h.write_str(key);
      h.write_str(value);
      ++filters;
    }
    h.write_u64(filters);
  }
  const std::uint64_t digest = h.finish();
  return digest == 0 ? 1 : digest;
}

// The relation index of the user's documents: the cached one when they have not changed since
// its build, else a new one (cached unless the extractor ran out of time). Null when there is
// none, such as when the store does not extract with spaCy.
std::shared_ptr<const RelationIndex> facts_relations_index_for(
    const MemoryReadView& view, RelationsCache& cache, const std::string& user_id,
    const std::vector<const SourceDocument*>& documents) {
  // Hashing needs only the documents, so it is done before the lock is taken.
  const std::uint64_t fingerprint = facts_fingerprint(documents);

  // Held through the build: a second question of the same user waits for this build instead of
  // starting the extractor again.
  std::lock_guard lock(cache.mutex);
  auto entry = cache.users.find(user_id);
  if (entry == cache.users.end()) {
    // Eviction happens only for a user who has no entry yet, and before the new one is added, so
    // the cache does not grow past its limit.
    if (cache.users.size() >= RelationsCache::kMaxUsers) {
      // Any user will do; the smallest id keeps runs repeatable.
      auto victim = cache.users.begin();
      for (auto it = cache.users.begin(); it != cache.users.end(); ++it) {
        if (it->first < victim->first) victim = it;
      }
      // Drops only the cache's reference: a question still using the evicted index holds its own
      // shared pointer.
      cache.users.erase(victim);
    }
    UserRelations fresh;
    fresh.user_id = user_id;
    entry = cache.users.emplace(user_id, std::move(fresh)).first;
  }
  UserRelations& cached = entry->second;
  // A new entry's fingerprint is 0, which no document list produces, so it cannot pass for a
  // finished build here.
  if (cached.fingerprint == fingerprint) return cached.index;

  // Returns without touching the fingerprint, so the entry stays unbuilt and no null index is
  // mistaken for a cached one.
  if (view.store().options().tier1_ner_provider != pipeline::config::Tier1NerProvider::Spacy) {
    return nullptr;
  }

  std::vector<SourceDocument> copies;
  copies.reserve(documents.size());
  for (const SourceDocument* document : documents)
    copies.push_back(*document);
  const std::vector<RelationTurn> turns = segments::relations::relation_turns_from_docs(copies);
  const std::string_view model = segments::relations::extractor_model_for(turns);

  // An absolute point on the steady clock, so that a change of the wall clock neither stretches
  // nor cuts the time allowed.
  const auto until = std::chrono::steady_clock::now() + facts_extraction_deadline();
  segments::relations::BoundedRun run = segments::relations::run_extractor_until(
      turns, /*key_phrases_only=*/false, /*script_path=*/std::nullopt, until, model);
  // The entry keeps its former index and fingerprint: the next question tries the extractor again,
  // unless the documents have gone back to the state that the former index was built from.
  if (run.timed_out) {
    fmt::print(stderr,
               "relations: extractor timed out after {}s; structured-fact path disabled for this "
               "query (not cached, will retry)\n",
               kFactsExtractionDeadline.count());
    std::fflush(stderr);
    return std::make_shared<const RelationIndex>(RelationIndex::build(turns, {}));
  }
  // A quick failure has said why; its index without relations stands until the documents change.
  std::vector<RawRelation> found;
  if (run.output) found = std::move(run.output->first);
  // The index is built and stored before the fingerprint is updated. If the build throws, the
  // entry still describes its former index instead of claiming the new documents.
  cached.index = std::make_shared<const RelationIndex>(RelationIndex::build(turns, found));
  cached.fingerprint = fingerprint;
  return cached.index;
}

}  // namespace

// Tries the routes from cheap to costly and stops at the first that answers: stored claims, then
// the extracted relation index. An empty result means that facts have nothing to say, whether the
// option is off, the query is blank or no route found an answer.
std::vector<SearchResult> structured_fact_results(
    const MemoryReadView& view, RelationsCache& cache,
    const MemoryReadView::SupersededIds& superseded_ids, const memory_api::SearchRequest& request,
    const query::query_plan::PreparedQuery* planned) {
  if (!view.store().options().structured_fact_retrieval) return {};
  if (common::unicode::trim_white_space(request.query).empty()) return {};
  // Read once, so that a memory expiring during the call is judged alike by both routes.
  const std::uint64_t now_ms = common::clock::now_unix_millis_unsigned();

  std::optional<query::query_plan::PreparedQuery> own_plan;
  if (planned == nullptr) {
    own_plan.emplace(
        request.reference_date
            ? query::query_plan::PreparedQuery::new_at(request.query, *request.reference_date)
            : query::query_plan::PreparedQuery::new_(request.query));
  }
  // `planned` is dereferenced only when it is not null, since `own_plan` is filled exactly when it
  // is. `own_plan` lives at function scope because this reference must outlast the block above.
  const query::query_plan::PreparedQuery& prepared = own_plan ? *own_plan : *planned;

  std::vector<SearchResult> native =
      facts_native_results(view, superseded_ids, request, prepared, now_ms);
  if (!native.empty()) return native;

  const std::optional<query::fact_question::FactQuestion> fact =
      query::fact_question::fact_question(request.query);
  if (!fact) return {};

  // Ascending by doc id, as the store lists them.
  std::vector<const SourceDocument*> documents;
  for (const SourceDocument* document : view.store().source_documents()) {
    if (facts_user_document(*document, request.user_id, superseded_ids, now_ms)) {
      documents.push_back(document);
    }
  }

  // Holding the shared pointer keeps the index alive after the cache lock is released, even if
  // another question evicts or replaces the entry.
  const std::shared_ptr<const RelationIndex> index =
      facts_relations_index_for(view, cache, request.user_id, documents);
  if (!index) return {};
  std::optional<std::vector<StructuredHit>> answer =
      segments::relations::query_structured(*index, *fact, prepared.classification());
  if (!answer) return {};

  std::vector<SearchResult> results;
  for (StructuredHit& hit : *answer) {
    // The binary search relies on `documents` being in ascending id order; the filtering loop
    // above preserves the store's order.
    const auto found = std::lower_bound(documents.begin(), documents.end(), hit.doc_id,
                                        [](const SourceDocument* document, const std::string& id) {
                                          return document->doc_id < id;
                                        });
    // A hit whose document is not among the user's live ones is skipped, so the filter applied
    // above also holds for the answer.
    if (found == documents.end() || (*found)->doc_id != hit.doc_id) continue;
    SearchResult result;
    // The id is moved out only here, after the lookup has compared it for the last time.
    result.doc_id = std::move(hit.doc_id);
    result.source = (*found)->source;
    result.group_id = (*found)->group_id;
    result.score = hit.score;
    result.relation_confidence = hit.confidence;
    result.relation_evidence = {std::move(hit.text)};
    results.push_back(std::move(result));
  }
  return results;
}

// Keeps all facts in order, even beyond `top_k`, and fills the remaining places with hits in their
// own order. With `top_k` 5, facts a and b, and hits b, c, d, e, f, the room is 3 and the result
// is a, b, c, d, e: the repeated b takes no place.
std::vector<SearchResult> blend_structured_first(std::vector<SearchResult> facts,
                                                 std::vector<SearchResult> hits, uint64_t top_k) {
  std::set<std::string> fact_ids;
  for (const SearchResult& fact : facts)
    fact_ids.insert(fact.doc_id);
  // The comparison guards the unsigned subtraction, which would wrap to a huge number with more
  // facts than `top_k`. The ids and the size must both be read before `facts` is moved from below.
  const uint64_t room = top_k > facts.size() ? top_k - facts.size() : 0;
  std::vector<SearchResult> blended = std::move(facts);
  uint64_t added = 0;
  for (SearchResult& hit : hits) {
    if (added == room) break;
    if (fact_ids.contains(hit.doc_id)) continue;
    blended.push_back(std::move(hit));
    ++added;
  }
  return blended;
}

void set_fact_extraction_deadline_for_testing(std::optional<std::chrono::nanoseconds> deadline) {
  // No value stores zero, which restores the default deadline for later extractor runs.
  g_facts_deadline_for_testing.store(deadline ? deadline->count() : 0);
}

}  // namespace kelvarin::services
