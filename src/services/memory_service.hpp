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
//   auto found = service->search({.query = "what about Bob?", .user_id = "u1", .top_k = 10,
//                                 .session_id = "s1"});   // the user's live memories, in context
//
//   auto board = service->board_open("agent", "ws", "plans", "Plans");
//   auto post = service->board_post(board->board_id, "agent", "ws", std::nullopt, "a1", "codex",
//                                   "tests pass", "req-1");
//
// Searches answer from the store's published snapshot. `search`, `search_with_filters` and
// `query_plain` first publish pending edits (flush); the cached entries never write the store. A
// session search remembers its turn in the session's conversation state. Writes need the service
// to themselves; cached searches may run on many threads at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/lock_file.hpp"
#include "memory_api/staged.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/journal.hpp"
#include "query/conversation_state.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "segments/relations/exchange.hpp"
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

using StagedAddResponse = kelvarin::memory_api::staged::StagedAddResponse;

// What an add request would store: its fingerprint and one document per message, in message
// order; no documents when the same request is already stored.
struct PreparedAdd {
  std::string request_fingerprint;
  std::vector<records::source::SourceDocument> documents;
};

// The walker limits of a project's Markdown walk, in the order the walk takes them.
struct WalkerLimits {
  uint64_t max_file_bytes = 5'000'000;
  uint64_t max_files = 50'000;
  uint64_t max_depth = 20;
  uint64_t max_total_bytes = 100'000'000;
};

// What a workspace opener calls to re-index a project, and only then: the documents of the
// project's pages, less those under an entry of `ignore`.
using DocumentBuilder = std::function<Result<std::vector<records::source::SourceDocument>>(
    const std::filesystem::path& root, const std::vector<std::string>& ignore)>;

// The standard builder (memory_service_workspace.cpp): the Markdown pages under the root walked
// within `limits`, the pages under an entry of `ignore` or of the ignore list it is called with
// dropped, one document per page.
DocumentBuilder markdown_page_builder(WalkerLimits limits = {},
                                      std::vector<std::string> ignore = {});

// The conversation states of a service's sessions, shared by the service and its read views.
struct SharedConversationState {
  explicit SharedConversationState(query::conversation_state::ConversationStateStore s)
      : store(std::move(s)) {}
  std::mutex mutex;
  query::conversation_state::ConversationStateStore store;
};

// ---- key-phrase enrichment (memory_service_enrichment.cpp) -------------------------------------

// A document waiting for key phrases: its conversation turn and the hash of the content queued.
struct PendingTurn {
  segments::relations::RelationTurn turn;
  std::string content_hash;
};

// The key phrases extracted for one document's content (possibly none).
struct EnrichedDoc {
  std::string doc_id;
  std::string content_hash;
  std::vector<records::source::KeyPhrase> key_phrases;
};

// Documents waiting for background key-phrase extraction and the finished results, shared by a
// service, its read views and the enrichment worker, all behind one mutex.
struct KeyPhraseEnrichment {
  static constexpr std::size_t kMaxPending = 512;
  static constexpr std::size_t kBatchSize = 32;

  KeyPhraseEnrichment() = default;
  KeyPhraseEnrichment(const KeyPhraseEnrichment&) = delete;
  KeyPhraseEnrichment& operator=(const KeyPhraseEnrichment&) = delete;
  // Asks a running worker to stop after its batch and joins it.
  ~KeyPhraseEnrichment();

  std::mutex mutex;
  std::deque<PendingTurn> pending;  // oldest first, at most kMaxPending
  std::vector<EnrichedDoc> ready;   // finished, not yet applied to the store
  bool worker_running = false;      // a worker owns the queue
  bool stop_requested = false;      // the owner is going away: the worker ends between batches
  std::thread worker;
  std::condition_variable wake;  // cuts the worker's start delay short when it must stop

  // Test seams, read by the worker under the mutex. A new worker first waits `start_delay` so
  // that a burst of upserts becomes one batch; each batch's extraction is bounded by
  // `batch_timeout`; `extract_for_testing`, when set, runs instead of the extractor.
  std::chrono::milliseconds start_delay{500};
  std::chrono::seconds batch_timeout{120};
  std::function<std::optional<std::vector<segments::relations::RawKeyPhrase>>(
      const std::vector<segments::relations::RelationTurn>&)>
      extract_for_testing;
};

// Key phrases for the turns by the relation extractor in key-phrases-only mode, the whole call
// ended by `timeout` (the spaCy model follows the turns' language); nothing on failure or time-out.
std::optional<std::vector<segments::relations::RawKeyPhrase>> run_key_phrase_extraction_bounded(
    const std::vector<segments::relations::RelationTurn>& turns,
    const std::optional<std::string>& script_path, std::chrono::seconds timeout);

// ---- structured facts (memory_service_facts.cpp) ------------------------------------------------

// The relation index built from one user's memories, and the fingerprint of the documents it was
// built from (0 until a build).
struct UserRelations {
  std::string user_id;
  uint64_t fingerprint = 0;
  std::shared_ptr<const segments::relations::RelationIndex> index;
};

// Per-user relation indexes of a service, at most kMaxUsers users; never written to disk.
struct RelationsCache {
  static constexpr std::size_t kMaxUsers = 8;

  std::mutex mutex;
  std::unordered_map<std::string, UserRelations> users;
};

// ---- boards (memory_service_boards.cpp) ---------------------------------------------------------

// What a service remembers of its boards: the next sequence of each board it posted to, and the
// post made for each (board id, request id).
struct BoardState {
  std::mutex mutex;
  std::map<std::string, uint64_t> next_sequence;
  std::map<std::pair<std::string, std::string>, std::string> post_by_request;
};

// The allow-lists of recent user searches (memory_service.cpp).
struct AllowListCache;

// The snapshot of a service's last composed read view, from which the next composition patches
// its segment catalog.
struct LastComposition {
  std::mutex mutex;
  std::shared_ptr<const pipeline::config::MemoryIndexSnapshot> snapshot;  // guarded by mutex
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
  // A service over a store that lives only in memory (IndexStore::in_memory): no store files,
  // journal, receipts file or audit; the store's error is returned unchanged.
  static Result<MemoryService> in_memory(pipeline::config::PipelineOptions options);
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

  // ---- workspaces (memory_service_workspace.cpp) ---------------------------------------------
  //
  // A project opens as two stores under its ".kelvarin": the memory store named by the caller
  // and a workspace-document store W holding the project's Markdown pages. Every opener first
  // takes over a legacy state directory, then (for the store "memory") the legacy per-provider
  // stores, then W's initialization lock, which it holds until it returns; it re-indexes W with
  // the builder only when W is empty or the project's Markdown files changed since W's
  // "workspace-state.json" was written ("exclude" names what that fingerprint leaves out). While
  // a resident service owns the project, an opener migrates nothing and opens both stores
  // read-only; a W it finds empty or stale is re-indexed in memory, never on disk.
  //
  //   auto view = MemoryService::open_workspace(root, "memory", ignore, markdown_page_builder(),
  //                                             ignore);
  //   auto hits = view->query_plain("release checklist", 5);   // pages and memories

  // W is ".kelvarin/workspace-memory"; returns a read view of the memory store composed with
  // W's (the service itself is dropped: the callers only read).
  static Result<MemoryService> open_workspace(const std::filesystem::path& root,
                                              std::string_view store_name,
                                              const std::vector<std::string>& exclude,
                                              const DocumentBuilder& builder,
                                              const std::vector<std::string>& ignore);
  // W is the memory store itself (".kelvarin/{store_name}"), into which the documents of the
  // store ".kelvarin/{legacy_store_name}" are merged when it exists (it is left on disk).
  // Returns W's service.
  static Result<MemoryService> open_persistent_workspace(const std::filesystem::path& root,
                                                         std::string_view store_name,
                                                         std::string_view legacy_store_name,
                                                         const std::vector<std::string>& exclude,
                                                         const DocumentBuilder& builder,
                                                         const std::vector<std::string>& ignore);
  // The resident's opener, called while it holds the workspace owner lock: W at
  // `workspace_store_path`, both stores opened with `options`, which must select a segmented
  // layout ("resident workspace and provider stores require segmented indexes", checked before
  // anything else); the builder carries its own ignore list. Returns the memory store's service
  // with W retained inside it.
  static Result<MemoryService> open_workspace_owner_with_options_at(
      const std::filesystem::path& root, const std::filesystem::path& workspace_store_path,
      std::string_view store_name, const std::vector<std::string>& exclude,
      pipeline::config::PipelineOptions options, const DocumentBuilder& builder);

  // Keeps `workspace` (the store of the project's own documents) inside this service, dropping
  // one kept before; returns this service.
  MemoryService& retain_workspace_store(MemoryService workspace);
  // The kept workspace service, or null.
  const MemoryService* workspace_store() const { return workspace_store_.get(); }
  MemoryService* workspace_store() { return workspace_store_.get(); }

  // ---- reads ----------------------------------------------------------------------------------

  const pipeline::store::IndexStore& store() const { return store_; }
  // The index of the store's current snapshot, which the aggregation and the context builder
  // read directly. Null when the store has no single-index snapshot.
  const index::model::MemoryIndex* query_index() const;
  // Source documents of every kind in the service's own store.
  std::size_t docs_count() const;
  // The store's records, in the store's order, as a JSON array.
  Result<nlohmann::json> diagnostic_records() const;

  // Where the receipts file of a persistent service lives; the audit file is named beside it and
  // the journal is the store directory's (journal_path). Absent for in-memory services, which
  // write none of them.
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
  // The same rule at `now_ms` under `superseded`, so that one scan judges every document at one
  // instant: not named in `superseded` by its user, and "expires_at_ms" (when it reads as an
  // unsigned decimal) still ahead.
  static bool visible_at(const records::source::SourceDocument& document,
                         const SupersededIds& superseded, uint64_t now_ms);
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
  // Marks `old_id` as replaced by the user's memory `replacement_id`, and with it every copy of
  // it (same_claim_copies); false when the replacement is missing.
  Result<bool> supersede(std::string_view user_id, std::string_view replacement_id,
                         std::string_view old_id);

  // ---- superseded copies (memory_service_add.cpp) ----------------------------------------------

  // The other memories of `user_id` that the adjudication of the user's writes found to state the
  // same canonical claim and value as memory `old_id`, copies of copies included, in ascending id
  // order: the "confirms" decisions of the user's receipts (of one-document requests, whose
  // document is known) and the store's confirming relations. `old_id` and `excluded` are left
  // out.
  std::vector<std::string> same_claim_copies(std::string_view user_id, std::string_view old_id,
                                             const std::set<std::string>& excluded) const;
  // Sets the "supersedes_copies" of a replacement of the user, which names the memory it
  // supersedes, to that memory's same_claim_copies other than `excluded` (removed when there are
  // none).
  void record_superseded_copies(records::source::SourceDocument& replacement,
                                std::string_view user_id,
                                const std::set<std::string>& excluded) const;
  // Adds to `superseded` what a stored document hides for its owner: its "supersedes_id" and the
  // copies it retired with it ("supersedes_copies"). Nothing for a document without owner.
  static void add_superseded_pairs(const records::source::SourceDocument& document,
                                   SupersededIds& superseded);
  // The ids a "supersedes_copies" value names; none when it does not read as a list of texts.
  static std::vector<std::string> superseded_copies_of(std::string_view value);
  // The user's memory whose supersede hides `doc_id` (the smallest id when several do); none when
  // no stored memory of the user names it.
  std::optional<std::string> retired_by(std::string_view user_id, std::string_view doc_id) const;

  // ---- publishing -----------------------------------------------------------------------------

  // Completes a publication in flight, makes pending edits searchable and, for a file-backed
  // store, writes the store files; then builds, keeps and appends the receipts of pending
  // requests and empties the journal. The first error is returned.
  Status flush();

  // ---- replacing a family of documents (memory_service_replace.cpp) ----------------------------

  // Replaces the documents whose metadata `key` is exactly `value` (a source group) by
  // `documents`, each of which must carry that pair: the members missing from the new set are
  // removed, the new ones upserted, then everything is flushed (a flush error is returned with
  // the changes applied). "source group identity is required" for an empty key or value, "source
  // group mismatch" for a document outside the group; either fails before any change.
  Status replace_source_group(std::string_view key, std::string_view value,
                              std::vector<records::source::SourceDocument> documents);
  // Replaces the project's page documents (stored documents whose source is their id and whose
  // id ends in ".md") by `documents`, without publishing: pages missing from the new set are
  // removed and every new document that differs from the stored one is upserted. Whether the
  // store changed; since the store stamps what it stores, a non-empty set always changes it.
  bool replace_workspace_documents(std::vector<records::source::SourceDocument> documents);

  // ---- ownership of the store's files (memory_service_access.cpp) ------------------------------
  //
  // A store directory inside a project's ".kelvarin" may be owned by the project's running
  // resident service ("runtime/workspace-owner.lock"). Any other process that opens it never
  // writes into it while the resident runs: it reads the store (the journal replayed in memory),
  // and its mutations fail.

  enum class FileAccess {
    kOwner,     // the store is this process's: outside a project, or the resident itself
    kBorrowed,  // no resident runs: each writing step takes the owner lock for its duration
    kReadOnly,  // a resident owns the project: nothing is written; mutations fail
  };
  FileAccess file_access() const;

  // ---- staged writes (memory_service_staged.cpp) -----------------------------------------------
  //
  // The resident's writer stages writes instead of flushing each: a batch is one synced line of
  // the store directory's journal "pending-adds.jsonl" before it is applied to the store,
  // and a later publication or flush makes it visible. Opening a store directory replays the
  // journal, so an acknowledged batch survives a crash.

  // Journals the batch's new requests as one line, then applies every request; each answer tells
  // whether the request's documents are already published. "requests must not be empty"; one
  // (user, request) twice in the batch with different content fails before anything is written.
  Result<std::vector<StagedAddResponse>> stage_add_batch(
      const std::vector<memory_api::AddRequest>& requests);
  // Journals the documents as one line, then upserts them: true when the line was written, false
  // for a service without a journal.
  Result<bool> stage_upsert_batch(const std::vector<records::source::SourceDocument>& documents);
  // Replays every complete journal line (a torn last line is cut off) and refreshes the store in
  // memory; the lines stay in the journal until a flush or checkpoint writes the store files, so
  // an open writes none of them. A complete line that is not a journal entry fails, leaving the
  // file as it is.
  Status recover_staged_adds();
  // The journal "pending-adds.jsonl" of the store directory; none for in-memory services.
  std::optional<std::filesystem::path> journal_path() const;

  // ---- publications and read views (memory_service_publication.cpp) ---------------------------
  //
  // A publication copies the store's pending changes into a build store, builds its snapshot and
  // the receipts of the pending requests on a "memory-publisher" thread, and is adopted by the
  // writer when it polls. A checkpoint publication also writes the store files and cuts from the
  // journal the lines that those files now cover. At most one is in flight.
  //
  //   service.stage_add_batch(batch);
  //   service.begin_publication();
  //   while (!(view = service.poll_publication()).value()) { /* stage more */ }
  //   readers = *view;   // immutable, shares the conversation state

  Status begin_publication();
  Status begin_checkpoint_publication();
  // The new read view once the publisher has built it; null while it works, when none is in
  // flight, or when its result was stale. A checkpoint stays in flight after its view came back
  // until a later poll finds its files prepared and writes them. Never blocks.
  Result<std::shared_ptr<const MemoryService>> poll_publication();
  // Waits for a publication in flight and completes it, files included (its view is dropped).
  Status wait_publication();
  bool publication_in_flight() const { return pending_publication_.has_value(); }
  // A read view of the published snapshot, composed with the retained workspace store's.
  Result<MemoryService> published_read_view() const;
  // A read view over `store`: no files, the superseded pairs and expiry flag copied, the
  // conversation state shared, everything else fresh.
  MemoryService read_view_with_store(pipeline::store::IndexStore store) const;
  // One read-only service over the segments of both services' stores: the second's conversation
  // state, both services' superseded pairs and request fingerprints (the second's win).
  // `relations_current` as IndexStore::compose_segmented's.
  // Given the snapshot of a previous composition, its catalog is patched from that one's.
  static Result<MemoryService> compose_segmented(
      MemoryService first, std::optional<MemoryService> second, bool relations_current = false,
      const std::shared_ptr<const pipeline::config::MemoryIndexSnapshot>& previous = nullptr);

  // The view a running writer publishes for this service (set when the writer starts), or null.
  const std::shared_ptr<kelvarin::memory_api::staged::PublishedView>& read_view_handle() const {
    return read_view_handle_;
  }
  void set_read_view_handle(std::shared_ptr<kelvarin::memory_api::staged::PublishedView> handle) {
    read_view_handle_ = std::move(handle);
  }
  // Numbers a read view: its store, snapshot and persisted revisions all become `generation`.
  void set_read_view_revisions(uint64_t generation) { store_.set_view_revisions(generation); }

  // ---- key-phrase enrichment (memory_service_enrichment.cpp) ----------------------------------

  // Whether the store's options ask for key phrases: the spaCy entity provider and the key-phrase
  // switch on.
  bool enrichment_enabled() const;
  // Whether finished results wait to be applied.
  bool enrichment_ready() const;
  // Applies finished background enrichment results to the store (the next flush publishes them).
  void drain_enrichment_inbox();
  // Discards queued enrichment work and unapplied results of one document.
  void drop_enrichment_for_doc(std::string_view doc_id);
  // Whether some stored document lacks key phrases for its current content, or work is queued.
  bool key_phrase_backfill_needed() const;
  // Copies of at most 32 documents that lack key phrases for their content (smallest ids first)
  // and the options' extractor script.
  std::pair<std::vector<records::source::SourceDocument>, std::optional<std::string>>
  key_phrase_backfill_snapshot() const;
  // The key phrases of the documents, within 30 seconds; nothing on failure or time-out.
  static std::optional<std::vector<segments::relations::RawKeyPhrase>> extract_key_phrases_for_docs(
      const std::vector<records::source::SourceDocument>& documents,
      const std::optional<std::string>& script_path);
  // Stores what the extraction found for the snapshot documents and flushes (a flush failure is
  // printed); the number of documents applied.
  std::size_t apply_key_phrase_backfill(
      const std::vector<records::source::SourceDocument>& documents,
      const std::optional<std::vector<segments::relations::RawKeyPhrase>>& phrases);
  // A bounded, best-effort extraction of key phrases for stored documents that lack them for their
  // current content; never fails.
  void backfill_key_phrases();

  // ---- active sessions (memory_service_sessions.cpp) -------------------------------------------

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
  // The same on this service's conversation state, which its read views share (so a view may
  // mark a session too).
  void note_active_session(std::string_view user_id, std::string_view session_id) const;
  // The user's one active session; none when none or several are active.
  std::optional<std::string> current_session_id(std::string_view user_id) const;

  // ---- search ---------------------------------------------------------------------------------

  // Renders the hits of an agent's search (the MCP search tool's result).
  using SearchRenderer =
      std::function<Result<nlohmann::json>(const MemoryService& service, std::string_view query,
                                           std::vector<index::model::SearchResult> hits)>;

  // A user's search: the request's ids are checked, key phrases backfilled and pending edits
  // published, then the user's live memories are searched (in the session's context when one is
  // named) and formatted. A blank query answers nothing and changes nothing.
  Result<std::vector<memory_api::SearchMemory>> search(const memory_api::SearchRequest& request);
  // The same on the store as it is: nothing is backfilled or published.
  Result<std::vector<memory_api::SearchMemory>> search_cached(
      const memory_api::SearchRequest& request) const;
  // Backfills and publishes, then searches with the caller's user and filters (no allow-list).
  Result<std::vector<index::model::SearchResult>> search_with_filters(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date);
  // An agent's search on the store as it is, rendered by `render`.
  Result<nlohmann::json> search_agent_cached(std::string_view query, std::string_view user_id,
                                             std::optional<std::string_view> session_id,
                                             uint64_t top_k, const FilterMap& filters,
                                             const SearchRenderer& render) const;
  // Backfills and publishes, then searches as the user "integration": no session, no filters.
  Result<std::vector<index::model::SearchResult>> query_plain(std::string_view query,
                                                              uint64_t top_k);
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

  // The per-user relation indexes of the structured-fact answers.
  RelationsCache& relations_cache() const { return *relations_cache_; }

  // ---- boards (memory_service_boards.cpp) -----------------------------------------------------

  // Opens the board of (owner, workspace, key), creating it with `title` when it is not stored;
  // reserved keys ("default", "session:...") and blank keys are refused.
  Result<board::Board> board_open(std::string_view owner, std::string_view workspace,
                                  std::string_view key, std::string_view title);
  // Opens the session's own board.
  Result<board::Board> board_open_session(std::string_view owner, std::string_view workspace,
                                          std::string_view session_id, std::string_view title);
  // The stored boards of owner and workspace, and the session's default board, by key.
  std::vector<board::Board> board_list(std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id) const;
  // The board, when it is stored for owner and workspace or is the session's default board.
  Result<std::optional<board::Board>> board_info(std::string_view board_id, std::string_view owner,
                                                 std::string_view workspace,
                                                 std::optional<std::string_view> session_id) const;
  // Posts to the board (the session's default board, created on first post, when none is named);
  // a request id already posted returns that post and stores nothing.
  Result<board::BoardPost> board_post(std::optional<std::string_view> board_id,
                                      std::string_view owner, std::string_view workspace,
                                      std::optional<std::string_view> session_id,
                                      std::string_view author_agent_id, std::string_view provider,
                                      std::string_view content, std::string_view request_id);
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
  // The board's posts that best match `query` (1 to 50), in rank order.
  Result<std::vector<board::BoardPost>> board_search(std::optional<std::string_view> board_id,
                                                     std::string_view owner,
                                                     std::string_view workspace,
                                                     std::optional<std::string_view> session_id,
                                                     std::string_view query, uint64_t limit);

 private:
  // Lets tests fill the pending requests, which otherwise only the staged write path does.
  friend struct AddPathTestPeer;

  explicit MemoryService(pipeline::store::IndexStore store);

  // ---- ownership of the store's files ---------------------------------------------------------

  // The owner lock of a borrowed store directory and the writing steps that hold it.
  struct OwnerGate {
    std::filesystem::path lock_path;
    bool read_only = false;
    int depth = 0;  // writing steps alive
    std::optional<common::lock_file::LockFile> held;
  };
  // One writing step; the owner lock of a borrowed store is held while any step is alive.
  class WriteStep {
   public:
    WriteStep() = default;
    explicit WriteStep(OwnerGate* gate) : gate_(gate) {}
    WriteStep(WriteStep&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    WriteStep& operator=(WriteStep&& other) noexcept {
      std::swap(gate_, other.gate_);
      return *this;
    }
    ~WriteStep();

   private:
    OwnerGate* gate_ = nullptr;
  };
  // Opens the service of the store directory `dir` under the ownership rule: `open_store` is
  // told whether the store must be opened without writing anything; `opening_writes` says
  // whether opening it may write (and so needs the owner lock).
  using StoreOpener = std::function<Result<pipeline::store::IndexStore>(bool read_only)>;
  static Result<MemoryService> open_at_path(const std::filesystem::path& dir, bool opening_writes,
                                            const StoreOpener& open_store);
  // Whether flush has anything to write: edits, an unsaved snapshot, pending requests, a
  // publication or enrichment results to take in, or journal lines to drop.
  bool flush_writes_files() const;
  // The gate of a store directory `dir`: none when this process owns its files.
  static Result<std::unique_ptr<OwnerGate>> owner_gate_for(const std::filesystem::path& dir);
  // Starts a writing step. A borrowed store takes the owner lock; when a resident has it, the
  // service turns read-only. `writes` tells whether the step may write files.
  Result<WriteStep> begin_write_step(bool& writes) const;
  // The same for a mutation, which a read-only service refuses: "memory store is owned by a
  // running resident service: {lock path}".
  Result<WriteStep> begin_mutation() const;
  // False once a resident owns the store.
  bool files_writable() const;

  // ---- workspaces (memory_service_workspace.cpp) ---------------------------------------------

  struct WorkspaceOpening;
  // What every workspace opener does first: the legacy state taken over, the legacy provider
  // stores merged (with `migrate_providers`, for the store "memory"), the initialization lock of
  // W (`store_dir`) taken, W opened and, when it is empty or stale, re-indexed with the builder.
  static Result<WorkspaceOpening> open_workspace_store(
      const std::filesystem::path& root, std::string_view store_name,
      const std::filesystem::path& store_dir, const std::vector<std::string>& exclude,
      const pipeline::config::PipelineOptions& options, const DocumentBuilder& builder,
      const std::vector<std::string>& ignore, bool migrate_providers);

  // ---- staged writes and publications ---------------------------------------------------------

  friend struct StagedTestPeer;

  Status begin_publication_with(bool checkpoint);
  // Adopts the built view of the publication in flight: the view, or null when it was stale.
  // Anything but a checkpoint whose files are still to come is then complete.
  Result<std::shared_ptr<const MemoryService>> adopt_publication(
      Result<kelvarin::memory_api::staged::PublicationResult> outcome);
  // Writes the files of the checkpoint whose view was adopted, cuts the journal lines they cover
  // and completes the publication.
  Status write_publication_checkpoint(
      Result<kelvarin::memory_api::staged::PublicationResult> files);
  // Cuts the journal lines that a checkpoint's files cover (the first `prefix` bytes).
  Status cut_checkpointed_journal(uint64_t prefix);
  // Truncates an existing journal to nothing (flush's last step); a missing one stays missing.
  Status empty_journal();

  // ---- key-phrase enrichment (memory_service_enrichment.cpp) ----------------------------------

  // Lets tests reach the enrichment state (its queue and its seams).
  friend struct EnrichmentTestPeer;

  // Queues the document for background extraction when enrichment is on (part of upsert).
  void queue_for_enrichment(const records::source::SourceDocument& document);

  // ---- search (memory_service.cpp) ------------------------------------------------------------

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
  // The core search; `planned` is the caller's plan of the query when it has one (no session).
  Result<std::vector<index::model::SearchResult>> search_core(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date,
      const std::shared_ptr<const query::DocIdSet>& allowed_doc_ids,
      const query::query_plan::PreparedQuery* planned) const;

  // The allow-list of a user search: the visible documents matching `filters`, kept per filter
  // map until the store changes or one of them expires.
  std::shared_ptr<const query::DocIdSet> visible_allow_list(const FilterMap& filters) const;
  // The visible documents matching `filters` at `now_ms`, and the soonest instant at which one
  // of them expires (none when none will).
  std::pair<query::DocIdSet, std::optional<uint64_t>> visible_doc_id_set(const FilterMap& filters,
                                                                         uint64_t now_ms) const;
  template <typename Visit>
  void for_each_visible_matching(const FilterMap& filters, uint64_t now_ms, Visit&& visit) const;

  // ---- boards (memory_service_boards.cpp) -----------------------------------------------------

  Result<board::Board> board_open_inner(std::string_view owner, std::string_view workspace,
                                        std::string_view key, std::string_view title);
  // The board id to act on; with `auto_open` a session's default board is created first.
  Result<std::string> resolve_board_id(std::optional<std::string_view> board_id,
                                       std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id, bool auto_open);
  // The same without creating anything.
  Result<std::string> resolve_board_id(std::optional<std::string_view> board_id,
                                       std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id) const;

  pipeline::store::IndexStore store_;
  std::optional<std::filesystem::path> receipts_path_;
  // The write journal of the store directory the service was opened at; none in memory.
  std::optional<pipeline::store::Journal> journal_;
  SupersededIds superseded_ids_;
  std::map<RequestKey, std::string> request_fingerprints_;
  std::map<RequestKey, memory_api::WriteAdjudicationReceipt> receipts_;
  std::map<RequestKey, std::vector<std::string>> pending_requests_;
  std::shared_ptr<SharedConversationState> conversation_state_;
  std::shared_ptr<KeyPhraseEnrichment> key_phrase_enrichment_;
  std::shared_ptr<RelationsCache> relations_cache_;
  std::shared_ptr<AllowListCache> allow_lists_;
  std::shared_ptr<LastComposition> last_composition_;
  std::unique_ptr<BoardState> board_state_;
  std::unique_ptr<MemoryService> workspace_store_;
  std::optional<kelvarin::memory_api::staged::PendingPublication> pending_publication_;
  std::shared_ptr<kelvarin::memory_api::staged::PublishedView> read_view_handle_;
  // Null while this process owns the files.
  std::unique_ptr<OwnerGate> owner_gate_;
  // Set when a stored memory carries "expires_at_ms"; nothing clears it.
  bool has_expiring_memories_ = false;
};

// The structured-fact answers of the request's user (`user_id`) to its query, best first: the
// claims stored in the user's live memories, else the answer of the user's relation index (built
// by the relation extractor, cached in `cache`). Nothing when the store's option is off, the query
// is blank or nothing answers; never fails.
std::vector<index::model::SearchResult> structured_fact_results(
    const MemoryService& service, RelationsCache& cache,
    const MemoryService::SupersededIds& superseded_ids, const memory_api::SearchRequest& request);

// The facts first, in their order (never cut), then the hits that are not facts, in order, up to
// `top_k` results in all.
std::vector<index::model::SearchResult> blend_structured_first(
    std::vector<index::model::SearchResult> facts, std::vector<index::model::SearchResult> hits,
    uint64_t top_k);

// Replaces the 120 seconds that a relation index build may wait for the extractor, for tests
// (none restores it); the time-out message keeps its text.
void set_fact_extraction_deadline_for_testing(std::optional<std::chrono::nanoseconds> deadline);

}  // namespace kelvarin::services
