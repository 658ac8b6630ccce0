/*
 * Answers one command-line search from the project's query index and prints it as JSON. Control
 * runs from the cached or freshly built index, through an in-memory service over it, to the read
 * view that the search, the aggregation and the context builder share. Both commands prepare the
 * query once and search through the same helper; they differ in how many hits they request and in
 * what they make of them. A step that fails returns its error early, so no answer is printed
 * unless it is complete.
 */
#include "engine/query.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/analysis.hpp"
#include "engine/llm_context.hpp"
#include "engine/query_cache.hpp"
#include "engine/support.hpp"
#include "index/aggregate.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/query_plan.hpp"
#include "services/memory_service.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::engine::query {

namespace {

using Clock = std::chrono::steady_clock;

// The search of both commands over their one plan of the query: as user "cli", no session, no
// metadata filter, no reference date.
Result<std::vector<index::model::SearchResult>> search(
    const services::MemoryReadView& view,
    const kelvarin::query::query_plan::PreparedQuery& prepared, std::uint64_t top_k) {
  return view.search_prepared(prepared, "cli", top_k, {}, nullptr);
}

// The view's index, which the aggregation and the context builder read. A view of a service made
// from a query index always has one; an empty index stands in otherwise, so that they find no
// record.
const index::model::MemoryIndex& service_index(const services::MemoryReadView& view) {
  // Static because the function returns a reference: the fallback must outlive the call.
  static const index::model::MemoryIndex kEmpty{};
  const index::model::MemoryIndex* index = view.query_index();
  return index != nullptr ? *index : kEmpty;
}

// Whole milliseconds, rounded down: a search of 1.9 ms gives 1, and one under a millisecond gives
// 0. The steady clock cannot run backwards, so the cast to unsigned never sees a negative
// duration.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

Result<services::MemoryService> query_service(const cli::Args& args,
                                              const query_cache::QueryCacheSettings& settings,
                                              const query_cache::QueryIndex& index) {
  // The options name the same index folder that the cache derives from these settings, so the
  // settings passed here must be the ones the index was obtained with.
  return services::MemoryService::from_query_index(
      index.index,
      analysis::memory_index_pipeline_options(
          args, query_cache::query_cache_index_dir(settings).string()),
      index.relations);
}

Result<llm_context::QueryOutput> plain_query(const services::MemoryReadView& view,
                                             const std::string& text, std::uint64_t result_count) {
  // A request for 0 becomes 1 and one for 200 becomes 50. The same bound limits the search and is
  // handed to the aggregation.
  const std::uint64_t n = std::clamp<std::uint64_t>(result_count, 1, kMaxPlainQueryHits);
  const Clock::time_point start = Clock::now();
  // The printed analysis is the plan's that the search runs on.
  const kelvarin::query::query_plan::PreparedQuery prepared =
      kelvarin::query::query_plan::PreparedQuery::new_(text);
  llm_context::QueryOutput output;
  output.analysis = prepared.analysis();
  KELVARIN_ASSIGN_OR_RETURN(output.results, search(view, prepared, n));
  // Taken before the aggregation, so the reported time covers preparing the query and searching
  // only.
  output.elapsed_ms = elapsed_ms(start);
  output.query = text;
  // The hits actually found, which can be fewer than requested: 3 when 5 were asked for and 3
  // matched.
  output.result_count = output.results.size();
  output.aggregation = index::build_aggregate_output(service_index(view), prepared.classification(),
                                                     text, output.results, n);
  return output;
}

Result<llm_context::LlmContextOutput> context_request(const services::MemoryReadView& view,
                                                      const std::string& text,
                                                      const std::string& corpus_path,
                                                      std::uint64_t result_count,
                                                      cli::LlmChunkStrategy strategy) {
  const std::uint64_t n = std::clamp<std::uint64_t>(result_count, 1, kMaxContextChunks);
  const Clock::time_point start = Clock::now();
  const kelvarin::query::query_plan::PreparedQuery prepared =
      kelvarin::query::query_plan::PreparedQuery::new_(text);
  // The search may fetch more hits than chunks are wanted: for 5 chunks it asks for 20 hits, for
  // 30 it asks for 30. The builder receives n separately, as its chunk limit.
  KELVARIN_ASSIGN_OR_RETURN(std::vector<index::model::SearchResult> hits,
                            search(view, prepared, std::max(n, kMinContextHits)));
  const std::uint64_t elapsed = elapsed_ms(start);
  return llm_context::build_llm_context_output(service_index(view), text, corpus_path, elapsed,
                                               hits, strategy, n);
}

std::string query_text(const llm_context::QueryOutput& output) {
  return common::json::to_text(output, common::json::Style::kPretty) + "\n";
}

std::string context_text(const llm_context::LlmContextOutput& output, bool simplified) {
  if (!simplified) return common::json::to_text(output, common::json::Style::kPretty) + "\n";
  nlohmann::json tree = llm_context::to_json_tree(output);
  // Made explicitly as an array so that an answer without chunks prints [] and not null.
  nlohmann::json texts = nlohmann::json::array();
  for (const llm_context::LlmContextChunk& chunk : output.top_chunks)
    texts.push_back(chunk.text);
  tree["top_chunks"] = std::move(texts);
  // Invalid UTF-8 in a chunk is replaced with U+FFFD; the library's default handler would throw
  // here instead.
  return tree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Status run(const cli::Args& args, const workspace::config::Config& config) {
  KELVARIN_TRY_STATUS(support::require_existing_path(args.path));
  // The graph is made only when the cache cannot answer: the build is its only reader.
  KELVARIN_ASSIGN_OR_RETURN(query_cache::QueryIndex index,
                            query_cache::cached_query_index(
                                args, config, [&] { return support::project_graph(args, config); },
                                "unable to persist query cache"));
  KELVARIN_ASSIGN_OR_RETURN(
      services::MemoryService service,
      query_service(args, query_cache::query_cache_settings(args, config), index));
  // Held rather than returned at once, so that a failed print still reaches the hand-over below.
  Status printed = ok_status();
  if (args.llm_context) {
    KELVARIN_ASSIGN_OR_RETURN(llm_context::LlmContextOutput output,
                              context_request(service.reads(), *args.llm_context, args.path,
                                              args.result_count, args.llm_chunk_strategy));
    printed = support::print(context_text(output, args.simplified));
  } else {
    // The query is dereferenced without a test: a caller must have set it whenever no context
    // request is given.
    KELVARIN_ASSIGN_OR_RETURN(llm_context::QueryOutput output,
                              plain_query(service.reads(), *args.query, args.result_count));
    printed = support::print(query_text(output));
  }
  // The answer is out: the index and the service go with the process, not piece by piece.
  support::keep_until_exit(std::move(service));
  // Both objects are moved from by now, so nothing after this point may use them.
  support::keep_until_exit(std::move(index));
  return printed;
}

}  // namespace kelvarin::engine::query
