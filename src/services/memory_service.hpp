// The memory service: the facade over one index store that every reader and writer of memories
// holds. It opens a store (in memory, from a built query index or from a store directory), counts
// and lists what the store holds, makes pending edits visible and durable (flush) and searches.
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"

namespace kelvarin::index::model {
struct MemoryIndex;
struct SearchResult;
}  // namespace kelvarin::index::model
namespace kelvarin::query::query_plan {
class PreparedQuery;
}  // namespace kelvarin::query::query_plan

namespace kelvarin::services {

class MemoryService {
 public:
  using FilterMap = std::map<std::string, std::string>;
  // (user id, memory id): memories named as superseded by a stored memory of that user.
  using SupersededIds = std::set<std::pair<std::string, std::string>>;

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

  MemoryService(MemoryService&&) = default;
  MemoryService& operator=(MemoryService&&) = default;
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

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

  // ---- publishing -----------------------------------------------------------------------------

  // Makes pending edits searchable and, for a file-backed store, writes the store files; the
  // store's error is returned.
  Status flush();
  // Applies finished background enrichment results to the store.
  void drain_enrichment_inbox();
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
  explicit MemoryService(pipeline::store::IndexStore store);

  // The search of every entry, once its refusals are checked: the store's cached query of the
  // plan, then the tag-driven reordering.
  Result<std::vector<index::model::SearchResult>> search_planned(
      const query::query_plan::PreparedQuery& prepared, std::optional<std::string_view> session_id,
      uint64_t top_k, const FilterMap& filters, const query::DocIdSet* allowed_doc_ids) const;

  pipeline::store::IndexStore store_;
  std::optional<std::filesystem::path> receipts_path_;
  SupersededIds superseded_ids_;
  // Set when a stored memory carries "expires_at_ms"; nothing clears it.
  bool has_expiring_memories_ = false;
};

}  // namespace kelvarin::services
