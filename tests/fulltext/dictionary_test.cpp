// The term dictionary's trie walks (fuzzy expansion, exact lookup, prefix ranges) against a
// direct check of every term: random dictionaries over an alphabet with multi-byte characters and
// invalid UTF-8, random words near and far from them; the smallest dictionaries; and the trie
// through writing, merging and reopening from disk.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fulltext/index.hpp"
#include "fulltext/segment.hpp"
#include "fulltext/term_trie.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using CodePoints = std::vector<std::string>;

// The characters of `text` as the dictionary counts them: a UTF-8 code point by its lead byte,
// a byte that starts none on its own, a code point cut short by the end as the bytes it has.
CodePoints split(std::string_view text) {
  CodePoints out;
  for (size_t i = 0; i < text.size();) {
    // The lead byte alone sets the length, and the bytes after it are not checked: "\xC3" followed
    // by "a" counts as one character of two bytes. A continuation byte, or one from 0xF8 up,
    // stands alone.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (lead >= 0xF0 && lead <= 0xF7) {
      n = 4;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      n = 2;
    }
    // Shortens a code point that the end cuts off: a final "\xE2\x82" is one character of two
    // bytes. n stays at least 1, so the loop moves on.
    n = std::min(n, text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// Within one edit: one character inserted, deleted or substituted, or two neighbours swapped.
bool within_one_edit(const CodePoints& a, const CodePoints& b) {
  // The scans below rely on this: once equal words are gone, two words of one length are not empty
  // and differ somewhere, so both scans stop inside them.
  if (a == b) return true;
  if (a.size() == b.size()) {
    size_t first = 0;
    while (a[first] == b[first])
      ++first;
    size_t last = a.size() - 1;
    while (a[last] == b[last])
      --last;
    if (first == last) return true;  // substitution
    // For "abc" and "bac" the first difference is at 0, the last at 1, and the pair is crossed:
    // one swap. Differences further apart, or not crossed, need more than one edit.
    return last == first + 1 && a[first] == b[last] && a[last] == b[first];
  }
  const CodePoints& longer = a.size() > b.size() ? a : b;
  const CodePoints& shorter = a.size() > b.size() ? b : a;
  if (longer.size() != shorter.size() + 1) return false;
  size_t i = 0;
  // Skips the common start; then one character of the longer word is left out and the rest must
  // agree. "ac" and "abc" part at 1, and the remaining "c" equals "c".
  while (i < shorter.size() && shorter[i] == longer[i])
    ++i;
  return std::equal(shorter.begin() + static_cast<ptrdiff_t>(i), shorter.end(),
                    longer.begin() + static_cast<ptrdiff_t>(i) + 1);
}

// Not an exact inverse of split: the pieces "\xC3" and "a" join to two bytes that split reads as
// one character. Joined words are therefore split again before distances are checked.
std::string join(const CodePoints& w) {
  std::string s;
  for (const auto& c : w)
    s += c;
  return s;
}

// Ascending terms with their trie, as a segment holds them.
struct OwnedDictionary {
  // Takes the terms in ascending byte order without duplicates; a term's ordinal is its place in
  // that order. For "a" and "ab", bytes becomes "aab" and offsets 0, 1, 3.
  explicit OwnedDictionary(const std::vector<std::string>& terms) {
    std::vector<std::string_view> views;
    for (const auto& t : terms) {
      bytes += t;
      offsets.push_back(static_cast<uint32_t>(bytes.size()));
    }
    // A second loop, because appending may move the buffer of `bytes` and leave views made earlier
    // dangling.
    for (size_t i = 0; i < terms.size(); ++i)
      views.emplace_back(bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
    trie = term_trie::build(views);
    // Makes room in whole 32-bit words, with one added because the division rounds down.
    section.resize(term_trie::section_bytes(trie.num_nodes()) / 4 + 1);
    trie.write(reinterpret_cast<char*>(section.data()));
    const auto* nodes = reinterpret_cast<const term_trie::Node*>(section.data());
    // The dictionary gets pointers into bytes, offsets and section, so none of them may grow or
    // move after this. The keys start behind num_nodes() nodes and the closing one.
    dict = TermDictionary(bytes.data(), offsets.data(), static_cast<uint32_t>(terms.size()), nodes,
                          reinterpret_cast<const uint8_t*>(nodes + trie.num_nodes() + 1),
                          trie.num_nodes());
  }
  // The dict of a copy would point into the buffers of the original. Declaring these also leaves
  // the type without move operations.
  OwnedDictionary(const OwnedDictionary&) = delete;
  OwnedDictionary& operator=(const OwnedDictionary&) = delete;

  std::string bytes;
  std::vector<uint32_t> offsets{0};
  // Kept after writing, so that a test can damage it and write it into section again.
  term_trie::Built trie;
  std::vector<uint32_t> section;  // 4-aligned, as in an image
  TermDictionary dict;
};

// Every lookup of `dict` for `word` against a check of every term.
void expect_lookups(const TermDictionary& dict, const std::string& word, const std::string& where) {
  const CodePoints chars = split(word);
  std::vector<uint32_t> want;
  std::optional<uint32_t> want_find;
  uint32_t lower = dict.num_terms();
  uint32_t upper = dict.num_terms();
  // Runs from the last ordinal down, so the final assignment leaves the smallest match. For the
  // terms "", "a", "ab", "abc" and the word "a", lower is 1 and upper 4; for "abd" no term is
  // large enough and both stay 4.
  for (uint32_t o = dict.num_terms(); o-- > 0;) {
    const std::string_view t = dict.term(o);
    if (t == word) want_find = o;
    if (t >= word) lower = o;
    if (!t.starts_with(word) && t > word) upper = o;
  }
  for (uint32_t o = 0; o < dict.num_terms(); ++o) {
    if (within_one_edit(split(dict.term(o)), chars)) want.push_back(o);
  }
  std::vector<uint32_t> got;
  dict.edit_distance_one(word, got);
  // Compared as a list, so the expansion must also be ascending and free of duplicates.
  ASSERT_EQ(got, want) << "word \"" << word << "\" " << where;
  EXPECT_EQ(dict.find(word), want_find) << "word \"" << word << "\" " << where;
  EXPECT_EQ(dict.lower_bound(word), lower) << "word \"" << word << "\" " << where;
  EXPECT_EQ(dict.prefix_range(word), std::pair(lower, std::max(lower, upper)))
      << "word \"" << word << "\" " << where;
}

TEST(TermDictionary, TrieWalksFindExactlyWhatACheckOfEveryTermFinds) {
  // Valid characters of one to four bytes, bytes that start no code point, and leads whose
  // code point the next piece (or the end) cuts short.
  const CodePoints alphabet = {
      "a",    "b",    "c",    "z",       "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82",
      "\xFF", "\x80", "\xC3", "\xE2\x82"};
  // A fixed seed, so that a failing round can be repeated.
  std::mt19937 rng(99);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_word = [&](size_t max_len) {
    CodePoints w;
    // Zero to max_len pieces. The smaller of two picks favours the front of the alphabet: "a" has
    // a chance of 21 in 121, the last piece 1 in 121. Words thus share prefixes and lie close
    // together more often.
    const size_t len = pick(max_len + 1);
    for (size_t k = 0; k < len; ++k)
      w.push_back(alphabet[std::min(pick(alphabet.size()), pick(alphabet.size()))]);
    return join(w);
  };
  for (int round = 0; round < 60; ++round) {
    std::set<std::string> unique;
    // Up to 3 terms in the first ten rounds, up to 29 in the next ten, then up to 399; repeated
    // words make it fewer.
    const size_t n = pick(round < 10 ? 4 : round < 20 ? 30 : 400);
    for (size_t i = 0; i < n; ++i)
      unique.insert(random_word(6));  // the empty term too, now and then
    // The set yields the ascending order without duplicates that OwnedDictionary needs.
    const std::vector<std::string> terms(unique.begin(), unique.end());
    OwnedDictionary owned(terms);
    const TermDictionary& dict = owned.dict;
    // A null result means that no fault was found.
    ASSERT_EQ(dict.check_trie(), nullptr) << "round " << round;
    for (int q = 0; q < 60; ++q) {
      // Half the words are edits of a term, so most expansions find something.
      std::string word = random_word(7);
      if (q % 2 == 0 && !terms.empty()) {
        CodePoints chars = split(terms[pick(terms.size())]);
        // `at` may equal the length, which allows an insertion at the end. There is nothing to
        // erase at that place, so the term is then looked up unchanged.
        const size_t at = pick(chars.size() + 1);
        if (pick(2) == 0) {
          chars.insert(chars.begin() + static_cast<ptrdiff_t>(at), alphabet[pick(4)]);
        } else if (at < chars.size()) {
          chars.erase(chars.begin() + static_cast<ptrdiff_t>(at));
        }
        word = join(chars);
      }
      expect_lookups(dict, word, "round " + std::to_string(round));
    }
    for (const auto& t : terms)
      expect_lookups(dict, t, "round " + std::to_string(round));
  }
}

TEST(TermDictionary, SmallestDictionaries) {
  struct Case {
    std::vector<std::string> terms;
    std::vector<std::string> words;
  };
  // Distances count characters, not bytes: "cafe" is one substitution away from "caf\xC3\xA9", and
  // so is "caf\xC3", whose lone lead byte counts as a character. From the empty term, "a" is one
  // insertion away and "ab" two.
  const std::vector<Case> cases = {
      {{}, {"", "a", "ab"}},
      {{""}, {"", "a", "ab"}},
      {{"a"}, {"", "a", "b", "ab", "ba", "aa"}},
      {{"caf\xC3\xA9"}, {"cafe", "caf", "caf\xC3\xA9s", "acf\xC3\xA9", "caf\xC3", "caf\xC3\xA8"}},
      {{"\xC3"}, {"", "\xC3", "\xC3\xA9", "a", "\xC3\xC3"}},
      {{"", "a", "ab", "abc"}, {"", "a", "b", "abd", "abcd", "bac"}},
  };
  for (const auto& c : cases) {
    OwnedDictionary owned(c.terms);
    ASSERT_EQ(owned.dict.check_trie(), nullptr);
    for (const auto& w : c.words)
      expect_lookups(owned.dict, w, std::to_string(c.terms.size()) + " terms");
  }
}

TEST(TermDictionary, TrieChecksRefuseDamage) {
  const std::vector<std::string> terms = {"a", "ab", "abc", "abd", "b", "ba", "caf\xC3\xA9"};
  struct Case {
    std::string name;
    std::function<void(std::vector<term_trie::Node>&, std::string&)> damage;
    std::string says;
  };
  // The rules broken here: a first child lies after its node and inside the list, the last entry
  // closes the list, the root has depth 0, and ordinals, depths and keys agree with the terms.
  const std::vector<Case> cases = {
      {"child before its parent", [](auto& n, auto&) { n[2].first_child = 2; },
       "trie nodes out of order"},
      {"children past the end", [](auto& n, auto&) { n[2].first_child = 1000; },
       "trie nodes out of order"},
      {"not closed", [](auto& n, auto&) { n.back().first_child = 3; }, "does not end"},
      {"root deeper than nothing", [](auto& n, auto&) { n[0].depth = 1; }, "root"},
      {"ordinal skipped", [](auto& n, auto&) { ++n[6].first_ord; }, "ordinals do not match"},
      {"ordinal past the terms", [](auto& n, auto&) { n[3].first_ord = 1000; },
       "ordinals do not match"},
      {"prefix longer than the terms", [](auto& n, auto&) { n[1].depth = 100; },
       "prefixes do not match"},
      {"prefix the terms do not share", [](auto& n, auto&) { n[1].depth = 2; },
       "prefixes do not match"},
      {"key of another byte", [](auto&, auto& k) { k[1] = 'x'; }, "keys do not match"},
  };
  for (const auto& c : cases) {
    OwnedDictionary owned(terms);
    // Damages the built trie first; the write below carries it into section, where dict already
    // points. The cases change values and not counts, so the layout stays the same.
    c.damage(owned.trie.nodes, owned.trie.keys);
    owned.trie.write(reinterpret_cast<char*>(owned.section.data()));
    const char* fault = owned.dict.check_trie();
    ASSERT_NE(fault, nullptr) << c.name;
    EXPECT_NE(std::string(fault).find(c.says), std::string::npos) << c.name << ": " << fault;
  }
}

TEST(TermDictionary, TrieSurvivesWritingMergingAndReopening) {
  using kelvarin::testing::TempDir;
  TempDir tmp("trie");
  const std::string dir = tmp / "idx";
  auto s = testing::make_test_schema();
  std::vector<testing::TestDoc> docs;
  const char* const words[] = {"apple",  "apples", "applet",  "caf\xC3\xA9",  "cafe",
                               "banana", "band",   "bandana", "\xE2\x82\xAC", "z"};
  // 3 and 7 share no factor with 10, so both body positions run through all ten words. Document 1,
  // for example, gets the body "caf\xC3\xA9 \xE2\x82\xAC w1".
  for (size_t i = 0; i < 120; ++i) {
    docs.push_back({fmt::format("d{:03}", i), words[i % std::size(words)],
                    fmt::format("{} {} w{}", words[(i * 3) % std::size(words)],
                                words[(i * 7 + 1) % std::size(words)], i % 17)});
  }
  // Each stage's dictionaries, checked against every term; then their terms and expansions,
  // which must not change through the stages.
  auto describe = [&](const Searcher& searcher) {
    std::string out;
    for (size_t seg = 0; seg < searcher.num_segments(); ++seg) {
      for (Field f : {s.id, s.title, s.body}) {
        const TermDictionary& dict = searcher.segment(seg).field(f).dictionary;
        if (dict.check_trie() != nullptr) ADD_FAILURE() << dict.check_trie();
        for (uint32_t o = 0; o < dict.num_terms(); ++o)
          expect_lookups(dict, std::string(dict.term(o)), "segment " + std::to_string(seg));
        expect_lookups(dict, "aple", "segment " + std::to_string(seg));
        expect_lookups(dict, "cafX", "segment " + std::to_string(seg));
      }
    }
    // Collects terms by their text, in one set for all segments. Ordinals change in a merge, and a
    // term held by several segments must count the same as when one segment holds it.
    std::set<std::string> expanded;
    for (const char* w : {"aple", "appel", "cafe", "banda", "w1", "d010"}) {
      for (Field f : {s.id, s.title, s.body}) {
        for (size_t seg = 0; seg < searcher.num_segments(); ++seg) {
          const TermDictionary& dict = searcher.segment(seg).field(f).dictionary;
          std::vector<uint32_t> ords;
          dict.edit_distance_one(w, ords);
          for (uint32_t o : ords)
            expanded.insert(fmt::format("{} {} {}", w, f.id, dict.term(o)));
        }
      }
    }
    return fmt::format("{}", fmt::join(expanded, "\n"));
  };
  std::string written;
  {
    auto index = Index::create_in_dir(dir, s.schema);
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    testing::register_test_analyzers(*index);
    // A budget small enough to spread the documents over several segments, as asserted below; with
    // one segment the merge would have nothing to join.
    auto writer = index->writer(3000);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(testing::add_docs(*writer, s, docs).ok());
    ASSERT_TRUE(writer->commit("several").ok());
    const Searcher searcher = index->reader()->searcher();
    ASSERT_GT(searcher.num_segments(), 1u);
    written = describe(searcher);
    ASSERT_TRUE(writer->merge_all().ok());
    // The reopened index is expected to hold the merged segment, so the merge is committed before
    // the scope closes writer and index.
    ASSERT_TRUE(writer->commit("merged").ok());
  }
  auto reopened = Index::open_in_dir(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // No analyzers are registered here: describe() reads the dictionaries directly and parses no
  // text.
  const Searcher searcher = reopened->reader()->searcher();
  ASSERT_EQ(searcher.num_segments(), 1u);
  EXPECT_EQ(describe(searcher), written);
}

}  // namespace
}  // namespace kelvarin::fulltext
