// Fuzzy expansion of the term dictionary against a direct check of every term: random
// dictionaries over an alphabet with multi-byte characters, random words near and far from them.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fulltext/segment.hpp"

namespace kelvarin::fulltext {
namespace {

using CodePoints = std::vector<std::string>;

// Within one edit: one character inserted, deleted or substituted, or two neighbours swapped.
bool within_one_edit(const CodePoints& a, const CodePoints& b) {
  if (a == b) return true;
  if (a.size() == b.size()) {
    size_t first = 0;
    while (a[first] == b[first])
      ++first;
    size_t last = a.size() - 1;
    while (a[last] == b[last])
      --last;
    if (first == last) return true;  // substitution
    return last == first + 1 && a[first] == b[last] && a[last] == b[first];
  }
  const CodePoints& longer = a.size() > b.size() ? a : b;
  const CodePoints& shorter = a.size() > b.size() ? b : a;
  if (longer.size() != shorter.size() + 1) return false;
  size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i])
    ++i;
  return std::equal(shorter.begin() + static_cast<ptrdiff_t>(i), shorter.end(),
                    longer.begin() + static_cast<ptrdiff_t>(i) + 1);
}

TEST(TermDictionary, EditDistanceOneFindsExactlyTheTermsWithinOneEdit) {
  const CodePoints alphabet = {"a", "b", "c", "z", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82"};
  std::mt19937 rng(99);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_word = [&](size_t max_len) {
    CodePoints w;
    const size_t len = pick(max_len + 1);
    for (size_t k = 0; k < len; ++k)
      w.push_back(alphabet[std::min(pick(alphabet.size()), pick(alphabet.size()))]);
    return w;
  };
  auto join = [](const CodePoints& w) {
    std::string s;
    for (const auto& c : w)
      s += c;
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::map<std::string, CodePoints> terms;
    const size_t n = 1 + pick(round < 10 ? 20 : 400);
    for (size_t i = 0; i < n; ++i) {
      CodePoints w = random_word(6);
      if (!w.empty()) terms[join(w)] = w;
    }
    std::string bytes;
    std::vector<uint32_t> offsets{0};
    std::vector<const CodePoints*> by_ord;
    for (const auto& [text, cps] : terms) {
      bytes += text;
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
      by_ord.push_back(&cps);
    }
    const TermDictionary dict(bytes.data(), offsets.data(), static_cast<uint32_t>(terms.size()));
    for (int q = 0; q < 60; ++q) {
      // Half the words are edits of a term, so most expansions find something.
      CodePoints word = random_word(7);
      if (q % 2 == 0 && !terms.empty()) {
        auto it = terms.begin();
        std::advance(it, static_cast<ptrdiff_t>(pick(terms.size())));
        word = it->second;
        const size_t at = pick(word.size() + 1);
        if (pick(2) == 0) {
          word.insert(word.begin() + static_cast<ptrdiff_t>(at), alphabet[pick(alphabet.size())]);
        } else if (at < word.size()) {
          word.erase(word.begin() + static_cast<ptrdiff_t>(at));
        }
      }
      std::vector<uint32_t> want;
      for (uint32_t o = 0; o < by_ord.size(); ++o) {
        if (within_one_edit(*by_ord[o], word)) want.push_back(o);
      }
      std::vector<uint32_t> got;
      dict.edit_distance_one(join(word), got);
      ASSERT_EQ(got, want) << "word " << join(word) << " round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvarin::fulltext
