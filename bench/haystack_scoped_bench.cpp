// The question-scoped haystack benchmark's costs: per question, the write of its haystack into a
// fresh memory service and the search of each retrieval path (plain, CombSUM, RRF, PRF, RM3, Bo1),
// with heuristic entities, as the haystack_scoped_benchmark program runs them.
//
//   python3 bench/make_lme_synthetic.py 7 /tmp/lme50.json --questions 50
//       --sessions-per-haystack 45 --turns 10 --distinct-sessions 1500
//   build/haystack_scoped_bench /tmp/lme50.json [LIMIT]
//   taskset -c 0,1 build/haystack_scoped_bench /tmp/lme50.json     to see it on two cores
//
// Every path gets a store of its own per question, so that no search profits from another's
// caches. Prints one line per question and path (ingest and search milliseconds, MRR), then per
// path the search p50 and p95, its p50 against the plain path's, and the mean recall@5 and MRR.
// Targets (2 cores): plain search p50 under 30 ms; every variant's p50 within 2.5x of plain; the
// ingest of one haystack under 1.5 s (the largest). Recall figures are printed, not targets.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evaluation/bench_support.hpp"
#include "evaluation/haystack_scoped_benchmark.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/figures.hpp"
#include "support/usage.hpp"

namespace {

namespace scoped = kelvarin::evaluation::haystack_scoped_benchmark;
using kelvarin::bench::quantile;
using kelvarin::evaluation::bench_support::elapsed_ms;

struct PathFigures {
  scoped::SearchPath path = scoped::SearchPath::Plain;
  const char* name = "";
  std::vector<double> search_ms;
  std::vector<double> ingest_ms;
  double recall_at_5 = 0.0;
  double mrr = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: haystack_scoped_bench FILE [LIMIT]\n"
      "  Per question of the LongMemEval FILE (the first LIMIT only), the write of its haystack\n"
      "  into a fresh memory service and the search of each retrieval path, with heuristic\n"
      "  entities. bench/make_lme_synthetic.py writes such a file.\n");
  usage.answer_help(argc, argv);
  if (argc < 2 || argc > 3) usage.fail();
  const std::optional<std::uint64_t> limit =
      argc == 3 ? std::optional<std::uint64_t>(usage.count(argv[2], "LIMIT")) : std::nullopt;
  auto loaded = kelvarin::evaluation::longmemeval_dataset::scoped::load(argv[1]);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  const std::vector<scoped::LongMemEvalEntry> entries =
      scoped::select_entries(std::move(*loaded), limit, std::nullopt);

  scoped::RunSettings settings;
  settings.ks = {1, 3, 5, 10};
  settings.ner_provider = kelvarin::pipeline::config::Tier1NerProvider::Heuristic;
  const kelvarin::pipeline::config::PipelineOptions options = scoped::store_options(settings);
  const std::uint64_t depth = scoped::ranking_depth(settings.ks);
  const std::uint64_t fetch = scoped::fetch_count(depth);

  std::array<PathFigures, 6> paths;
  const std::array<std::pair<scoped::SearchPath, const char*>, 6> named = {{
      {scoped::SearchPath::Plain, "plain"},
      {scoped::SearchPath::CombSum, "combsum"},
      {scoped::SearchPath::Rrf, "rrf"},
      {scoped::SearchPath::Prf, "prf"},
      {scoped::SearchPath::Rm3, "rm3"},
      {scoped::SearchPath::Bo1, "bo1"},
  }};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    paths[i].path = named[i].first;
    paths[i].name = named[i].second;
  }
  fmt::print("file: {}\nquestions: {}\ncores: {}\n", argv[1], entries.size(),
             kelvarin::bench::usable_cores());
  for (const scoped::LongMemEvalEntry& entry : entries) {
    const std::vector<scoped::AddRequest> requests = scoped::haystack_requests(entry);
    for (PathFigures& figures : paths) {
      kelvarin::services::MemoryService service = kelvarin::services::MemoryService::new_(
          kelvarin::pipeline::store::IndexStore::new_(options));
      const auto ingest_start = std::chrono::steady_clock::now();
      if (!requests.empty()) {
        auto written = service.add_batch(requests);
        if (!written.ok()) {
          std::fprintf(stderr, "%s\n", written.error().message().c_str());
          return 1;
        }
      }
      const double ingest_ms = elapsed_ms(ingest_start);
      const auto search_start = std::chrono::steady_clock::now();
      auto hits = scoped::run_search_path(entry, figures.path, service, fetch);
      const double search_ms = elapsed_ms(search_start);
      if (!hits.ok()) {
        std::fprintf(stderr, "%s\n", hits.error().message().c_str());
        return 1;
      }
      const scoped::QueryMetrics q =
          scoped::score_question(entry, *hits, settings.ks, depth, search_ms);
      figures.search_ms.push_back(search_ms);
      figures.ingest_ms.push_back(ingest_ms);
      figures.recall_at_5 += q.recall_at_k.at(5);
      figures.mrr += q.mrr;
      fmt::print("{} {:<7} messages={} ingest={:.1f}ms search={:.2f}ms mrr={:.3f}\n",
                 entry.question_id, figures.name, requests.size(), ingest_ms, search_ms, q.mrr);
    }
  }
  if (entries.empty()) return 0;

  const double n = static_cast<double>(entries.size());
  const double plain_p50 = quantile(paths[0].search_ms, 0.5);
  double ingest_max = 0.0;
  std::vector<double> all_ingest;
  fmt::print("\n{:<8} {:>10} {:>10} {:>8} {:>10} {:>8}\n", "path", "search p50", "search p95",
             "x plain", "recall@5", "MRR");
  for (const PathFigures& figures : paths) {
    const double p50 = quantile(figures.search_ms, 0.5);
    fmt::print("{:<8} {:>8.2f}ms {:>8.2f}ms {:>8.2f} {:>10.3f} {:>8.3f}\n", figures.name, p50,
               quantile(figures.search_ms, 0.95), plain_p50 > 0 ? p50 / plain_p50 : 0.0,
               figures.recall_at_5 / n, figures.mrr / n);
    for (const double ms : figures.ingest_ms) {
      ingest_max = std::max(ingest_max, ms);
      all_ingest.push_back(ms);
    }
  }
  fmt::print("\ningest per haystack: p50 {:.1f} ms, max {:.1f} ms\n", quantile(all_ingest, 0.5),
             ingest_max);
  fmt::print("target plain search p50 < 30 ms: {}\n", kelvarin::bench::verdict(plain_p50 < 30.0));
  bool variants_met = true;
  for (std::size_t i = 1; i < paths.size(); ++i)
    variants_met = variants_met && quantile(paths[i].search_ms, 0.5) <= 2.5 * plain_p50;
  fmt::print("target variants within 2.5x of plain: {}\n", kelvarin::bench::verdict(variants_met));
  fmt::print("target ingest of one haystack < 1.5 s: {}\n",
             kelvarin::bench::verdict(ingest_max < 1500.0));
  return 0;
}
