// Opening a memory store for writing, and the searches that publish pending edits first.
#include "services/memory_service.hpp"

#include <map>
#include <string>
#include <utility>

#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "records/memory_api/identity.hpp"
#include "records/source.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin::services {

namespace {

constexpr std::string_view kOpenUserIdKey = "memory_user_id";
constexpr std::string_view kOpenSupersedesIdKey = "supersedes_id";
constexpr std::string_view kOpenSupersedesCopiesKey = "supersedes_copies";
constexpr std::string_view kOpenExpiresAtKey = "expires_at_ms";
constexpr std::string_view kOpenRequestIdKey = "request_id";
constexpr std::string_view kOpenRequestFingerprintKey = "request_fingerprint";

}  // namespace

// ---- opening ------------------------------------------------------------------------------------

MemoryService::MemoryService(pipeline::store::IndexStore store)
    : reads_(std::move(store)),
      key_phrase_enrichment_(std::make_shared<KeyPhraseEnrichment>()),
      last_composition_(std::make_shared<LastComposition>()),
      board_state_(std::make_unique<BoardState>()) {}

// The mutexes of the enrichment, composition and board state sit behind pointers, which is what
// lets the moves be defaulted. A moved-from service has lost that state and can only be assigned
// to or destroyed.
MemoryService::MemoryService(MemoryService&&) noexcept = default;
MemoryService& MemoryService::operator=(MemoryService&&) noexcept = default;
MemoryService::~MemoryService() = default;

MemoryService& MemoryService::retain_workspace_store(MemoryService workspace) {
  // The new service is built before the old one is dropped. Pointers obtained earlier from
  // workspace_store() dangle afterwards.
  workspace_store_ = std::make_unique<MemoryService>(std::move(workspace));
  return *this;
}

// Rebuilds from the stored documents' filters what the service keeps in memory: the expiry flag,
// the superseded pairs and the request fingerprints. Nothing about them has to be saved
// separately, so each way of opening a store ends in the same state.
MemoryService MemoryService::new_(pipeline::store::IndexStore store) {
  // Every search expands its terms through the built-in lexicon: open it now, once per process,
  // rather than inside the first search.
  (void)text::query_expansion::STORE.get();

  MemoryService service(std::move(store));
  // A coarse flag: one document with an expiry sets it, whether or not that time has passed.
  service.reads_.has_expiring_memories_ =
      !service.reads_.store_.filter_values(kOpenExpiresAtKey).empty();
  const std::map<std::string, std::string> superseded =
      service.reads_.store_.filter_values(kOpenSupersedesIdKey);
  const std::map<std::string, std::string> copies =
      service.reads_.store_.filter_values(kOpenSupersedesCopiesKey);
  // The scan over all owned documents is needed only when some document replaces another.
  if (!superseded.empty() || !copies.empty()) {
    // Joins the filter maps by doc id. If u1's document m9 supersedes m3 and lists the copies m4
    // and m5, the pairs (u1, m3), (u1, m4) and (u1, m5) result. Pairing with the owner keeps a
    // replacement from hiding another user's memory; a replacement without an owner adds nothing.
    for (const auto& [doc_id, user] : service.reads_.store_.filter_values(kOpenUserIdKey)) {
      auto names = superseded.find(doc_id);
      if (names != superseded.end()) service.reads_.superseded_ids_.emplace(user, names->second);
      auto retired = copies.find(doc_id);
      if (retired == copies.end()) continue;
      for (std::string& id : MemoryReadView::superseded_copies_of(retired->second))
        service.reads_.superseded_ids_.emplace(user, std::move(id));
    }
  }
  // Every stored request is known by its fingerprint, so that a retried request is recognised
  // also when an older version stored it (its fingerprint then is the messages' JSON text).
  const std::map<std::string, std::string> fingerprints =
      service.reads_.store_.filter_values(kOpenRequestFingerprintKey);
  if (!fingerprints.empty()) {
    const std::map<std::string, std::string> users =
        service.reads_.store_.filter_values(kOpenUserIdKey);
    const std::map<std::string, std::string> requests =
        service.reads_.store_.filter_values(kOpenRequestIdKey);
    for (const auto& [doc_id, stored] : fingerprints) {
      auto user = users.find(doc_id);
      auto request = requests.find(doc_id);
      // Without both a user and a request id there is no key to recognise a retry by.
      if (user == users.end() || request == requests.end()) continue;
      // Only an older value reads the document (a store opened over its images decodes it).
      const records::source::SourceDocument* document =
          records::memory_api::stored_fingerprint_needs_group(stored)
              ? service.reads_.store_.source_document_by_id(doc_id)
              : nullptr;
      std::optional<std::string> fingerprint = records::memory_api::stored_request_fingerprint(
          stored, document != nullptr ? document->group_id : std::nullopt);
      if (!fingerprint) continue;
      // A request stores one document per message, so several documents can share this key; the
      // last one in doc id order sets the value.
      service.request_fingerprints_.insert_or_assign(RequestKey(user->second, request->second),
                                                     std::move(*fingerprint));
    }
  }
  return service;
}

// Opening with options may create or write store files, hence `opening_writes`. The opener takes
// the non-writing route when told that the directory must not be written to.
Result<MemoryService> MemoryService::at_path(const std::filesystem::path& dir,
                                             pipeline::config::PipelineOptions options) {
  return open_at_path(dir, /*opening_writes=*/true, [&](bool read_only) {
    return read_only ? pipeline::store::IndexStore::at_path_without_writing(dir, options)
                     : pipeline::store::IndexStore::at_path(dir, options);
  });
}

Result<MemoryService> MemoryService::at_path(const std::filesystem::path& dir,
                                             pipeline::store::IndexStore store) {
  // The store is already open, so opening writes nothing. The opener moves the store out and can
  // therefore deliver it only once; it captures by reference, which is enough as it is used only
  // during this call.
  return open_at_path(dir, /*opening_writes=*/false,
                      [&](bool read_only) -> Result<pipeline::store::IndexStore> {
                        // Has to come before the store is handed over, so that the service never
                        // holds a read-only directory's store that could still write.
                        if (read_only) store.keep_off_disk();
                        return std::move(store);
                      });
}

Result<MemoryService> MemoryService::in_memory(pipeline::config::PipelineOptions options) {
  // Goes straight to new_ rather than through open_at_path, so the service gets no directory, and
  // with it no journal or receipts path.
  KELVARIN_ASSIGN_OR_RETURN(pipeline::store::IndexStore store,
                            pipeline::store::IndexStore::in_memory(std::move(options)));
  return new_(std::move(store));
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
  // The copy is owned by the new store, so the caller's index may change or go away afterwards. No
  // relation view is passed along.
  return from_query_index(std::make_shared<const index::model::MemoryIndex>(index),
                          std::move(options));
}

// ---- searches that publish first ---------------------------------------------------------------

Result<std::vector<memory_api::SearchMemory>> MemoryService::search(
    const memory_api::SearchRequest& request) {
  // The request is checked before anything is published: a refused or blank one returns without a
  // backfill or a flush.
  KELVARIN_ASSIGN_OR_RETURN(std::optional<MemoryReadView::SearchCall> call,
                            reads_.search_call(request));
  if (!call) return std::vector<memory_api::SearchMemory>{};
  // Must precede the flush, so that phrases found now are published with the pending edits and
  // this very search can match them.
  backfill_key_phrases();
  KELVARIN_TRY_STATUS(flush());
  return reads_.run_search_call(request, *call);
}

Result<std::vector<index::model::SearchResult>> MemoryService::search_with_filters(
    std::string_view query, std::string_view user_id, std::optional<std::string_view> session_id,
    uint64_t top_k, const FilterMap& filters, std::optional<std::string_view> reference_date) {
  // Same order as in search: backfill, publish, then read. A failed flush ends the call with its
  // error instead of answering from the older snapshot.
  backfill_key_phrases();
  KELVARIN_TRY_STATUS(flush());
  return reads_.search_with_filters_cached_and_allowed_doc_ids(query, user_id, session_id, top_k,
                                                               filters, reference_date, nullptr);
}

Result<std::vector<index::model::SearchResult>> MemoryService::query_plain(std::string_view query,
                                                                           uint64_t top_k) {
  backfill_key_phrases();
  KELVARIN_TRY_STATUS(flush());
  // Runs on the writer's own view, which the flush has just brought up to date.
  return reads_.query_plain_cached(query, top_k);
}

}  // namespace kelvarin::services
