/*
 * Checks how one word, in digits or spelled out, is read as a count, with anything else giving no
 * value.
 */
#include "query_semantics/phrases.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kelvarin::query_semantics {
namespace {

// The value must lie between 0 and the largest signed 64-bit number: -0 passes as zero while -3 is
// refused. Blanks are not trimmed, and a second sign makes the word no number.
TEST(PhrasesTest, ParseQuantityWord) {
  struct Case {
    const char* word;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},  // negative
      {"+4", 4},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
      {"+-3", std::nullopt},
      {"3.5", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"a", 1},
      {"an", 1},
      {"one", 1},
      {"five", 5},
      {"ten", 10},
      {"Two", std::nullopt},  // number words in lower case only
      {"eleven", std::nullopt},
      {"few", std::nullopt},
      {"٣", std::nullopt},  // digits of other scripts are no number
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_quantity_word(c.word), c.expected) << "'" << c.word << "'";
}

}  // namespace
}  // namespace kelvarin::query_semantics
