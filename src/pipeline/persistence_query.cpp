// The store's query dispatch: which documents a query may see, which engine answers it, and the
// semantic finish of its hits.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "index/model/filters.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/scorer_query.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/persistence.hpp"
#include "query_plan.hpp"
#include "semantic_relations/store.hpp"
#include "semantic_relations/text.hpp"
#include "source.hpp"

namespace kelvarin::pipeline::persistence {

namespace {

using index::model::DocBitmap;
using index::model::DocIdSet;
using index::model::MemoryIndex;
using index::model::QueryOutput;

// Whether a document's filters hold every pair (an empty filter map holds for every document).
bool holds_every_pair(const std::map<std::string, std::string>& document_filters,
                      const std::map<std::string, std::string>& filters) {
  for (const auto& [key, value] : filters) {
    const auto found = document_filters.find(key);
    if (found == document_filters.end() || found->second != value) return false;
  }
  return true;
}

// What the filter phase hands on: at most one of the bitmaps is set, the id set may come with
// the all-filter bitmap.
struct Restrictions {
  std::optional<DocIdSet> ids;
  std::optional<DocBitmap> all_filter;      // every filter pair, over the index
  std::optional<DocBitmap> current_filter;  // the one filter pair, superseded documents removed
};

Restrictions single_index_restrictions(
    const MemoryIndex& index, const std::map<std::string, source::SourceDocument>& documents,
    const std::map<std::string, std::string>& filters, const std::optional<DocIdSet>& allowed_ids,
    bool superseded_in_force, const std::vector<std::string_view>& superseded) {
  Restrictions out;
  if (allowed_ids) {
    // The caller's list, cut to the documents the store holds that carry every pair. An empty
    // list lets nothing through.
    out.ids.emplace();
    for (const std::string& id : *allowed_ids) {
      const auto document = documents.find(id);
      if (document == documents.end()) continue;
      if (holds_every_pair(document->second.filters, filters)) out.ids->insert(id);
    }
  } else if (filters.empty()) {
    // No restriction from filters.
  } else if (filters.size() == 1 && superseded_in_force) {
    // One bitmap and one subtraction instead of the full match and an id set.
    const auto& [key, value] = *filters.begin();
    if (const DocBitmap* bitmap = index::model::doc_bitmap_for_single_filter(index, key, value)) {
      out.current_filter = *bitmap - index::model::doc_bitmap_for_id_iter(index, superseded);
    } else {
      out.ids = index::model::doc_ids_matching_filters(index, filters);
    }
  } else {
    out.all_filter = index::model::doc_bitmap_matching_filters(index, filters);
    if (superseded_in_force) out.ids = index::model::doc_ids_matching_filters(index, filters);
  }
  return out;
}

}  // namespace

Result<QueryOutput> execute_prepared_on_snapshot_parts(
    const config::PipelineOptions& /*options: read only by the segmented layouts*/,
    const std::map<std::string, source::SourceDocument>& documents,
    const semantic_relations::SemanticRelationStore& semantic_store,
    const config::MemoryIndexSnapshot* snapshot, const query_plan::PreparedQuery& prepared,
    uint64_t top_k, const std::map<std::string, std::string>& filters,
    const std::optional<DocIdSet>& allowed_ids) {
  const bool timings_on = std::getenv("KELVARIN_QUERY_TIMINGS") != nullptr;
  if (snapshot == nullptr) return QueryOutput{};
  const auto* single_layout = std::get_if<config::MemoryIndexSnapshot::Single>(&snapshot->layout);
  if (single_layout == nullptr) return Error("segmented index layouts are not available yet");
  const auto& single = *single_layout;
  // A snapshot without its index answers like no snapshot rather than dereferencing null.
  if (single.index == nullptr) return QueryOutput{};
  const MemoryIndex& index = *single.index;

  const index::model::Stopwatch filter_clock;
  const bool semantics_empty =
      !semantic_store.holds_relation() && !semantic_store.holds_document_state();
  const std::string& original_query = prepared.analysis().original_query;
  std::vector<std::string_view> superseded;
  if (!semantics_empty && !semantic_relations::is_historical_query(original_query)) {
    superseded = semantic_store.superseded_document_ids();
  }
  const bool superseded_in_force = !superseded.empty();

  Restrictions restrictions = single_index_restrictions(index, documents, filters, allowed_ids,
                                                        superseded_in_force, superseded);

  if (timings_on) {
    const std::string line =
        fmt::format("query_timing filter_ms={:.3f} filters={} segments={} semantics_empty={}\n",
                    filter_clock.elapsed_ms(), filters.size(), 1, semantics_empty);
    std::fputs(line.c_str(), stderr);
  }

  // Without a current-filter bitmap the superseded documents are held back through the id list;
  // every document of the store is a candidate.
  std::vector<std::string_view> candidates;
  if (!restrictions.current_filter && superseded_in_force) {
    candidates.reserve(documents.size());
    for (const auto& entry : documents)
      candidates.push_back(entry.first);
  }
  const std::optional<DocIdSet> allowed =
      prepared.semantic_allowed_doc_ids(std::move(restrictions.ids), semantic_store, candidates);

  index::model::TemporalQueryContext context = prepared.temporal_context();
  if (restrictions.current_filter) {
    context.allowed_doc_bitmap = &*restrictions.current_filter;
  } else if (restrictions.all_filter && !allowed) {
    context.allowed_doc_bitmap = &*restrictions.all_filter;
  } else if (allowed) {
    context.allowed_doc_ids = &*allowed;
  }

  std::optional<std::string_view> reference_date;
  if (prepared.reference_date()) reference_date = *prepared.reference_date();
  QueryOutput out = index.query_with_temporal_context_at_and_statistics_with_local_terms(
      prepared.analysis().augmented_query, top_k, context, reference_date, nullptr, {});

  out.results = prepared.annotate_semantic_results(std::move(out.results), semantic_store, top_k);
  return out;
}

}  // namespace kelvarin::pipeline::persistence
