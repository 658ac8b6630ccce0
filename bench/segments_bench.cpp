// Segmented index build versus reopen with the cached catalog, over generated records.
//
//   build/segments_bench [RECORDS [GROUPS]]     (default: 50000 500)
//
// Prints the time of the group build (grouping plus one memory index with its full-text
// directory per group), of the catalog build (every segment's routing summary and connection
// profile, the postings, and the write of the cache file), of the cached catalog load, and of
// the whole reopen from built segments (check, fingerprint, catalog load, corpus statistics).
// The catalog should load at least 10x faster than it builds. The first build and load are printed,
// then the best of four of each. Last, the routing time per query of every strategy (p50 and p99
// over generated three-word queries); run it at 10000 100 and at 100000 1000 to compare: strategies
// 0, 2, 3, 6 and 7 should stay under 1 ms, and every strategy but 1 (which merges every segment's
// maps per query) within 1.5x from 100 to 1,000 groups.
//
// Then the store's edit path: a one-document refresh (the segment of the edited record rebuilt,
// the others carried over, the catalog patched; no persist) against the full group build
// (segments and catalog), and a checkpoint of the refreshed index (records, lifecycle and
// manifest files) with the sweep of the stale segment directory and catalog files after it.
// Targets: the refresh under 5% of the full group build; the sweep under 10% of the checkpoint.
//
// Last, the query time per query (top 10, p50 and p99) of the segmented paths (corpus statistics
// over 5 routed segments, adaptive routing with enrichment over 5, the same fused with the
// corpus-wide pass over every segment) and of one index over the same records: the adaptive p50
// should be at most half the single index's.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/model/memory_index.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "segments/catalog/cache.hpp"
#include "segments/fusion.hpp"
#include "segments/query/corpus_stats.hpp"
#include "segments/query/routed.hpp"
#include "segments/routing/router.hpp"
#include "segments/segmented.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::records::DocRecord;
using kelvarin::segments::catalog::SegmentCatalog;
using kelvarin::segments::model::MemoryIndexSegment;
using kelvarin::segments::segmented::SegmentedMemoryIndex;
namespace catalog = kelvarin::segments::catalog;
namespace model = kelvarin::segments::model;

// A vocabulary of pronounceable words, so that stemming and the key form do real work.
std::vector<std::string> make_vocabulary(std::mt19937& rng, size_t size) {
  static const char* syllables[] = {"ka", "lo", "mi",  "ter", "sun",  "ver", "ing", "dra", "pol",
                                    "ne", "ru", "sta", "gen", "tion", "ba",  "qui", "zor", "el"};
  std::vector<std::string> words;
  words.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k)
      w += syllables[rng() % std::size(syllables)];
    if (rng() % 5 == 0) w += "s";
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<DocRecord> make_records(size_t count, size_t groups, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> vocab = make_vocabulary(rng, 20000);
  const std::vector<std::string> people = make_vocabulary(rng, 400);
  // Zipf-like word choice: a few words are everywhere, most are rare.
  auto word = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return vocab[static_cast<size_t>(std::pow(u, 3.0) * (vocab.size() - 1))];
  };
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  };
  std::vector<DocRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DocRecord r;
    r.doc_id = fmt::format("doc:{:016x}", (uint64_t{seed} << 40) ^ (i * 0x9E3779B97F4A7C15ull));
    r.source = fmt::format("memory/{}.md", i);
    r.timestamp = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
    r.group_id = fmt::format("session-{:04}", i % groups);
    r.probable_topic = sentence(2);
    r.headings = {sentence(3)};
    r.content = sentence(30) + ". " + people[i % people.size()] + " visited " + word() +
                " and planned " + sentence(25) + ".\n" + sentence(30);
    r.doc_length = r.content.size();
    r.temporal_terms = {"last week", i % 2 ? "yesterday" : "this morning"};
    r.content_hash = fmt::format("{:064x}", i * 2654435761u);
    r.semantic_tags = {"note", fmt::format("topic-{}", i % 17)};
    for (int k = 0; k < 3; ++k) {
      kelvarin::records::Tier1Entity e;
      e.text = k == 0 ? people[i % people.size()] : word();
      e.label = k == 0 ? "PERSON" : "ORG";
      e.score = 0.5f + 0.1f * static_cast<float>(k);
      e.source = k == 2 ? "quiset-np" : "bench";
      r.key_entities.push_back(std::move(e));
    }
    for (int k = 0; k < 5; ++k) {
      kelvarin::records::RankedTerm t;
      t.term = k == 0 ? word() + " planning" : word();
      t.score = 1.0f / static_cast<float>(k + 1);
      t.source = "bench";
      r.important_terms.push_back(std::move(t));
    }
    records.push_back(std::move(r));
  }
  return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three words of a random record's content per query, so that every query routes somewhere.
std::vector<std::string> make_queries(const std::vector<DocRecord>& records, size_t count) {
  std::mt19937 rng(7);
  std::vector<std::string> queries;
  for (size_t q = 0; q < count; ++q) {
    const std::string& content = records[rng() % records.size()].content;
    std::vector<std::string> words;
    size_t at = 0;
    while (at < content.size()) {
      const size_t end = std::min(content.find(' ', at), content.size());
      if (end > at) words.push_back(content.substr(at, end - at));
      at = end + 1;
    }
    std::string query;
    for (int k = 0; k < 3 && !words.empty(); ++k) {
      if (!query.empty()) query += ' ';
      query += words[rng() % words.size()];
    }
    queries.push_back(std::move(query));
  }
  return queries;
}

void print_routing_times(const SegmentedMemoryIndex& index,
                         const std::vector<std::string>& queries) {
  using kelvarin::segments::routing::SegmentRoutingStrategy;
  const kelvarin::query::TemporalQueryContext context;
  std::printf("routing per query (%zu queries, %zu segments):\n", queries.size(),
              index.segments.size());
  for (SegmentRoutingStrategy strategy :
       kelvarin::segments::routing::kAllSegmentRoutingStrategies) {
    // Strategy 1 merges every segment's maps per query: a few queries show its cost.
    const size_t runs = strategy == SegmentRoutingStrategy::DistributionDivergence
                            ? std::min<size_t>(20, queries.size())
                            : queries.size();
    std::vector<double> ms;
    size_t routed = 0;
    for (size_t q = 0; q < runs; ++q) {
      const auto start = std::chrono::steady_clock::now();
      const auto routes =
          kelvarin::segments::routing::route_segments_with_temporal_context_and_corpus_stats(
              queries[q], index.segments, strategy, context, index.catalog);
      ms.push_back(seconds_since(start) * 1000.0);
      routed += routes.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  strategy %d   p50 %8.3f ms   p99 %8.3f ms   (%.1f routes per query)\n",
                static_cast<int>(strategy), ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                static_cast<double>(routed) / static_cast<double>(runs));
  }
}

struct Percentiles {
  double p50 = 0.0;
  double p99 = 0.0;
};

template <typename Query>
Percentiles time_queries(const std::vector<std::string>& queries, size_t runs, Query&& query) {
  std::vector<double> ms;
  for (size_t q = 0; q < runs && q < queries.size(); ++q) {
    const auto start = std::chrono::steady_clock::now();
    query(queries[q]);
    ms.push_back(seconds_since(start) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// The segmented query paths against one index over the same records, top 10 per query.
void print_query_times(const SegmentedMemoryIndex& index, std::vector<DocRecord> records,
                       const std::vector<std::string>& queries) {
  using kelvarin::index::model::SearchResult;
  using kelvarin::segments::routing::SegmentRoutingStrategy;
  namespace query = kelvarin::segments::query;
  constexpr size_t kTopK = 10;
  constexpr size_t kRoutes = 5;
  const kelvarin::query::TemporalQueryContext context;

  auto start = std::chrono::steady_clock::now();
  const auto single =
      kelvarin::index::model::MemoryIndex::from_records_internal(std::move(records));
  std::printf("%-34s %10.3f s\n", "single index build (in memory)", seconds_since(start));

  const query::SegmentCorpus corpus{index.segments, index.catalog, index.generation};
  auto request_of = [&](const std::string& q) {
    return kelvarin::index::model::QueryRequest{.query = q,
                                                .top_k = kTopK,
                                                .context = &context,
                                                .global_statistics = &index.global_statistics};
  };
  auto segmented = [&](const std::string& q) {
    return query::query_top_segments_with_corpus_stats_and_strategy(
               request_of(q), corpus,
               {.route_limit = kRoutes, .routing_strategy = SegmentRoutingStrategy::Sparse})
        .results;
  };
  auto adaptive = [&](const std::string& q) {
    return query::query_top_segments_with_enrichment_and_strategy(
               request_of(q), corpus, kRoutes, SegmentRoutingStrategy::Sparse,
               query::strategy::Adaptive{kRoutes, kRoutes, std::nullopt})
        .results;
  };
  auto fused = [&](const std::string& q) {
    const std::vector<SearchResult> routed = adaptive(q);
    const query::CorpusStatsRouting every_segment{
        .route_limit = index.segments.size(),
        .all_segments = true,
        .routing_strategy = SegmentRoutingStrategy::Sparse};
    const auto wide = query::query_top_segments_with_corpus_stats_and_strategy(
        request_of(q), corpus, every_segment);
    const std::array<std::span<const SearchResult>, 2> lists = {
        std::span<const SearchResult>(routed), std::span<const SearchResult>(wide.results)};
    return kelvarin::segments::fusion::reciprocal_rank_fusion(lists, kTopK);
  };
  auto whole = [&](const std::string& q) {
    return single.query({.query = q, .top_k = kTopK, .context = &context}).results;
  };

  // The fused pass queries every segment by design: a few queries show its cost.
  const size_t runs = queries.size();
  const size_t fused_runs = std::min<size_t>(20, queries.size());
  std::printf("query per query (top %zu, %zu segments, %zu routes):\n", kTopK,
              index.segments.size(), kRoutes);
  const Percentiles single_times = time_queries(queries, runs, whole);
  const Percentiles segmented_times = time_queries(queries, runs, segmented);
  const Percentiles adaptive_times = time_queries(queries, runs, adaptive);
  const Percentiles fused_times = time_queries(queries, fused_runs, fused);
  auto row = [](const char* name, Percentiles p, size_t n) {
    std::printf("  %-26s p50 %9.3f ms   p99 %9.3f ms   (%zu queries)\n", name, p.p50, p.p99, n);
  };
  row("single index", single_times, runs);
  row("Segmented", segmented_times, runs);
  row("Adaptive", adaptive_times, runs);
  row("Adaptive with fusion", fused_times, fused_runs);
  const double ratio = adaptive_times.p50 / single_times.p50;
  std::printf("  Adaptive p50 / single p50 %.2f%s\n", ratio,
              ratio > 0.5 ? "  (above the 0.5 target)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: segments_bench [RECORDS [GROUPS]]\n"
      "  Segmented index build against reopen with the cached catalog, over RECORDS generated\n"
      "  records (default 50000) in GROUPS groups (default 500), then the routing time per\n"
      "  query of every strategy.\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const size_t record_count = argc > 1 ? usage.count(argv[1], "RECORDS", 1) : 50000;
  const size_t group_count = argc > 2 ? usage.count(argv[2], "GROUPS", 1) : 500;
  const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     fmt::format("kelvarin-segments-bench-{}", ::getpid());
  const std::string lexical_root = (work / "segment-lexical").string();
  std::filesystem::create_directories(work);

  const std::vector<DocRecord> records = make_records(record_count, group_count, 28);
  std::printf("%zu records in %zu groups\n", record_count, group_count);

  // Group build: what the build by group id does before the catalog.
  auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::vector<DocRecord>> groups;
  for (const DocRecord& r : records)
    groups[kelvarin::segments::segmented::group_key(r)].push_back(r);
  std::vector<MemoryIndexSegment> segments;
  for (auto& [key, members] : groups) {
    segments.push_back(
        model::build_memory_index_segment_with_lexical_root(key, std::move(members), lexical_root));
  }
  const double group_s = seconds_since(start);
  std::printf("%-34s %10.3f s\n", "group build", group_s);

  const std::string fingerprint = catalog::catalog_fingerprint(segments);
  const std::string cache_path = catalog::catalog_cache_path(lexical_root, fingerprint);

  // The first build and load run on a fresh heap, as a process opening a store does; the best of
  // three further runs shows the steady cost on a machine that other work may be slowing down.
  start = std::chrono::steady_clock::now();
  const SegmentCatalog built = SegmentCatalog::load_or_build(segments, 1, cache_path, fingerprint);
  const double first_build_s = seconds_since(start);
  std::printf("%-34s %10.3f s   (%ju bytes cached)\n", "catalog build and cache write",
              first_build_s, static_cast<uintmax_t>(std::filesystem::file_size(cache_path)));

  start = std::chrono::steady_clock::now();
  const SegmentCatalog loaded = SegmentCatalog::load_or_build(segments, 2, cache_path, fingerprint);
  const double first_load_s = seconds_since(start);
  if (loaded.generation != 2 || loaded.summaries.size() != built.summaries.size()) {
    std::fprintf(stderr, "the cached catalog was not loaded\n");
    return 1;
  }
  const double first_ratio = first_build_s / first_load_s;
  std::printf("%-34s %10.3f s   build/load %.1fx%s\n", "cached catalog load", first_load_s,
              first_ratio, first_ratio < 10.0 ? "  (below the 10x target)" : "");

  double best_build_s = first_build_s;
  double best_load_s = first_load_s;
  for (int run = 0; run < 3; ++run) {
    start = std::chrono::steady_clock::now();
    { const SegmentCatalog again = SegmentCatalog::from_segments(segments, 1); }
    best_build_s = std::min(best_build_s, seconds_since(start));
    start = std::chrono::steady_clock::now();
    {
      const SegmentCatalog again =
          SegmentCatalog::load_or_build(segments, 2, cache_path, fingerprint);
    }
    best_load_s = std::min(best_load_s, seconds_since(start));
  }
  const double best_ratio = best_build_s / best_load_s;
  std::printf("%-34s %10.3f s\n", "catalog build, best of 4", best_build_s);
  std::printf("%-34s %10.3f s   build/load %.1fx%s\n", "cached catalog load, best of 4",
              best_load_s, best_ratio, best_ratio < 10.0 ? "  (below the 10x target)" : "");

  start = std::chrono::steady_clock::now();
  auto reopened = SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root(
      segments, 3, lexical_root);
  const double reopen_s = seconds_since(start);
  if (!reopened.ok()) {
    std::fprintf(stderr, "reopen failed: %s\n", reopened.error().message().c_str());
    return 1;
  }
  std::printf("%-34s %10.3f s   (check, fingerprint, cached catalog, statistics)\n",
              "cached reopen from segments", reopen_s);

  print_routing_times(reopened.value(), make_queries(records, 200));

  // ---- the store's edit path ----------------------------------------------------------------
  const double full_build_s = group_s + first_build_s;
  std::printf("%-34s %10.3f s   (segments %.3f s + catalog %.3f s)\n", "full group build",
              full_build_s, group_s, first_build_s);
  kelvarin::records::RecordMap by_id;
  for (const DocRecord& r : records)
    by_id.insert_or_assign(r.doc_id, r);
  const SegmentedMemoryIndex* current = &reopened.value();
  std::optional<SegmentedMemoryIndex> refreshed;
  double best_refresh_s = 1e9;
  for (int run = 0; run < 3; ++run) {
    DocRecord& edited = by_id.at(records[static_cast<size_t>(run) * 7919 % records.size()].doc_id);
    edited.content += " An edit.";
    edited.content_hash = fmt::format("{:064x}", 0xedu + static_cast<unsigned>(run));
    start = std::chrono::steady_clock::now();
    auto next = SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        *current, by_id, {edited.doc_id}, 10 + static_cast<uint64_t>(run), lexical_root);
    best_refresh_s = std::min(best_refresh_s, seconds_since(start));
    if (!next.ok()) {
      std::fprintf(stderr, "refresh failed: %s\n", next.error().message().c_str());
      return 1;
    }
    refreshed.emplace(std::move(next).value());
    current = &*refreshed;
  }
  const double refresh_share = best_refresh_s / full_build_s * 100.0;
  std::printf("%-34s %10.3f s   %.2f%% of the full group build%s\n",
              "one-document refresh, best of 3", best_refresh_s, refresh_share,
              refresh_share >= 5.0 ? "  (above the 5% target)" : "");

  // The checkpoint of the last refresh, then its sweep (the directories the refreshes left).
  kelvarin::pipeline::store::StorePaths paths;
  paths.root = work;
  paths.lexical_dir = work / "lexical";
  paths.semantic_dir = work / "semantic";
  paths.metadata_path = work / "metadata.json";
  std::filesystem::create_directories(*paths.semantic_dir);
  namespace store = kelvarin::pipeline::store;
  const kelvarin::records::ChunkLifecycleMap lifecycle;
  start = std::chrono::steady_clock::now();
  auto prepared = store::prepare_semantic_state(nullptr, by_id, lifecycle);
  const std::string manifest_json = refreshed->manifest().to_json_pretty();
  if (!prepared.ok() || !store::persist_prepared_semantic_state(paths, *prepared).ok() ||
      !store::persist_segment_manifest_bytes(paths, manifest_json).ok()) {
    std::fprintf(stderr, "checkpoint failed\n");
    return 1;
  }
  const double checkpoint_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const auto report = kelvarin::pipeline::store::sweep_segment_files(paths, *refreshed);
  const double sweep_s = seconds_since(start);
  const double sweep_share = sweep_s / checkpoint_s * 100.0;
  std::printf("%-34s %10.3f s\n", "checkpoint (records, manifest)", checkpoint_s);
  std::printf(
      "%-34s %10.3f s   %.1f%% of the checkpoint%s   (%ju directories, %ju catalog "
      "files removed)\n",
      "sweep after it", sweep_s, sweep_share, sweep_share >= 10.0 ? "  (above the 10% target)" : "",
      static_cast<uintmax_t>(report.removed_directories),
      static_cast<uintmax_t>(report.removed_catalog_files));

  print_query_times(reopened.value(), records, make_queries(records, 200));

  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
