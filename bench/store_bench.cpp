// The index store over generated memories: build, persist, reopen and a one-document refresh.
//
//   build/store_bench [DOCUMENTS...]                 (default: 1000 10000)
//   build/store_bench --edit-reopen [DOCUMENTS...]   (default: 10000 50000)
//
// For each size, in a fresh store directory: the build (upserts and the first refresh, not
// persisting), the persist (metadata, records, lifecycle and binary core), the reopen (records
// read, core loaded, nothing re-analysed) and a refresh after one document changed (not
// persisting), beside the memory index build from the same records and aggregate that such a
// refresh runs (the copy of the records that it takes is timed apart: "r/index" compares with
// the build alone, "r/c+i" with copy and build). The first refresh after the reopen also derives
// the semantic document states and the aggregate, which the reopen leaves to it; "refresh2" is a
// second one-document refresh, which the ratios take. Targets: reopening 10,000 documents at least
// 10x faster than building them; the one-document refresh within 1.2x of that index build. Last,
// the store is opened once more and must answer 20 three-word queries as the built store does, hit
// for hit and score for score.
//
// A second table times, on the built store, a read view and a publication build view (averaged
// over 10,000 and 10) and a checkpoint's encoding and its writing, apart. Targets: a read view
// under 50 µs, the 10,000-document one within 2x of the 1,000-document one (it copies no
// record).
//
// A third table takes the reopen apart, each step timed on its own over the persisted store:
// reading `records.json`, parsing it (the records reader, and the whole-text tree beside it),
// the whole load of the semantic files (read, parse, records by id, core), then what the open
// derives from the records: the semantic document states with the aggregate (left for the first
// edit), the temporal facts and the relation store.
//
// With --edit-reopen, a segmented store (100 documents to a group) is built and persisted, then
// reopened unchanged, after a persisting one-document refresh, and after a one-document
// publication and its checkpoint. After each edit it is reopened twice: as the files are, and
// with the routing catalog's cache file removed ("rebuilt"), as it was before edits wrote it, so
// that the open rebuilds the catalog. The reopens after an edit should cost about what the
// unchanged one does. The clean reopen of 10,000 documents should be at least 10x faster than
// their build. At the end the edited store must answer 20 three-word queries as a fresh build of
// the same documents does, hit for hit and score for score.
//
// The machine's load is printed at the start and the end.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_stream.hpp"
#include "facts/semantic_relations/store.hpp"
#include "facts/temporal_fact.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/semantic.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/records.hpp"
#include "query/query_plan.hpp"
#include "support/figures.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;  // NOLINT
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "the",     "memory", "index", "agent",   "query",   "store",   "session",  "build",
    "release", "cache",  "layer", "request", "window",  "budget",  "replica",  "shard",
    "with",    "before", "after", "when",    "every",   "single",  "stable",   "record",
    "plan",    "review", "token", "latency", "journal", "segment", "and",      "into",
    "from",    "over",   "under", "quietly", "team",    "deploy",  "rollback", "metrics"};
const char* const kStatements[] = {
    "We moved the standup to Tuesday.",
    "I bought a new bike yesterday.",
    "The storage team uses Postgres.",
    "Alice Martin reviewed the release plan.",
};

// A memory of a few short sections (about 120 words), dated one day apart.
records::source::SourceDocument make_document(size_t d, bench::Rng& rng, int variant,
                                              std::optional<std::string> group = std::nullopt) {
  std::string text = fmt::format("# Memory {}\n", d);
  std::vector<std::string> headings = {fmt::format("Memory {}", d)};
  for (int section = 0; section < 3; ++section) {
    if (section > 0) {
      headings.push_back(fmt::format("Part {} of {}", section, d));
      text += fmt::format("\n## {}\n", headings.back());
    }
    for (int w = 0; w < 38; ++w) {
      text += kWords[rng.zipf(std::size(kWords))];
      text += w % 12 == 11 ? ".\n" : " ";
    }
    text += kStatements[rng.below(std::size(kStatements))];
    text += '\n';
  }
  if (variant != 0) text += fmt::format("Edited {} times.\n", variant);
  records::source::SourceDocument doc =
      records::source::SourceDocument::with_stable_doc_id_from_source({
          .source = fmt::format("kelvarin://memory/bench-{}", d),
          .content = text,
          .concept_ = headings.front(),
          .group_id = std::move(group),
          .headings = headings,
          .timestamp = fmt::format("2024-{:02}-{:02}", 1 + (d / 28) % 12, 1 + d % 28),
      });
  return doc;
}

constexpr double kReopenTarget = 10.0;  // build / reopen at 10,000 documents

// Three-word queries over the generated vocabulary, the same on every run.
std::vector<std::string> agreement_queries() {
  bench::Rng rng(99);
  std::vector<std::string> queries;
  for (int q = 0; q < 20; ++q) {
    queries.push_back(fmt::format("{} {} {}", kWords[rng.below(std::size(kWords))],
                                  kWords[rng.below(std::size(kWords))],
                                  kWords[rng.below(std::size(kWords))]));
  }
  return queries;
}

// Whether `a` and `b` answer the agreement queries alike (top 10, hit for hit, score for score);
// prints the verdict under `what`.
bool same_answers(pipeline::store::IndexStore& a, pipeline::store::IndexStore& b,
                  const char* what) {
  size_t differing = 0;
  size_t hits = 0;
  for (const std::string& text : agreement_queries()) {
    const auto prepared = query::query_plan::PreparedQuery::new_(text);
    auto first = a.query_prepared(prepared, 10, {});
    auto second = b.query_prepared(prepared, 10, {});
    if (!first.ok() || !second.ok()) {
      std::fprintf(stderr, "%s: a query failed\n", what);
      return false;
    }
    hits += first->size();
    bool same = first->size() == second->size();
    for (size_t i = 0; same && i < first->size(); ++i) {
      same = (*first)[i].doc_id == (*second)[i].doc_id && (*first)[i].score == (*second)[i].score;
    }
    differing += same ? 0 : 1;
  }
  std::printf("%s: %zu of 20 queries answered differently (%zu hits compared): %s\n", what,
              differing, hits, differing == 0 && hits > 0 ? "agree" : "DISAGREE");
  return differing == 0 && hits > 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool check(const Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, status.error().to_string().c_str());
  return false;
}

struct ReopenRatio {
  size_t size = 0;
  double build_s = 0;
  double reopen_s = 0;
};
std::vector<ReopenRatio> g_reopen_ratios;

// build / reopen against the target, which is set at 10,000 documents (a smaller store's open
// has less to gain, a larger one's more).
void print_reopen_ratios(const char* layout) {
  for (const ReopenRatio& r : g_reopen_ratios) {
    const double ratio = r.build_s / r.reopen_s;
    std::printf(
        "%s, %zu documents: reopen %.3f s, build %.3f s: %.2fx faster (target >= %.0fx at 10000 "
        "documents: %s)\n",
        layout, r.size, r.reopen_s, r.build_s, ratio, kReopenTarget,
        bench::verdict(ratio >= kReopenTarget));
  }
}

struct ViewTimes {
  size_t size = 0;
  double read_view_us = 0;
  double build_view_us = 0;
  double encode_s = 0;
  double write_s = 0;
};
std::vector<ViewTimes> g_view_times;

// Views and a checkpoint of a built, persisted store.
bool time_views(pipeline::store::IndexStore& store, size_t size) {
  // Read views are cheap enough to need many rounds for a stable mean; build views copy the
  // aggregate and need few.
  constexpr int kReadViews = 10000;
  constexpr int kBuildViews = 10;
  ViewTimes times;
  times.size = size;
  size_t held = 0;
  auto start = Clock::now();
  for (int i = 0; i < kReadViews; ++i) {
    pipeline::store::IndexStore view = store.published_read_view();
    held += view.record_map().size();
  }
  times.read_view_us = seconds_since(start) * 1e6 / kReadViews;
  start = Clock::now();
  for (int i = 0; i < kBuildViews; ++i) {
    auto view = store.publication_build_view();
    if (!view.ok()) return check(view.error(), "build view");
    held += view->record_map().size();
  }
  times.build_view_us = seconds_since(start) * 1e6 / kBuildViews;

  auto view = store.publication_build_view();
  if (!view.ok()) return check(view.error(), "build view");
  start = Clock::now();
  auto payload = view->prepare_checkpoint();
  times.encode_s = seconds_since(start);
  if (!payload.ok()) return check(payload.error(), "checkpoint encode");
  start = Clock::now();
  if (!check(store.checkpoint_publication_view(*view, *payload), "checkpoint write")) return false;
  times.write_s = seconds_since(start);
  g_view_times.push_back(times);
  return held == (kReadViews + kBuildViews) * size;
}

struct ReopenSteps {
  size_t size = 0;
  double read_s = 0;
  double parse_s = 0;
  double parse_tree_s = 0;
  double load_s = 0;
  double states_s = 0;
  double facts_s = 0;
  double relations_s = 0;
};
std::vector<ReopenSteps> g_reopen_steps;

// The steps of a reopen of the store at `root`, each on its own.
bool time_reopen_steps(const std::filesystem::path& root,
                       const pipeline::config::PipelineOptions& options, size_t size) {
  ReopenSteps steps;
  steps.size = size;
  pipeline::config::PipelineOptions at_root = options;
  at_root.index_location = pipeline::config::IndexLocation::explicit_dir(root);
  auto paths = pipeline::store::resolve_store_paths(std::nullopt, at_root);
  if (!paths.ok()) return check(paths.error(), "paths");

  auto start = Clock::now();
  // Read as the store reads it: into a string of the file's size.
  const std::filesystem::path records_path = *paths->semantic_dir / "records.json";
  std::string text(std::filesystem::file_size(records_path), '\0');
  {
    auto fd = common::files::open_regular_file(records_path.string());
    if (!fd.ok()) return check(fd.error(), "open records");
    size_t filled = 0;
    while (filled < text.size()) {
      const ssize_t n = ::read(fd->get(), text.data() + filled, text.size() - filled);
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled != text.size()) return check(Error("records file cut short"), "read records");
  }
  steps.read_s = seconds_since(start);
  start = Clock::now();
  auto tree = common::json::from_text<pipeline::store::PersistedSemanticRecords>(text);
  steps.parse_tree_s = seconds_since(start);
  if (!tree.ok()) return check(tree.error(), "parse records as a tree");
  // As the store parses it: the text handed over, not copied.
  start = Clock::now();
  auto parsed = common::json_stream::from_text_streamed<pipeline::store::PersistedSemanticRecords>(
      std::move(text));
  steps.parse_s = seconds_since(start);
  if (!parsed.ok()) return check(parsed.error(), "parse records");
  if (*tree != *parsed) {
    std::fprintf(stderr, "the records reader and the tree reader disagree\n");
    return false;
  }

  start = Clock::now();
  auto loaded = pipeline::store::load_semantic_state(*paths, at_root);
  steps.load_s = seconds_since(start);
  if (!loaded.ok()) return check(loaded.error(), "load");

  start = Clock::now();
  index::model::SemanticAggregate aggregate;
  std::unordered_map<std::string, index::model::SemanticDocState> states;
  for (const auto& [doc_id, record] : loaded->records) {
    index::model::SemanticDocState state =
        index::semantic::build_semantic_doc_state(record, options.conservative_claims);
    aggregate.insert_doc_state(state);
    states.insert_or_assign(doc_id, std::move(state));
  }
  steps.states_s = seconds_since(start);

  start = Clock::now();
  std::vector<const records::DocRecord*> record_ptrs;
  record_ptrs.reserve(loaded->records.size());
  for (const auto& [doc_id, record] : loaded->records)
    record_ptrs.push_back(&record);
  auto facts =
      facts::temporal_fact::TemporalFactStore::from_records(record_ptrs, loaded->chunk_lifecycle);
  steps.facts_s = seconds_since(start);

  start = Clock::now();
  auto relations = facts::semantic_relations::SemanticRelationStore::try_from_documents(
      facts::semantic_relations::DocumentMap(loaded->source_documents), options.semantic_relations);
  steps.relations_s = seconds_since(start);
  if (!relations.ok()) return check(relations.error(), "relations");
  g_reopen_steps.push_back(steps);
  return states.size() == size;
}

bool run(size_t size) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-store-bench-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  const std::filesystem::path root = pattern;
  pipeline::config::PipelineOptions options;

  bench::Rng rng(42);
  std::vector<records::source::SourceDocument> documents;
  documents.reserve(size);
  for (size_t d = 0; d < size; ++d)
    documents.push_back(make_document(d, rng, 0));

  auto opened = pipeline::store::IndexStore::at_path(root, options);
  if (!opened.ok()) return check(opened.error(), "open");
  pipeline::store::IndexStore store = std::move(opened).value();
  auto start = Clock::now();
  for (const auto& doc : documents)
    store.upsert(doc);
  if (!check(store.refresh_internal(false), "build")) return false;
  const double build_s = seconds_since(start);

  start = Clock::now();
  if (!check(store.refresh_internal(true), "persist")) return false;
  const double persist_s = seconds_since(start);

  if (!time_views(store, size)) return false;

  start = Clock::now();
  auto reopened = pipeline::store::IndexStore::at_path(root, options);
  const double reopen_s = seconds_since(start);
  if (!reopened.ok()) return check(reopened.error(), "reopen");
  if (!time_reopen_steps(root, options, size)) return false;

  // One document changed, refreshed without persisting: records of the others are kept.
  bench::Rng edit_rng(7);
  reopened->upsert(make_document(size / 2, edit_rng, 1));
  start = Clock::now();
  if (!check(reopened->refresh_internal(false), "refresh")) return false;
  const double refresh_s = seconds_since(start);
  // A second one, with what the first derived from the records in place.
  reopened->upsert(make_document(size / 3, edit_rng, 2));
  start = Clock::now();
  if (!check(reopened->refresh_internal(false), "second refresh")) return false;
  const double refresh2_s = seconds_since(start);

  // The index build over the same records that the refresh runs, on its own.
  index::model::SemanticAggregate aggregate;
  for (const auto* record : reopened->records()) {
    aggregate.insert_doc_state(
        index::semantic::build_semantic_doc_state(*record, options.conservative_claims));
  }
  aggregate.sort_pending_postings();
  start = Clock::now();
  std::vector<records::DocRecord> records;
  records.reserve(reopened->record_map().size());
  for (const auto* record : reopened->records())
    records.push_back(*record);
  const double copy_s = seconds_since(start);
  start = Clock::now();
  index::model::MemoryIndex index = index::model::MemoryIndex::from_records_internal(
      std::move(records),
      {.index_claim_tokens = options.conservative_claims,
       .text_rerank_ngram = options.text_rerank_ngram,
       .text_rerank_lcs = options.text_rerank_lcs},
      aggregate.clone());
  const double index_s = seconds_since(start);

  std::printf("%8zu %10.3f %10.3f %10.3f %8.1fx %11.3f %11.3f %9.3f %9.3f %8.2fx %8.2fx\n", size,
              build_s, persist_s, reopen_s, build_s / reopen_s, refresh_s, refresh2_s, copy_s,
              index_s, refresh2_s / index_s, refresh2_s / (copy_s + index_s));
  g_reopen_ratios.push_back({size, build_s, reopen_s});
  // What is on disk is the built store: opened again, it must answer as the built one.
  auto again = pipeline::store::IndexStore::at_path(root, options);
  if (!again.ok()) return check(again.error(), "reopen");
  const bool agree =
      same_answers(store, *again, fmt::format("  {} documents: reopened / built", size).c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return agree && index.docs().size() == size;
}

// A segmented store reopened unchanged, after a persisting one-document refresh and after a
// one-document publication with its checkpoint.
bool run_edit_reopen(size_t size) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-store-bench-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  const std::filesystem::path root = pattern;
  pipeline::config::PipelineOptions options;
  options.index_mode =
      pipeline::config::IndexMode::segmented(segments::routing::SegmentRoutingStrategy::Sparse, 5);
  constexpr size_t kGroupSize = 100;
  auto group_of = [](size_t d) { return fmt::format("group-{:05}", d / kGroupSize); };

  bench::Rng rng(42);
  std::vector<records::source::SourceDocument> documents;
  documents.reserve(size);
  for (size_t d = 0; d < size; ++d)
    documents.push_back(make_document(d, rng, 0, group_of(d)));
  auto start = Clock::now();
  {
    auto opened = pipeline::store::IndexStore::at_path(root, options);
    if (!opened.ok()) return check(opened.error(), "open");
    for (const auto& doc : documents)
      opened->upsert(doc);
    if (!check(opened->refresh_internal(true), "build")) return false;
  }
  const double build_s = seconds_since(start);

  auto reopen = [&](double& seconds) -> std::optional<pipeline::store::IndexStore> {
    auto begin = Clock::now();
    auto opened = pipeline::store::IndexStore::at_path(root, options);
    seconds = seconds_since(begin);
    if (!opened.ok()) {
      check(opened.error(), "reopen");
      return std::nullopt;
    }
    return std::move(opened).value();
  };

  // The reopen as the store had it before its catalog cache was written after edits: the cache
  // file of the current segments removed, so that the open rebuilds the catalog (and writes it).
  auto reopen_rebuilding_catalog = [&](double& seconds) {
    std::error_code ec;
    std::filesystem::remove_all(root / "segment-catalog", ec);
    return reopen(seconds);
  };

  double clean_s = 0;
  double refresh_s = 0;
  double after_refresh_s = 0;
  double after_refresh_rebuilt_s = 0;
  double publication_s = 0;
  double after_checkpoint_s = 0;
  double after_checkpoint_rebuilt_s = 0;
  bench::Rng edit_rng(7);
  {
    auto store = reopen(clean_s);
    if (!store) return false;
    documents[size / 2] = make_document(size / 2, edit_rng, 1, group_of(size / 2));
    store->upsert(documents[size / 2]);
    start = Clock::now();
    if (!check(store->refresh_internal(true), "refresh")) return false;
    refresh_s = seconds_since(start);
  }
  if (!reopen(after_refresh_s)) return false;
  {
    auto store = reopen_rebuilding_catalog(after_refresh_rebuilt_s);
    if (!store) return false;
    documents[size / 3] = make_document(size / 3, edit_rng, 2, group_of(size / 3));
    store->upsert(documents[size / 3]);
    start = Clock::now();
    auto view = store->publication_build_view();
    if (!view.ok()) return check(view.error(), "build view");
    const std::set<std::string> covered = view->changed_since_snapshot();
    if (!check(view->build_prepared_snapshot(), "publication build")) return false;
    auto payload = view->prepare_checkpoint();
    if (!payload.ok()) return check(payload.error(), "checkpoint encode");
    if (!check(store->checkpoint_publication_view(*view, *payload), "checkpoint")) return false;
    store->mark_persisted(view->snapshot_revision());
    store->accept_publication_view(*view, covered);
    publication_s = seconds_since(start);
  }
  if (!reopen(after_checkpoint_s)) return false;
  auto store = reopen_rebuilding_catalog(after_checkpoint_rebuilt_s);
  if (!store) return false;
  std::printf("%8zu %7zu %10.3f %10.3f | %10.3f %10.3f %10.3f | %10.3f %10.3f %10.3f\n", size,
              (size + kGroupSize - 1) / kGroupSize, build_s, clean_s, refresh_s, after_refresh_s,
              after_refresh_rebuilt_s, publication_s, after_checkpoint_s,
              after_checkpoint_rebuilt_s);
  g_reopen_ratios.push_back({size, build_s, clean_s});
  const bool whole = store->record_map().size() == size;
  // A fresh build of the same documents, edits included, must answer as the edited store.
  std::string fresh_pattern =
      (std::filesystem::temp_directory_path() / "kelvarin-store-bench-XXXXXX");
  if (::mkdtemp(fresh_pattern.data()) == nullptr) return false;
  bool agree = false;
  {
    auto fresh = pipeline::store::IndexStore::at_path(fresh_pattern, options);
    if (!fresh.ok()) return check(fresh.error(), "open");
    for (const auto& doc : documents)
      fresh->upsert(doc);
    if (!check(fresh->refresh_internal(true), "fresh build")) return false;
    agree = same_answers(
        *store, *fresh,
        fmt::format("  {} documents: edited and reopened / fresh build", size).c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove_all(fresh_pattern, ec);
  return whole && agree;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: store_bench [DOCUMENTS...]\n"
      "       store_bench --edit-reopen [DOCUMENTS...]\n"
      "  The index store over DOCUMENTS generated memories per size: build, persist, reopen and a\n"
      "  one-document refresh (default: 1000 10000). With --edit-reopen, a segmented store edited\n"
      "  and reopened (default: 10000 50000).\n");
  usage.answer_help(argc, argv);
  std::printf("load average at start: %s\n", kelvarin::bench::load_average().c_str());
  std::vector<size_t> sizes;
  bool edit_reopen = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--edit-reopen") {
      edit_reopen = true;
      continue;
    }
    sizes.push_back(usage.count(argv[i], "DOCUMENTS", 1));
  }
  if (edit_reopen) {
    if (sizes.empty()) sizes = {10000, 50000};
    std::printf("%8s %7s %10s %10s | %10s %10s %10s | %10s %10s %10s\n", "docs", "groups",
                "build s", "reopen s", "refresh s", "reopen s", "rebuilt s", "publish s",
                "reopen s", "rebuilt s");
    bool ok = true;
    for (size_t size : sizes)
      ok = run_edit_reopen(size) && ok;
    print_reopen_ratios("segmented layout");
    std::printf("load average at end: %s\n", kelvarin::bench::load_average().c_str());
    return ok ? 0 : 1;
  }
  if (sizes.empty()) sizes = {1000, 10000};
  std::printf("%8s %10s %10s %10s %9s %11s %11s %9s %9s %9s %9s\n", "docs", "build s", "persist s",
              "reopen s", "b/reopen", "refresh1 s", "refresh2 s", "copy s", "index s", "r/index",
              "r/c+i");
  bool ok = true;
  for (size_t size : sizes)
    ok = run(size) && ok;
  std::printf("\n%8s %12s %13s %10s %10s\n", "docs", "read view us", "build view us", "encode s",
              "write s");
  for (const ViewTimes& t : g_view_times) {
    std::printf("%8zu %12.1f %13.1f %10.3f %10.3f\n", t.size, t.read_view_us, t.build_view_us,
                t.encode_s, t.write_s);
  }
  std::printf("\n%8s %8s %9s %9s %10s %9s %9s %11s\n", "docs", "read s", "parse s", "tree s",
              "load s", "states s", "facts s", "relations s");
  for (const ReopenSteps& t : g_reopen_steps) {
    std::printf("%8zu %8.3f %9.3f %9.3f %10.3f %9.3f %9.3f %11.3f\n", t.size, t.read_s, t.parse_s,
                t.parse_tree_s, t.load_s, t.states_s, t.facts_s, t.relations_s);
  }
  std::printf("\n");
  print_reopen_ratios("single layout");
  std::printf("load average at end: %s\n", kelvarin::bench::load_average().c_str());
  return ok ? 0 : 1;
}
