// Term dictionary lookups: the trie walks the dictionary answers with (fuzzy expansion with the
// edit automaton, exact lookup, prefix range) against the binary searches of string compares
// they replaced, on the same sorted terms, with the same answers checked.
//
//   build/term_dictionary_bench [WORDS...]   (dictionary sizes; default 50000 300000)
//
// The dictionary of 50,000 is fulltext_bench's vocabulary (two letters of noise, then the rank
// in base 26); larger ones add random lower-case words of 3 to 12 letters. Query words are half
// dictionary words and half one edit from one. Prints, per dictionary, the trie's size beside the
// terms' and the mean time per call of each lookup, old and new.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fulltext/segment.hpp"
#include "fulltext/term_trie.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace ft = kelvarin::fulltext;
using Clock = std::chrono::steady_clock;
using kelvarin::bench::Rng;

namespace {

// ---- the binary searches the trie replaced -----------------------------------------------------

size_t code_point_length(unsigned char lead, size_t left) {
  // Clamps the length the lead byte announces to the bytes left, so a sequence cut off at the end
  // of a string yields a shorter piece and never an index past the end.
  return std::min(ft::utf8_lead_length(lead), left);
}

// First index in [lo, hi) whose term is not below text, or hi if there is none. Every term in the
// range must share its first skip bytes with text: only the rest is compared, and substr throws on
// a term shorter than skip.
uint32_t lower_bound_after(const ft::TermDictionary& d, std::string_view text, size_t skip,
                           uint32_t lo, uint32_t hi) {
  const std::string_view tail = text.substr(skip);
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (d.term(mid).substr(skip) < tail) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// End of the run of terms that carry bytes at offset skip. The run has to begin at lo, because the
// search relies on matching terms coming before all others; if the term at lo doesn't match, the
// result is lo, an empty run.
uint32_t end_of_run(const ft::TermDictionary& d, std::string_view bytes, size_t skip, uint32_t lo,
                    uint32_t hi) {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (d.term(mid).substr(skip, bytes.size()) == bytes) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<uint32_t> old_find(const ft::TermDictionary& d, std::string_view text) {
  uint32_t i = d.lower_bound(text);
  if (i < d.num_terms() && d.term(i) == text) return i;
  return std::nullopt;
}

// Half-open index range of the terms starting with prefix. The upper end is the lower bound of the
// smallest string above all of them: for "abc" that is "abd".
std::pair<uint32_t, uint32_t> old_prefix_range(const ft::TermDictionary& d,
                                               std::string_view prefix) {
  uint32_t lo = d.lower_bound(prefix);
  std::string succ(prefix);
  // A 0xFF byte can't be incremented, so it is dropped and the byte before it is raised instead.
  // An empty prefix, or one of only 0xFF bytes, has no successor and runs to the last term.
  while (!succ.empty() && static_cast<unsigned char>(succ.back()) == 0xFF)
    succ.pop_back();
  if (succ.empty()) return {lo, d.num_terms()};
  succ.back() = static_cast<char>(static_cast<unsigned char>(succ.back()) + 1);
  return {lo, lower_bound_after(d, succ, 0, lo, d.num_terms())};
}

// Appends the indexes of terms equal to word or one insertion, deletion, substitution or swap of
// neighbours away, counted in code points. [lo, hi) holds the terms sharing the word's first i
// code points; each step tries the edits at position i inside it, then narrows it by one more code
// point.
void old_edit_distance_one(const ft::TermDictionary& d, std::string_view word,
                           std::vector<uint32_t>& out) {
  const size_t first_out = out.size();
  std::vector<size_t> b;
  for (size_t i = 0; i < word.size();) {
    b.push_back(i);
    i += code_point_length(static_cast<unsigned char>(word[i]), word.size() - i);
  }
  const size_t m = b.size();
  // Adds the end of the word as a last boundary, so b[i + 1] exists for the final code point too.
  // A word of one-, two- and one-byte code points gives 0, 1, 3, 4 with m = 3.
  b.push_back(word.size());
  std::string candidate;
  auto lookup = [&](size_t skip, uint32_t lo, uint32_t hi) {
    uint32_t i = lower_bound_after(d, candidate, skip, lo, hi);
    if (i < hi && d.term(i).substr(skip) == std::string_view(candidate).substr(skip)) {
      out.push_back(i);
    }
  };
  uint32_t lo = 0;
  uint32_t hi = d.num_terms();
  for (size_t i = 0; i <= m && lo < hi; ++i) {
    const size_t skip = b[i];
    const std::string_view prefix = word.substr(0, skip);
    if (i == m) {
      // Here the range holds the terms that begin with the whole word. The word itself would sort
      // first among them, so checking the length at lo settles the exact match.
      if (d.term(lo).size() == word.size()) out.push_back(lo);
    } else {
      // Deletion: the word without code point i.
      candidate.assign(prefix);
      candidate.append(word.substr(b[i + 1]));
      lookup(skip, lo, hi);
      if (i + 1 < m) {
        std::string_view a = word.substr(b[i], b[i + 1] - b[i]);
        std::string_view c = word.substr(b[i + 1], b[i + 2] - b[i + 1]);
        // Swapping two equal code points gives back the word itself, which the last step already
        // finds.
        if (a != c) {
          candidate.assign(prefix);
          candidate.append(c);
          candidate.append(a);
          candidate.append(word.substr(b[i + 2]));
          lookup(skip, lo, hi);
        }
      }
    }
    // Visits only the code points that really follow the prefix in some term, jumping from run to
    // run, instead of trying a whole alphabet.
    uint32_t pos = lo;
    while (pos < hi) {
      std::string_view t = d.term(pos);
      // This term is the prefix itself and has no next code point; reading t[skip] would run past
      // its end.
      if (t.size() == skip) {
        ++pos;
        continue;
      }
      const size_t len = code_point_length(static_cast<unsigned char>(t[skip]), t.size() - skip);
      const std::string_view c = t.substr(skip, len);
      const uint32_t end = end_of_run(d, c, skip, pos, hi);
      // Insertion: c placed before position i. The terms from pos to end share the prefix and c,
      // so the lookup compares only what follows them.
      candidate.assign(prefix);
      candidate.append(c);
      candidate.append(word.substr(skip));
      lookup(skip + len, pos, end);
      // Substitution: c in place of code point i. At i == m nothing is left to replace, and the
      // word's own code point would only rebuild the word.
      if (i < m && c != word.substr(b[i], b[i + 1] - b[i])) {
        candidate.assign(prefix);
        candidate.append(c);
        candidate.append(word.substr(b[i + 1]));
        lookup(skip + len, pos, end);
      }
      pos = end;
    }
    if (i == m) break;
    const std::string_view next = word.substr(b[i], b[i + 1] - b[i]);
    candidate.assign(word.substr(0, b[i + 1]));
    // The lower bound must come first, since end_of_run expects the run to start at lo. If no term
    // continues with this code point, the range becomes empty and the loop ends.
    lo = lower_bound_after(d, candidate, skip, lo, hi);
    hi = end_of_run(d, next, skip, lo, hi);
  }
  // Different edits can reach the same term: deleting either "a" of "aab" gives "ab". Only the
  // entries added by this call are sorted and made unique; what out held before stays as it was.
  std::sort(out.begin() + static_cast<ptrdiff_t>(first_out), out.end());
  out.erase(std::unique(out.begin() + static_cast<ptrdiff_t>(first_out), out.end()), out.end());
}

// ---- the dictionary ----------------------------------------------------------------------------

std::vector<std::string> vocabulary(size_t n) {
  // The set keeps the words unique and in the byte order the binary searches depend on.
  std::set<std::string> words;
  Rng rng(7);
  for (size_t r = 0; r < std::min<size_t>(n, 50'000); ++r) {
    words.insert(kelvarin::bench::ranked_word(rng, r));
  }
  Rng more(11);
  // Counts distinct words, so a repeated random word simply costs another round.
  while (words.size() < n) {
    std::string w(3 + more.below(10), 'a');
    for (char& c : w)
      c = static_cast<char>('a' + more.below(26));
    words.insert(std::move(w));
  }
  return {words.begin(), words.end()};
}

// Owns the term bytes, offsets and trie section that dict is given raw pointers into, so they live
// as long as it does.
struct Dictionary {
  explicit Dictionary(const std::vector<std::string>& terms) {
    std::vector<std::string_view> views;
    for (const auto& t : terms) {
      bytes += t;
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
    }
    // A second pass, because appending to bytes may move its buffer and leave earlier views
    // dangling.
    for (size_t i = 0; i < terms.size(); ++i)
      views.emplace_back(bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
    const ft::term_trie::Built trie = ft::term_trie::build(views);
    num_nodes = trie.num_nodes();
    // Storage in uint32_t units aligns the section to that type for the Node pointer below.
    // Dividing by 4 and adding 1 always covers the size: 10 bytes take 3 units.
    section.resize(ft::term_trie::section_bytes(num_nodes) / 4 + 1);
    trie.write(reinterpret_cast<char*>(section.data()));
    const auto* nodes = reinterpret_cast<const ft::term_trie::Node*>(section.data());
    dict =
        ft::TermDictionary(bytes.data(), offsets.data(), static_cast<uint32_t>(terms.size()), nodes,
                           reinterpret_cast<const uint8_t*>(nodes + num_nodes + 1), num_nodes);
    if (dict.check_trie() != nullptr) {
      std::fprintf(stderr, "term_dictionary_bench: %s\n", dict.check_trie());
      std::exit(1);
    }
  }
  std::string bytes;
  // Starts with 0, so term i spans offsets[i] to offsets[i + 1]: "ab" and "c" give 0, 2, 3.
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> section;
  uint32_t num_nodes = 0;
  ft::TermDictionary dict;
};

// Times f over all words in each round and returns the lowest round's mean per word, which damps
// interference from other work on the machine. A round of 4,000 words taking 2 ms counts as 500
// ns.
template <typename F>
double mean_ns(const std::vector<std::string>& words, int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (const auto& w : words)
      f(w);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / static_cast<double>(words.size()));
  }
  return best;
}

// Builds one dictionary, stops the program if old and new lookups disagree on any query word, and
// only then times them on the same words.
void run(size_t size) {
  const std::vector<std::string> terms = vocabulary(size);
  const Dictionary d(terms);
  const ft::TermDictionary& dict = d.dict;
  // Query words: half the dictionary's, half one edit from one of them.
  Rng rng(424242);
  std::vector<std::string> words;
  for (size_t q = 0; q < 4000; ++q) {
    std::string w = terms[rng.below(terms.size())];
    if (q % 2 == 1) {
      const size_t at = rng.below(w.size());
      switch (rng.below(3)) {
        case 0:
          // The random letter may equal the old one, so some of these words remain dictionary
          // words.
          w[at] = static_cast<char>('a' + rng.below(26));
          break;
        case 1:
          w.insert(w.begin() + static_cast<ptrdiff_t>(at), static_cast<char>('a' + rng.below(26)));
          break;
        default:
          w.erase(at, 1);
      }
    }
    words.push_back(std::move(w));
  }
  // The same answers first.
  size_t found = 0;
  std::vector<uint32_t> a, b;
  for (const auto& w : words) {
    a.clear();
    b.clear();
    old_edit_distance_one(dict, w, a);
    dict.edit_distance_one(w, b);
    const auto prefix = std::string_view(w).substr(0, 3);
    // The vectors are compared element by element, so both expansions must give the same indexes
    // in the same order.
    if (a != b || old_find(dict, w) != dict.find(w) ||
        old_prefix_range(dict, prefix) != dict.prefix_range(prefix)) {
      std::fprintf(stderr, "term_dictionary_bench: answers differ for \"%s\"\n", w.c_str());
      std::exit(1);
    }
    found += a.size();
  }
  const int rounds = 5;
  std::vector<uint32_t> out;
  const double old_fuzzy = mean_ns(words, rounds, [&](const std::string& w) {
    out.clear();
    old_edit_distance_one(dict, w, out);
  });
  const double new_fuzzy = mean_ns(words, rounds, [&](const std::string& w) {
    out.clear();
    dict.edit_distance_one(w, out);
  });
  // Prepared outside the timed region, so new_walk measures the expansion alone while new_fuzzy
  // includes the preparation.
  std::vector<ft::FuzzyWord> prepared;
  for (const auto& w : words)
    prepared.emplace_back(w);
  // Each round makes one call per word, so the modulo brings every round back to the first
  // prepared word.
  size_t next = 0;
  const double new_walk = mean_ns(words, rounds, [&](const std::string&) {
    out.clear();
    dict.expand(prepared[next++ % prepared.size()], out);
  });
  // Collects results from the exact and prefix lookups; printing depends on it below, which keeps
  // the compiler from dropping those calls as unused.
  uint64_t sink = 0;
  const double old_exact =
      mean_ns(words, rounds, [&](const std::string& w) { sink += old_find(dict, w).value_or(0); });
  const double new_exact =
      mean_ns(words, rounds, [&](const std::string& w) { sink += dict.find(w).value_or(0); });
  const double old_prefix = mean_ns(words, rounds, [&](const std::string& w) {
    sink += old_prefix_range(dict, std::string_view(w).substr(0, 3)).second;
  });
  const double new_prefix = mean_ns(words, rounds, [&](const std::string& w) {
    sink += dict.prefix_range(std::string_view(w).substr(0, 3)).second;
  });
  fmt::print("{} terms ({:.1f} KiB of terms and offsets), trie of {} nodes ({:.1f} KiB)\n",
             terms.size(), static_cast<double>(d.bytes.size() + 4 * d.offsets.size()) / 1024.0,
             d.num_nodes, static_cast<double>(ft::term_trie::section_bytes(d.num_nodes)) / 1024.0);
  fmt::print("  {:<34} {:>10} {:>10} {:>8}\n", "per call (ns)", "old", "new", "old/new");
  auto line = [](const char* what, double o, double n) {
    fmt::print("  {:<34} {:>10.0f} {:>10.0f} {:>7.1f}x\n", what, o, n, o / n);
  };
  // Both fuzzy lines use the same old time, as the old search has no separate preparation step.
  line("fuzzy expansion (word prepared)", old_fuzzy, new_walk);
  line("fuzzy expansion (with preparing)", old_fuzzy, new_fuzzy);
  line("exact lookup", old_exact, new_exact);
  line("prefix range (3 bytes)", old_prefix, new_prefix);
  fmt::print("  {:.1f} terms per expansion{}\n", static_cast<double>(found) / words.size(),
             sink == 42 ? " " : "");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: term_dictionary_bench [WORDS...]\n"
      "  Term dictionary lookups by trie walks against binary searches, over dictionaries of\n"
      "  WORDS terms each (default: 50000 300000).\n");
  usage.answer_help(argc, argv);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(usage.count(argv[i], "WORDS", 1));
  if (sizes.empty()) sizes = {50'000, 300'000};
  for (size_t n : sizes)
    run(n);
  return 0;
}
