#include "common/aho_corasick.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kelvarin::common::aho_corasick {
void PrintTo(const Match& m, std::ostream* os) {
  *os << "{" << m.pattern_id << ", " << m.begin << ", " << m.end << "}";
}

namespace {

using Matches = std::vector<Match>;

struct Case {
  const char* name;
  std::vector<std::string> patterns;  // ids are positions
  std::string haystack;
  Options options;
  Matches standard;
  Matches overlapping;
};

TEST(AhoCorasick, MatchesTable) {
  const std::vector<Case> cases = {
      {"classic",
       {"he", "she", "his", "hers"},
       "ushers",
       {},
       {{1, 1, 4}},
       {{1, 1, 4}, {0, 2, 4}, {3, 2, 6}}},
      {"longest first at one end",
       {"b", "ab", "cab"},
       "xcab",
       {},
       {{2, 1, 4}},
       {{2, 1, 4}, {1, 2, 4}, {0, 3, 4}}},
      {"first end wins over a longer later match",
       {"abcd", "bc"},
       "abcd",
       {},
       {{1, 1, 3}},
       {{1, 1, 3}, {0, 0, 4}}},
      {"resumes after a match",
       {"aa"},
       "aaaa",
       {},
       {{0, 0, 2}, {0, 2, 4}},
       {{0, 0, 2}, {0, 1, 3}, {0, 2, 4}}},
      {"no match", {"xyz"}, "abc", {}, {}, {}},
      {"empty pattern never matches", {"", "a"}, "a", {}, {{1, 0, 1}}, {{1, 0, 1}}},
      {"bytes of UTF-8",
       {"é", "ré"},
       "café résumé",
       {},
       {{0, 3, 5}, {1, 6, 9}, {0, 12, 14}},
       {{0, 3, 5}, {1, 6, 9}, {0, 7, 9}, {0, 12, 14}}},
      {"whole words",
       {"index", "memory index"},
       "reindex memory index indexes",
       {true},
       {{1, 8, 20}},
       {{1, 8, 20}, {0, 15, 20}}},
      {"whole words: accented neighbours are letters",
       {"caf"},
       "café caf",
       {true},
       {{0, 6, 9}},
       {{0, 6, 9}}},
      {"whole words: falls back to a shorter pattern at one end",
       {"xab", "ab"},
       "xxab ab",
       {true},
       {{1, 5, 7}},
       {{1, 5, 7}}},
  };
  for (const Case& c : cases) {
    const Automaton automaton = Automaton::from_strings(c.patterns, c.options);
    EXPECT_EQ(automaton.find_all(c.haystack), c.standard) << c.name;
    EXPECT_EQ(automaton.find_overlapping(c.haystack), c.overlapping) << c.name;
  }
}

TEST(AhoCorasick, DuplicatePatternsKeepTheirIds) {
  const std::vector<Pattern> patterns = {{"ab", 7}, {"ab", 3}};
  const Automaton automaton(patterns);
  EXPECT_EQ(automaton.pattern_count(), 2u);
  EXPECT_EQ(automaton.find_all("ab"), (Matches{{7, 0, 2}}));
  EXPECT_EQ(automaton.find_overlapping("ab"), (Matches{{7, 0, 2}, {3, 0, 2}}));
}

TEST(AhoCorasick, StopsWhenTheCallbackSaysSo) {
  const Automaton automaton = Automaton::from_strings(std::vector<std::string>{"a"});
  int seen = 0;
  automaton.for_each_overlapping_match("aaaa", [&](const Match&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(AhoCorasick, EmptyAutomatonMatchesNothing) {
  const Automaton automaton;
  EXPECT_TRUE(automaton.find_all("anything").empty());
  EXPECT_TRUE(automaton.find_overlapping("anything").empty());
}

// Every occurrence, against a direct search, over random texts of a small alphabet.
TEST(AhoCorasick, OverlappingAgreesWithDirectSearch) {
  std::mt19937 rng(42);
  auto random_text = [&](size_t max_length) {
    std::string s(1 + rng() % max_length, 'a');
    for (char& c : s)
      c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 8; ++i)
      patterns.push_back(random_text(4));
    const std::string haystack = random_text(40);
    const Automaton automaton = Automaton::from_strings(patterns);

    std::set<std::tuple<size_t, size_t, uint32_t>> expected, actual;
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      for (size_t at = haystack.find(patterns[id]); at != std::string::npos;
           at = haystack.find(patterns[id], at + 1)) {
        expected.insert({at + patterns[id].size(), at, id});
      }
    }
    for (const Match& m : automaton.find_overlapping(haystack)) {
      actual.insert({m.end, m.begin, m.pattern_id});
      EXPECT_EQ(haystack.substr(m.begin, m.end - m.begin), patterns[m.pattern_id]);
    }
    ASSERT_EQ(actual, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace kelvarin::common::aho_corasick
