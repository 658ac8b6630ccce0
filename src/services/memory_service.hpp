// The memory service: the facade over one index store that every reader and writer of memories
// holds. It opens a store (in memory, from a built query index or from a store directory), stores
// chat messages as memories (one document per message, idempotent per user and request), answers
// every write with an adjudication receipt, keeps a durable audit line per change, reads, changes
// and removes a user's memories, makes pending edits visible and durable (flush) and searches.
//
//   auto service = services::MemoryService::at_path(store_dir, options);
//   auto answer = service->add(request);          // documents, flush, receipt, audit line
//   auto page = service->list({.user_id = "u1"});  // the user's live memories, by id
//
//   auto service = services::MemoryService::from_query_index(index, options);
//   auto hits = service->search_with_filters("chess club", "cli", std::nullopt, 5, {},
//                                            std::nullopt);
//
//   // A caller that reads the plan too (the engine prints its analysis) plans the query once:
//   const auto plan = query::query_plan::PreparedQuery::new_("chess club");
//   auto same = service->search_prepared(plan, "cli", std::nullopt, 5, {}, nullptr);
//
//   auto opened = services::MemoryService::at_path(store_dir, options);
//   opened->drain_enrichment_inbox();
//   KELVARIN_TRY_STATUS(opened->flush());
//
// Searches only read: they answer from the store's published snapshot and write no file. An edit
// becomes searchable when the store is flushed, which is the writer's step, never the reader's.
// A service is used by one thread at a time; it owns its store and is moved, never copied.
#pragma once

#include <nlohmann/json_fwd.hpp>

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
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/conversation_state.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"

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

namespace kelvarin::services {

namespace memory_api = records::memory_api;

// What an add request would store: its fingerprint and one document per message, in message
// order; no documents when the same request is already stored.
struct PreparedAdd {
  std::string request_fingerprint;
  std::vector<records::source::SourceDocument> documents;
};

// The conversation states of a service's sessions, shared by the service and its read views.
struct SharedConversationState {
  explicit SharedConversationState(query::conversation_state::ConversationStateStore s)
      : store(std::move(s)) {}
  std::mutex mutex;
  query::conversation_state::ConversationStateStore store;
};

// Documents waiting for background key-phrase extraction and the finished results, shared by a
// service, its read views and the enrichment worker. Nothing is queued yet: there is no worker.
struct KeyPhraseEnrichment {
  std::mutex mutex;
};

class MemoryService {
 public:
  using FilterMap = std::map<std::string, std::string>;
  // (user id, memory id): memories named as superseded by a stored memory of that user.
  using SupersededIds = std::set<std::pair<std::string, std::string>>;
  // (user id, request id): the key of every per-request map.
  using RequestKey = std::pair<std::string, std::string>;

  // ---- opening --------------------------------------------------------------------------------

  // A service over `store`; cannot fail. Loads the query expansion lexicon on first use.
  static MemoryService new_(pipeline::store::IndexStore store);
  // Opens (or creates) the persistent store in `dir` with `options`; the store's error is returned
  // unchanged. The journal, receipts and audit files of the directory are left as they are.
  static Result<MemoryService> at_path(const std::filesystem::path& dir,
                                       pipeline::config::PipelineOptions options);
  // As at_path, over a store already opened from `dir` (such as one opened for reading only).
  static Result<MemoryService> at_path(const std::filesystem::path& dir,
                                       pipeline::store::IndexStore store);
  // An in-memory service over an already built (or opened) query index, which its store shares
  // (pipeline::store::IndexStore::from_query_index; `relations`, the query view of the relation
  // store, spares building that store). An index without documents gives an empty store whose
  // searches find nothing.
  static Result<MemoryService> from_query_index(
      std::shared_ptr<const index::model::MemoryIndex> index,
      pipeline::config::PipelineOptions options,
      std::optional<facts::semantic_relations::SemanticRelationStore::QueryView> relations =
          std::nullopt);
  // The same over a copy of `index`.
  static Result<MemoryService> from_query_index(const index::model::MemoryIndex& index,
                                                pipeline::config::PipelineOptions options);

  MemoryService(MemoryService&&) noexcept;
  MemoryService& operator=(MemoryService&&) noexcept;
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;
  ~MemoryService();

  // Keeps `workspace` (the store of the project's own documents) inside this service, dropping
  // one kept before; returns this service.
  MemoryService& retain_workspace_store(MemoryService workspace);
  // The kept workspace service, or null.
  const MemoryService* workspace_store() const { return workspace_store_.get(); }

  // ---- reads ----------------------------------------------------------------------------------

  const pipeline::store::IndexStore& store() const { return store_; }
  // The index of the store's current snapshot, which the aggregation and the context builder
  // read directly. Null when the store has no single-index snapshot.
  const index::model::MemoryIndex* query_index() const;
  // Source documents of every kind in the service's own store.
  std::size_t docs_count() const;
  // The store's records, in the store's order, as a JSON array.
  Result<nlohmann::json> diagnostic_records() const;

  // Where the receipts file of a persistent service lives; the journal and audit files are named
  // beside it. Absent for in-memory services, which write none of them.
  const std::optional<std::filesystem::path>& receipts_path() const { return receipts_path_; }
  const SupersededIds& superseded_ids() const { return superseded_ids_; }
  bool has_expiring_memories() const { return has_expiring_memories_; }
  // The fingerprint of every request this service accepted or found stored.
  const std::map<RequestKey, std::string>& request_fingerprints() const {
    return request_fingerprints_;
  }
  const std::map<RequestKey, memory_api::WriteAdjudicationReceipt>& receipts() const {
    return receipts_;
  }
  // Requests whose documents are applied to the store but not yet published by a flush.
  const std::map<RequestKey, std::vector<std::string>>& pending_requests() const {
    return pending_requests_;
  }
  // The session states, rooted in the store directory's "conversation_state" for a persistent
  // service, in memory otherwise.
  const std::shared_ptr<SharedConversationState>& conversation_state() const {
    return conversation_state_;
  }

  // ---- writes (memory_service_add.cpp) ---------------------------------------------------------

  // Checks a request, in order: its ids, the message count, each message, then idempotency
  // ("request_id was already used with different content") and the ids of stored documents
  // ("memory document identity conflict"); the first failure is returned. Changes nothing.
  Result<PreparedAdd> prepare_add(const memory_api::AddRequest& request) const;
  // Applies a prepared request to the store without publishing it: the response (no
  // adjudication) and the new document ids (none for a request already stored).
  Result<std::pair<memory_api::AddResponse, std::vector<std::string>>> add_unpublished(
      const memory_api::AddRequest& request);
  // Stores one document (insert or replace by id).
  void upsert(records::source::SourceDocument document);
  // The direct write: apply, flush, receipt, and for a request that stored documents the
  // receipts line and the "add" audit line (an audit error is returned; the memory stays).
  Result<memory_api::AddResponse> add(const memory_api::AddRequest& request);
  // The same for several requests with one flush; "requests must not be empty".
  Result<std::vector<memory_api::AddResponse>> add_batch(
      const std::vector<memory_api::AddRequest>& requests);
  // The answers to staged requests once published: "request has not been published" while one
  // is still pending.
  Result<std::vector<memory_api::AddResponse>> completed_add_responses(
      const std::vector<memory_api::AddRequest>& requests) const;

  // ---- receipts (memory_service_receipts.cpp) --------------------------------------------------

  // The receipt of a request's documents from the store's refreshed semantic state.
  memory_api::WriteAdjudicationReceipt build_adjudication_receipt(
      std::string_view request_id, const std::vector<std::string>& doc_ids) const;
  // Sets the response's adjudication: built from `new_doc_ids` when there are any, else the kept
  // receipt of `key` (rebuilt and kept when missing).
  void attach_receipt(memory_api::AddResponse& response, const RequestKey& key,
                      const std::vector<std::string>& new_doc_ids);
  // The receipt of the stored documents of `key`'s request; none when there are none.
  std::optional<memory_api::WriteAdjudicationReceipt> rebuild_receipt(const RequestKey& key) const;
  // Appends one line with the kept receipts of `keys` to "receipts.jsonl"; failures are printed.
  void persist_receipts(const std::vector<RequestKey>& keys) const;
  // Fills `receipts` from "receipts.json" and then "receipts.jsonl"; unreadable parts are skipped.
  void load_receipts();
  // A claim's evidence text, pointing at the first linked turn that contains it.
  std::string linked_turn_evidence(const facts::semantic_relations::SemanticClaim& claim) const;

  // ---- audit (memory_service_audit.cpp) --------------------------------------------------------

  // One synced line in "mutations.jsonl" beside the receipts file; nothing without one.
  Status append_mutation_audit(std::string_view action, std::string_view user_id,
                               std::optional<std::string_view> request_id,
                               const std::vector<std::string>& memory_ids) const;
  // The audit line "capture:{source}" of documents a hook captured.
  Status record_capture_mutation(std::string_view source, std::string_view user_id,
                                 std::optional<std::string_view> request_id,
                                 const std::vector<std::string>& doc_ids) const;

  // ---- reads and mutations (memory_service_reads.cpp) ------------------------------------------

  // Neither superseded by its user nor past its "expires_at_ms" (read from the clock each call).
  bool is_visible(const records::source::SourceDocument& document) const;
  // `superseded_ids` recomputed from the stored documents.
  void rebuild_superseded_ids();
  // The visible documents whose metadata holds every pair of `filters`.
  std::set<std::string> visible_doc_ids_matching(const FilterMap& filters) const;
  // A memory of the user (another user's counts as missing), live unless inactive ones are asked.
  Result<std::optional<memory_api::MemoryRecord>> get(const memory_api::GetRequest& request) const;
  // A page (1 to 100) of the user's memories in id order after the cursor.
  Result<memory_api::ListResponse> list(const memory_api::ListRequest& request) const;
  // Replaces a live memory's content, role, time and expiry; none when it is not the user's live
  // memory.
  Result<std::optional<memory_api::MemoryRecord>> update(const memory_api::UpdateRequest& request);
  // Removes a memory of the user (live or not); false when there is none.
  Result<bool> delete_(std::string_view user_id, std::string_view memory_id);
  // Removes the user's memories whose expiry has passed; their number.
  Result<uint64_t> expire(std::string_view user_id);
  // Marks `old_id` as replaced by the user's memory `replacement_id`; false when that is missing.
  Result<bool> supersede(std::string_view user_id, std::string_view replacement_id,
                         std::string_view old_id);

  // ---- publishing -----------------------------------------------------------------------------

  // Makes pending edits searchable and, for a file-backed store, writes the store files; then
  // builds, keeps and appends the receipts of pending requests. The first error is returned.
  Status flush();
  // Applies finished background enrichment results to the store.
  void drain_enrichment_inbox();
  // Discards queued enrichment work and unapplied results of one document.
  void drop_enrichment_for_doc(std::string_view doc_id);
  // A bounded, best-effort extraction of key phrases for stored documents that lack them for their
  // current content; never fails.
  void backfill_key_phrases();

  // ---- search ---------------------------------------------------------------------------------

  // Searches the store's published snapshot for `query`: hits best first, at most `top_k`, every
  // hit's metadata matching `filters`. Relative time words are resolved against `reference_date`
  // ("%Y-%m-%d") when given. Edits the store holds that were not flushed are not seen, and
  // nothing is written. Conversational (session) search and per-user fact answers (a non-empty
  // "memory_user_id" filter) are not available yet and are refused with kInvalidArgument.
  Result<std::vector<index::model::SearchResult>> search_with_filters(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters,
      std::optional<std::string_view> reference_date) const;

  // The same search; with `allowed_doc_ids`, only those documents may be hit.
  Result<std::vector<index::model::SearchResult>> search_with_filters_cached_and_allowed_doc_ids(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date,
      const query::DocIdSet* allowed_doc_ids) const;

  // The search of a query the caller has already planned (its text and reference date are the
  // plan's), so that a caller that reads the plan too builds it once; the two entries above plan
  // their query and then search as this does. The same refusals.
  Result<std::vector<index::model::SearchResult>> search_prepared(
      const query::query_plan::PreparedQuery& prepared, std::string_view user_id,
      std::optional<std::string_view> session_id, uint64_t top_k, const FilterMap& filters,
      const query::DocIdSet* allowed_doc_ids) const;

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

 private:
  // Lets tests fill the pending requests, which otherwise only the staged write path does.
  friend struct AddPathTestPeer;

  explicit MemoryService(pipeline::store::IndexStore store);

  // The search of every entry, once its refusals are checked: the store's cached query of the
  // plan, then the tag-driven reordering.
  Result<std::vector<index::model::SearchResult>> search_planned(
      const query::query_plan::PreparedQuery& prepared, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const;

  pipeline::store::IndexStore store_;
  std::optional<std::filesystem::path> receipts_path_;
  SupersededIds superseded_ids_;
  std::map<RequestKey, std::string> request_fingerprints_;
  std::map<RequestKey, memory_api::WriteAdjudicationReceipt> receipts_;
  std::map<RequestKey, std::vector<std::string>> pending_requests_;
  std::shared_ptr<SharedConversationState> conversation_state_;
  std::shared_ptr<KeyPhraseEnrichment> key_phrase_enrichment_;
  std::unique_ptr<MemoryService> workspace_store_;
  // Set when a stored memory carries "expires_at_ms"; nothing clears it.
  bool has_expiring_memories_ = false;
};

}  // namespace kelvarin::services
