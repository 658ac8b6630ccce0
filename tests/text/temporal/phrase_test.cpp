/*
 * Feeds short English phrases to parse_time_phrase through a helper that cuts them into words, and
 * compares the date or refusal that comes back with a table. A phrase counts only when its whole
 * word list fits one form, so "in 3 days" gives a date while "in 3 days time" gives none. Each row
 * carries its own reference date, and no clock is consulted.
 */
#include "text/temporal/phrase.hpp"

#include <gtest/gtest.h>

#include "common/unicode.hpp"
#include "text/temporal/date_fixture.hpp"

namespace kelvarin::text::temporal {
namespace {

// Words go in exactly as written, with no lowercasing and no stripping of punctuation, so a row
// tests the word list alone.
std::optional<Date> parse(std::string_view phrase, Date reference) {
  std::vector<std::string> words;
  for (const auto word : common::unicode::split_white_space(phrase))
    words.emplace_back(word);
  return parse_time_phrase(words, reference);
}

TEST(TimePhraseTest, ReadsOnlyTheListedFormsWhole) {
  const Date wed = ymd(2024, 3, 6);
  struct Case {
    const char* phrase;
    std::optional<Date> expected;
    // Most rows share one Wednesday; the others need a month end or a calendar limit. Twelve
    // months before 2024-02-29 lands on 2023-02-28 because the day is cut to the length of the
    // target month.
    Date reference;
  };
  // A day without a year means its latest occurrence on or before the reference: "march 6" is the
  // reference itself, "march 7" falls back to 2023, and "feb 29" asked on 2024-02-28 goes back to
  // 2020. A month with a year and no day gives the first of that month.
  const Case cases[] = {
      // Parts of the day.
      {"tonight", wed, wed},
      {"this morning", wed, wed},
      {"this afternoon", wed, wed},
      {"this evening", wed, wed},
      {"last night", ymd(2024, 3, 5), wed},
      {"this night", std::nullopt, wed},
      // Counted offsets.
      {"in a week", ymd(2024, 3, 13), wed},
      {"in an hour", std::nullopt, wed},
      {"in 3 days", ymd(2024, 3, 9), wed},
      {"in twenty days", ymd(2024, 3, 26), wed},
      {"in 11 months", ymd(2025, 2, 6), wed},
      {"in 999999 days", *wed.plus_days(999'999), wed},
      {"in 1234567 days", std::nullopt, wed},  // at most six digits
      {"a couple of weeks from today", ymd(2024, 3, 20), wed},
      {"couple of days from now", ymd(2024, 3, 8), wed},
      {"2 years from now", ymd(2026, 3, 6), wed},
      {"15 days ago", ymd(2024, 2, 20), wed},
      {"an year ago", ymd(2023, 3, 6), wed},
      {"one month ago", ymd(2024, 1, 29), ymd(2024, 2, 29)},
      {"twelve months ago", ymd(2023, 2, 28), ymd(2024, 2, 29)},
      {"20 years ago", ymd(2004, 3, 6), wed},
      {"999999 years ago", std::nullopt, wed},  // outside the calendar
      {"21 days ago", ymd(2024, 2, 14), wed},
      {"twenty one days ago", std::nullopt, wed},
      {"a few days ago", std::nullopt, wed},
      {"days ago", std::nullopt, wed},
      {"in 3 days time", std::nullopt, wed},
      {"3 days", std::nullopt, wed},
      // Weekdays: the latest on or before the reference.
      {"friday", ymd(2024, 3, 1), wed},
      {"on friday", ymd(2024, 3, 1), wed},
      {"wednesday", wed, wed},
      {"on wednesday", wed, wed},
      {"sat", std::nullopt, wed},
      {"at friday", std::nullopt, wed},
      // Calendar dates.
      {"march 5th", ymd(2024, 3, 5), wed},
      {"march 6", wed, wed},
      {"march 7", ymd(2023, 3, 7), wed},
      {"march 5th 2023", ymd(2023, 3, 5), wed},
      {"5 march", ymd(2024, 3, 5), wed},
      {"5th of march", std::nullopt, wed},
      {"the 3rd of may", ymd(2023, 5, 3), wed},
      {"the 3rd of may 2024", std::nullopt, wed},
      {"sept 9", ymd(2023, 9, 9), wed},
      {"9 sep 2020", ymd(2020, 9, 9), wed},
      {"dec 25th", ymd(2023, 12, 25), wed},
      {"may 2023", ymd(2023, 5, 1), wed},
      {"feb 29", ymd(2024, 2, 29), wed},
      {"feb 29", ymd(2020, 2, 29), ymd(2024, 2, 28)},
      {"april 31", std::nullopt, wed},
      {"february 30 2024", std::nullopt, wed},
      {"march 0", std::nullopt, wed},
      {"march 32", std::nullopt, wed},
      {"march 123", std::nullopt, wed},
      {"2024 03 05", ymd(2024, 3, 5), wed},
      {"2024 3 5", ymd(2024, 3, 5), wed},
      {"2024 02 30", std::nullopt, wed},
      {"2024 003 05", std::nullopt, wed},
      // Nothing else.
      {"now", std::nullopt, wed},
      {"may", std::nullopt, wed},
      {"march", std::nullopt, wed},
      {"second", std::nullopt, wed},
      {"today", std::nullopt, wed},
      {"", std::nullopt, wed},
      // A result outside the calendar is no date.
      {"last night", std::nullopt, Date::min()},
      {"in 2 days", std::nullopt, Date::max()},
  };
  // The reference is printed too, since "feb 29" and "last night" each appear twice with different
  // references.
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.phrase, c.reference), c.expected) << c.phrase << " from " << c.reference;
}

}  // namespace
}  // namespace kelvarin::text::temporal
