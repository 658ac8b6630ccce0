// Query expansion with the built-in lexicons. First what a process pays: the first expansion,
// which opens the image compiled into the program (a header check), and the resident memory that
// this and a few more expansions add. Then the latency of 100,000 expansions of generated 1-8 term
// queries on one core, over the image and over the same store built from the lexicons as the
// image compiler builds it (whose load is shown too: what every process paid before the image).
//
//   build/lexicon_bench
//
// The queries mix headwords of the lexicons (chosen with Zipf-like weights), inflected forms,
// stopwords and words the lexicons do not hold; they come from a fixed seed, so every run measures
// the same input. Targets: first expansion under 5 ms, under 3 MB resident after the few
// expansions, expansion over the image no slower than over the built store (p50 under 5 us).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/rng.hpp"
#include "support/usage.hpp"
#include "text/query_expansion.hpp"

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
  const text::query_expansion::LexiconBlobs blobs = text::query_expansion::builtin_lexicon_blobs();
  const auto text = text::query_expansion::decompress_gzip(blobs.first);
  if (!text.ok()) return {};
  const auto entries = text::query_expansion::read_lexicon(*text);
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

// Expands every query once; prints the latencies.
void time_expansions(const char* name, const text::query_expansion::LexicalStore* store,
                     const std::vector<std::vector<std::string>>& queries) {
  std::vector<double> micros;
  micros.reserve(queries.size());
  size_t added = 0;
  for (const auto& query : queries) {
    const auto t0 = Clock::now();
    added += text::query_expansion::expand_query_terms(store, query, text::lang::Lang::En).size();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf(
      "%s: %zu expansions of 1-8 term queries (%.2f terms added per query): p50 %.2f us, "
      "p90 %.2f us, p99 %.2f us\n",
      name, queries.size(), static_cast<double>(added) / static_cast<double>(queries.size()),
      percentile(micros, 0.5), percentile(micros, 0.9), percentile(micros, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: lexicon_bench\n"
      "  Query expansion with the built-in lexicons: the cost of the first expansion, then\n"
      "  the latency of 100,000 expansions over the image and over a built store.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  // A store of its own, opened exactly as the process-wide one is.
  std::chrono::nanoseconds open{0};
  const text::query_expansion::LazyLexicalStore image([&open] {
    const auto start = Clock::now();
    auto store = text::query_expansion::LexicalStore::from_image(
        text::query_expansion::builtin_lexicon_image());
    open = Clock::now() - start;
    return store;
  });

  // The first expansion in two steps: one over an empty store, which builds what any query's
  // analysis builds as well (the stemmer, the stopword tables), then the one over the image.
  const double rss_before = resident_bytes();
  auto start = Clock::now();
  text::query_expansion::LexicalStore empty;
  empty.sort_lists();
  (void)text::query_expansion::expand_query_terms(&empty, {"car"}, text::lang::Lang::En);
  const auto tables = Clock::now() - start;
  const double rss_tables = resident_bytes();
  start = Clock::now();
  const std::vector<std::string> first =
      text::query_expansion::expand_query_terms(image.get(), {"car"}, text::lang::Lang::En);
  const auto store = Clock::now() - start;
  const double rss_first = resident_bytes();
  if (image.get() == nullptr) {
    std::fprintf(stderr, "lexicon_bench: the image did not open\n");
    return 1;
  }
  // A few questions of the kind agents ask, none of them seen before by this process.
  static const std::vector<std::vector<std::string>> kFew = {
      {"how", "did", "I", "fix", "the", "flaky", "database", "migration", "test"},
      {"deploy", "pipeline", "failed", "after", "the", "upgrade"},
      {"where", "is", "the", "config", "file", "for", "the", "web", "server"},
      {"meeting", "notes", "about", "budget", "planning"},
      {"why", "was", "the", "cache", "disabled", "in", "production"},
  };
  size_t few_added = 0;
  for (const auto& query : kFew)
    few_added +=
        text::query_expansion::expand_query_terms(image.get(), query, text::lang::Lang::En).size();
  const double rss_few = resident_bytes();
  const std::span<const std::uint8_t> bytes = text::query_expansion::builtin_lexicon_image();
  std::printf(
      "first expansion: %.2f ms = %.2f ms the stemmer and stopword tables + %.2f ms the store "
      "(image check %.0f us, then the lookup)\n",
      ms(tables + store), ms(tables), ms(store),
      std::chrono::duration<double, std::micro>(open).count());
  std::printf(
      "  resident: +%.2f MB after the first expansion (%.2f MB of it the tables), +%.2f MB after "
      "%zu more queries (%zu terms added); process %.1f MB\n",
      (rss_first - rss_before) / 1e6, (rss_tables - rss_before) / 1e6, (rss_few - rss_before) / 1e6,
      kFew.size(), few_added, rss_few / 1e6);
  std::printf("  image: %.1f MB, %zu keys\n", static_cast<double>(bytes.size()) / 1e6,
              image.get()->size());
  std::printf("  car ->");
  for (const std::string& term : first)
    std::printf(" %s", term.c_str());
  std::printf("\n");

  // The same store built from the lexicons, for comparison.
  const double rss_before_built = resident_bytes();
  const text::query_expansion::LexiconBlobs blobs = text::query_expansion::builtin_lexicon_blobs();
  text::query_expansion::LoadTimings timings;
  const auto built_start = Clock::now();
  const auto built =
      text::query_expansion::LexicalStore::from_blobs(blobs.first, blobs.second, &timings);
  const auto built_load = Clock::now() - built_start;
  if (!built.ok()) {
    std::fprintf(stderr, "lexicon_bench: %s\n", built.error().to_string().c_str());
    return 1;
  }
  std::printf("store built from the lexicons: %.1f ms, resident %.1f MB\n", ms(built_load),
              (resident_bytes() - rss_before_built) / 1e6);
  std::printf("  decompress %.1f ms, read %.1f ms, map build %.1f ms, sort %.1f ms\n",
              ms(timings.decompress), ms(timings.read), ms(timings.build), ms(timings.sort));

  const std::vector<std::string> vocabulary = headwords();
  if (vocabulary.empty()) return 1;
  const auto queries = make_queries(vocabulary, 100'000);
  time_expansions("image", image.get(), queries);
  time_expansions("built", &*built, queries);
  return 0;
}
