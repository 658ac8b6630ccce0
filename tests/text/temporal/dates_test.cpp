/*
 * Pins down the date helpers through tables of inputs and expected results: reading stored dates
 * and instants, shifting by months and years, resolving weekdays, building date tokens, and
 * matching dates in text. An input that cannot be read, or a checked result outside the calendar,
 * is expected as nullopt. Expected dates come from ymd, which unwraps an optional and so throws if
 * a row names a day that does not exist. The regex tests also fix each pattern's group numbering
 * and show that a match alone does not prove its digits can be read as a number.
 */
#include "text/temporal/dates.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "text/temporal/date_fixture.hpp"
#include "text/temporal/patterns.hpp"

namespace kelvarin::text::temporal {
namespace {

TEST(ParseDateTest, ReadsStoredDatesAndTimestamps) {
  struct Case {
    const char* text;
    std::optional<Date> expected;
  };
  // Epoch seconds are floored to whole UTC days: 1709596800 is exactly 19787 days of 86400
  // seconds, giving 2024-03-05, while one second less falls on the day before. Rounding must go
  // down and not towards zero, or "-1" would give 1970-01-01. A date-time with an offset keeps the
  // date as written, so "2024-03-05T00:30:00+14:00" stays on the 5th although it is still the 4th
  // in UTC.
  const Case cases[] = {
      // A date, white space around it trimmed.
      {"2024-03-05", ymd(2024, 3, 5)},
      {" 2024-03-05 ", ymd(2024, 3, 5)},
      {"\xE3\x80\x80"
       "2024-03-05\n",
       ymd(2024, 3, 5)},  // U+3000 ideographic space
      {"+2024-03-05", ymd(2024, 3, 5)},
      {"2024-3-5", ymd(2024, 3, 5)},
      {"-0001-12-31", ymd(-1, 12, 31)},
      // RFC 3339: the date as written in its offset.
      {"2024-03-05T23:30:00-05:00", ymd(2024, 3, 5)},
      {"2024-03-05t10:00:00z", ymd(2024, 3, 5)},
      {"2024-03-05 10:00:00+02:00", ymd(2024, 3, 5)},
      {"2024-03-05T00:30:00+14:00", ymd(2024, 3, 5)},
      {"2024-03-05T10:00:00.123456789Z", ymd(2024, 3, 5)},
      {"2024-12-31T23:59:60Z", ymd(2024, 12, 31)},
      {"2024-03-05T10:00:00.1234567890Z", std::nullopt},
      {"2024-03-05T10:00:00.Z", std::nullopt},
      {"2024-03-05T10:00:61Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:60:00Z", std::nullopt},
      {"2024-03-05T10:00:00+2:00", std::nullopt},
      {"2024-03-05T10:00:00+24:00", std::nullopt},
      {"2024-03-05T10:00:00+02:60", std::nullopt},
      {"2024-03-05T10:00:00+0200", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-3-05T10:00:00Z", std::nullopt},
      // Without zone: "T" only, an optional fraction of 1-9 digits.
      {"2024-03-05T10:15:30", ymd(2024, 3, 5)},
      {"2024-03-05T10:15:30.250", ymd(2024, 3, 5)},
      {"+10000-01-01T00:00:00", ymd(10000, 1, 1)},
      {"2024-03-05t10:15:30", std::nullopt},
      {"2024-03-05 10:00:00", std::nullopt},
      {"2024-03-05T10:15:30.", std::nullopt},
      {"2024-03-05T10:15:30.1234567890", std::nullopt},
      {"2024-03-05T10:15", std::nullopt},
      // Seconds since the epoch, as the UTC date.
      {"1709596800", ymd(2024, 3, 5)},
      {"1709596799", ymd(2024, 3, 4)},
      {"-1", ymd(1969, 12, 31)},
      {"+86400", ymd(1970, 1, 2)},
      {"20240305", ymd(1970, 8, 23)},     // eight digits are seconds, not a date
      {"-99999999999999", std::nullopt},  // outside the calendar
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"9223372036854775808", std::nullopt},   // not a signed 64-bit number
      {"１７０９５９６８００", std::nullopt},  // full-width digits
      {"２０２４-０３-０５", std::nullopt},
      // Nothing.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"soon", std::nullopt},
      {"2024-03-05x", std::nullopt},
      {"1e9", std::nullopt},
  };
  // The cast picks the string_view overload, since a plain const char* could also convert to the
  // optional string that the other overload takes.
  for (const auto& c : cases)
    EXPECT_EQ(parse_date(std::string_view(c.text)), c.expected) << c.text;
  // A missing string gives no date, the same result as text that cannot be read.
  EXPECT_EQ(parse_date(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parse_date(std::optional<std::string>("2024-03-05")), ymd(2024, 3, 5));
}

TEST(ParseDateTest, Rfc3339InstantsInUtc) {
  struct Case {
    const char* text;
    std::optional<Instant> expected;
  };
  // An Instant holds UTC seconds and then nanoseconds, so ".5" becomes 500,000,000. The offset is
  // subtracted from the written time: 23:30 on 4 March at -10:30 is 10:00 UTC on 5 March. The leap
  // second 09:59:60 lands on the same second as 10:00:00.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {" 2024-03-05T10:00:00Z\n", Instant{1709632800, 0}},
      {"2024-03-05t10:00:00z", Instant{1709632800, 0}},
      {"2024-03-05 12:00:00+02:00", Instant{1709632800, 0}},
      {"2024-03-05T05:00:00-05:00", Instant{1709632800, 0}},
      {"2024-03-04T23:30:00-10:30", Instant{1709632800, 0}},  // another date as written
      {"2024-03-05T10:00:00.5Z", Instant{1709632800, 500'000'000}},
      {"2024-03-05T10:00:00.000000001Z", Instant{1709632800, 1}},
      {"2024-03-05T10:00:00.123456789Z", Instant{1709632800, 123'456'789}},
      {"2024-03-05T09:59:60Z", Instant{1709632800, 0}},  // a leap second
      {"1969-12-31T23:59:59Z", Instant{-1, 0}},
      // Every other reading of parse_date is not a date-time.
      {"2024-03-05", std::nullopt},
      {"2024-03-05T10:00:00", std::nullopt},
      {"1709632800", std::nullopt},
      {"2024-03-05T10:00:00.1234567890Z", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_rfc3339_instant(c.text), c.expected) << c.text;
}

TEST(CalendarArithmeticTest, ShiftsClampToMonthEnds) {
  // One count drives both functions, so each row states what it means as months and what it means
  // as years.
  struct Case {
    Date date;
    int32_t count;
    Date months;  // shift_months
    Date years;   // shift_years
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // A day the target month lacks is cut to that month's end, so 31 January plus one month is 29
  // February in 2024. The clamp of 3,100,000 months is 258,333 years and 4 months, which takes
  // March 2024 to July 260357 for kMax and to November -256310 for kMin. The 260118 row reaches
  // 262142, the calendar's last year, when the count is taken as years.
  const Case cases[] = {
      {ymd(2024, 1, 31), 1, ymd(2024, 2, 29), ymd(2025, 1, 31)},
      {ymd(2024, 3, 31), -1, ymd(2024, 2, 29), ymd(2023, 3, 31)},
      {ymd(2024, 12, 15), 1, ymd(2025, 1, 15), ymd(2025, 12, 15)},
      {ymd(2024, 1, 15), -13, ymd(2022, 12, 15), ymd(2011, 1, 15)},
      {ymd(2024, 2, 29), 4, ymd(2024, 6, 29), ymd(2028, 2, 29)},
      {ymd(2024, 2, 29), 0, ymd(2024, 2, 29), ymd(2024, 2, 29)},
      {ymd(2024, 2, 29), 12, ymd(2025, 2, 28), ymd(2036, 2, 29)},
      // Month counts clamp to +-3,100,000; a target outside the calendar leaves the date as it
      // is, and so does every year count that leaves it.
      {ymd(2024, 3, 6), kMax, ymd(260357, 7, 6), ymd(2024, 3, 6)},
      {ymd(2024, 3, 6), kMin, ymd(-256310, 11, 6), ymd(2024, 3, 6)},
      {ymd(2024, 3, 6), 3'100'000, ymd(260357, 7, 6), ymd(2024, 3, 6)},
      {ymd(2024, 3, 6), 3'100'001, ymd(260357, 7, 6), ymd(2024, 3, 6)},
      {ymd(2024, 3, 6), 260118, ymd(23700, 9, 6), ymd(262142, 3, 6)},
      {Date::max(), 1, Date::max(), Date::max()},
      {Date::min(), -1, Date::min(), Date::min()},
      {ymd(262142, 11, 30), 1, ymd(262142, 12, 30), ymd(262142, 11, 30)},
      {ymd(-262143, 2, 28), -1, ymd(-262143, 1, 28), ymd(-262143, 2, 28)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shift_months(c.date, c.count), c.months) << c.date << " months " << c.count;
    EXPECT_EQ(shift_years(c.date, c.count), c.years) << c.date << " years " << c.count;
  }
  // The checked shifts return nullopt where the plain ones hand back the date unchanged, so a
  // caller can tell a failed shift from a shift by zero. The smallest 64-bit count must fail this
  // way too, without overflowing on the path.
  EXPECT_EQ(shift_months_checked(Date::max(), 1), std::nullopt);
  EXPECT_EQ(shift_months_checked(ymd(2024, 3, 6), std::numeric_limits<int64_t>::min()),
            std::nullopt);
  EXPECT_EQ(shift_years_checked(ymd(2024, 3, 6), 999'999), std::nullopt);
  // Four years back from a leap day is another leap year, so the 29th survives without clamping.
  EXPECT_EQ(shift_years_checked(ymd(2024, 2, 29), -4), ymd(2020, 2, 29));
}

TEST(CalendarArithmeticTest, LastDayOfMonth) {
  struct Case {
    int32_t year;
    uint32_t month;
    std::optional<uint32_t> days;
  };
  // December 262142 must still report 31 days although no following month exists in the calendar,
  // so the length cannot depend on building the first day of the next month. Months outside 1 to
  // 12 and years beyond either end give nullopt.
  const Case cases[] = {
      {2023, 2, 28},
      {2024, 2, 29},
      {2024, 12, 31},
      {2024, 4, 30},
      {2024, 13, std::nullopt},
      {2024, 0, std::nullopt},
      {262142, 12, 31},
      {262143, 1, std::nullopt},
      {-262144, 12, std::nullopt},
      {std::numeric_limits<int32_t>::max(), 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(last_day_of_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(WeekdayTest, ParsesExactLowerCaseNames) {
  struct Case {
    const char* word;
    std::optional<Weekday> expected;
  };
  // English and Spanish names are accepted, the Spanish ones with or without their accent.
  // Capitals, short forms and plurals are refused, so callers have to lower-case a word first.
  const Case cases[] = {
      {"monday", Weekday::Monday},       {"lunes", Weekday::Monday},
      {"miércoles", Weekday::Wednesday}, {"miercoles", Weekday::Wednesday},
      {"sábado", Weekday::Saturday},     {"sabado", Weekday::Saturday},
      {"sunday", Weekday::Sunday},       {"domingo", Weekday::Sunday},
      {"Monday", std::nullopt},          {"mon", std::nullopt},
      {"mondays", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_weekday(c.word), c.expected) << c.word;
}

TEST(WeekdayTest, ResolvesLastThisAndNext) {
  struct Case {
    Date reference;
    const char* modifier;
    Weekday weekday;
    std::optional<Date> expected;
  };
  const Date wed = ymd(2024, 3, 6);
  // "this" stays inside the Monday-to-Sunday week that holds the reference, so from Sunday 10
  // March its Monday is the 4th. "last" steps strictly backwards by one to seven days: from
  // Wednesday 6 March, Monday is two days back but Wednesday is seven, 28 February. An unknown
  // modifier gives the same answer as "last", and a result past either end of the calendar is
  // nullopt.
  const Case cases[] = {
      {wed, "this", Weekday::Monday, ymd(2024, 3, 4)},
      {wed, "this", Weekday::Sunday, ymd(2024, 3, 10)},
      {wed, "next", Weekday::Monday, ymd(2024, 3, 11)},
      {wed, "last", Weekday::Monday, ymd(2024, 3, 4)},
      {wed, "last", Weekday::Wednesday, ymd(2024, 2, 28)},  // never the reference itself
      {wed, "last", Weekday::Friday, ymd(2024, 3, 1)},
      {wed, "whatever", Weekday::Friday, ymd(2024, 3, 1)},
      {ymd(2024, 3, 10), "this", Weekday::Monday, ymd(2024, 3, 4)},  // Sunday ends the week
      {Date::max(), "next", Weekday::Monday, std::nullopt},
      {Date::min(), "last", Weekday::Sunday, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_weekday(c.reference, c.modifier, c.weekday), c.expected)
        << c.reference << " " << c.modifier << " " << static_cast<int>(c.weekday);
}

TEST(DateTokensTest, AppendsFourTokensEveryTime) {
  std::vector<std::string> tokens;
  push_date_tokens(tokens, "date", ymd(2024, 3, 5));
  push_date_tokens(tokens, "date", ymd(2024, 3, 5));
  // The prefix goes before the weekday, the month and the unpadded day number, but not before the
  // closing month-and-weekday pair. The second call repeats all four, so removing duplicates is
  // left to the caller.
  const std::vector<std::string> four = {"date tuesday", "date march", "date 5", "march tuesday"};
  // This stops the test on a wrong size, because the iterator ranges below would otherwise run
  // past the end of the vector.
  ASSERT_EQ(tokens.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 4), four);
  EXPECT_EQ(std::vector<std::string>(tokens.begin() + 4, tokens.end()), four);

  tokens.clear();
  push_date_tokens(tokens, "3天前", ymd(2024, 12, 1));
  EXPECT_EQ(tokens, (std::vector<std::string>{"3天前 sunday", "3天前 december", "3天前 1",
                                              "december sunday"}));
}

TEST(DateTokensTest, PushUniqueKeepsFirstAppearances) {
  // The vector keeps the order and the set remembers what has been added, so the same pair has to
  // be passed on every call. A token found in the set is left out of the vector.
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  for (const char* token : {"weekday tuesday", "date 5", "weekday tuesday", "date 5", "x"})
    push_unique(tokens, seen, token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"weekday tuesday", "date 5", "x"}));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(QueryWordTokensTest, SplitsAtEverythingButAsciiLettersDigitsAndApostrophes) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // The split works on ASCII only, so "ñ" acts as a separator and "mañana" falls into "ma" and
  // "ana". A full-width digit separates as well and yields no word.
  const Case cases[] = {
      {"What did I do 3 days ago? I'm sure",
       {"what", "did", "i", "do", "3", "days", "ago", "i'm", "sure"}},
      {"mañana", {"ma", "ana"}},
      {"on 2024-03-05", {"on", "2024", "03", "05"}},
      {"", {}},
      {"昨天 ２日", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(query_word_tokens(c.text), c.words) << c.text;
}

TEST(MentionPatternsTest, FindDatesAndMarkersInText) {
  struct Case {
    const common::regex::Regex& re;
    const char* text;
    // Entry 0 is the whole match and the capture groups follow it.
    std::vector<std::string> groups;  // of the first match; empty for no match
  };
  // The unit group leaves out the plural "s", so "3 days ago" captures "day". In the Spanish row
  // "12 de mayo" is passed over and "mayo 12" is found, because this pattern wants the month
  // before the day.
  const Case cases[] = {
      {temporal_markers(), "we met 3 days ago.", {"3 days ago", "3", "day"}},
      {temporal_markers(), "two weeks ago", {"two weeks ago", "two", "week"}},
      {temporal_markers(), "a day ago", {}},
      {temporal_markers(), "one week ago", {}},
      {temporal_markers(), "Two weeks ago", {}},  // case-sensitive
      {iso_date_mentions(), "on 2024-3-05.", {"2024-3-05", "2024", "3", "05"}},
      {iso_date_mentions(), "é2024-03-05", {}},  // \b is Unicode: é is a word character
      {iso_date_mentions(), "x2024-03-05", {}},
      {iso_date_mentions(), "2024-03-051", {}},
      {month_day_mentions(), "since march 5, 2024", {"march 5", "march", "5"}},
      {month_day_mentions(), "el 12 de mayo, mayo 12", {"mayo 12", "mayo", "12"}},
      {month_day_mentions(), "March 5", {}},
      {standalone_weekday_mentions(), "el miércoles", {"miércoles", "miércoles"}},
      {standalone_weekday_mentions(), "mondays", {}},
  };
  for (const auto& c : cases) {
    const auto m = c.re.captures(c.text);
    // An empty list means that no match is expected, so the group checks below, which dereference
    // the match, have to be skipped.
    if (c.groups.empty()) {
      EXPECT_FALSE(m.has_value()) << c.re.pattern() << " on " << c.text;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.re.pattern() << " on " << c.text;
    // The sizes must agree before the loop indexes both sides by the same number.
    ASSERT_EQ(m->size(), c.groups.size()) << c.text;
    for (size_t i = 0; i < c.groups.size(); ++i)
      EXPECT_EQ((*m)[i], c.groups[i]) << c.text << " group " << i;
  }
}

TEST(MentionPatternsTest, NonAsciiDigitsMatchButGiveNoNumber) {
  // The pattern's digit class accepts full-width digits, so code that reads a group must handle a
  // failed conversion even after a successful match.
  const auto m = iso_date_mentions().captures("on ２０２４-０３-０５");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(read_ascii_number<int32_t>((*m)[1]), std::nullopt);
  EXPECT_EQ(read_ascii_number<int32_t>("2024"), 2024);
  // This is one above the largest int32_t, and it is refused instead of wrapping. The next line
  // shows the largest uint32_t still being read.
  EXPECT_EQ(read_ascii_number<int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(read_ascii_number<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(read_ascii_number<int32_t>("-1"), std::nullopt);
  EXPECT_EQ(read_ascii_number<int32_t>(""), std::nullopt);
  // Unlike read_ascii_number, the count reader saturates on overflow: 23 nines become the largest
  // int64_t. Digits outside ASCII still give nullopt.
  EXPECT_EQ(read_ascii_count("99999999999999999999999"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(read_ascii_count("３"), std::nullopt);
}

TEST(PatternsTest, EveryBuiltInPatternCompiles) {
  struct Case {
    const common::regex::Regex& re;
    size_t groups;
  };
  // The counts leave out the whole match, so iso_date_mentions has 3 here but 4 entries in a
  // match. Code that reads groups by number depends on them, so adding a capturing group to a
  // pattern shifts the numbers after it.
  const Case cases[] = {
      {temporal_markers(), 2},
      {iso_date_mentions(), 3},
      {month_day_mentions(), 2},
      {standalone_weekday_mentions(), 1},
      {token_re(), 0},
      {ago_re(), 2},
      {future_re(), 4},
      {weekday_re(), 2},
      {standalone_manana(), 1},
      {hace_re(), 2},
      {en_future_re(), 2},
      {spanish_date_re(), 3},
      {dmy_re(), 3},
      {chinese_full_date_re(), 3},
      {chinese_year_month_re(), 2},
      {chinese_month_day_re(), 2},
      {chinese_weekday_re(), 3},
      {chinese_offset_re(), 3},
      {ko_date_re(), 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.re.capture_count(), c.groups) << c.re.pattern();
}

}  // namespace
}  // namespace kelvarin::text::temporal
