/*
 * Checks the search tokens that extract_temporal_terms derives from a timestamp, a text and its
 * headings. Tokens from all three are merged into one sorted list without duplicates. ISO dates,
 * month names, weekdays and "ago" phrases give the same tokens on any day, whereas a Chinese
 * relative word is worked out from the clock, which the fixture therefore holds still.
 */
#include "text/temporal/terms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace kelvarin::text::temporal {
namespace {

using Terms = std::vector<std::string>;

// 2024-03-06 12:00 UTC, a Wednesday.
constexpr int64_t kWednesdayNoon = 1709726400;

class TemporalTermsTest : public ::testing::Test {
 protected:
  // Kept as a member so that a test can move the time while the override is in force.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(kWednesdayNoon)};
  // Declared after clock_ so that it is destroyed first.
  common::clock::ScopedClockOverride use_{clock_};
};

// The timestamp is a Friday and gives year, month and weekday tokens besides its "date" tokens;
// the ISO date in the text gives just the "date" tokens and "march tuesday". "Viernes" becomes the
// English "friday" and merges with the weekday of the timestamp.
TEST_F(TemporalTermsTest, ExampleOfTheTimestampAndTheMentions) {
  EXPECT_EQ(extract_temporal_terms("2024-06-14",
                                   "Standup moved to 2024-03-05, see june 5 notes; Viernes two "
                                   "weeks ago",
                                   {}),
            (Terms{"date 14", "date 5", "date friday", "date june", "date march", "date tuesday",
                   "day 5", "june 5", "june friday", "march tuesday", "month june",
                   "relative temporal", "weekday friday", "year 2024"}));
}

TEST_F(TemporalTermsTest, EdgeCases) {
  struct Case {
    std::string name;
    std::optional<std::string> timestamp;
    std::string content;
    std::vector<std::string> headings;
    // Sorted as text, not by number, so "date 14" comes before "date 5".
    Terms expected;
  };
  // A day next to a month name keeps its spelling, so "June 05" gives "day 05", while the ISO date
  // is reduced to "date 5". A Spanish month stays Spanish but a Spanish weekday turns English. A
  // day standing before its month, as in "3 de junio", gives no day token. For "ago", a count of
  // one is ignored.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, "", {}, {}},
      {"unparseable timestamp", "next tuesday-ish", "", {}, {}},
      {"impossible ISO dates", std::nullopt, "2024-13-01 and 2023-02-29", {}, {}},
      {"leap day",
       std::nullopt,
       "due 2024-02-29",
       {},
       {"date 29", "date february", "date thursday", "february thursday"}},
      {"the same date three times",
       "2024-02-29",
       "2024-02-29 and again 2024-2-29",
       {},
       {"date 29", "date february", "date thursday", "february thursday", "month february",
        "weekday thursday", "year 2024"}},
      {"month and day as written",
       std::nullopt,
       "June 05 and 2024-06-05",
       {},
       {"date 5", "date june", "date wednesday", "day 05", "june 05", "june wednesday",
        "month june"}},
      {"Spanish month and weekday",
       std::nullopt,
       "el sábado 3 de junio, Sabado, junio 7",
       {},
       {"day 7", "junio 7", "month junio", "weekday saturday"}},
      {"uncounted and counted ago", std::nullopt, "one week ago, a week ago", {}, {}},
      {"two weeks ago", std::nullopt, "2 weeks ago", {}, {"relative temporal"}},
      {"ten years ago", std::nullopt, "TEN YEARS AGO", {}, {"relative temporal"}},
      {"headings are read too",
       std::nullopt,
       "",
       {"Friday review", "2024-01-01 kickoff"},
       {"date 1", "date january", "date monday", "january monday", "weekday friday"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(extract_temporal_terms(c.timestamp, c.content, c.headings), c.expected) << c.name;
}

TEST_F(TemporalTermsTest, ChineseRelativeTermsFollowTheClock) {
  const Terms yesterday_from_wednesday = {"march tuesday", "temporal 昨天", "昨天 5", "昨天 march",
                                          "昨天 tuesday"};
  EXPECT_EQ(extract_temporal_terms(std::nullopt, "我昨天去了超市", {}), yesterday_from_wednesday);

  // The same content on another day gives other tokens.
  clock_.set(common::clock::from_unix_seconds(kWednesdayNoon + 2 * 86400));
  // The clock now reads Friday the 8th, so 昨天 is Thursday the 7th. Tokens made on different days
  // therefore differ for the same text.
  EXPECT_EQ(extract_temporal_terms(std::nullopt, "我昨天去了超市", {}),
            (Terms{"march thursday", "temporal 昨天", "昨天 7", "昨天 march", "昨天 thursday"}));
}

}  // namespace
}  // namespace kelvarin::text::temporal
