/*
 * Checks the lexicon that maps texts to ids, by exact lookup and by prefix, where a prefix lookup
 * yields at most one id: that of the first key in character order that begins with the prefix.
 * Small tables of cases pin down the edge cases first. Then ReferenceLexicon, a std::map over
 * decoded characters, is filled from the same inserts, and both must give the same answer to a
 * wide set of probes. The last test holds a key of five million bytes to check storage size, and
 * reopens the finished table through from_sorted, which accepts only keys in strict order.
 */
#include "index/model/trie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::index::model {
namespace {

using Inserts = std::vector<std::pair<std::string, uint32_t>>;

// Accepts keys in any order and with repeats, unlike from_sorted; for a repeated key the id given
// last is kept.
LexiconTrie make_trie(const Inserts& inserts) {
  return LexiconTrie::from_entries(inserts);
}

TEST(LexiconTrieTest, EmptyLexiconAndTheEmptyKey) {
  const LexiconTrie empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.get(""), std::nullopt);
  EXPECT_EQ(empty.get("a"), std::nullopt);
  EXPECT_TRUE(empty.prefix_ids("a").empty());
  // The empty key sorts before all others, so the empty prefix finds 7 here. Without that key the
  // same prefix finds the smallest one present, "b" with id 3.
  const LexiconTrie with_empty = make_trie({{"b", 3}, {"", 7}});
  EXPECT_EQ(with_empty.get(""), 7u);
  EXPECT_EQ(with_empty.prefix_ids(""), std::vector<uint32_t>{7});
  EXPECT_EQ(make_trie({{"b", 3}}).prefix_ids(""), std::vector<uint32_t>{3});
}

TEST(LexiconTrieTest, ExactLookup) {
  struct Case {
    const char* name;
    Inserts inserts;
    std::string query;
    std::optional<uint32_t> want;
  };
  // The ill-formed cases make sure bad bytes are not folded into U+FFFD. If they were, "a\xff" and
  // "a\xfe" would become the same key, and a text holding a real U+FFFD would match both.
  const std::vector<Case> cases = {
      {"inserted", {{"ab", 1}}, "ab", 1u},
      {"inner node without id", {{"ab", 1}}, "a", std::nullopt},
      {"longer than any text", {{"ab", 1}}, "abc", std::nullopt},
      {"no edge at all", {{"ab", 1}}, "x", std::nullopt},
      {"later id wins", {{"ab", 1}, {"ab", 9}}, "ab", 9u},
      {"sibling", {{"abc", 1}, {"abd", 2}}, "abd", 2u},
      {"two-byte character", {{"caf\xc3\xa9", 3}}, "caf\xc3\xa9", 3u},
      {"other character with the same lead byte",
       {{"caf\xc3\xa9", 3}},
       "caf\xc3\xa8",
       std::nullopt},
      {"han", {{"\xe6\x97\xa5\xe6\x9c\xac", 4}}, "\xe6\x97\xa5\xe6\x9c\xac", 4u},
      {"ill-formed byte is its own edge", {{"a\xff", 5}, {"a\xfe", 6}}, "a\xff", 5u},
      {"ill-formed byte differs from U+FFFD", {{"a\xff", 5}}, "a\xef\xbf\xbd", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_trie(c.inserts).get(c.query), c.want) << c.name;
  }
}

TEST(LexiconTrieTest, CharactersNotBytes) {
  // "é" is one character: its lead byte alone is no prefix of it.
  const LexiconTrie trie = make_trie({{"\xc3\xa9", 1}, {"\xf0\x9f\x9a\x80", 2}, {"a\xc3", 3}});
  // By bytes, "\xc3" does begin "é". By characters it is a lone ill-formed byte, which differs
  // from U+00E9, so nothing may be found.
  EXPECT_TRUE(trie.prefix_ids("\xc3").empty());
  EXPECT_TRUE(trie.prefix_ids("\xf0\x9f").empty());
  EXPECT_EQ(trie.prefix_ids("\xf0\x9f\x9a\x80"), std::vector<uint32_t>{2});
  // A cut-short sequence is a character above every scalar value.
  EXPECT_EQ(trie.prefix_ids("a"), std::vector<uint32_t>{3});
  EXPECT_EQ(trie.get("a\xc3"), 3u);
  // Byte order would give the opposite answer, since 0xf0 is greater than 0xc3. The rocket is a
  // valid character, and those sort before any ill-formed byte.
  EXPECT_LT(compare_by_character("\xf0\x9f\x9a\x80", "\xc3"), 0);
  EXPECT_LT(compare_by_character("z", "\xc3\xa9"), 0);
  EXPECT_LT(compare_by_character("ab", "abc"), 0);
  EXPECT_EQ(compare_by_character("ab", "ab"), 0);
}

// from_sorted takes a finished table as it is, so it has to refuse one whose keys are out of order
// or repeated, and one whose number of ids differs from its number of texts. It reports this with
// an empty optional.
TEST(LexiconTrieTest, SortedTablesAreCheckedWhenOpened) {
  const std::vector<uint32_t> ids = {1, 2};
  const TextTable sorted = TextTable::from_texts(std::vector<std::string>{"a", "b"});
  const TextTable unsorted = TextTable::from_texts(std::vector<std::string>{"b", "a"});
  const TextTable repeated = TextTable::from_texts(std::vector<std::string>{"a", "a"});
  EXPECT_TRUE(LexiconTrie::from_sorted(sorted, ids, nullptr).has_value());
  EXPECT_FALSE(LexiconTrie::from_sorted(unsorted, ids, nullptr).has_value());
  EXPECT_FALSE(LexiconTrie::from_sorted(repeated, ids, nullptr).has_value());
  // One id for two texts: the second text would have no id to return.
  EXPECT_FALSE(LexiconTrie::from_sorted(sorted, std::span(ids).first(1), nullptr).has_value());
}

TEST(LexiconTrieTest, PrefixLookup) {
  struct Case {
    const char* name;
    Inserts inserts;
    std::string prefix;
    std::vector<uint32_t> want;
  };
  // Each expected list holds one id or none, even when several keys extend the prefix. For "ab"
  // over "abzz", "abz" and "aby" the answer is 3, because "y" sorts before "z"; and "abz" beats
  // "abé" because U+007A is below U+00E9.
  const std::vector<Case> cases = {
      {"prefix itself inserted", {{"ab", 5}, {"abc", 6}}, "ab", {5}},
      {"prefix itself inserted after its extension", {{"abc", 6}, {"ab", 5}}, "ab", {5}},
      {"smallest extension", {{"abd", 2}, {"abc", 1}}, "ab", {1}},
      {"smallest next character first", {{"abzz", 2}, {"abz", 1}, {"aby", 3}}, "ab", {3}},
      {"a text before its extensions", {{"abzz", 2}, {"abz", 1}}, "ab", {1}},
      {"code-point order, not insertion order", {{"ab\xc3\xa9", 1}, {"abz", 2}}, "ab", {2}},
      {"no text with the first character", {{"ab", 1}}, "xy", {}},
      {"path ends before the prefix", {{"a", 1}}, "ab", {}},
      {"deep single text", {{"deployment", 4}}, "depl", {4}},
      {"multi-byte prefix", {{"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 8}}, "\xe6\x97\xa5", {8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_trie(c.inserts).prefix_ids(c.prefix), c.want) << c.name;
  }
}

// No word is repeated here, so insertion order has nothing to decide and both tries must agree on
// each prefix.
TEST(LexiconTrieTest, PrefixLookupDoesNotDependOnInsertionOrder) {
  const Inserts words = {{"travel", 1}, {"trav", 2}, {"travis", 3}, {"trail", 4}, {"tram", 5}};
  Inserts reversed(words.rbegin(), words.rend());
  for (const char* prefix : {"t", "tra", "trav", "travi", "trai"}) {
    EXPECT_EQ(make_trie(words).prefix_ids(prefix), make_trie(reversed).prefix_ids(prefix))
        << prefix;
  }
  // Two tries that agree could still both be wrong, so one answer is fixed outright: after "tra",
  // "i" sorts before the "m" of "tram" and the "v" of the others.
  EXPECT_EQ(make_trie(words).prefix_ids("tra"), std::vector<uint32_t>{4});  // "trail"
}

// The lexicon as a map from character sequences: what a character trie holds, walked in the
// order std::map keeps its keys. Each lookup below is checked against it.
class ReferenceLexicon {
 public:
  // Plain assignment overwrites, so a repeated key ends up with its later id, the same rule the
  // trie follows.
  explicit ReferenceLexicon(const Inserts& inserts) {
    for (const auto& [text, id] : inserts)
      map_[characters(text)] = id;
  }

  std::optional<uint32_t> get(const std::string& text) const {
    const auto it = map_.find(characters(text));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<uint32_t> prefix_ids(const std::string& prefix) const {
    const std::u32string want = characters(prefix);
    // Keys that share a prefix stand together in the map, and lower_bound lands on the first key
    // not below the prefix. If that key does not start with it, no key does. With "trail" and
    // "tram" stored, "tra" lands on "trail".
    const auto it = map_.lower_bound(want);
    if (it != map_.end() && it->first.starts_with(want)) return {it->second};
    return {};
  }

  // Every text a lookup might be asked for: each key, each of its character prefixes, and each
  // key followed by one more character.
  std::vector<std::string> probes(const Inserts& inserts) const {
    // Fixed probes on top of those derived from the keys: the empty text, a text that is no key in
    // the cases below, and a lone ill-formed byte.
    std::vector<std::string> out = {"", "zz", "\xff"};
    for (const auto& [text, id] : inserts) {
      size_t pos = 0;
      while (pos < text.size()) {
        // Steps by whole characters, so each cut ends on a character boundary and the last one
        // yields the key itself.
        pos += next_length(text, pos);
        out.push_back(text.substr(0, pos));
      }
      // Extending a key by a letter, a two-byte character or a cut-short sequence checks that a
      // lookup does not stop at the key and report its id for the longer text.
      for (const char* more : {"a", "m", "\xc3\xa9", "\xc3"})
        out.push_back(text + more);
    }
    return out;
  }

 private:
  // Must step exactly as characters() does, one byte for an ill-formed sequence; otherwise the
  // probes would be cut where the reference sees no boundary.
  static size_t next_length(const std::string& text, size_t pos) {
    const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
    return d.valid ? d.length : 1;
  }

  // The text's characters; a byte that starts no well-formed sequence is one above U+10FFFF.
  static std::u32string characters(const std::string& text) {
    std::u32string out;
    size_t pos = 0;
    while (pos < text.size()) {
      const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
      if (d.valid) {
        out.push_back(d.code_point);
        pos += d.length;
      } else {
        // Adding the byte's value keeps different bad bytes apart and places them after all valid
        // characters: 0xc3 becomes 0x1100C3 and 0xff becomes 0x1100FF, while a real U+FFFD keeps
        // its own value.
        out.push_back(0x110000 + static_cast<unsigned char>(text[pos]));
        // Moves on by one byte only, so whatever follows the bad byte is decoded afresh and valid
        // text after it is not swallowed.
        pos += 1;
      }
    }
    return out;
  }

  // Keyed by decoded characters because std::string keys would compare by bytes, and a stray 0xc3
  // would then sort before a valid four-byte character.
  std::map<std::u32string, uint32_t> map_;
};

TEST(LexiconTrieTest, LookupsMatchACharacterTrie) {
  struct Case {
    const char* name;
    Inserts inserts;
  };
  const std::vector<Case> cases = {
      {"single key", {{"deployment", 1}}},
      {"shared prefixes", {{"deploy", 1}, {"deployment", 2}, {"depot", 3}, {"dent", 4}}},
      {"a key that is a prefix of another", {{"ab", 1}, {"abc", 2}, {"abcd", 3}, {"a", 4}}},
      {"the empty key", {{"", 1}, {"a", 2}, {"b", 3}}},
      {"an edge split in the middle", {{"abcdefgh", 1}, {"abcdxyz", 2}, {"abcd", 3}}},
      {"a split below a split", {{"interval", 1}, {"internal", 2}, {"intern", 3}, {"into", 4}}},
      {"two-byte characters",
       {{"caf\xc3\xa9", 1}, {"caf\xc3\xa8", 2}, {"cafe", 3}, {"caf\xc3\xa9s", 4}}},
      {"three- and four-byte characters",
       {{"\xe6\x97\xa5\xe6\x9c\xac", 1},
        {"\xe6\x97\xa5", 2},
        {"\xe6\x97\xa5\xe6\x9c\x88", 3},
        {"\xf0\x9f\x9a\x80x", 4},
        {"\xf0\x9f\x9a\x81", 5}}},
      {"characters that share a lead byte split there",
       {{"x\xc3\xa9"
         "a",
         1},
        {"x\xc3\xa8"
         "b",
         2},
        {"x\xc3\xa9", 3}}},
      {"ill-formed bytes", {{"a\xff", 1}, {"a\xfe", 2}, {"a\xc3", 3}, {"a\xc3\xa9", 4}}},
      {"repeated keys keep the later id", {{"ab", 1}, {"abc", 2}, {"ab", 3}, {"", 4}, {"", 5}}},
      {"character order, not byte order",
       {{"z", 1}, {"\xc3\xa9", 2}, {"\xef\xbf\xbd", 3}, {"\xf0\x9f\x9a\x80", 4}, {"\xff", 5}}},
  };
  for (const Case& c : cases) {
    // The same keys given reversed and rotated: only which of two equal keys comes later may
    // change a result, and the reference follows the same order.
    Inserts rotated = c.inserts;
    // Rotates by half the length, rounded down: three keys 1, 2, 3 become 2, 3, 1, and a single
    // key stays where it is.
    std::rotate(rotated.begin(), rotated.begin() + rotated.size() / 2, rotated.end());
    const std::vector<Inserts> orders = {c.inserts, Inserts(c.inserts.rbegin(), c.inserts.rend()),
                                         rotated};
    for (size_t o = 0; o < orders.size(); ++o) {
      // Built anew for each order because repeated keys change the result: in the repeated-keys
      // case "ab" ends as 3 in the given order but as 1 when reversed.
      const ReferenceLexicon reference(orders[o]);
      const LexiconTrie trie = make_trie(orders[o]);
      for (const std::string& probe : reference.probes(orders[o])) {
        EXPECT_EQ(trie.get(probe), reference.get(probe))
            << c.name << ", order " << o << ": get " << probe;
        EXPECT_EQ(trie.prefix_ids(probe), reference.prefix_ids(probe))
            << c.name << ", order " << o << ": prefix " << probe;
      }
    }
  }
}

TEST(LexiconTrieTest, AVeryLongKeyIsHeldOnce) {
  // One token of a page can be millions of bytes; the lexicon must hold its bytes once, not a
  // node or an entry per character.
  const std::string long_key(5'000'000, 'a');
  const LexiconTrie trie =
      make_trie({{"a", 1}, {long_key, 2}, {"ab", 3}, {"b", 4}, {long_key.substr(0, 9), 5}});
  EXPECT_EQ(trie.size(), 5u);
  // The key bytes add up to 5,000,013, the plain sum of the five lengths, so no prefix is stored a
  // second time.
  EXPECT_EQ(trie.keys().bytes().size(), long_key.size() + 1 + 2 + 1 + 9);
  EXPECT_EQ(trie.get(long_key), 2u);
  EXPECT_EQ(trie.get(long_key + "a"), std::nullopt);
  EXPECT_EQ(trie.get(long_key.substr(1)), std::nullopt);
  // In character order the keys run "a", nine a's, the long key, "ab", "b". The first to begin
  // with "aa" is the one of nine; a prefix of ten a's is too long for that key, so the next check
  // finds the long one.
  EXPECT_EQ(trie.prefix_ids("aa"), std::vector<uint32_t>{5});
  EXPECT_EQ(trie.prefix_ids(long_key.substr(0, 10)), std::vector<uint32_t>{2});
  EXPECT_EQ(trie.prefix_ids(long_key), std::vector<uint32_t>{2});
  EXPECT_TRUE(trie.prefix_ids(long_key + "a").empty());
  // A query image reads the same table back.
  const std::optional<LexiconTrie> read =
      LexiconTrie::from_sorted(trie.keys(), trie.ids(), nullptr);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, trie);
}

}  // namespace
}  // namespace kelvarin::index::model
