// Times the command engine's project commands on the generated Markdown workspace against the
// walk and graph build alone. --show-headings and --tier0-index-out only add output to that
// build, so each should take at most 1.1 times as long; --analyze (and --show-concepts, which does
// the same work) at most 2 times; each graph export, at every level as JSON and as DOT, at most
// 1.3 times. --export-ontology builds the corpus's memory index first, so it is measured against
// the walk, graph build and index build (heuristic entities) and should take at most 1.2 times
// as long.
//
//   engine_bench [pages=5000] [bytes_per_page=10000] [repeats=5] [only]
//
// With `only`, just the commands whose names contain it run (the build always does).
//
// "query cache": the review's cache on the same files. The corpus fingerprint is measured against
// the walk and graph build and should take at most a quarter of it; the cache load (record read
// and parse, binary core load, full-text index open) against the index build it saves (heuristic
// entities, full-text index written to the cache, the graph already built), which should take at
// least 20 times as long. The record parse is also shown alone.
//
// "kelvarin query": a warm plain query (the cache built by a first run) through the engine, and
// its steps timed apart: corpus fingerprint, graph build, cache load, service creation, search
// (analysis, search and aggregation) and output (the JSON text), over a set of queries. The
// search and output together should take under 20 ms at the median and at most 2 times the
// single-index query entry (MemoryIndex::query, 5 hits) on the same index.
//
// Each repeat runs the three in turn (so a busy machine slows all of them alike); the least wall
// and processor time of each is reported. The commands run through engine::run::run as the
// program would, with standard output sent to /dev/null.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "engine/analysis.hpp"
#include "engine/query.hpp"
#include "engine/query_cache.hpp"
#include "engine/run.hpp"
#include "engine/support.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/markdown_workspace.hpp"
#include "support/usage.hpp"
#include "workspace/config.hpp"
#include "workspace/graph/graph.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Best {
  double wall = 1e300;
  double cpu = 1e300;
};

// Runs `body` once and keeps the least times in `best`; false when it failed.
bool measure(Best& best, const std::function<bool()>& body) {
  const auto wall_start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  const bool ok = body();
  best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - wall_start).count());
  best.cpu = std::min(best.cpu, process_cpu_seconds() - cpu_start);
  return ok;
}

// Sends standard output to /dev/null for its lifetime.
class SilencedStdout {
 public:
  SilencedStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_;
};

// Runs one command line through the engine as the program does, its output silenced.
bool run_engine(kelvarin::cli::Args args) {
  SilencedStdout silenced;
  const kelvarin::Status status = kelvarin::engine::run::run(std::move(args));
  if (!status.ok())
    std::fprintf(stderr, "command failed: %s\n", status.error().to_string().c_str());
  return status.ok();
}

void report(const char* what, const Best& best, const Best& base) {
  std::printf("%-26s wall %7.3f s  cpu %7.3f s  %5.3fx wall  %5.3fx cpu\n", what, best.wall,
              best.cpu, best.wall / base.wall, best.cpu / base.cpu);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The steps of a warm plain query, each a list of wall times in seconds.
struct QuerySplit {
  std::vector<double> whole, fingerprint, graph, cache_load, service, search, output, core_query;
};

const char* const kBenchQueries[] = {"cache layer rollback",
                                     "how many replica shards",
                                     "Deploy Guide release train",
                                     "journal snapshot latency",
                                     "token budget window",
                                     "what does the Storage Team review",
                                     "Alice Martin",
                                     "segment planner",
                                     "API latency SLA",
                                     "rollback before release"};

// One warm pass: the whole command through the engine (one query), then its steps apart, the
// search and output for every query. False on a failure.
bool measure_query(const kelvarin::cli::Args& base, QuerySplit& split) {
  namespace engine = kelvarin::engine;
  kelvarin::cli::Args args = base;
  args.query = kBenchQueries[split.whole.size() % std::size(kBenchQueries)];
  auto start = Clock::now();
  if (!run_engine(args)) return false;
  split.whole.push_back(seconds_since(start));
  const kelvarin::workspace::config::Config config;
  start = Clock::now();
  const auto settings = engine::query_cache::query_cache_settings(base, config);
  const std::string fingerprint = engine::query_cache::corpus_fingerprint(base);
  split.fingerprint.push_back(seconds_since(start));
  // A warm query builds no graph; it is timed for scale.
  start = Clock::now();
  auto graph = engine::support::project_graph(base, config);
  split.graph.push_back(seconds_since(start));
  if (!graph.ok()) return false;
  start = Clock::now();
  auto index = engine::query_cache::load_cached_query_index(settings, fingerprint);
  split.cache_load.push_back(seconds_since(start));
  if (!index) return false;
  start = Clock::now();
  auto service = engine::query::query_service(base, settings, *index);
  split.service.push_back(seconds_since(start));
  if (!service.ok()) {
    std::fprintf(stderr, "service: %s\n", service.error().to_string().c_str());
    return false;
  }
  for (const char* text : kBenchQueries) {
    start = Clock::now();
    auto output = engine::query::plain_query(service->reads(), text);
    split.search.push_back(seconds_since(start));
    if (!output.ok()) return false;
    start = Clock::now();
    const std::string printed = engine::query::query_text(*output);
    split.output.push_back(seconds_since(start));
    if (printed.empty()) return false;
    start = Clock::now();
    const auto hits = index->index->query(text, engine::query::kPlainQueryHits);
    split.core_query.push_back(seconds_since(start));
  }
  return true;
}

// A project command measured against the graph build, with its target (a factor of the build's
// wall time).
struct Command {
  std::string name;
  double target;
  std::function<void(kelvarin::cli::Args&)> set;
};

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: engine_bench [PAGES [BYTES_PER_PAGE [REPEATS [ONLY]]]]\n"
      "  The command engine's project commands on a generated Markdown workspace of PAGES pages\n"
      "  (default 5000) of about BYTES_PER_PAGE bytes (default 10000), each timed REPEATS times\n"
      "  (default 5), against the walk and graph build alone. With ONLY, just the commands whose\n"
      "  names contain it run.\n");
  usage.answer_help(argc, argv);
  if (argc > 5) usage.fail();
  const size_t pages = argc > 1 ? usage.count(argv[1], "PAGES", 1) : 5000;
  const size_t bytes_per_page = argc > 2 ? usage.count(argv[2], "BYTES_PER_PAGE", 1) : 10000;
  const size_t repeats = argc > 3 ? usage.count(argv[3], "REPEATS", 1) : 5;
  const std::string only = argc > 4 ? argv[4] : "";
  auto selected = [&](const std::string& name) { return name.find(only) != std::string::npos; };

  char tmpl[] = "/tmp/kelvarin-engine-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path root = dir / "workspace";
  fs::create_directories(root);
  const size_t total_bytes = kelvarin::bench::write_markdown_workspace(root, pages, bytes_per_page);
  std::printf("workspace: %zu pages, %.1f MB, %zu repeats\n", pages + 1,
              static_cast<double>(total_bytes) / 1e6, repeats);

  kelvarin::cli::Args defaults;
  defaults.path = root.string();
  const std::string out = (dir / "out").string();
  auto graph_export = [&](kelvarin::cli::GraphExportFormat format, kelvarin::cli::GraphLevel level,
                          const char* file) {
    return [=](kelvarin::cli::Args& a) {
      a.export_graph = format;
      a.graph_level = level;
      a.graph_out = out + "/" + file;
    };
  };
  using Format = kelvarin::cli::GraphExportFormat;
  using Level = kelvarin::cli::GraphLevel;
  std::vector<Command> commands = {
      {"--show-headings", 1.1, [](kelvarin::cli::Args& a) { a.show_headings = true; }},
      {"--tier0-index-out", 1.1,
       [&](kelvarin::cli::Args& a) {
         a.tier0_index_out = out + "/tier0-index";
         a.tier0_index_out_given = true;
       }},
      {"--analyze", 2.0, [](kelvarin::cli::Args& a) { a.analyze = true; }},
      {"--show-concepts", 2.0, [](kelvarin::cli::Args& a) { a.show_concepts = true; }},
      {"export graph json doc", 1.3, graph_export(Format::Json, Level::Doc, "doc.json")},
      {"export graph dot doc", 1.3, graph_export(Format::Dot, Level::Doc, "doc.dot")},
      {"export graph json chunk", 1.3, graph_export(Format::Json, Level::Chunk, "chunk.json")},
      {"export graph dot chunk", 1.3, graph_export(Format::Dot, Level::Chunk, "chunk.dot")},
      {"export graph json entity", 1.3, graph_export(Format::Json, Level::Entity, "entity.json")},
      {"export graph dot entity", 1.3, graph_export(Format::Dot, Level::Entity, "entity.dot")},
  };

  Best build, index_build, ontology;

  // The query cache lives beside the working directory.
  fs::current_path(dir);
  namespace query_cache = kelvarin::engine::query_cache;
  kelvarin::cli::Args cache_args = defaults;
  cache_args.tier1_ner_provider = kelvarin::pipeline::config::Tier1NerProvider::Heuristic;
  const query_cache::QueryCacheSettings settings =
      query_cache::query_cache_settings(cache_args, kelvarin::workspace::config::Config{});
  Best fingerprint, cache_build, record_parse, cache_load;
  size_t cached_docs = 0;
  auto measure_cache = [&]() -> bool {
    std::string print;
    bool ok = measure(fingerprint, [&] {
      print = query_cache::compute_corpus_fingerprint(cache_args.path, cache_args.max_bytes,
                                                      cache_args.max_files, cache_args.max_depth,
                                                      cache_args.max_total_bytes);
      return !print.empty();
    });
    auto graph = kelvarin::workspace::graph::Graph::build(
        root, defaults.max_bytes, defaults.max_files, defaults.max_depth, defaults.max_total_bytes);
    if (!ok || !graph.ok()) return false;
    std::optional<query_cache::QueryIndex> built;
    const kelvarin::cli::Args& a = cache_args;
    ok = measure(cache_build, [&] {
      auto index = kelvarin::engine::analysis::build_memory_index(
          *graph, kelvarin::engine::analysis::memory_index_pipeline_options(
                      a, query_cache::query_cache_lexical_dir(settings).string()));
      if (!index.ok()) return false;
      auto shared =
          std::make_shared<const kelvarin::index::model::MemoryIndex>(std::move(index).value());
      auto relations = kelvarin::pipeline::store::relation_store_of(*shared, {});
      if (!relations.ok()) return false;
      built = query_cache::QueryIndex{shared, relations->query_view(), {}};
      return true;
    });
    if (!ok) return false;
    const kelvarin::Status saved = query_cache::save_cached_query_index(settings, print, *built);
    if (!saved.ok()) {
      std::fprintf(stderr, "cache save failed: %s\n", saved.error().to_string().c_str());
      return false;
    }
    built.reset();
    ok = measure(record_parse, [&] {
      std::ifstream in(query_cache::query_cache_file(settings), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return query_cache::CachedQueryIndex::from_json(text.str()).ok();
    });
    return ok && measure(cache_load, [&] {
             auto index = query_cache::load_cached_query_index(settings, print);
             if (index) cached_docs = index->index->docs().size();
             return index.has_value();
           });
  };
  kelvarin::cli::Args query_args = defaults;
  query_args.tier1_ner_provider = kelvarin::pipeline::config::Tier1NerProvider::Heuristic;
  QuerySplit query_split;
  if (selected("kelvarin query")) {
    // The first run builds the cache; the measured ones load it.
    kelvarin::cli::Args first = query_args;
    first.query = kBenchQueries[0];
    if (!run_engine(first)) return 1;
  }
  std::vector<Best> best(commands.size());
  size_t records = 0;
  size_t indexed = 0;
  bool ok = true;
  for (size_t r = 0; r < repeats && ok; ++r) {
    ok = measure(build, [&] {
      auto graph =
          kelvarin::workspace::graph::Graph::build(root, defaults.max_bytes, defaults.max_files,
                                                   defaults.max_depth, defaults.max_total_bytes);
      if (graph.ok()) records = graph->tier0_records.size();
      return graph.ok();
    });
    for (size_t c = 0; c < commands.size(); ++c) {
      if (!selected(commands[c].name)) continue;
      ok = ok && measure(best[c], [&] {
             kelvarin::cli::Args args = defaults;
             commands[c].set(args);
             return run_engine(std::move(args));
           });
    }
    if (selected("query cache")) ok = ok && measure_cache();
    if (selected("kelvarin query")) ok = ok && measure_query(query_args, query_split);
    if (!selected("--export-ontology")) continue;
    auto measure_index_build = [&] {
      return measure(index_build, [&] {
        auto graph =
            kelvarin::workspace::graph::Graph::build(root, defaults.max_bytes, defaults.max_files,
                                                     defaults.max_depth, defaults.max_total_bytes);
        if (!graph.ok()) return false;
        const kelvarin::cli::Args& a = defaults;
        kelvarin::pipeline::config::PipelineOptions options =
            kelvarin::engine::analysis::memory_index_pipeline_options(a, std::nullopt);
        options.tier1_ner_provider = kelvarin::pipeline::config::Tier1NerProvider::Heuristic;
        auto index = kelvarin::engine::analysis::build_memory_index(*graph, std::move(options));
        if (index.ok()) indexed = index->docs().size();
        return index.ok();
      });
    };
    auto measure_ontology = [&] {
      return measure(ontology, [&] {
        kelvarin::cli::Args args = defaults;
        args.export_ontology = true;
        args.ontology_out = out + "/ontology.json";
        args.tier1_ner_provider = kelvarin::pipeline::config::Tier1NerProvider::Heuristic;
        return run_engine(std::move(args));
      });
    };
    // The two take long; which goes first alternates, so neither always follows the exports.
    if (r % 2 == 0) {
      ok = ok && measure_index_build() && measure_ontology();
    } else {
      ok = ok && measure_ontology() && measure_index_build();
    }
  }
  if (!ok) return 1;

  auto megabytes = [&](const char* file) {
    std::error_code ec;
    const auto size = fs::file_size(dir / "out" / file, ec);
    return ec ? 0.0 : static_cast<double>(size) / 1e6;
  };
  std::printf("%zu tier-0 records, index file %.1f MB\n", records, megabytes("tier0-index.json"));
  std::printf(
      "graph exports: doc %.1f / %.1f MB, chunk %.1f / %.1f MB, entity %.1f / %.1f MB "
      "(JSON / DOT)\n",
      megabytes("doc.json"), megabytes("doc.dot"), megabytes("chunk.json"), megabytes("chunk.dot"),
      megabytes("entity.json"), megabytes("entity.dot"));
  report("walk + graph build", build, build);
  bool met = true;
  for (size_t c = 0; c < commands.size(); ++c) {
    if (!selected(commands[c].name)) continue;
    report(commands[c].name.c_str(), best[c], build);
    const bool this_met = best[c].wall <= commands[c].target * build.wall;
    std::printf("  target %.1fx the build (wall): %s\n", commands[c].target,
                this_met ? "met" : "not met");
    met = met && this_met;
  }
  if (selected("--export-ontology")) {
    std::printf("%zu indexed documents, ontology file %.1f MB\n", indexed,
                megabytes("ontology.json"));
    report("walk + graph + index build", index_build, index_build);
    report("--export-ontology", ontology, index_build);
    const bool ontology_met = ontology.wall <= 1.2 * index_build.wall;
    std::printf("  target 1.2x the index build (wall): %s\n", ontology_met ? "met" : "not met");
    met = met && ontology_met;
  }
  if (selected("query cache")) {
    std::error_code size_ec;
    const auto record_size = fs::file_size(dir / query_cache::query_cache_file(settings), size_ec);
    std::printf("query cache: %zu documents, record %.1f MB\n", cached_docs,
                size_ec ? 0.0 : static_cast<double>(record_size) / 1e6);
    report("corpus fingerprint", fingerprint, build);
    const bool fingerprint_met = fingerprint.wall <= 0.25 * build.wall;
    std::printf("  target at most 0.25x the walk + graph build (wall): %s\n",
                fingerprint_met ? "met" : "not met");
    report("index build (cache miss)", cache_build, cache_build);
    report("record read + parse", record_parse, cache_build);
    report("cache load (hit)", cache_load, cache_build);
    std::printf("  index build / cache load: %.1fx wall\n", cache_build.wall / cache_load.wall);
    const bool load_met = cache_build.wall >= 20.0 * cache_load.wall;
    std::printf("  target cache load at least 20x faster than the build (wall): %s\n",
                load_met ? "met" : "not met");
    met = met && fingerprint_met && load_met;
  }
  if (selected("kelvarin query")) {
    auto ms = [](const std::vector<double>& values) { return median(values) * 1e3; };
    std::printf(
        "kelvarin query (warm; medians over %zu repeats, search and output over %zu "
        "queries each):\n",
        repeats, std::size(kBenchQueries));
    std::printf("  whole command     %8.2f ms\n", ms(query_split.whole));
    std::printf("  fingerprint       %8.2f ms\n", ms(query_split.fingerprint));
    std::printf("  graph             %8.2f ms\n", ms(query_split.graph));
    std::printf("  cache load        %8.2f ms\n", ms(query_split.cache_load));
    std::printf("  service creation  %8.2f ms\n", ms(query_split.service));
    std::printf("  search            %8.2f ms\n", ms(query_split.search));
    std::printf("  output            %8.2f ms\n", ms(query_split.output));
    std::vector<double> search_output;
    for (size_t i = 0; i < query_split.search.size(); ++i)
      search_output.push_back(query_split.search[i] + query_split.output[i]);
    const double answer = ms(search_output);
    const double core = ms(query_split.core_query);
    std::printf("  search + output   %8.2f ms (MemoryIndex::query alone %.2f ms, %.2fx)\n", answer,
                core, answer / core);
    const bool query_met = answer < 20.0 && answer <= 2.0 * core;
    std::printf("  target search + output under 20 ms and at most 2x the index query: %s\n",
                query_met ? "met" : "not met");
    met = met && query_met;
  }
  std::printf("all targets: %s\n", met ? "met" : "not met");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
