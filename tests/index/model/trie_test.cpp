#include "index/model/trie.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin::index::model {
namespace {

using Inserts = std::vector<std::pair<std::string, uint32_t>>;

LexiconTrie make_trie(const Inserts& inserts) {
  return LexiconTrie::from_entries(inserts);
}

TEST(LexiconTrieTest, EmptyLexiconAndTheEmptyKey) {
  const LexiconTrie empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.get(""), std::nullopt);
  EXPECT_EQ(empty.get("a"), std::nullopt);
  EXPECT_TRUE(empty.prefix_ids("a").empty());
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
  EXPECT_TRUE(trie.prefix_ids("\xc3").empty());
  EXPECT_TRUE(trie.prefix_ids("\xf0\x9f").empty());
  EXPECT_EQ(trie.prefix_ids("\xf0\x9f\x9a\x80"), std::vector<uint32_t>{2});
  // A cut-short sequence is a character above every scalar value.
  EXPECT_EQ(trie.prefix_ids("a"), std::vector<uint32_t>{3});
  EXPECT_EQ(trie.get("a\xc3"), 3u);
  EXPECT_LT(compare_by_character("\xf0\x9f\x9a\x80", "\xc3"), 0);
  EXPECT_LT(compare_by_character("z", "\xc3\xa9"), 0);
  EXPECT_LT(compare_by_character("ab", "abc"), 0);
  EXPECT_EQ(compare_by_character("ab", "ab"), 0);
}

TEST(LexiconTrieTest, SortedTablesAreCheckedWhenOpened) {
  const std::vector<uint32_t> ids = {1, 2};
  const TextTable sorted = TextTable::from_texts(std::vector<std::string>{"a", "b"});
  const TextTable unsorted = TextTable::from_texts(std::vector<std::string>{"b", "a"});
  const TextTable repeated = TextTable::from_texts(std::vector<std::string>{"a", "a"});
  EXPECT_TRUE(LexiconTrie::from_sorted(sorted, ids, nullptr).has_value());
  EXPECT_FALSE(LexiconTrie::from_sorted(unsorted, ids, nullptr).has_value());
  EXPECT_FALSE(LexiconTrie::from_sorted(repeated, ids, nullptr).has_value());
  EXPECT_FALSE(LexiconTrie::from_sorted(sorted, std::span(ids).first(1), nullptr).has_value());
}

TEST(LexiconTrieTest, PrefixLookup) {
  struct Case {
    const char* name;
    Inserts inserts;
    std::string prefix;
    std::vector<uint32_t> want;
  };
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

TEST(LexiconTrieTest, PrefixLookupDoesNotDependOnInsertionOrder) {
  const Inserts words = {{"travel", 1}, {"trav", 2}, {"travis", 3}, {"trail", 4}, {"tram", 5}};
  Inserts reversed(words.rbegin(), words.rend());
  for (const char* prefix : {"t", "tra", "trav", "travi", "trai"}) {
    EXPECT_EQ(make_trie(words).prefix_ids(prefix), make_trie(reversed).prefix_ids(prefix))
        << prefix;
  }
  EXPECT_EQ(make_trie(words).prefix_ids("tra"), std::vector<uint32_t>{4});  // "trail"
}

}  // namespace
}  // namespace kelvarin::index::model
