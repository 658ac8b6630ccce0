// The read view: its reads of the store and the searches every entry ends in.
#include "services/memory_read_view.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "common/clock.hpp"
#include "common/unicode.hpp"
#include "index/conversational_rerank.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/classification.hpp"
#include "query/query_plan.hpp"
#include "query/session_prepare.hpp"
#include "records/document.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "records/source.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin::services {

namespace {

using index::model::SearchResult;
using records::DocRecord;

// Filter key that carries a memory's user: search_call sets it, format_search_response reads it
// back from the document, and a non-empty value turns on the structured facts in search_core.
constexpr std::string_view kMemoryUserIdKey = "memory_user_id";

// A score as a sort key: a NaN sorts last instead of breaking the ordering.
float score_key(float score) {
  // A raw NaN compares false both ways and so would look equal to each score, which breaks the
  // strict weak ordering std::stable_sort requires.
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

// Stable, so hits with equal scores keep the order that earlier steps gave them.
void sort_by_score(std::vector<SearchResult>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
    return score_key(a.score) > score_key(b.score);
  });
}

// A follow-up fetches this many hits for the rerank to choose from.
constexpr uint64_t kFollowUpFetch = 200;
// The user of every query_plain search.
constexpr std::string_view kIntegrationUser = "integration";
// Allow-lists kept per view before the cache starts afresh.
constexpr size_t kMaxAllowLists = 64;

uint64_t search_now_ms() {
  return common::clock::now_unix_millis_unsigned();
}

// One observer for the whole process, not one per view. It is empty until set, so search_core
// tests it before the call.
MemoryReadView::SearchObserver& search_observer() {
  static MemoryReadView::SearchObserver observer;
  return observer;
}

}  // namespace

// One allow-list per filter map, valid while the store stays at `store_revision` and the clock
// before `valid_until_ms` (the first expiry among its documents).
struct AllowListCache {
  // Without valid_until_ms an entry stays good until the store revision changes. The list is
  // shared and const, so a running search can go on using it after the entry was replaced or
  // cleared.
  struct Entry {
    uint64_t store_revision = 0;
    std::optional<uint64_t> valid_until_ms;
    std::shared_ptr<const query::DocIdSet> ids;
  };
  std::mutex mutex;
  std::map<MemoryReadView::FilterMap, Entry> entries;
};

// ---- making views
// --------------------------------------------------------------------------------

MemoryReadView::MemoryReadView(pipeline::store::IndexStore store)
    : store_(std::move(store)),
      conversation_state_(std::make_shared<SharedConversationState>(
          query::conversation_state::ConversationStateStore::in_memory())),
      relations_cache_(std::make_shared<RelationsCache>()),
      allow_lists_(std::make_shared<AllowListCache>()) {}

MemoryReadView::MemoryReadView(MemoryReadView&&) noexcept = default;
MemoryReadView& MemoryReadView::operator=(MemoryReadView&&) noexcept = default;
MemoryReadView::~MemoryReadView() = default;

Result<MemoryReadView> MemoryReadView::compose_segmented(
    MemoryReadView first, std::optional<MemoryReadView> second, bool relations_current,
    const std::shared_ptr<const pipeline::config::MemoryIndexSnapshot>& previous) {
  // The second view's conversation state is used when there is a second view. The pointer is
  // shared, so sessions already remembered there continue in the composed view.
  std::shared_ptr<SharedConversationState> conversation =
      second ? second->conversation_state_ : first.conversation_state_;
  // Superseded ids are united and one side with expiring memories is enough, since run_search_call
  // skips the allow-list only when neither applies. Losing either here would let hidden memories
  // take up places among the hits.
  SupersededIds superseded = std::move(first.superseded_ids_);
  bool expiring = first.has_expiring_memories_;
  std::optional<pipeline::store::IndexStore> second_store;
  if (second) {
    superseded.insert(second->superseded_ids_.begin(), second->superseded_ids_.end());
    expiring = expiring || second->has_expiring_memories_;
    second_store.emplace(std::move(second->store_));
  }
  KELVARIN_ASSIGN_OR_RETURN(
      pipeline::store::IndexStore store,
      pipeline::store::IndexStore::compose_segmented(
          std::move(first.store_), std::move(second_store), relations_current, previous));
  (void)text::query_expansion::STORE.get();
  // The constructor starts with empty relations and allow-list caches, so nothing computed for the
  // input views carries over. The three members set below replace its defaults.
  MemoryReadView composed(std::move(store));
  composed.superseded_ids_ = std::move(superseded);
  composed.conversation_state_ = std::move(conversation);
  composed.has_expiring_memories_ = expiring;
  return composed;
}

// ---- reads --------------------------------------------------------------------------------------

const index::model::MemoryIndex* MemoryReadView::query_index() const {
  const auto& snapshot = store_.snapshot();
  if (!snapshot) return nullptr;
  // A snapshot with another layout gives nullptr, as does a store without a snapshot. The returned
  // pointer owns nothing: the index belongs to the snapshot and must not be used beyond its life.
  const auto* single =
      std::get_if<pipeline::config::MemoryIndexSnapshot::Single>(&snapshot->layout);
  return single ? single->index.get() : nullptr;
}

std::size_t MemoryReadView::docs_count() const {
  return store_.document_count();
}

Result<nlohmann::json> MemoryReadView::diagnostic_records() const {
  std::vector<DocRecord> records;
  records.reserve(store_.record_map().size());
  for (const DocRecord* record : store_.records())
    records.push_back(*record);
  try {
    return records::to_json_tree(records);
  } catch (const std::exception& e) {
    return Error(ErrorCode::kInternal, fmt::format("diagnostic records: {}", e.what()));
  }
}

// ---- search -------------------------------------------------------------------------------------

namespace {

// A caller's list for as long as the call runs: shared without an owner, so nothing keeps it.
std::shared_ptr<const query::DocIdSet> borrowed_allow_list(const query::DocIdSet* ids) {
  // A null list gives a pointer that tests false, which search_core takes as no restriction; an
  // empty set tests true and goes through the allow-list search. The caller's set must outlive the
  // call.
  return std::shared_ptr<const query::DocIdSet>(std::shared_ptr<const void>(), ids);
}

}  // namespace

Result<std::vector<memory_api::SearchMemory>> MemoryReadView::search_cached(
    const memory_api::SearchRequest& request) const {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<SearchCall> call, search_call(request));
  if (!call) return std::vector<memory_api::SearchMemory>{};
  return run_search_call(request, *call);
}

Result<std::optional<MemoryReadView::SearchCall>> MemoryReadView::search_call(
    const memory_api::SearchRequest& request) const {
  // A blank user id counts as no user and is not validated. The ids are checked before the query,
  // so a bad id is an error even when the query is blank, while valid ids with a blank query give
  // an empty answer.
  const bool has_user = !common::unicode::trim_white_space(request.user_id).empty();
  if (has_user) KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.user_id, "user_id"));
  if (request.session_id) {
    KELVARIN_TRY_STATUS(memory_api::validate_identifier(*request.session_id, "session_id"));
  }
  if (common::unicode::trim_white_space(request.query).empty()) return std::optional<SearchCall>();

  SearchCall call;
  // The user under whom the session is remembered, which can differ from the memory user in the
  // filters: scope "team" with user_id "ann" searches ann's memories but keeps the conversation
  // under "team".
  call.conversation_user =
      request.scope && !common::unicode::trim_white_space(*request.scope).empty() ? *request.scope
                                                                                  : request.user_id;
  // The user's own memories only: a "memory_user_id" of the request's filters never widens it.
  if (has_user) call.filters.emplace(kMemoryUserIdKey, request.user_id);
  if (request.filters) {
    for (const auto& [key, value] : *request.filters) {
      if (key != kMemoryUserIdKey) call.filters.emplace(key, value);
    }
  }
  return std::optional<SearchCall>(std::move(call));
}

Result<std::vector<memory_api::SearchMemory>> MemoryReadView::run_search_call(
    const memory_api::SearchRequest& request, const SearchCall& call) const {
  // Hidden memories exist only once something was superseded or can expire; until then every
  // match is visible and the search needs no allow-list.
  std::shared_ptr<const query::DocIdSet> allowed;
  if (!superseded_ids_.empty() || has_expiring_memories_) {
    allowed = visible_allow_list(call.filters);
  }
  std::optional<std::string_view> session;
  if (request.session_id) session = *request.session_id;
  std::optional<std::string_view> reference_date;
  if (request.reference_date) reference_date = *request.reference_date;
  KELVARIN_ASSIGN_OR_RETURN(std::vector<SearchResult> hits,
                            search_core({.query = request.query,
                                         .user_id = call.conversation_user,
                                         .session_id = session,
                                         .top_k = request.top_k,
                                         .filters = call.filters,
                                         .reference_date = reference_date,
                                         .allowed_doc_ids = std::move(allowed)}));
  return format_search_response(hits);
}

std::shared_ptr<const query::DocIdSet> MemoryReadView::visible_allow_list(
    const FilterMap& filters) const {
  // Clock and revision are read before the list is computed. If the store changes meanwhile, the
  // entry carries the older revision and a later call at the new one does not use it.
  const uint64_t now_ms = search_now_ms();
  const uint64_t revision = store_.store_revision();
  AllowListCache& cache = *allow_lists_;
  {
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find(filters);
    // The expiry itself is outside the valid range: an entry valid until 5000 serves a call at
    // 4999 and is recomputed at 5000.
    if (found != cache.entries.end() && found->second.store_revision == revision &&
        (!found->second.valid_until_ms || now_ms < *found->second.valid_until_ms)) {
      return found->second.ids;
    }
  }
  // Computed without the cache mutex, so other lookups are not held up. Two callers that miss
  // together both compute the list, and the later insert replaces the earlier.
  auto [ids, next_expiry] = visible_doc_id_set(filters, now_ms);
  auto shared = std::make_shared<const query::DocIdSet>(std::move(ids));
  std::lock_guard lock(cache.mutex);
  // At 64 entries the whole cache is emptied before the new list goes in. Lists still in use live
  // on through their shared pointers.
  if (cache.entries.size() >= kMaxAllowLists) cache.entries.clear();
  cache.entries.insert_or_assign(filters, AllowListCache::Entry{revision, next_expiry, shared});
  return shared;
}

Result<nlohmann::json> MemoryReadView::search_agent_cached(
    std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
    uint64_t top_k, const FilterMap& filters, const SearchRenderer& render) const {
  KELVARIN_ASSIGN_OR_RETURN(std::vector<SearchResult> hits, search_core({.query = query,
                                                                         .user_id = user_id,
                                                                         .session_id = session_id,
                                                                         .top_k = top_k,
                                                                         .filters = filters}));
  // The renderer also gets this view, through which it can look up the documents behind the hits'
  // ids. A failed search returns its error before rendering.
  return render(*this, query, std::move(hits));
}

Result<std::vector<SearchResult>> MemoryReadView::query_plain_cached(std::string_view query,
                                                                     uint64_t top_k) const {
  return search_core(
      {.query = query, .user_id = kIntegrationUser, .top_k = top_k, .filters = FilterMap{}});
}

std::vector<memory_api::SearchMemory> MemoryReadView::format_search_response(
    const std::vector<SearchResult>& hits) const {
  std::vector<memory_api::SearchMemory> memories;
  memories.reserve(hits.size());
  for (const SearchResult& hit : hits) {
    const records::source::SourceDocument* document = store_.source_document_by_id(hit.doc_id);
    // A hit may have no source document, or its memory may have expired after the allow-list was
    // made. Both are left out, so fewer than top_k memories can come back.
    if (document == nullptr || !is_visible(*document)) continue;
    memory_api::SearchMemory memory;
    memory.id = hit.doc_id;
    memory.content = document->content;
    memory.score = hit.score;
    memory.created_at = memory_api::memory_created_at(*document);
    memory.role = document->author_agent;
    auto user = document->filters.find(std::string(kMemoryUserIdKey));
    if (user != document->filters.end()) memory.user_id = user->second;
    memory.session_id = document->group_id;
    memory.relation_evidence = hit.relation_evidence;
    memories.push_back(std::move(memory));
  }
  return memories;
}

Result<std::vector<SearchResult>> MemoryReadView::search_with_filters_cached_and_allowed_doc_ids(
    std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
    uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date,
    const query::DocIdSet* allowed_doc_ids) const {
  return search_core({.query = query,
                      .user_id = user_id,
                      .session_id = session_id,
                      .top_k = top_k,
                      .filters = filters,
                      .reference_date = reference_date,
                      .allowed_doc_ids = borrowed_allow_list(allowed_doc_ids)});
}

Result<std::vector<SearchResult>> MemoryReadView::search_prepared(
    const query::query_plan::PreparedQuery& prepared, std::string_view user_id, uint64_t top_k,
    const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const {
  // The prepared query brings its own text and reference date. No session is passed on, so
  // search_core uses the plan as it is; with a session it would build another from the resolved
  // text.
  std::optional<std::string_view> reference_date;
  if (prepared.reference_date()) reference_date = *prepared.reference_date();
  return search_core({.query = prepared.analysis().original_query,
                      .user_id = user_id,
                      .top_k = top_k,
                      .filters = filters,
                      .reference_date = reference_date,
                      .allowed_doc_ids = borrowed_allow_list(allowed_doc_ids),
                      .planned = &prepared});
}

void MemoryReadView::set_search_observer_for_testing(SearchObserver observer) {
  search_observer() = std::move(observer);
}

// The common path of the search entries: plan, retrieve, rerank, add facts, reorder, remember. The
// order matters: facts are blended in after a follow-up's list was cut to top_k, the tag step sees
// the blended list, and the session records the hits as returned. A retrieval error leaves early,
// so a failed search is not remembered as a turn.
Result<std::vector<SearchResult>> MemoryReadView::search_core(const CoreSearch& search) const {
  const std::string_view query = search.query;
  const std::string_view user_id = search.user_id;
  const std::optional<std::string_view> session_id = search.session_id;
  const uint64_t top_k = search.top_k;
  const FilterMap& filters = search.filters;
  const std::optional<std::string_view> reference_date = search.reference_date;
  const std::shared_ptr<const query::DocIdSet>& allowed_doc_ids = search.allowed_doc_ids;
  const query::query_plan::PreparedQuery* planned = search.planned;
  using query::query_plan::PreparedQuery;
  auto prepare = [&](std::string_view text) {
    return reference_date ? PreparedQuery::new_at(text, *reference_date)
                          : PreparedQuery::new_(text);
  };

  // 1. The text to analyse: in a session, a follow-up carries the session's earlier context.
  std::optional<PreparedQuery> own_plan;
  bool follow_up = false;
  if (session_id) {
    std::string resolved;
    {
      // The state is reached through a pointer into the shared store, so it is used only under the
      // mutex. Planning then works on the resolved text without holding the lock.
      std::lock_guard lock(conversation_state_->mutex);
      const auto* state = conversation_state_->store.get(user_id, *session_id, search_now_ms());
      resolved = query::session_prepare::resolve_follow_up(query, state);
    }
    own_plan.emplace(prepare(resolved));
    // The test is on the query as asked, since the resolved text may already carry the context
    // that a follow-up lacks.
    follow_up =
        store_.options().conversational_rerank && query::session_prepare::is_follow_up(query);
  } else if (planned == nullptr) {
    own_plan.emplace(prepare(query));
  }
  // There is no own plan only when no session was given and `planned` is set, so the dereference
  // has a target.
  const PreparedQuery& prepared = own_plan ? *own_plan : *planned;
  const uint64_t fetch = follow_up ? std::max(top_k, kFollowUpFetch) : top_k;
  // The observer sees the count before the cap below. With top_k 10 a follow-up reports 200; if
  // the store has 120 documents, 3 changed ones and 2 tombstones, it is then asked for 125. With
  // top_k 500 the report is 500.
  if (search_observer()) search_observer()(prepared.analysis().original_query, fetch);
  // The store is never asked for more hits than it has documents (those removed since its
  // snapshot included): the answers are the same, and a huge count sizes nothing.
  const uint64_t store_fetch =
      std::min<uint64_t>(fetch, store_.document_count() + store_.changed_since_snapshot().size() +
                                    store_.tombstones().size());

  // 2. Retrieval from the published snapshot.
  std::vector<SearchResult> hits;
  if (allowed_doc_ids) {
    KELVARIN_ASSIGN_OR_RETURN(hits, store_.query_prepared_cached_with_allowed_doc_ids(
                                        prepared, store_fetch, filters, allowed_doc_ids));
  } else {
    KELVARIN_ASSIGN_OR_RETURN(hits, store_.query_prepared_cached(prepared, store_fetch, filters));
  }

  // 3. A follow-up is reranked toward what the session talked about.
  if (follow_up) {
    // Copied out so that the rerank runs without the mutex; stays empty when the session has no
    // state.
    std::vector<std::string> entities;
    {
      std::lock_guard lock(conversation_state_->mutex);
      if (const auto* state = conversation_state_->store.get(user_id, *session_id, search_now_ms()))
        entities = state->resolved_entities;
    }
    // The rerank reads the follow-up as asked, not the resolved text the plan was made of.
    hits = index::conversational_rerank::conversational_rerank(
        std::move(hits), store_, query::classification::classify(query), entities, filters,
        allowed_doc_ids.get());
    if (hits.size() > top_k) hits.resize(top_k);
  }

  // 4. The memory user's structured facts come first.
  auto user = filters.find(std::string(kMemoryUserIdKey));
  if (user != filters.end() && !user->second.empty()) {
    // The facts are looked up for the memory user named in the filters, while scope carries the
    // conversation user.
    memory_api::SearchRequest fact_request;
    fact_request.query = std::string(query);
    fact_request.user_id = user->second;
    if (session_id) fact_request.session_id = std::string(*session_id);
    fact_request.top_k = top_k;
    if (reference_date) fact_request.reference_date = std::string(*reference_date);
    fact_request.scope = std::string(user_id);
    // The search's plan is the facts' too when it was made of the query as asked.
    const bool same_text = prepared.analysis().original_query == query;
    // For a follow-up rewritten with session context the texts differ, so no plan is passed and
    // the fact request brings only the query as asked.
    std::vector<SearchResult> facts = structured_fact_results(
        *this, *relations_cache_, superseded_ids_, fact_request, same_text ? &prepared : nullptr);
    if (!facts.empty()) hits = blend_structured_first(std::move(facts), std::move(hits), top_k);
  }

  // 5. The tag-driven reordering.
  if (!hits.empty()) {
    // Changes scores and order but not the number of hits; the facts blended in above take part
    // too.
    apply_session_tag_link_boost(hits, query, session_id, [this](std::string_view doc_id) {
      return store_.record_by_id(doc_id);
    });
  }

  // 6. The session remembers the turn.
  if (session_id) {
    // A turn is recorded even when nothing was found. The lists are built before the lock is
    // taken. The query is stored as asked, but the entities come from the plan, so a follow-up can
    // carry on those its resolved text names.
    std::vector<std::string> doc_ids;
    doc_ids.reserve(hits.size());
    for (const SearchResult& hit : hits)
      doc_ids.push_back(hit.doc_id);
    std::vector<std::string> entities;
    entities.reserve(prepared.analysis().spans.size());
    for (const auto& span : prepared.analysis().spans)
      entities.push_back(span.text);
    std::optional<std::string> anchor = prepared.temporal_context().anchor_date;
    std::lock_guard lock(conversation_state_->mutex);
    conversation_state_->store.observe(user_id, *session_id, query, doc_ids, entities,
                                       std::move(anchor), search_now_ms());
  }
  return hits;
}

void MemoryReadView::apply_session_tag_link_boost(std::vector<SearchResult>& hits,
                                                  std::string_view query,
                                                  std::optional<std::string_view> session_id,
                                                  const pipeline::store::RecordMap& records) {
  // Adapts a plain record map to the lookup overload below. The pointers it hands out lead into
  // `records`, which must stay unchanged during the call.
  apply_session_tag_link_boost(hits, query, session_id,
                               [&records](std::string_view doc_id) -> const DocRecord* {
                                 auto found = records.find(std::string(doc_id));
                                 return found == records.end() ? nullptr : &found->second;
                               });
}

void MemoryReadView::apply_session_tag_link_boost(std::vector<SearchResult>& hits,
                                                  std::string_view query,
                                                  std::optional<std::string_view> session_id,
                                                  const RecordLookup& record_by_id) {
  auto record_of = [&record_by_id](const SearchResult& hit) -> const DocRecord* {
    return record_by_id(hit.doc_id);
  };
  const std::string lowered = common::unicode::to_lower(query);

  // A. Cue words of the query lift the hits tagged with them; scores stay.
  static constexpr std::array<std::string_view, 6> kCueTags = {"weekend", "weekday", "habitual",
                                                               "herb",    "food",    "place"};
  // Cues are found as substrings. For "food places this weekend" they are weekend, food and place;
  // a hit tagged food and place counts 2 and goes before a hit that counts 1, whatever their
  // scores.
  std::vector<std::string_view> cues;
  for (std::string_view cue : kCueTags) {
    if (lowered.find(cue) != std::string::npos) cues.push_back(cue);
  }
  if (!cues.empty()) {
    std::vector<std::pair<size_t, SearchResult>> counted;
    counted.reserve(hits.size());
    // The record is looked up before the hit is moved, because the lookup needs its doc_id. A hit
    // without a record counts 0 and sorts behind those with a matching tag.
    for (SearchResult& hit : hits) {
      size_t count = 0;
      if (const DocRecord* record = record_of(hit)) {
        for (const std::string& tag : record->semantic_tags) {
          if (std::find(cues.begin(), cues.end(), tag) != cues.end()) ++count;
        }
      }
      counted.emplace_back(count, std::move(hit));
    }
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return score_key(a.second.score) > score_key(b.second.score);
    });
    for (size_t i = 0; i < hits.size(); ++i)
      hits[i] = std::move(counted[i].second);
  }

  // B. The hits that take part (with a record and, in a session, of its group) and their tags.
  const std::string_view question = common::unicode::trim_white_space(lowered);
  const bool is_where = question.starts_with("where");
  const bool is_when = question.starts_with("when");
  // The views point into the hits' doc_id strings and the records' tags. Scores may change while
  // the maps are in use, but sorting moves the strings, so it has to wait until after the last
  // lookup.
  std::map<std::string_view, std::vector<std::string_view>> docs_by_tag;
  std::map<std::string_view, const std::vector<std::string>*> tags_by_doc;
  std::vector<const DocRecord*> collected(hits.size(), nullptr);
  for (size_t i = 0; i < hits.size(); ++i) {
    const DocRecord* record = record_of(hits[i]);
    if (!record) continue;
    // Hits of other groups stay in the list but neither give nor receive a boost in the steps
    // below.
    if (session_id && record->group_id != *session_id) continue;
    collected[i] = record;
    for (const std::string& tag : record->semantic_tags)
      docs_by_tag[tag].push_back(hits[i].doc_id);
    tags_by_doc.emplace(hits[i].doc_id, &record->semantic_tags);
  }

  if (is_where || is_when) {
    auto has_any_tag = [](const DocRecord& record, std::initializer_list<std::string_view> wanted) {
      return std::any_of(record.semantic_tags.begin(), record.semantic_tags.end(),
                         [&](const std::string& tag) {
                           return std::find(wanted.begin(), wanted.end(), tag) != wanted.end();
                         });
    };
    for (size_t i = 0; i < hits.size(); ++i) {
      if (!collected[i]) continue;
      // One matching tag is enough and more do not add up: a score of 0.6 becomes 0.9 either way.
      const bool boost = is_where ? has_any_tag(*collected[i], {"venue"})
                                  : has_any_tag(*collected[i], {"habitual", "weekend", "weekday"});
      if (boost) hits[i].score *= 1.5f;
    }
    // An empty map means no hit was collected, so no score was raised. The hits are put in score
    // order, and there are no tags for the link step.
    if (tags_by_doc.empty()) {
      sort_by_score(hits);
      return;
    }
  } else if (tags_by_doc.empty()) {
    // No boost and no sort: the order the cue step left is the result.
    return;
  }

  // C. Hits sharing a tag with one of the first five hits (collected ones) are boosted once.
  std::set<std::string_view> seeds;
  // Seeds are chosen by current position, as the cue step left it; a question boost just given has
  // not moved its hit yet. With five hits or fewer all are seeds and nothing can be marked.
  for (size_t i = 0; i < hits.size() && i < 5; ++i)
    seeds.insert(hits[i].doc_id);
  std::set<std::string_view> marked;
  for (std::string_view seed : seeds) {
    auto seed_tags = tags_by_doc.find(seed);
    if (seed_tags == tags_by_doc.end()) continue;
    for (const std::string& tag : *seed_tags->second) {
      // A seed's tags were entered in docs_by_tag when the seed was collected, so the lookup finds
      // an entry and adds none. Linked hits go into a set, so sharing three tags, or tags with two
      // seeds, still brings one boost.
      for (std::string_view linked : docs_by_tag[tag]) {
        if (seeds.count(linked) == 0) marked.insert(linked);
      }
    }
  }
  for (SearchResult& hit : hits) {
    // Multiplies on top of a question boost: 0.5 becomes 0.75 there and about 0.9 here.
    if (marked.count(hit.doc_id) != 0) hit.score *= 1.2f;
  }
  // Scores decide the final order; hits with equal scores keep the order of the cue step.
  sort_by_score(hits);
}

}  // namespace kelvarin::services
