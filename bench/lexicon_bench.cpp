// Query expansion with the built-in lexicons: the first expansion of a process, which loads the
// store (decompress, read, map build and sort times, and the resident memory the store adds),
// then the latency of 100,000 expansions of generated 1-8 term queries on one core.
//
//   build/lexicon_bench
//
// The queries mix headwords of the lexicons (chosen with Zipf-like weights), inflected forms,
// stopwords and words the lexicons do not hold; they come from a fixed seed, so every run measures
// the same input. Targets: load under 200 ms, store under 64 MB, expansion p50 under 5 us.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "query_expansion.hpp"
#include "support/rng.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The resident set of this process in bytes (0 where /proc is missing).
double resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

std::vector<std::string> headwords() {
  const query_expansion::LexiconBlobs blobs = query_expansion::builtin_lexicon_blobs();
  const auto text = query_expansion::decompress_gzip(blobs.first);
  if (!text.ok()) return {};
  const auto entries = query_expansion::read_lexicon(*text);
  if (!entries.ok()) return {};
  std::vector<std::string> words;
  for (const auto& entry : *entries)
    words.push_back(entry.term);
  return words;
}

std::vector<std::vector<std::string>> make_queries(const std::vector<std::string>& vocabulary,
                                                   size_t count) {
  static constexpr std::string_view kStopwords[] = {"the",  "what", "did", "i",  "a",   "of", "to",
                                                    "when", "was",  "my",  "in", "and", "how"};
  static constexpr std::string_view kUnknown[] = {"kubernetes", "postgres", "jira",     "xyzzy",
                                                  "grafana",    "oauth",    "kelvarin", "2024"};
  Rng rng(17);
  std::vector<std::vector<std::string>> queries;
  queries.reserve(count);
  for (size_t q = 0; q < count; ++q) {
    std::vector<std::string> terms;
    for (size_t i = 0, n = 1 + rng.below(8); i < n; ++i) {
      const size_t kind = rng.below(10);
      if (kind < 6) {
        terms.push_back(vocabulary[rng.zipf(vocabulary.size())]);
      } else if (kind < 7) {
        terms.push_back(vocabulary[rng.zipf(vocabulary.size())] + "s");
      } else if (kind < 9) {
        terms.emplace_back(kStopwords[rng.below(std::size(kStopwords))]);
      } else {
        terms.emplace_back(kUnknown[rng.below(std::size(kUnknown))]);
      }
    }
    queries.push_back(std::move(terms));
  }
  return queries;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main() {
  // A store of its own, loaded exactly as the process-wide one is, so that its load can report
  // where the time went.
  query_expansion::LoadTimings timings;
  const query_expansion::LazyLexicalStore lazy([&timings] {
    const query_expansion::LexiconBlobs blobs = query_expansion::builtin_lexicon_blobs();
    return query_expansion::LexicalStore::from_blobs(blobs.first, blobs.second, &timings);
  });

  const double rss_before = resident_bytes();
  const auto start = Clock::now();
  const std::vector<std::string> first =
      query_expansion::expand_query_terms(lazy.get(), {"car"}, lang::Lang::En);
  const auto load = Clock::now() - start;
  const double rss_after = resident_bytes();
  if (lazy.get() == nullptr) {
    std::fprintf(stderr, "lexicon_bench: the store did not load\n");
    return 1;
  }
  std::printf("first expansion (store load): %.1f ms\n", ms(load));
  std::printf("  decompress %.1f ms, read %.1f ms, map build %.1f ms, sort %.1f ms\n",
              ms(timings.decompress), ms(timings.read), ms(timings.build), ms(timings.sort));
  std::printf("  store: %zu keys, resident %.1f MB (process %.1f MB)\n", lazy.get()->size(),
              (rss_after - rss_before) / 1e6, rss_after / 1e6);
  std::printf("  car ->");
  for (const std::string& term : first)
    std::printf(" %s", term.c_str());
  std::printf("\n");

  const std::vector<std::string> vocabulary = headwords();
  if (vocabulary.empty()) return 1;
  const auto queries = make_queries(vocabulary, 100'000);
  std::vector<double> micros;
  micros.reserve(queries.size());
  size_t added = 0;
  for (const auto& query : queries) {
    const auto t0 = Clock::now();
    added += query_expansion::expand_query_terms(lazy.get(), query, lang::Lang::En).size();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf(
      "%zu expansions of 1-8 term queries (%.2f terms added per query): p50 %.2f us, "
      "p90 %.2f us, p99 %.2f us\n",
      queries.size(), static_cast<double>(added) / static_cast<double>(queries.size()),
      percentile(micros, 0.5), percentile(micros, 0.9), percentile(micros, 0.99));
  return 0;
}
