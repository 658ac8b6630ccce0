/*
 * Sends whole queries through resolve_temporal_target and checks which date wins. Steps run in a
 * set order, Chinese, Korean, Spanish, English rows and then the phrase reader, and the first step
 * that yields a date ends the search. The table tests pass one reference date while the fixture's
 * clock stands years away, so a step that read the clock would give an obviously wrong result. A
 * separate test leaves the reference out and lets the clock decide, and the last two check the
 * English pattern helpers on their own.
 */
#include "text/temporal/resolve.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "text/temporal/date_fixture.hpp"

namespace kelvarin::text::temporal {
namespace {

// The reference is not part of a row, so every row using this type is read against kReference.
struct Case {
  const char* query;
  std::optional<Date> expected;
};

// Passed as text because the resolver parses its reference itself; kWednesday is the same day as a
// Date.
constexpr std::string_view kReference = "2024-03-06";

// A clock far from the reference: with a reference given, nothing may depend on it.
class ResolveTest : public ::testing::Test {
 protected:
  // Saturday 2026-12-12, 12:00 UTC.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(1797076800)};
  // Must stay below clock_: members are built in order and destroyed in reverse, so the override
  // ends before the clock it was given goes away.
  common::clock::ScopedClockOverride use_{clock_};
};

// Weekday wording matters. With the reference on Wednesday the 6th, "el viernes" is the coming
// Friday, the 8th, while "el viernes proximo" is the Friday of the week that begins on Monday the
// 11th, so the 15th. Numeric dates are read day first, which makes 03/04/2024 the 3rd of April.
// Accents may be left out, as in "manana" and "ano".
TEST_F(ResolveTest, SpanishRows) {
  const Case cases[] = {
      {"anteayer", ymd(2024, 3, 4)},
      {"antes de ayer", ymd(2024, 3, 4)},
      {"¿qué pasó ayer?", ymd(2024, 3, 5)},
      {"pasado mañana", ymd(2024, 3, 8)},
      {"pasado manana", ymd(2024, 3, 8)},
      {"mañana", ymd(2024, 3, 7)},
      {"Mañana por la tarde", ymd(2024, 3, 7)},
      {"hoy", kWednesday},
      {"la semana pasada", ymd(2024, 2, 28)},
      {"esta semana", kWednesday},
      {"la próxima semana", ymd(2024, 3, 13)},
      {"la proxima semana", ymd(2024, 3, 13)},
      {"el mes pasado", ymd(2024, 2, 6)},
      {"este mes", kWednesday},
      {"el próximo mes", ymd(2024, 4, 6)},
      {"el año pasado", ymd(2023, 3, 6)},
      {"el ano pasado", ymd(2023, 3, 6)},
      {"este año", kWednesday},
      {"el próximo año", ymd(2025, 3, 6)},
      {"el proximo año", ymd(2025, 3, 6)},
      {"hace dos días", ymd(2024, 3, 4)},
      {"hace 1 mes", ymd(2024, 2, 6)},
      {"hace un mes", ymd(2024, 2, 6)},
      {"hace tres semanas", ymd(2024, 2, 14)},
      {"hace 2 años", ymd(2022, 3, 6)},
      {"en 3 semanas", ymd(2024, 3, 27)},
      {"en 10 dias", ymd(2024, 3, 16)},
      {"en dos meses", ymd(2024, 5, 6)},
      {"en un año", ymd(2025, 3, 6)},
      {"el lunes pasado", ymd(2024, 3, 4)},
      {"el próximo lunes", ymd(2024, 3, 11)},
      {"el viernes proximo", ymd(2024, 3, 15)},
      {"pasado sábado", ymd(2024, 3, 2)},
      {"el viernes", ymd(2024, 3, 8)},
      {"el miércoles", kWednesday},
      {"5 de mayo de 2023", ymd(2023, 5, 5)},
      {"03/04/2024", ymd(2024, 4, 3)},
      {"the meeting on 03/04/2024", ymd(2024, 4, 3)},  // the Spanish step runs first
      {"3-4-2024", ymd(2024, 4, 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
}

// A refused match does not end the search: in "esta mañana y mañana" the first word is a morning
// and is skipped, and the second still gives tomorrow. The check looks at the letters just before
// the word, which is why "hola" blocks it as well.
TEST_F(ResolveTest, SpanishWordsAndMorningsAreReadCarefully) {
  const Case cases[] = {
      // "mañana" after la, esta, esa means the morning.
      {"esta mañana", std::nullopt},
      {"por la mañana", std::nullopt},
      {"de la mañana", std::nullopt},
      {"hola mañana", std::nullopt},  // ends with "la"
      {"esta mañana y mañana", ymd(2024, 3, 7)},
      // Whole words only.
      {"ayeres", std::nullopt},
      {"hoyo", std::nullopt},
      // A written date that does not exist goes on to the next row, then the next step.
      {"31 de febrero de 2024", std::nullopt},
      {"31 de febrero de 2024, 03/04/2024", ymd(2024, 4, 3)},
      {"31/02/2024", std::nullopt},
      // A count in other digits gives no date.
      {"hace ３ días", std::nullopt},
      {"una bicicleta", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
}

// Counts too large for the calendar must still return a date. Days and weeks are held to
// 95,000,000 days either way, so 95000001 loses one day. Months are held to 3,100,000, which leads
// from March 2024 back to November of year -256310. Years that leave the calendar give the
// reference back.
TEST_F(ResolveTest, HugeSpanishCountsEndNormally) {
  const Case cases[] = {
      {"hace 99999999999 años", kWednesday},  // outside the calendar: the reference
      {"en 99999999999 años", kWednesday},
      {"hace 99999999999 meses", ymd(-256310, 11, 6)},  // shift_months clamps its count
      {"hace 99999999999999999999999 días", *kWednesday.plus_days(-95'000'000)},
      {"en 99999999999 semanas", *kWednesday.plus_days(95'000'000)},
      {"95000001天后", *kWednesday.plus_days(95'000'000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
  // 99999 weeks are 699,993 days, well under the day limit, but this reference is so late that the
  // sum leaves the calendar, so the reference itself is returned.
  EXPECT_EQ(resolve_temporal_target("en 99999 semanas", "+262142-12-01"), ymd(262142, 12, 1));
}

// Matching is looser than in the phrase reader: "todays" and "last weekend" hit because they
// contain a known term, and "from now" may stand before or after its count. "next friday" is the
// Friday of the following week, the 15th and not the 8th, while "this monday" is the Monday of the
// current week, already past.
TEST_F(ResolveTest, EnglishRows) {
  const Case cases[] = {
      {"todays plan", kWednesday},
      {"what happened yesterday", ymd(2024, 3, 5)},
      {"Tomorrow", ymd(2024, 3, 7)},
      {"last weekend", ymd(2024, 2, 28)},  // contains "last week"
      {"this week", kWednesday},
      {"next week", ymd(2024, 3, 13)},
      {"last month", ymd(2024, 2, 6)},
      {"this month", kWednesday},
      {"next month", ymd(2024, 4, 6)},
      {"last year", ymd(2023, 3, 6)},
      {"this year", kWednesday},
      {"next year", ymd(2025, 3, 6)},
      {"a couple of days ago", ymd(2024, 3, 4)},
      {"3 weeks ago", ymd(2024, 2, 14)},
      {"two months ago", ymd(2024, 1, 6)},
      {"a year ago", ymd(2023, 3, 6)},
      {"in 2 days", ymd(2024, 3, 8)},
      {"4 years from now", ymd(2028, 3, 6)},
      {"from now three weeks", ymd(2024, 3, 27)},
      {"next friday", ymd(2024, 3, 15)},
      {"last friday", ymd(2024, 3, 1)},
      {"this monday", ymd(2024, 3, 4)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
}

// The first five rows drop one family at a time from the front, and each gives a different date,
// so the result shows which step answered. In the row with 昨天 the written date comes later in the
// text and still wins, so rank decides there and not position.
TEST_F(ResolveTest, CascadeOrder) {
  // Each family alone, and the earlier family winning over all later ones.
  const Case cases[] = {
      {"3天前 내일 hace 2 semanas next month on friday", ymd(2024, 3, 3)},
      {"내일 hace 2 semanas next month on friday", ymd(2024, 3, 7)},
      {"hace 2 semanas next month on friday", ymd(2024, 2, 21)},
      {"next month on friday", ymd(2024, 4, 6)},
      {"on friday", ymd(2024, 3, 1)},
      {"nothing to see", std::nullopt},
      {"", std::nullopt},
      // The first Chinese hit decides: written dates come before relative words.
      {"昨天我们见面了，2024年3月1日", ymd(2024, 3, 1)},
      {"下周一", ymd(2024, 3, 11)},
      {"上周三", ymd(2024, 2, 28)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
  // From a Friday the term still means Wednesday of the previous calendar week, the 28th of
  // February, and not the most recent Wednesday, which would be the 6th of March.
  EXPECT_EQ(resolve_temporal_target("上周三", "2024-03-08"), ymd(2024, 2, 28));
}

// These queries reach the last step, which tries spans of words within the query. "monday march
// 1st 2023" could stop at "monday", but the longer span holds the full date. A bare weekday looks
// back here, so "on friday" is the 1st, unlike the Spanish "el viernes", which looks ahead.
TEST_F(ResolveTest, FallbackPhrasesAreReadAgainstTheReference) {
  const Case cases[] = {
      {"in a week", ymd(2024, 3, 13)},
      {"on friday", ymd(2024, 3, 1)},
      {"march 5th", ymd(2024, 3, 5)},
      {"march 5th 2023", ymd(2023, 3, 5)},
      {"what happened on 2024-03-05", ymd(2024, 3, 5)},
      {"the 3rd of may", ymd(2023, 5, 3)},
      {"15 days ago", ymd(2024, 2, 20)},
      {"may", std::nullopt},
      {"march", std::nullopt},
      {"second", std::nullopt},
      {"sat", std::nullopt},
      {"a few days ago", std::nullopt},
      {"now", std::nullopt},
      // The longest span wins; between equal lengths the earlier start.
      {"monday march 1st 2023", ymd(2023, 3, 1)},
      {"on monday on friday", ymd(2024, 3, 4)},
      {"march 3 or may 4", ymd(2024, 3, 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_temporal_target(c.query, kReference), c.expected) << c.query;
}

TEST_F(ResolveTest, WithoutReferenceTodayIsTheUtcDate) {
  // 21:30 on 2026-12-12 in New York, already 02:30 on the 13th in UTC.
  common::clock::FixedClock new_york(common::clock::from_unix_seconds(1797129000),
                                     {"America/New_York", "EST", -18000});
  // Replaces the fixture's clock until the test ends.
  common::clock::ScopedClockOverride use(new_york);
  // Seven days after the 13th, the UTC date; counting from the New York date would give the 19th.
  EXPECT_EQ(resolve_temporal_target("in a week", std::nullopt), ymd(2026, 12, 20));
  // A reference that cannot be read as a date counts as none, and so does the empty one below.
  EXPECT_EQ(resolve_temporal_target("in a week", "soon"), ymd(2026, 12, 20));
  EXPECT_EQ(resolve_temporal_target("yesterday", ""), ymd(2026, 12, 12));
  // The date is taken as written, before any shift to UTC. This moment is already the 7th in UTC,
  // which would make yesterday the 6th.
  EXPECT_EQ(resolve_temporal_target("yesterday", "2024-03-06T23:30:00-05:00"), ymd(2024, 3, 5));
}

TEST(EnglishPatternsTest, PairsInTextOrder) {
  EXPECT_EQ(ago_patterns("3 days ago and a couple of weeks ago"),
            (std::vector<CountedUnit>{{3, TimeUnit::Day}, {2, TimeUnit::Week}}));
  EXPECT_EQ(future_patterns("in ten months, two years from now"),
            (std::vector<CountedUnit>{{10, TimeUnit::Month}, {2, TimeUnit::Year}}));
  // The count "a" is not accepted after "in", so no pair comes back; the resolver still answers
  // this query through its phrase step.
  EXPECT_EQ(future_patterns("in a week"), std::vector<CountedUnit>{});
  EXPECT_EQ(weekday_patterns("last friday or next monday"),
            (std::vector<WeekdayMention>{{"last", Weekday::Friday}, {"next", Weekday::Monday}}));
  // Counts end at ten, and the last digit of 11 must not be picked up as a count of 1. Larger
  // counts such as "15 days ago" are left to the phrase step.
  EXPECT_EQ(ago_patterns("11 days ago"), std::vector<CountedUnit>{});
}

// An unknown or empty word gives 1 and no error, so a caller must make sure the word is a known
// count before relying on the result.
TEST(EnglishPatternsTest, WordToNum) {
  struct WordCase {
    const char* word;
    uint32_t count;
  };
  const WordCase cases[] = {{"a", 1},           {"an", 1},     {"one", 1},  {"1", 1},
                            {"two", 2},         {"10", 10},    {"ten", 10}, {"couple of", 2},
                            {"a couple of", 2}, {"eleven", 1}, {"", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(word_to_num(c.word), c.count) << c.word;
}

}  // namespace
}  // namespace kelvarin::text::temporal
