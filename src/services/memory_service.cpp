#include "services/memory_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "common/unicode.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/query_plan.hpp"
#include "records/document.hpp"
#include "records/memory_api/identity.hpp"
#include "records/source.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin::services {

namespace {

using index::model::SearchResult;
using records::DocRecord;

constexpr std::string_view kMemoryUserIdKey = "memory_user_id";
constexpr std::string_view kSupersedesIdKey = "supersedes_id";
constexpr std::string_view kExpiresAtKey = "expires_at_ms";
constexpr std::string_view kRequestIdKey = "request_id";
constexpr std::string_view kRequestFingerprintKey = "request_fingerprint";
constexpr const char* kReceiptsFileName = "receipts.json";

// A score as a sort key: a NaN sorts last instead of breaking the ordering.
float score_key(float score) {
  return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

void sort_by_score(std::vector<SearchResult>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
    return score_key(a.score) > score_key(b.score);
  });
}

// Conversational search and per-user fact answers come with the conversation state and the
// relations cache; until then such a search is refused rather than answered without them.
Status check_supported_search(std::optional<std::string_view> session_id,
                              const MemoryService::FilterMap& filters) {
  if (session_id) {
    return Error(ErrorCode::kInvalidArgument, "memory search with a session is not supported");
  }
  auto user = filters.find(std::string(kMemoryUserIdKey));
  if (user != filters.end() && !user->second.empty()) {
    return Error(ErrorCode::kInvalidArgument,
                 "memory search with a memory_user_id filter is not supported");
  }
  return ok_status();
}

}  // namespace

// ---- opening ------------------------------------------------------------------------------------

MemoryService::MemoryService(pipeline::store::IndexStore store)
    : store_(std::move(store)),
      conversation_state_(std::make_shared<SharedConversationState>(
          query::conversation_state::ConversationStateStore::in_memory())),
      key_phrase_enrichment_(std::make_shared<KeyPhraseEnrichment>()),
      relations_cache_(std::make_shared<RelationsCache>()),
      board_state_(std::make_unique<BoardState>()) {}

MemoryService::MemoryService(MemoryService&&) noexcept = default;
MemoryService& MemoryService::operator=(MemoryService&&) noexcept = default;
MemoryService::~MemoryService() = default;

MemoryService& MemoryService::retain_workspace_store(MemoryService workspace) {
  workspace_store_ = std::make_unique<MemoryService>(std::move(workspace));
  return *this;
}

MemoryService MemoryService::new_(pipeline::store::IndexStore store) {
  // Every search expands its terms through the built-in lexicon: open it now, once per process,
  // rather than inside the first search.
  (void)text::query_expansion::STORE.get();

  MemoryService service(std::move(store));
  service.has_expiring_memories_ = !service.store_.filter_values(kExpiresAtKey).empty();
  const std::map<std::string, std::string> superseded =
      service.store_.filter_values(kSupersedesIdKey);
  if (!superseded.empty()) {
    for (const auto& [doc_id, user] : service.store_.filter_values(kMemoryUserIdKey)) {
      auto names = superseded.find(doc_id);
      if (names != superseded.end()) service.superseded_ids_.emplace(user, names->second);
    }
  }
  // Every stored request is known by its fingerprint, so that a retried request is recognised
  // also when an older version stored it (its fingerprint then is the messages' JSON text).
  const std::map<std::string, std::string> fingerprints =
      service.store_.filter_values(kRequestFingerprintKey);
  if (!fingerprints.empty()) {
    const std::map<std::string, std::string> users = service.store_.filter_values(kMemoryUserIdKey);
    const std::map<std::string, std::string> requests =
        service.store_.filter_values(kRequestIdKey);
    for (const auto& [doc_id, stored] : fingerprints) {
      auto user = users.find(doc_id);
      auto request = requests.find(doc_id);
      if (user == users.end() || request == requests.end()) continue;
      const records::source::SourceDocument* document = service.store_.source_document_by_id(doc_id);
      std::optional<std::string> fingerprint = records::memory_api::stored_request_fingerprint(
          stored, document != nullptr ? document->group_id : std::nullopt);
      if (!fingerprint) continue;
      service.request_fingerprints_.insert_or_assign(RequestKey(user->second, request->second),
                                                     std::move(*fingerprint));
    }
  }
  return service;
}

Result<MemoryService> MemoryService::at_path(const std::filesystem::path& dir,
                                             pipeline::config::PipelineOptions options) {
  KELVARIN_ASSIGN_OR_RETURN(pipeline::store::IndexStore store,
                            pipeline::store::IndexStore::at_path(dir, std::move(options)));
  return at_path(dir, std::move(store));
}

Result<MemoryService> MemoryService::at_path(const std::filesystem::path& dir,
                                             pipeline::store::IndexStore store) {
  MemoryService service = new_(std::move(store));
  service.conversation_state_ = std::make_shared<SharedConversationState>(
      query::conversation_state::ConversationStateStore::open_under(dir.string()));
  service.receipts_path_ = dir / kReceiptsFileName;
  service.load_receipts();
  return service;
}

Result<MemoryService> MemoryService::from_query_index(
    std::shared_ptr<const index::model::MemoryIndex> index,
    pipeline::config::PipelineOptions options,
    std::optional<facts::semantic_relations::SemanticRelationStore::QueryView> relations) {
  KELVARIN_ASSIGN_OR_RETURN(pipeline::store::IndexStore store,
                            pipeline::store::IndexStore::from_query_index(
                                std::move(index), std::move(options), std::move(relations)));
  return new_(std::move(store));
}

Result<MemoryService> MemoryService::from_query_index(const index::model::MemoryIndex& index,
                                                      pipeline::config::PipelineOptions options) {
  return from_query_index(std::make_shared<const index::model::MemoryIndex>(index),
                          std::move(options));
}

// ---- reads --------------------------------------------------------------------------------------

const index::model::MemoryIndex* MemoryService::query_index() const {
  const auto& snapshot = store_.snapshot();
  if (!snapshot) return nullptr;
  const auto* single =
      std::get_if<pipeline::config::MemoryIndexSnapshot::Single>(&snapshot->layout);
  return single ? single->index.get() : nullptr;
}

std::size_t MemoryService::docs_count() const {
  return store_.document_count();
}

Result<nlohmann::json> MemoryService::diagnostic_records() const {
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

Result<std::vector<SearchResult>> MemoryService::search_with_filters(
    std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
    uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date) {
  return search_with_filters_cached_and_allowed_doc_ids(query, user_id, session_id, top_k, filters,
                                                        reference_date, nullptr);
}

Result<std::vector<SearchResult>> MemoryService::search_with_filters_cached_and_allowed_doc_ids(
    std::string_view query, std::string_view /*user_id*/,
    std::optional<std::string_view> session_id, uint64_t top_k, const FilterMap& filters,
    std::optional<std::string_view> reference_date, const query::DocIdSet* allowed_doc_ids) const {
  // A refused search is not planned.
  KELVARIN_TRY_STATUS(check_supported_search(session_id, filters));
  const query::query_plan::PreparedQuery prepared =
      reference_date ? query::query_plan::PreparedQuery::new_at(query, *reference_date)
                     : query::query_plan::PreparedQuery::new_(query);
  return search_planned(prepared, session_id, top_k, filters, allowed_doc_ids);
}

Result<std::vector<SearchResult>> MemoryService::search_prepared(
    const query::query_plan::PreparedQuery& prepared, std::string_view /*user_id*/,
    uint64_t top_k, const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const {
  KELVARIN_TRY_STATUS(check_supported_search(std::nullopt, filters));
  return search_planned(prepared, std::nullopt, top_k, filters, allowed_doc_ids);
}

Result<std::vector<SearchResult>> MemoryService::search_planned(
    const query::query_plan::PreparedQuery& prepared, std::optional<std::string_view> session_id,
    uint64_t top_k, const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const {
  std::vector<SearchResult> hits;
  if (allowed_doc_ids) {
    KELVARIN_ASSIGN_OR_RETURN(hits, store_.query_prepared_cached_with_allowed_doc_ids(
                                        prepared, top_k, filters, *allowed_doc_ids));
  } else {
    KELVARIN_ASSIGN_OR_RETURN(hits, store_.query_prepared_cached(prepared, top_k, filters));
  }

  // The plan's text is the query trimmed of white space, which neither the cue words nor the
  // question words of the boost can tell from the query as given.
  if (!hits.empty()) {
    apply_session_tag_link_boost(
        hits, prepared.analysis().original_query, session_id,
        [this](std::string_view doc_id) { return store_.record_by_id(doc_id); });
  }
  return hits;
}

void MemoryService::apply_session_tag_link_boost(std::vector<SearchResult>& hits,
                                                 std::string_view query,
                                                 std::optional<std::string_view> session_id,
                                                 const pipeline::store::RecordMap& records) {
  apply_session_tag_link_boost(hits, query, session_id,
                               [&records](std::string_view doc_id) -> const DocRecord* {
                                 auto found = records.find(std::string(doc_id));
                                 return found == records.end() ? nullptr : &found->second;
                               });
}

void MemoryService::apply_session_tag_link_boost(
    std::vector<SearchResult>& hits, std::string_view query,
    std::optional<std::string_view> session_id, const RecordLookup& record_by_id) {
  auto record_of = [&record_by_id](const SearchResult& hit) -> const DocRecord* {
    return record_by_id(hit.doc_id);
  };
  const std::string lowered = common::unicode::to_lower(query);

  // A. Cue words of the query lift the hits tagged with them; scores stay.
  static constexpr std::array<std::string_view, 6> kCueTags = {"weekend", "weekday", "habitual",
                                                               "herb",    "food",    "place"};
  std::vector<std::string_view> cues;
  for (std::string_view cue : kCueTags) {
    if (lowered.find(cue) != std::string::npos) cues.push_back(cue);
  }
  if (!cues.empty()) {
    std::vector<std::pair<size_t, SearchResult>> counted;
    counted.reserve(hits.size());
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
  std::map<std::string_view, std::vector<std::string_view>> docs_by_tag;
  std::map<std::string_view, const std::vector<std::string>*> tags_by_doc;
  std::vector<const DocRecord*> collected(hits.size(), nullptr);
  for (size_t i = 0; i < hits.size(); ++i) {
    const DocRecord* record = record_of(hits[i]);
    if (!record) continue;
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
      const bool boost = is_where ? has_any_tag(*collected[i], {"venue"})
                                  : has_any_tag(*collected[i], {"habitual", "weekend", "weekday"});
      if (boost) hits[i].score *= 1.5f;
    }
    if (tags_by_doc.empty()) {
      sort_by_score(hits);
      return;
    }
  } else if (tags_by_doc.empty()) {
    return;
  }

  // C. Hits sharing a tag with one of the first five hits (collected ones) are boosted once.
  std::set<std::string_view> seeds;
  for (size_t i = 0; i < hits.size() && i < 5; ++i)
    seeds.insert(hits[i].doc_id);
  std::set<std::string_view> marked;
  for (std::string_view seed : seeds) {
    auto seed_tags = tags_by_doc.find(seed);
    if (seed_tags == tags_by_doc.end()) continue;
    for (const std::string& tag : *seed_tags->second) {
      for (std::string_view linked : docs_by_tag[tag]) {
        if (seeds.count(linked) == 0) marked.insert(linked);
      }
    }
  }
  for (SearchResult& hit : hits) {
    if (marked.count(hit.doc_id) != 0) hit.score *= 1.2f;
  }
  sort_by_score(hits);
}

}  // namespace kelvarin::services
