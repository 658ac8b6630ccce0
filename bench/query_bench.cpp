// Latency of the single-index query entry over generated conversation memories.
//
//   build/query_bench [RECORDS...]     (default: 10000 100000)
//
// For each corpus size it builds one memory index (full-text index in memory) from records made
// directly (not through the ingest pipeline), then runs 1,000 queries of 1 to 8 words through
// MemoryIndex::query on this thread: a quarter with a routing intent (count, sum, sequence in
// turn), a quarter temporal (a time hint, a hard date range, or a relative day with a reference
// date, in turn), the rest plain. It prints p50 and p99 of the whole query, of the BM25 channel and
// of the scorer, and the candidates per query, overall and by kind of query, with the thread's CPU
// time beside the wall times (the cost on one core on a shared machine). One turn in ten carries a
// participation claim, which the count questions (asked as participation questions) all reach.
// Targets at 10,000 records: p50 at most 2 ms, p99 at most 10 ms, and the scorer no slower than the
// BM25 channel at p50; from the smallest to each larger size the p50 should grow no faster than the
// record count.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/date.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query.hpp"
#include "index/model/search_results.hpp"
#include "records/document.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::bench::Rng;
using kelvarin::common::date::Date;
using kelvarin::index::model::MemoryIndex;
using kelvarin::index::model::QueryOutput;
using kelvarin::query::TemporalQueryContext;
using kelvarin::query::TemporalQueryHint;
using kelvarin::query::query_semantics::QueryEvidenceRelation;
using kelvarin::query::query_semantics::QueryRoutingIntent;
using kelvarin::records::Claim;
using kelvarin::records::DocRecord;
using kelvarin::records::SectionChunk;

const Date kToday = *Date::parse("2024-06-15");
constexpr size_t kVocabulary = 20000;
constexpr size_t kQueries = 1000;
constexpr size_t kTopK = 10;
constexpr size_t kTurnsPerSession = 20;

// Pronounceable words, so that stemming and the key form do real work.
std::vector<std::string> make_vocabulary(Rng& rng, size_t size) {
  static const char* syllables[] = {"ka", "lo", "mi",  "ter", "sun",  "ver", "ing", "dra", "pol",
                                    "ne", "ru", "sta", "gen", "tion", "ba",  "qui", "zor", "el"};
  std::vector<std::string> words;
  words.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    std::string w;
    const size_t n = 2 + rng.below(3);
    for (size_t k = 0; k < n; ++k)
      w += syllables[rng.below(std::size(syllables))];
    words.push_back(std::move(w));
  }
  return words;
}

// Everyday words of the routed and temporal questions, mixed into the records.
const std::vector<std::string> kEveryday = {
    "visited", "attended", "bought", "miles",  "hours", "spent", "total", "before",
    "after",   "first",    "last",   "garden", "chess", "club",  "trip",  "weekend"};

struct Corpus {
  std::vector<std::string> vocabulary;
  std::vector<DocRecord> records;
};

Corpus make_corpus(size_t count, uint64_t seed) {
  Rng rng(seed);
  Corpus corpus;
  corpus.vocabulary = make_vocabulary(rng, kVocabulary);
  const auto word = [&]() -> const std::string& {
    if (rng.below(12) == 0) return kEveryday[rng.below(kEveryday.size())];
    return corpus.vocabulary[rng.zipf(corpus.vocabulary.size())];
  };
  const auto sentence = [&](size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word();
      if (rng.below(15) == 0) s += fmt::format(" {}", 1 + rng.below(40));
    }
    return s;
  };
  corpus.records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DocRecord r;
    r.doc_id = fmt::format("conv:{:08}", i);
    r.source = fmt::format("chat/{}.md", i);
    const Date date = *kToday.plus_days(-static_cast<int64_t>(rng.below(365)));
    r.timestamp = date.to_string() + "T10:00:00Z";
    r.group_id = fmt::format("session-{}", i / kTurnsPerSession);
    r.filters = {{"session_id", *r.group_id}, {"user_id", fmt::format("u{}", i % 7)}};
    r.probable_topic = word();
    if (i % 9 == 0) r.doc_type_guess = i % 2 ? "incident" : "runbook";
    const size_t chunks = 1 + rng.below(2);
    uint64_t line = 1;
    for (size_t c = 0; c < chunks; ++c) {
      SectionChunk ch;
      ch.heading = sentence(2);
      r.headings.push_back(ch.heading);
      ch.content = sentence(20) + "\n" + sentence(20);
      ch.start_line = line;
      ch.end_line = line + 1;
      line += 2;
      ch.chunk_id = fmt::format("chunk:{:012x}{:04x}", i, c);
      ch.timestamp = r.timestamp;
      ch.key_entities = {word(), word()};
      ch.important_terms = {word(), word(), word()};
      if (!r.content.empty()) r.content += '\n';
      r.content += ch.content;
      r.section_chunks.push_back(std::move(ch));
    }
    r.doc_length = r.content.size();
    for (int k = 0; k < 3; ++k) {
      kelvarin::records::Tier1Entity e;
      e.text = word();
      e.label = "ORG";
      e.source = "bench";
      r.key_entities.push_back(std::move(e));
      kelvarin::records::RankedTerm t;
      t.term = word();
      t.score = 1.0f;
      t.source = "bench";
      r.important_terms.push_back(std::move(t));
    }
    r.temporal_terms = {fmt::format("year {}", date.year())};
    if (i % kTurnsPerSession != 0) r.doc_links = {fmt::format("conv:{:08}", i - 1)};
    Claim claim;
    claim.subject = "user";
    claim.predicate = i % 10 ? "uses" : "participated_in";  // one turn in ten
    claim.object = word();
    claim.confidence = 0.3f + static_cast<float>(i % 6) / 10.0f;
    r.top_claims.push_back(std::move(claim));
    corpus.records.push_back(std::move(r));
  }
  return corpus;
}

struct Query {
  const char* kind = "plain";  // plain, count, sum, sequence, hint, range, relative
  std::string text;
  TemporalQueryContext context;
  std::optional<std::string> reference;
};

std::vector<Query> make_queries(const std::vector<std::string>& vocabulary, uint64_t seed) {
  Rng rng(seed);
  std::vector<Query> queries;
  queries.reserve(kQueries);
  for (size_t i = 0; i < kQueries; ++i) {
    Query q;
    const size_t words = 1 + rng.below(8);
    for (size_t w = 0; w < words; ++w) {
      if (w) q.text += ' ';
      q.text += rng.below(6) == 0 ? kEveryday[rng.below(kEveryday.size())]
                                  : vocabulary[rng.zipf(vocabulary.size())];
    }
    switch (i % 4) {
      case 0: {  // routed
        static const QueryRoutingIntent intents[] = {
            QueryRoutingIntent::Count, QueryRoutingIntent::Sum, QueryRoutingIntent::Sequence};
        static const char* names[] = {"count", "sum", "sequence"};
        q.context.query_routing_intent = intents[(i / 4) % 3];
        q.kind = names[(i / 4) % 3];
        if (q.context.query_routing_intent == QueryRoutingIntent::Count) {
          q.text = "how many times " + q.text;
          q.context.evidence_requirements.relation = QueryEvidenceRelation::PersonalParticipation;
          q.context.evidence_requirements.minimum_distinct_objects = 2;
        }
        break;
      }
      case 1: {  // temporal
        q.context.explicit_temporal = true;
        switch ((i / 4) % 3) {
          case 0:
            q.kind = "hint";
            q.context.time_hint = TemporalQueryHint::Ongoing;
            q.context.window_days = 14;
            break;
          case 1:
            q.kind = "range";
            q.context.window_start = kToday.plus_days(-30)->to_string();
            q.context.window_end = kToday.to_string();
            q.context.hard_temporal_filter = true;
            break;
          default:
            q.kind = "relative";
            q.text += " yesterday";
            q.reference = kToday.plus_days(-static_cast<int64_t>(rng.below(200)))->to_string();
            q.context.time_hint = TemporalQueryHint::Past;
            break;
        }
        break;
      }
      default:
        break;
    }
    queries.push_back(std::move(q));
  }
  return queries;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[at];
}

// Milliseconds of CPU time this thread has used: what a query costs on one core, whatever else
// the machine runs.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  size_t records = 0;
  double build_s = 0;
  double total_p50 = 0, total_p99 = 0;
  double bm25_p50 = 0, bm25_p99 = 0;
  double scorer_p50 = 0, scorer_p99 = 0;
  double cpu_p50 = 0, cpu_p99 = 0;  // thread CPU time of the whole query
  double cpu_share = 0;             // CPU time over wall time, all queries
  double candidates_mean = 0, candidates_p50 = 0, candidates_p99 = 0;
  double hits_mean = 0;
  // Thread CPU p50 and p99 by kind of query.
  std::vector<std::tuple<std::string, double, double, size_t>> by_kind;
};

Figures measure(size_t size) {
  Figures f;
  f.records = size;
  Corpus corpus = make_corpus(size, 11);
  const std::vector<Query> queries = make_queries(corpus.vocabulary, 23);
  const auto start = std::chrono::steady_clock::now();
  const MemoryIndex index = MemoryIndex::from_records_internal(std::move(corpus.records));
  f.build_s = seconds_since(start);
  if (index.lexical() == nullptr) std::fprintf(stderr, "warning: no full-text index was built\n");

  const auto run = [&](const Query& q) {
    return index.query(
        {.query = q.text, .top_k = kTopK, .context = &q.context, .reference_date = q.reference});
  };
  for (size_t i = 0; i < 100; ++i)
    run(queries[i]);  // warm the caches and the allocator

  std::vector<double> total, bm25, scorer, cpu, candidates;
  std::map<std::string, std::vector<double>> cpu_by_kind;
  double hits = 0;
  double cpu_sum = 0;
  double wall_sum = 0;
  for (const Query& q : queries) {
    const double cpu_start = thread_cpu_ms();
    const QueryOutput out = run(q);
    cpu.push_back(thread_cpu_ms() - cpu_start);
    cpu_by_kind[q.kind].push_back(cpu.back());
    cpu_sum += cpu.back();
    wall_sum += out.timings.total_ms;
    total.push_back(out.timings.total_ms);
    bm25.push_back(out.timings.lexical_bm25_ms);
    scorer.push_back(out.timings.snapshot_query_ms);
    candidates.push_back(static_cast<double>(out.diagnostics.candidates));
    hits += static_cast<double>(out.results.size());
  }
  f.total_p50 = percentile(total, 0.50);
  f.total_p99 = percentile(total, 0.99);
  f.bm25_p50 = percentile(bm25, 0.50);
  f.bm25_p99 = percentile(bm25, 0.99);
  f.scorer_p50 = percentile(scorer, 0.50);
  f.scorer_p99 = percentile(scorer, 0.99);
  f.cpu_p50 = percentile(cpu, 0.50);
  f.cpu_p99 = percentile(cpu, 0.99);
  f.cpu_share = cpu_sum / wall_sum;
  double sum = 0;
  for (const double c : candidates)
    sum += c;
  f.candidates_mean = sum / static_cast<double>(candidates.size());
  f.candidates_p50 = percentile(candidates, 0.50);
  f.candidates_p99 = percentile(candidates, 0.99);
  f.hits_mean = hits / static_cast<double>(queries.size());
  for (const auto& [kind, values] : cpu_by_kind)
    f.by_kind.emplace_back(kind, percentile(values, 0.50), percentile(values, 0.99), values.size());
  return f;
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: query_bench [RECORDS...]\n"
      "  Latency of the single-index query entry over generated conversation memories, one\n"
      "  index of RECORDS records per size (default: 10000 100000).\n");
  usage.answer_help(argc, argv);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(usage.count(argv[i], "RECORDS", 1));
  if (sizes.empty()) sizes = {10000, 100000};

  // Recency and the date post-pass read "today" from the process clock.
  kelvarin::common::clock::FixedClock clock(
      kelvarin::common::clock::from_unix_seconds(kToday.day_number() * 86400 + 43200));
  kelvarin::common::clock::ScopedClockOverride use_clock(clock);

  fmt::print(
      "{} queries of 1-8 words per size, top_k {}, one thread; milliseconds. Wall times are\n"
      "the query's own timings; \"cpu\" is the thread's CPU time for the whole query (its\n"
      "cost on one core, whatever else the machine runs) and \"share\" CPU over wall.\n",
      kQueries, kTopK);
  fmt::print(
      "{:>7} {:>6} | {:>7} {:>7} | {:>7} {:>7} | {:>7} {:>7} | {:>7} {:>7} {:>5} | {:>6} {:>5} "
      "{:>5} | {:>4}\n",
      "records", "build", "p50", "p99", "bm25 50", "bm25 99", "scor 50", "scor 99", "cpu 50",
      "cpu 99", "share", "cand", "c50", "c99", "hits");
  std::vector<Figures> all;
  for (const size_t size : sizes) {
    const Figures f = measure(size);
    fmt::print(
        "{:>7} {:>5.1f}s | {:>7.3f} {:>7.3f} | {:>7.3f} {:>7.3f} | {:>7.3f} {:>7.3f} | {:>7.3f} "
        "{:>7.3f} {:>5.2f} | {:>6.0f} {:>5.0f} {:>5.0f} | {:>4.1f}\n",
        f.records, f.build_s, f.total_p50, f.total_p99, f.bm25_p50, f.bm25_p99, f.scorer_p50,
        f.scorer_p99, f.cpu_p50, f.cpu_p99, f.cpu_share, f.candidates_mean, f.candidates_p50,
        f.candidates_p99, f.hits_mean);
    for (const auto& [kind, p50, p99, n] : f.by_kind)
      fmt::print("        {:>9} ({:>3} queries): cpu p50 {:>7.3f}  p99 {:>7.3f}\n", kind, n, p50,
                 p99);
    std::fflush(stdout);
    all.push_back(f);
  }

  for (const Figures& f : all) {
    if (f.records != 10000) continue;
    fmt::print("targets at 10,000 records:\n");
    fmt::print("  p50 <= 2 ms: wall {:.3f} {}, cpu {:.3f} {}\n", f.total_p50,
               verdict(f.total_p50 <= 2.0), f.cpu_p50, verdict(f.cpu_p50 <= 2.0));
    fmt::print("  p99 <= 10 ms: wall {:.3f} {}, cpu {:.3f} {}\n", f.total_p99,
               verdict(f.total_p99 <= 10.0), f.cpu_p99, verdict(f.cpu_p99 <= 10.0));
    fmt::print("  scorer p50 {:.3f} <= BM25 p50 {:.3f}: {}\n", f.scorer_p50, f.bm25_p50,
               verdict(f.scorer_p50 <= f.bm25_p50));
  }
  for (size_t i = 1; i < all.size(); ++i) {
    const double size_ratio =
        static_cast<double>(all[i].records) / static_cast<double>(all[0].records);
    const double wall_ratio = all[i].total_p50 / all[0].total_p50;
    const double cpu_ratio = all[i].cpu_p50 / all[0].cpu_p50;
    fmt::print(
        "growth {} -> {} records (x{:.0f}): p50 wall x{:.2f}, cpu x{:.2f}; no worse than "
        "linear: {}\n",
        all[0].records, all[i].records, size_ratio, wall_ratio, cpu_ratio,
        verdict(cpu_ratio <= size_ratio && wall_ratio <= size_ratio));
  }
  return 0;
}
