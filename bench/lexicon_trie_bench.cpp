// The memory index's lexicon lookups (index/model/trie.hpp) over a page of ordinary words and over
// a page that is one long token, both of about the same size.
//
//   build/lexicon_trie_bench [BYTES]     (default: 4900000)
//
// For each page it prints the keys, the bytes the lexicon holds, the time to build it from the
// page's words, and the latency of exact and prefix lookups of 100,000 query words (keys and
// prefixes of keys), in process CPU time (the steadier figure on a shared machine). The long
// token must cost no more than the ordinary page: the lexicon holds each key's bytes once.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "index/model/trie.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;
using index::model::LexiconTrie;

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

using Entries = std::vector<std::pair<std::string, uint32_t>>;

// The distinct words of about `bytes` of prose over a Zipf-weighted vocabulary, with ids in order
// of first appearance, as the index numbers its terms.
Entries ordinary_page(size_t bytes) {
  bench::Rng rng(78);
  std::vector<std::string> vocabulary;
  for (size_t rank = 0; rank < 60'000; ++rank)
    vocabulary.push_back(bench::ranked_word(rng, rank));
  std::vector<uint32_t> id_of(vocabulary.size(), UINT32_MAX);
  Entries entries;
  for (size_t written = 0; written < bytes;) {
    const size_t rank = rng.zipf(vocabulary.size());
    written += vocabulary[rank].size() + 1;
    if (id_of[rank] != UINT32_MAX) continue;
    id_of[rank] = static_cast<uint32_t>(entries.size());
    entries.emplace_back(vocabulary[rank], id_of[rank]);
  }
  return entries;
}

// A heading word and one token of `bytes` letters.
Entries long_token_page(size_t bytes) {
  return {{"big", 0}, {std::string(bytes, 'a'), 1}};
}

void run(const char* name, const Entries& entries) {
  double start = cpu_ms();
  const LexiconTrie trie = LexiconTrie::from_entries(entries);
  const double build_ms = cpu_ms() - start;

  // Probes as queries ask them: words of at most 64 bytes, half of them whole keys (or the first
  // 64 bytes of a longer one), half shorter prefixes of keys.
  bench::Rng rng(7);
  std::vector<std::string_view> probes;
  for (size_t i = 0; i < 100'000; ++i) {
    const std::string_view key = entries[rng.below(entries.size())].first;
    const size_t cut = std::min<size_t>(key.size(), 64);
    probes.push_back(key.substr(0, i % 2 == 0 ? cut : 1 + rng.below(cut)));
  }
  size_t found = 0;
  start = cpu_ms();
  for (std::string_view p : probes)
    found += trie.get(p).has_value();
  const double get_ms = cpu_ms() - start;
  start = cpu_ms();
  for (std::string_view p : probes)
    found += trie.prefix_ids(p).size();
  const double prefix_ms = cpu_ms() - start;

  fmt::print(
      "{:<16} {:>7} keys, {:>9} key bytes held | build {:>7.1f} ms | get {:>6.3f} us | "
      "prefix {:>6.3f} us | ({} found)\n",
      name, trie.size(), trie.keys().bytes().size(), build_ms, get_ms * 1e3 / probes.size(),
      prefix_ms * 1e3 / probes.size(), found);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: lexicon_trie_bench [BYTES]\n"
      "  The memory index's lexicon lookups over a page of ordinary words and over a page that\n"
      "  is one long token, each of about BYTES bytes (default 4900000).\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const size_t bytes = argc > 1 ? usage.count(argv[1], "BYTES", 1) : 4'900'000;
  fmt::print("lexicon of a page of {} bytes (process CPU time)\n", bytes);
  run("ordinary words", ordinary_page(bytes));
  run("one long token", long_token_page(bytes));
  return 0;
}
