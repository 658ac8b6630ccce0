// A read view of a memory store: what readers of memories hold. It gets, lists and searches a
// user's memories, reads boards and sessions and answers structured facts, all from one store
// that never changes under it. A writer (services::MemoryService) publishes views of its store;
// a published view is shared as `std::shared_ptr<const MemoryReadView>` and stays as it was when
// the writer moves on.
//
//   auto view = std::make_shared<const services::MemoryReadView>(
//       std::move(service.published_read_view()).value());
//   auto page = view->list({.user_id = "u1"});             // the user's live memories, by id
//   auto hits = view->search_with_filters_cached_and_allowed_doc_ids(
//       "chess club", "cli", std::nullopt, 5, {}, std::nullopt, nullptr);
//
//   // A caller that reads the plan too (the engine prints its analysis) plans the query once:
//   const auto plan = query::query_plan::PreparedQuery::new_("chess club");
//   auto same = view->search_prepared(plan, "cli", 5, {}, nullptr);
//
// A view holds the store, the memories hidden by supersedes, whether some memory can expire, and
// the caches its searches fill (allow-lists, per-user relation indexes). The conversation state
// of the sessions is shared with the writer and its other views: a session search remembers its
// turn there. Every entry is const and may run on many threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/conversation_state.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "services/board.hpp"

namespace kelvarin::index::model {
struct MemoryIndex;
struct SearchResult;
}  // namespace kelvarin::index::model
namespace kelvarin::query::query_plan {
class PreparedQuery;
}  // namespace kelvarin::query::query_plan
namespace kelvarin::facts::semantic_relations {
struct SemanticClaim;
}  // namespace kelvarin::facts::semantic_relations
namespace kelvarin::segments::relations {
class RelationIndex;
}  // namespace kelvarin::segments::relations

namespace kelvarin::services {

namespace memory_api = records::memory_api;

class MemoryService;

// The conversation states of a writer's sessions, shared by the writer and its read views.
struct SharedConversationState {
  explicit SharedConversationState(query::conversation_state::ConversationStateStore s)
      : store(std::move(s)) {}
  std::mutex mutex;
  query::conversation_state::ConversationStateStore store;
};

// ---- structured facts (memory_read_view_facts.cpp) ----------------------------------------------

// The relation index built from one user's memories, and the fingerprint of the documents it was
// built from (0 until a build).
struct UserRelations {
  std::string user_id;
  uint64_t fingerprint = 0;
  std::shared_ptr<const segments::relations::RelationIndex> index;
};

// Per-user relation indexes of a view, at most kMaxUsers users; never written to disk.
struct RelationsCache {
  static constexpr std::size_t kMaxUsers = 8;

  std::mutex mutex;
  std::unordered_map<std::string, UserRelations> users;
};

// The allow-lists of recent user searches (memory_read_view.cpp).
struct AllowListCache;

class MemoryReadView {
 public:
  using FilterMap = std::map<std::string, std::string>;
  // (user id, memory id): memories named as superseded by a stored memory of that user.
  using SupersededIds = std::set<std::pair<std::string, std::string>>;

  // A view over `store` with nothing hidden yet, fresh caches and a conversation state of its own
  // in memory.
  explicit MemoryReadView(pipeline::store::IndexStore store);

  MemoryReadView(MemoryReadView&&) noexcept;
  MemoryReadView& operator=(MemoryReadView&&) noexcept;
  MemoryReadView(const MemoryReadView&) = delete;
  MemoryReadView& operator=(const MemoryReadView&) = delete;
  ~MemoryReadView();

  // One view over the segments of both views' stores: the second's conversation state, both
  // views' superseded pairs. `relations_current` as IndexStore::compose_segmented's. Given the
  // snapshot of a previous composition, its catalog is patched from that one's.
  static Result<MemoryReadView> compose_segmented(
      MemoryReadView first, std::optional<MemoryReadView> second, bool relations_current = false,
      const std::shared_ptr<const pipeline::config::MemoryIndexSnapshot>& previous = nullptr);

  // Numbers a view before it is published: its store, snapshot and persisted revisions all
  // become `generation`.
  void set_read_view_revisions(uint64_t generation) { store_.set_view_revisions(generation); }

  // ---- reads ----------------------------------------------------------------------------------

  const pipeline::store::IndexStore& store() const { return store_; }
  // The index of the store's current snapshot, which the aggregation and the context builder
  // read directly. Null when the store has no single-index snapshot.
  const index::model::MemoryIndex* query_index() const;
  // Source documents of every kind in the view's store.
  std::size_t docs_count() const;
  // The store's records, in the store's order, as a JSON array.
  Result<nlohmann::json> diagnostic_records() const;

  const SupersededIds& superseded_ids() const { return superseded_ids_; }
  bool has_expiring_memories() const { return has_expiring_memories_; }
  // The session states, rooted in the store directory's "conversation_state" for a persistent
  // writer, in memory otherwise; shared by the writer and its views.
  const std::shared_ptr<SharedConversationState>& conversation_state() const {
    return conversation_state_;
  }
  // The per-user relation indexes of the structured-fact answers.
  RelationsCache& relations_cache() const { return *relations_cache_; }

  // ---- visibility, get and list (memory_service_reads.cpp) ------------------------------------

  // Neither superseded by its user nor past its "expires_at_ms" (read from the clock each call).
  bool is_visible(const records::source::SourceDocument& document) const;
  // The same rule at `now_ms` under `superseded`, so that one scan judges every document at one
  // instant: not named in `superseded` by its user, and "expires_at_ms" (when it reads as an
  // unsigned decimal) still ahead.
  static bool visible_at(const records::source::SourceDocument& document,
                         const SupersededIds& superseded, uint64_t now_ms);
  // The visible documents whose metadata holds every pair of `filters`.
  std::set<std::string> visible_doc_ids_matching(const FilterMap& filters) const;
  // A memory of the user (another user's counts as missing), live unless inactive ones are asked.
  Result<std::optional<memory_api::MemoryRecord>> get(const memory_api::GetRequest& request) const;
  // A page (1 to 100) of the user's memories in id order after the cursor.
  Result<memory_api::ListResponse> list(const memory_api::ListRequest& request) const;

  // ---- superseded memories (memory_service_add.cpp) --------------------------------------------

  // Adds to `superseded` what a stored document hides for its owner: its "supersedes_id" and the
  // copies it retired with it ("supersedes_copies"). Nothing for a document without owner.
  static void add_superseded_pairs(const records::source::SourceDocument& document,
                                   SupersededIds& superseded);
  // The ids a "supersedes_copies" value names; none when it does not read as a list of texts.
  static std::vector<std::string> superseded_copies_of(std::string_view value);
  // The user's memory whose supersede hides `doc_id` (the smallest id when several do); none when
  // no stored memory of the user names it.
  std::optional<std::string> retired_by(std::string_view user_id, std::string_view doc_id) const;

  // ---- receipts (memory_service_receipts.cpp) --------------------------------------------------

  // The receipt of a request's documents from the store's refreshed semantic state.
  memory_api::WriteAdjudicationReceipt build_adjudication_receipt(
      std::string_view request_id, const std::vector<std::string>& doc_ids) const;
  // A claim's evidence text, pointing at the first linked turn that contains it.
  std::string linked_turn_evidence(const facts::semantic_relations::SemanticClaim& claim) const;

  // ---- key phrases (memory_service_enrichment.cpp) ---------------------------------------------

  // Whether the store's options ask for key phrases: the spaCy entity provider and the key-phrase
  // switch on.
  bool enrichment_enabled() const;
  // Whether some stored document lacks key phrases for its current content.
  bool key_phrase_backfill_needed() const;
  // Copies of at most 32 documents that lack key phrases for their content (smallest ids first)
  // and the options' extractor script.
  std::pair<std::vector<records::source::SourceDocument>, std::optional<std::string>>
  key_phrase_backfill_snapshot() const;

  // ---- boards (memory_service_boards.cpp) -----------------------------------------------------

  // The stored boards of owner and workspace, and the session's default board, by key.
  std::vector<board::Board> board_list(std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id) const;
  // The board, when it is stored for owner and workspace or is the session's default board.
  Result<std::optional<board::Board>> board_info(std::string_view board_id, std::string_view owner,
                                                 std::string_view workspace,
                                                 std::optional<std::string_view> session_id) const;
  // At most `limit` (1 to 100) posts after `after_sequence`, oldest first.
  Result<std::vector<board::BoardPost>> board_read(std::optional<std::string_view> board_id,
                                                   std::string_view owner,
                                                   std::string_view workspace,
                                                   std::optional<std::string_view> session_id,
                                                   std::optional<uint64_t> after_sequence,
                                                   uint64_t limit) const;
  // The post of the board with that id, or none.
  Result<std::optional<board::BoardPost>> board_get(std::optional<std::string_view> board_id,
                                                    std::string_view owner,
                                                    std::string_view workspace,
                                                    std::optional<std::string_view> session_id,
                                                    std::string_view post_id) const;
  // The board id to act on, without creating anything: a named board must be stored (or be the
  // session's default board); none named is the session's default board.
  Result<std::string> resolve_board_id(std::optional<std::string_view> board_id,
                                       std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id) const;

  // ---- active sessions (memory_read_view_sessions.cpp) -----------------------------------------

  // Marks the user's session active (or no longer active) in the conversation state of the store
  // directory `dir` ("conversation_state"), without opening the store; failures are ignored.
  static void note_active_session_at_path(const std::filesystem::path& dir,
                                          std::string_view user_id, std::string_view session_id);
  static void deactivate_session_at_path(const std::filesystem::path& dir, std::string_view user_id,
                                         std::string_view session_id);
  // The user's one active session in the conversation state of `dir`, read without opening the
  // store; none when none or several are active, or when nothing can be read.
  static std::optional<std::string> current_session_id_at_path(const std::filesystem::path& dir,
                                                               std::string_view user_id);
  // The same on the view's conversation state, which the writer and its other views share (so a
  // view may mark a session too).
  void note_active_session(std::string_view user_id, std::string_view session_id) const;
  // The user's one active session; none when none or several are active.
  std::optional<std::string> current_session_id(std::string_view user_id) const;

  // ---- search (memory_read_view.cpp) ----------------------------------------------------------

  // Renders the hits of an agent's search (the MCP search tool's result).
  using SearchRenderer =
      std::function<Result<nlohmann::json>(const MemoryReadView& view, std::string_view query,
                                           std::vector<index::model::SearchResult> hits)>;

  // A user's search on the store as it is: the request's ids are checked, then the user's live
  // memories are searched (in the session's context when one is named) and formatted. A blank
  // query answers nothing.
  Result<std::vector<memory_api::SearchMemory>> search_cached(
      const memory_api::SearchRequest& request) const;
  // An agent's search on the store as it is, rendered by `render`.
  Result<nlohmann::json> search_agent_cached(std::string_view query, std::string_view user_id,
                                             std::optional<std::string_view> session_id,
                                             uint64_t top_k, const FilterMap& filters,
                                             const SearchRenderer& render) const;
  // A search as the user "integration" on the store as it is: no session, no filters.
  Result<std::vector<index::model::SearchResult>> query_plain_cached(std::string_view query,
                                                                     uint64_t top_k) const;
  // The hits as memories, in order; hits whose document is gone or not visible are dropped.
  std::vector<memory_api::SearchMemory> format_search_response(
      const std::vector<index::model::SearchResult>& hits) const;

  // The search every entry ends in, on the store's published snapshot. With a session it reads
  // the session's conversation state, rewrites a follow-up, widens its fetch to 200 and reranks
  // it, and records the turn. A non-empty "memory_user_id" filter puts that user's structured
  // fact answers first. With `allowed_doc_ids`, only those documents may be hit.
  Result<std::vector<index::model::SearchResult>> search_with_filters_cached_and_allowed_doc_ids(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date,
      const query::DocIdSet* allowed_doc_ids) const;

  // The same search for a query the caller has already planned without a session (its text and
  // reference date are the plan's), so that a caller that reads the plan too builds it once.
  Result<std::vector<index::model::SearchResult>> search_prepared(
      const query::query_plan::PreparedQuery& prepared, std::string_view user_id, uint64_t top_k,
      const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const;

  // The tag-driven reordering that ends every search, over the hits' stored records (`records`;
  // a hit without a record has no tags). Cue words of the query lift hits with those tags;
  // "where"/"when" questions boost venue/time-tagged hits by 1.5; hits sharing a tag with one of
  // the first five hits are boosted by 1.2 once. With a session only hits of that session's group
  // take part in the boosts.
  static void apply_session_tag_link_boost(std::vector<index::model::SearchResult>& hits,
                                           std::string_view query,
                                           std::optional<std::string_view> session_id,
                                           const pipeline::store::RecordMap& records);
  // The same with the records looked up one by one (null: no record).
  using RecordLookup = std::function<const records::DocRecord*(std::string_view doc_id)>;
  static void apply_session_tag_link_boost(std::vector<index::model::SearchResult>& hits,
                                           std::string_view query,
                                           std::optional<std::string_view> session_id,
                                           const RecordLookup& record_by_id);

  // Tests: sees the text each core search analysed and the number of hits it asked the store for.
  using SearchObserver = std::function<void(std::string_view analysed, uint64_t fetch)>;
  static void set_search_observer_for_testing(SearchObserver observer);

 private:
  // The writer owns one view of its own store, which its write paths change in place.
  friend class MemoryService;

  // What a user search asks of the core search once its request is checked: whose
  // conversation it continues and the filters (the user's own memories).
  struct SearchCall {
    std::string conversation_user;
    FilterMap filters;
  };
  // The request's ids checked; none for a blank query, which answers nothing.
  Result<std::optional<SearchCall>> search_call(const memory_api::SearchRequest& request) const;
  // The core search of a checked request over the visible memories, formatted.
  Result<std::vector<memory_api::SearchMemory>> run_search_call(
      const memory_api::SearchRequest& request, const SearchCall& call) const;
  // One core search, borrowed for the call.
  struct CoreSearch {
    std::string_view query;
    // Whose conversation a follow-up continues, and the search's scope.
    std::string_view user_id;
    // The conversation the query continues; none: no session.
    std::optional<std::string_view> session_id = std::nullopt;
    // At most this many hits.
    uint64_t top_k = 0;
    const FilterMap& filters;
    // The date relative dates are read against; none: the clock's.
    std::optional<std::string_view> reference_date = std::nullopt;
    // The caller's allow-list; null: no list.
    std::shared_ptr<const query::DocIdSet> allowed_doc_ids = nullptr;
    // The caller's plan of the query when it has one (no session); null: planned here.
    const query::query_plan::PreparedQuery* planned = nullptr;
  };
  // The core search.
  Result<std::vector<index::model::SearchResult>> search_core(const CoreSearch& search) const;

  // The allow-list of a user search: the visible documents matching `filters`, kept per filter
  // map until the store changes or one of them expires.
  std::shared_ptr<const query::DocIdSet> visible_allow_list(const FilterMap& filters) const;
  // The visible documents matching `filters` at `now_ms`, and the soonest instant at which one
  // of them expires (none when none will).
  std::pair<query::DocIdSet, std::optional<uint64_t>> visible_doc_id_set(const FilterMap& filters,
                                                                         uint64_t now_ms) const;
  template <typename Visit>
  void for_each_visible_matching(const FilterMap& filters, uint64_t now_ms, Visit&& visit) const;

  pipeline::store::IndexStore store_;
  SupersededIds superseded_ids_;
  // Set when a stored memory carries "expires_at_ms"; nothing clears it.
  bool has_expiring_memories_ = false;
  std::shared_ptr<SharedConversationState> conversation_state_;
  std::shared_ptr<RelationsCache> relations_cache_;
  std::shared_ptr<AllowListCache> allow_lists_;
};

// The structured-fact answers of the request's user (`user_id`) to its query, best first: the
// claims stored in the user's live memories, else the answer of the user's relation index (built
// by the relation extractor, cached in `cache`). Nothing when the store's option is off, the query
// is blank or nothing answers; never fails. `planned` is the caller's plan of the request's query
// against its reference date, when it has one; none: planned here.
std::vector<index::model::SearchResult> structured_fact_results(
    const MemoryReadView& view, RelationsCache& cache,
    const MemoryReadView::SupersededIds& superseded_ids, const memory_api::SearchRequest& request,
    const query::query_plan::PreparedQuery* planned = nullptr);

// The facts first, in their order (never cut), then the hits that are not facts, in order, up to
// `top_k` results in all.
std::vector<index::model::SearchResult> blend_structured_first(
    std::vector<index::model::SearchResult> facts, std::vector<index::model::SearchResult> hits,
    uint64_t top_k);

// Replaces the 120 seconds that a relation index build may wait for the extractor, for tests
// (none restores it); the time-out message keeps its text.
void set_fact_extraction_deadline_for_testing(std::optional<std::chrono::nanoseconds> deadline);

}  // namespace kelvarin::services
