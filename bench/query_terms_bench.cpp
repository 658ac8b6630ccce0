// Costs of query-term preparation and of metadata filters, printed as median and 99th percentile
// per call, on one core:
//   - prepare_query_terms in a fresh process: 200 distinct queries (misses), the same 200 again
//     (hits: each cache holds 256), then 1,000 others (misses that evict);
//   - doc_bitmap_matching_filters with one pair and with three pairs (user, session, provider) on
//     generated indexes of 10,000 and 100,000 records.
//
//   build/query_terms_bench
//
// Inputs come from a fixed seed, so every run measures the same work. Targets: a cache hit under
// 2 us at the median; three pairs at 100,000 records under 100 us at the median.
#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/model/filters.hpp"
#include "index/model/memory_index.hpp"
#include "query/query_terms.hpp"
#include "records/document.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWords[] = {
    "deploy",  "gateway",  "berlin",  "meeting", "budget",   "invoice", "doctor", "garden",
    "recipe",  "marathon", "concert", "flight",  "hotel",    "project", "review", "release",
    "server",  "database", "trip",    "family",  "birthday", "dinner",  "movie",  "book",
    "workout", "painting", "guitar",  "lesson",  "car",      "house",   "rent",   "salary"};
constexpr std::string_view kFrames[] = {"what did I say about {}", "when was the {} planned",
                                        "how many times did we discuss {}",
                                        "remind me of the {} notes", "{} status last week"};

// A distinct nonsense word per number, so no two queries share a normal form.
std::string tag(size_t i) {
  std::string w = "zq";
  do {
    w += static_cast<char>('b' + i % 20);
    i /= 20;
  } while (i > 0);
  return w;
}

std::vector<std::string> make_queries(Rng& rng, size_t count, size_t first_tag) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string words;
    for (size_t k = 0, n = 1 + rng.below(3); k < n; ++k) {
      if (!words.empty()) words += ' ';
      words += kWords[rng.below(std::size(kWords))];
    }
    std::string frame(kFrames[rng.below(std::size(kFrames))]);
    frame.replace(frame.find("{}"), 2, words + " " + tag(first_tag + i));
    out.push_back(std::move(frame));
  }
  return out;
}

void print(const char* what, std::vector<double> nanos) {
  std::sort(nanos.begin(), nanos.end());
  const double median = nanos[nanos.size() / 2];
  const double p99 = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)];
  std::printf("%-52s n=%-6zu p50 %9.2f us   p99 %9.2f us\n", what, nanos.size(), median / 1000.0,
              p99 / 1000.0);
}

template <typename F>
double time_one(F&& call) {
  const auto t0 = Clock::now();
  call();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

size_t g_sink = 0;  // keeps results alive so the calls are not optimised away

void bench_prepare() {
  Rng rng(21);
  const std::vector<std::string> repeated = make_queries(rng, 200, 0);
  const std::vector<std::string> others = make_queries(rng, 1000, 200);

  const double load = time_one([&] {
    g_sink += query::query_terms::prepare_query_terms("warm up the lexicon")->query_terms.size();
  });
  std::printf("first call of the process (loads the lexicon): %.1f ms\n", load / 1e6);

  auto run = [](const std::vector<std::string>& queries) {
    std::vector<double> nanos;
    nanos.reserve(queries.size());
    for (const auto& q : queries) {
      nanos.push_back(time_one(
          [&] { g_sink += query::query_terms::prepare_query_terms(q)->expanded_terms.size(); }));
    }
    return nanos;
  };
  print("prepare_query_terms, 200 distinct (miss)", run(repeated));
  print("prepare_query_terms, the same 200 again (hit)", run(repeated));
  print("prepare_query_terms, 1,000 others (miss, evicting)", run(others));
}

// Records with user, session and provider scope; each record's filters are a realistic memory's.
index::model::MemoryIndex make_index(size_t count) {
  Rng rng(count);
  std::vector<records::DocRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    records::DocRecord r;
    r.doc_id = "mem:" + std::to_string(i);
    r.source = r.doc_id;
    r.content = "note " + std::to_string(i);
    r.doc_length = r.content.size();
    r.filters = {{"user_id", "user-" + std::to_string(rng.below(20))},
                 {"session_id", "session-" + std::to_string(rng.below(2000))},
                 {"provider", "provider-" + std::to_string(rng.below(4))}};
    records.push_back(std::move(r));
  }
  return index::model::MemoryIndex::from_records_internal(
      std::move(records), {.lexical_build = index::model::LexicalBuild::kSkip});
}

void bench_filters(size_t count) {
  const auto built = Clock::now();
  const index::model::MemoryIndex index = make_index(count);
  std::printf("index of %zu records built in %.1f s\n", count,
              std::chrono::duration<double>(Clock::now() - built).count());
  Rng rng(7);
  const size_t calls = 2000;
  std::vector<double> one;
  std::vector<double> three;
  for (size_t i = 0; i < calls; ++i) {
    const std::string user = "user-" + std::to_string(rng.below(20));
    const std::string session = "session-" + std::to_string(rng.below(2000));
    const std::string provider = "provider-" + std::to_string(rng.below(4));
    const index::model::FilterMap single = {{"user_id", user}};
    const index::model::FilterMap triple = {
        {"provider", provider}, {"session_id", session}, {"user_id", user}};
    one.push_back(time_one([&] {
      g_sink += index::model::doc_bitmap_matching_filters(index, single)->cardinality();
    }));
    three.push_back(time_one([&] {
      g_sink += index::model::doc_bitmap_matching_filters(index, triple)->cardinality();
    }));
  }
  const std::string label = std::to_string(count) + " records";
  print(("doc_bitmap_matching_filters, 1 pair, " + label).c_str(), one);
  print(("doc_bitmap_matching_filters, 3 pairs, " + label).c_str(), three);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: query_terms_bench\n"
      "  Costs of query-term preparation and of metadata filters on generated indexes.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  bench_prepare();
  bench_filters(10'000);
  bench_filters(100'000);
  std::printf("(checksum %zu)\n", g_sink);
  return 0;
}
