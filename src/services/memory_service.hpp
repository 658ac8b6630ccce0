// The memory service: the writer of one index store. It opens a store (in memory, from a built
// query index or from a store directory), stores chat messages as memories (one document per
// message, idempotent per user and request), answers every write with an adjudication receipt,
// keeps a durable audit line per change, changes and removes a user's memories, makes pending
// edits visible and durable (flush) and publishes read views (services::MemoryReadView) that
// readers search. Its own current state is readable through `reads()`.
//
//   auto service = services::MemoryService::at_path(store_dir, options);
//   auto answer = service->add(request);                  // documents, flush, receipt, audit line
//   auto page = service->reads().list({.user_id = "u1"});  // the user's live memories, by id
//
//   auto found = service->search({.query = "what about Bob?", .user_id = "u1", .top_k = 10,
//                                 .session_id = "s1"});   // the user's live memories, in context
//
//   auto board = service->board_open("agent", "ws", "plans", "Plans");
//   auto post = service->board_post(board->board_id, "agent", "ws", std::nullopt, "a1", "codex",
//                                   "tests pass", "req-1");
//
// `search`, `search_with_filters` and `query_plain` first publish pending edits (flush), then
// search the writer's own view; the view's cached entries never write the store. Writes need the
// service to themselves; searches of its view may run on many threads at once.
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
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "segments/relations/exchange.hpp"
#include "services/board.hpp"
#include "services/memory_read_view.hpp"

namespace kelvarin::index::model {
struct MemoryIndex;
}  // namespace kelvarin::index::model

namespace kelvarin::services {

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
// dropped, one document per page. The builder (and its copies) keeps the pages of its last walk,
// so that a later call reads again only the files that changed.
DocumentBuilder markdown_page_builder(WalkerLimits limits = {},
                                      std::vector<std::string> ignore = {});

// A workspace's page documents as a resident's refresh hands them to the writer: shared, so that
// a page that did not change is neither copied nor made again.
using PageDocuments = std::vector<std::shared_ptr<const records::source::SourceDocument>>;
using PageRefresher = std::function<Result<PageDocuments>(const std::filesystem::path& root,
                                                          const std::vector<std::string>& ignore)>;
// markdown_page_builder's documents, shared: the refresher (and its copies) keeps the pages and
// documents of its last walk, and a page that is unchanged, with links that resolve as before,
// comes back as the same document object.
PageRefresher markdown_page_refresher(WalkerLimits limits = {},
                                      std::vector<std::string> ignore = {});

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
// service and its enrichment worker, all behind one mutex.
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

// ---- boards (memory_service_boards.cpp) ---------------------------------------------------------

// What a service remembers of its boards: the next sequence of each board it posted to, and the
// post made for each (board id, request id).
struct BoardState {
  std::mutex mutex;
  std::map<std::string, uint64_t> next_sequence;
  std::map<std::pair<std::string, std::string>, std::string> post_by_request;
};

// The snapshot of a service's last composed read view, from which the next composition patches
// its segment catalog.
struct LastComposition {
  std::mutex mutex;
  std::shared_ptr<const pipeline::config::MemoryIndexSnapshot> snapshot;  // guarded by mutex
};

class MemoryService {
 public:
  using FilterMap = MemoryReadView::FilterMap;
  using SupersededIds = MemoryReadView::SupersededIds;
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
  //   auto hits = view->query_plain_cached("release checklist", 5);   // pages and memories

  // W is ".kelvarin/workspace-memory"; returns a read view of the memory store composed with
  // W's (the service itself is dropped: the callers only read).
  static Result<MemoryReadView> open_workspace(const std::filesystem::path& root,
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

  // The writer's own state as readers see it: its store with the pending edits applied (searches
  // see them once a flush or publication refreshed the snapshot), its superseded pairs and its
  // conversation state.
  const MemoryReadView& reads() const { return reads_; }
  const pipeline::store::IndexStore& store() const { return reads_.store(); }

  // Where the receipts file of a persistent service lives; the audit file is named beside it and
  // the journal is the store directory's (journal_path). Absent for in-memory services, which
  // write none of them.
  const std::optional<std::filesystem::path>& receipts_path() const { return receipts_path_; }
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

  // ---- audit (memory_service_audit.cpp) --------------------------------------------------------

  // One synced line in "mutations.jsonl" beside the receipts file; nothing without one.
  Status append_mutation_audit(std::string_view action, std::string_view user_id,
                               std::optional<std::string_view> request_id,
                               const std::vector<std::string>& memory_ids) const;
  // The audit line "capture:{source}" of documents a hook captured.
  Status record_capture_mutation(std::string_view source, std::string_view user_id,
                                 std::optional<std::string_view> request_id,
                                 const std::vector<std::string>& doc_ids) const;

  // ---- mutations (memory_service_reads.cpp) --------------------------------------------------

  // `superseded_ids` recomputed from the stored documents.
  void rebuild_superseded_ids();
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
  // The same with shared documents, except that a page the store holds as it is (its stamp
  // aside) is left alone instead of being upserted again: whether anything changed.
  bool replace_workspace_pages(const PageDocuments& pages);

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
  Result<std::shared_ptr<const MemoryReadView>> poll_publication();
  // Waits for a publication in flight and completes it, files included (its view is dropped).
  Status wait_publication();
  bool publication_in_flight() const { return pending_publication_.has_value(); }
  // A read view of the published snapshot, composed with the retained workspace store's.
  Result<MemoryReadView> published_read_view() const;
  // Before a read view is taken: the stores' relations read the documents edited since their
  // last refresh (IndexStore::catch_up_relations), once, for the view and the next refresh.
  void catch_up_relations();
  // A read view over `store`: the superseded pairs and expiry flag copied, the conversation state
  // shared, the caches fresh.
  MemoryReadView read_view_with_store(pipeline::store::IndexStore store) const;

  // The view a running writer publishes for this service (set when the writer starts), or null.
  const std::shared_ptr<kelvarin::memory_api::staged::PublishedView>& read_view_handle() const {
    return read_view_handle_;
  }
  void set_read_view_handle(std::shared_ptr<kelvarin::memory_api::staged::PublishedView> handle) {
    read_view_handle_ = std::move(handle);
  }

  // ---- key-phrase enrichment (memory_service_enrichment.cpp) ----------------------------------

  // Whether finished results wait to be applied.
  bool enrichment_ready() const;
  // Applies finished background enrichment results to the store (the next flush publishes them).
  void drain_enrichment_inbox();
  // Discards queued enrichment work and unapplied results of one document.
  void drop_enrichment_for_doc(std::string_view doc_id);
  // Whether work is queued or some stored document lacks key phrases for its current content.
  bool key_phrase_backfill_needed() const;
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

  // ---- search ---------------------------------------------------------------------------------

  // A user's search: the request's ids are checked, key phrases backfilled and pending edits
  // published, then the user's live memories are searched (in the session's context when one is
  // named) and formatted (MemoryReadView::search_cached). A blank query answers nothing and
  // changes nothing.
  Result<std::vector<memory_api::SearchMemory>> search(const memory_api::SearchRequest& request);
  // Backfills and publishes, then searches with the caller's user and filters (no allow-list).
  Result<std::vector<index::model::SearchResult>> search_with_filters(
      std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date);
  // Backfills and publishes, then searches as the user "integration": no session, no filters.
  Result<std::vector<index::model::SearchResult>> query_plain(std::string_view query,
                                                              uint64_t top_k);

  // ---- boards (memory_service_boards.cpp) -----------------------------------------------------

  // Opens the board of (owner, workspace, key), creating it with `title` when it is not stored;
  // reserved keys ("default", "session:...") and blank keys are refused.
  Result<board::Board> board_open(std::string_view owner, std::string_view workspace,
                                  std::string_view key, std::string_view title);
  // Opens the session's own board.
  Result<board::Board> board_open_session(std::string_view owner, std::string_view workspace,
                                          std::string_view session_id, std::string_view title);
  // One post to a board, borrowed for the call.
  struct BoardPostRequest {
    // None: the session's default board.
    std::optional<std::string_view> board_id = std::nullopt;
    std::string_view owner;
    std::string_view workspace;
    std::optional<std::string_view> session_id = std::nullopt;
    std::string_view author_agent_id;
    std::string_view provider;
    std::string_view content;
    // Empty: no request id.
    std::string_view request_id = {};
  };
  // Posts to the board (the session's default board, created on first post, when none is named);
  // a request id already posted returns that post and stores nothing.
  Result<board::BoardPost> board_post(const BoardPostRequest& request);
  // The board's posts that best match `query` (1 to 50), in rank order, once key phrases are
  // backfilled and pending edits published.
  Result<std::vector<board::BoardPost>> board_search(std::optional<std::string_view> board_id,
                                                     std::string_view owner,
                                                     std::string_view workspace,
                                                     std::optional<std::string_view> session_id,
                                                     std::string_view query, uint64_t limit);

 private:
  // Lets tests fill the pending requests, which otherwise only the staged write path does.
  friend struct AddPathTestPeer;

  explicit MemoryService(pipeline::store::IndexStore store);

  // The store this service writes: the one its view reads.
  pipeline::store::IndexStore& writable_store() { return reads_.store_; }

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
  // The workspace store a workspace opener opens, borrowed for the call.
  struct WorkspaceStoreRequest {
    // The project's root.
    const std::filesystem::path& root;
    // The store the opener serves ("memory" for the shared one).
    std::string_view store_name;
    // The folder of the workspace store W.
    const std::filesystem::path& store_dir;
    // The walk's exclusions and ignore patterns.
    const std::vector<std::string>& exclude;
    const std::vector<std::string>& ignore;
    const pipeline::config::PipelineOptions& options;
    const DocumentBuilder& builder;
    // Whether the legacy provider stores are merged (for the store "memory").
    bool migrate_providers = false;
  };
  // What every workspace opener does first: the legacy state taken over, the legacy provider
  // stores merged, the initialization lock of W taken, W opened and, when it is empty or stale,
  // re-indexed with the builder.
  static Result<WorkspaceOpening> open_workspace_store(const WorkspaceStoreRequest& request);

  // ---- staged writes and publications ---------------------------------------------------------

  friend struct StagedTestPeer;

  Status begin_publication_with(bool checkpoint);
  // Adopts the built view of the publication in flight: the view, or null when it was stale.
  // Anything but a checkpoint whose files are still to come is then complete.
  Result<std::shared_ptr<const MemoryReadView>> adopt_publication(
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

  // ---- boards (memory_service_boards.cpp) -----------------------------------------------------

  Result<board::Board> board_open_inner(std::string_view owner, std::string_view workspace,
                                        std::string_view key, std::string_view title);
  // The board id to act on; with `auto_open` a session's default board is created first.
  Result<std::string> resolve_board_id(std::optional<std::string_view> board_id,
                                       std::string_view owner, std::string_view workspace,
                                       std::optional<std::string_view> session_id, bool auto_open);

  // The writer's view of its own store, which every write path changes in place.
  MemoryReadView reads_;
  std::optional<std::filesystem::path> receipts_path_;
  // The write journal of the store directory the service was opened at; none in memory.
  std::optional<pipeline::store::Journal> journal_;
  std::map<RequestKey, std::string> request_fingerprints_;
  std::map<RequestKey, memory_api::WriteAdjudicationReceipt> receipts_;
  std::map<RequestKey, std::vector<std::string>> pending_requests_;
  std::shared_ptr<KeyPhraseEnrichment> key_phrase_enrichment_;
  std::shared_ptr<LastComposition> last_composition_;
  std::unique_ptr<BoardState> board_state_;
  std::unique_ptr<MemoryService> workspace_store_;
  std::optional<kelvarin::memory_api::staged::PendingPublication> pending_publication_;
  std::shared_ptr<kelvarin::memory_api::staged::PublishedView> read_view_handle_;
  // Null while this process owns the files.
  std::unique_ptr<OwnerGate> owner_gate_;
};

}  // namespace kelvarin::services
