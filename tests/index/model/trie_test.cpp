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
  LexiconTrie trie;
  for (const auto& [text, id] : inserts)
    trie.insert(text, id);
  return trie;
}

TEST(LexiconTrieTest, NewTrieHasOnlyTheRoot) {
  LexiconTrie trie;
  ASSERT_EQ(trie.nodes().size(), 1u);
  EXPECT_EQ(trie.get(""), std::nullopt);
  EXPECT_EQ(trie.get("a"), std::nullopt);
  trie.insert("", 7);
  EXPECT_EQ(trie.get(""), 7u);
  EXPECT_EQ(trie.nodes().size(), 1u);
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

TEST(LexiconTrieTest, MultiByteCharacterIsOneNode) {
  LexiconTrie trie;
  trie.insert("\xc3\xa9", 1);  // é
  ASSERT_EQ(trie.nodes().size(), 2u);
  ASSERT_EQ(trie.nodes()[0].children.size(), 1u);
  EXPECT_EQ(trie.nodes()[0].children[0].first, U'\u00e9');
  trie.insert("\xf0\x9f\x9a\x80", 2);  // one four-byte character
  EXPECT_EQ(trie.nodes().size(), 3u);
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
