// The search commands of the command line: a plain query (--query) and a language-model context
// request (--llm-context), answered as pretty JSON from the project's query index, which the query
// cache keeps beside the working directory.
//
//   run(args, config);   // the whole command: cached or built index, service, search, output
//
// The steps are public so that the benchmark can time each one.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "engine/llm_context.hpp"
#include "engine/query_cache.hpp"
#include "workspace/config.hpp"

namespace kelvarin::services {
class MemoryReadView;
class MemoryService;
}  // namespace kelvarin::services

namespace kelvarin::engine::query {

// A plain query asks for --result-count hits (5 unless given), clamped to 1..=50, and
// aggregates over them.
inline constexpr std::uint64_t kPlainQueryHits = 5;
inline constexpr std::uint64_t kMaxPlainQueryHits = 50;
// A context request returns 1..=50 chunks, chosen from at least 20 hits.
inline constexpr std::uint64_t kMaxContextChunks = 50;
inline constexpr std::uint64_t kMinContextHits = 20;

// Runs the context request when --llm-context is given (its text wins over --query), else the
// plain query. A corpus path that names nothing fails (support::require_existing_path) before
// anything is read or written.
Status run(const cli::Args& args, const workspace::config::Config& config);

// ---- the steps of run, in order ----------------------------------------------------------------

// An in-memory memory service over the query index, which it shares, with the index's relation
// store taken from its query view.
Result<services::MemoryService> query_service(const cli::Args& args,
                                              const query_cache::QueryCacheSettings& settings,
                                              const query_cache::QueryIndex& index);

// The plain query's answer: analysis, the first `result_count` hits (clamped to 1..=50) and the
// count or sum answer over them. The query is planned once; the analysis printed is the one the
// search ran on.
Result<llm_context::QueryOutput> plain_query(const services::MemoryReadView& view,
                                             const std::string& text,
                                             std::uint64_t result_count = kPlainQueryHits);

// The context request's answer: `result_count` clamped to 1..=50 chunks of the hits.
Result<llm_context::LlmContextOutput> context_request(const services::MemoryReadView& view,
                                                      const std::string& text,
                                                      const std::string& corpus_path,
                                                      std::uint64_t result_count,
                                                      cli::LlmChunkStrategy strategy);

// The answers as printed: pretty JSON and a line feed. The simplified context is a generic JSON
// value (every object's keys sorted by name) whose "top_chunks" holds only the chunks' texts.
std::string query_text(const llm_context::QueryOutput& output);
std::string context_text(const llm_context::LlmContextOutput& output, bool simplified);

}  // namespace kelvarin::engine::query
