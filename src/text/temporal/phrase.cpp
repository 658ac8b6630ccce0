/*
 * Turns a short list of lower-case English words into a date relative to a given reference, or
 * into nothing when the list as a whole is not a known form. parse_time_phrase settles the fixed
 * phrases and weekdays itself, then tries counted offsets, then calendar dates. The small word
 * readers below return an empty optional for a word they do not know, and that is how one form
 * gives way to the next. No state is kept between calls.
 */
#include "text/temporal/phrase.hpp"

#include <array>
#include <string_view>

namespace kelvarin::text::temporal {

namespace {

enum class Unit { Day, Week, Month, Year };

using Words = std::span<const std::string>;

// An empty word is not a number. count_of relies on this check before it dereferences the number
// it reads.
bool all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Weekday> english_weekday(std::string_view word) {
  for (size_t i = 0; i < 7; ++i)
    if (english_weekday_name(static_cast<Weekday>(i)) == word) return static_cast<Weekday>(i);
  return std::nullopt;
}

// The fifth short form is blank because "may" is already the full name. A blank word would equal
// that entry, so words must not be empty; the token pattern needs at least one character per word.
std::optional<uint32_t> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kShort = {
      "jan", "feb", "mar", "apr", "", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (uint32_t m = 1; m <= 12; ++m)
    if (word == english_month_name(m) || word == kShort[m - 1]) return m;
  if (word == "sept") return 9;
  return std::nullopt;
}

// 1-31 written with one or two digits and an optional st, nd, rd or th.
std::optional<uint32_t> day_of(std::string_view word) {
  // Only words longer than two characters can carry a suffix: "5th" becomes "5" and "21st" becomes
  // "21". The suffix is not checked against the number.
  if (word.size() > 2) {
    const std::string_view suffix = word.substr(word.size() - 2);
    if (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") word.remove_suffix(2);
  }
  // This keeps four-digit years from being read as days, which calendar depends on for "march
  // 2024".
  if (word.size() > 2) return std::nullopt;
  const auto day = read_ascii_number<uint32_t>(word);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return day;
}

// Exactly four characters, so "24" is not taken as a year.
std::optional<int32_t> year_of(std::string_view word) {
  if (word.size() != 4) return std::nullopt;
  return read_ascii_number<int32_t>(word);
}

std::optional<Unit> unit_of(std::string_view word) {
  if (word == "day" || word == "days") return Unit::Day;
  if (word == "week" || word == "weeks") return Unit::Week;
  if (word == "month" || word == "months") return Unit::Month;
  if (word == "year" || word == "years") return Unit::Year;
  return std::nullopt;
}

// `words` is how many words the count used up, and so also the index of the unit after it: "a
// couple of weeks ago" gives {2, 3}, with "weeks" at index 3.
struct Count {
  int64_t value;
  size_t words;
};

// The count at the start of `words`.
std::optional<Count> count_of(Words words) {
  if (words.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 20> kNumbers = {
      "one",     "two",     "three",     "four",     "five",     "six",      "seven",
      "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen", "fourteen",
      "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  const std::string_view first = words[0];
  // Six digits at most, so the value stays within 999999 and the multiplication by 7 in moved
  // cannot overflow.
  if (first.size() <= 6 && all_digits(first)) return Count{*read_ascii_number<int64_t>(first), 1};
  for (size_t i = 0; i < kNumbers.size(); ++i)
    if (first == kNumbers[i]) return Count{static_cast<int64_t>(i) + 1, 1};
  // Tested before the bare "a" below, which would otherwise count 1 and leave "couple" where the
  // unit is expected.
  if (words.size() >= 3 && first == "a" && words[1] == "couple" && words[2] == "of")
    return Count{2, 3};
  if (words.size() >= 2 && first == "couple" && words[1] == "of") return Count{2, 2};
  if (first == "a" || first == "an") return Count{1, 1};
  return std::nullopt;
}

std::optional<Date> moved(Date reference, int64_t count, Unit unit) {
  switch (unit) {
    case Unit::Day:
      return reference.plus_days(count);
    case Unit::Week:
      return reference.plus_days(7 * count);
    case Unit::Month:
      return shift_months_checked(reference, count);
    case Unit::Year:
      return shift_years_checked(reference, count);
  }
  return std::nullopt;
}

// "in N U", "N U from now|today", "N U ago".
std::optional<Date> counted(Words words, Date reference) {
  const bool forward_in = words[0] == "in";
  const Words rest = forward_in ? words.subspan(1) : words;
  const auto count = count_of(rest);
  // The count must leave at least one word for the unit.
  if (!count || count->words >= rest.size()) return std::nullopt;
  const auto unit = unit_of(rest[count->words]);
  if (!unit) return std::nullopt;
  const Words tail = rest.subspan(count->words + 1);
  if (forward_in) {
    // The phrase has to end at the unit after "in", so "in 3 days ago" is refused.
    if (!tail.empty()) return std::nullopt;
    return moved(reference, count->value, *unit);
  }
  if (tail.size() == 1 && tail[0] == "ago") return moved(reference, -count->value, *unit);
  if (tail.size() == 2 && tail[0] == "from" && (tail[1] == "now" || tail[1] == "today"))
    return moved(reference, count->value, *unit);
  return std::nullopt;
}

// The latest (month, day) on or before the reference; a 29 February is at most eight years back.
std::optional<Date> latest_on_or_before(Date reference, uint32_t month, uint32_t day) {
  if (day > common::date::days_in_month(2000, month)) return std::nullopt;  // 2000 was leap
  // Eight years suffice because a skipped leap year leaves an eight-year gap: from 1904-02-28 the
  // latest 29 February is 1896-02-29.
  for (int64_t year = reference.year(); year >= int64_t{reference.year()} - 8; --year) {
    const auto date = Date::from_ymd(year, month, day);
    if (date && *date <= reference) return date;
  }
  return std::nullopt;
}

// A year that is given is used as it stands, even if the date lies after the reference; an
// unreadable one gives nothing instead of falling back to the latest such date.
std::optional<Date> month_and_day(Date reference, uint32_t month, uint32_t day,
                                  std::optional<std::string_view> year_word) {
  if (!year_word) return latest_on_or_before(reference, month, day);
  const auto year = year_of(*year_word);
  if (!year) return std::nullopt;
  return Date::from_ymd(*year, month, day);
}

// month d [yyyy], d month [yyyy], the d of month, month yyyy, yyyy m d.
std::optional<Date> calendar(Words words, Date reference) {
  const size_t n = words.size();
  const auto year_word = [&](size_t at) {
    return n > at ? std::optional<std::string_view>(words[at]) : std::nullopt;
  };
  if (n == 2 || n == 3) {
    if (const auto month = month_of(words[0])) {
      // The day is tried before the year: "march 20" is the 20th, while "march 2024" fails day_of
      // and becomes 2024-03-01.
      if (const auto day = day_of(words[1]))
        return month_and_day(reference, *month, *day, year_word(2));
      if (n == 2)
        if (const auto year = year_of(words[1])) return Date::from_ymd(*year, *month, 1);
      return std::nullopt;
    }
    if (const auto day = day_of(words[0])) {
      if (const auto month = month_of(words[1]))
        return month_and_day(reference, *month, *day, year_word(2));
    }
    if (n == 3) {
      const auto year = year_of(words[0]);
      // The remaining three-word form is year, month, day, so "05 03 2024" stops here because its
      // first word is not a year.
      if (!year || words[1].size() > 2 || words[2].size() > 2) return std::nullopt;
      const auto month = read_ascii_number<uint32_t>(words[1]);
      const auto day = read_ascii_number<uint32_t>(words[2]);
      if (month && day) return Date::from_ymd(*year, *month, *day);
    }
    return std::nullopt;
  }
  if (n == 4 && words[0] == "the" && words[2] == "of") {
    const auto day = day_of(words[1]);
    const auto month = month_of(words[3]);
    if (day && month) return latest_on_or_before(reference, *month, *day);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Date> parse_time_phrase(Words words, Date reference) {
  const size_t n = words.size();
  if (n == 0) return std::nullopt;
  if (n == 1 && words[0] == "tonight") return reference;
  if (n == 2 && words[0] == "this" &&
      (words[1] == "morning" || words[1] == "afternoon" || words[1] == "evening"))
    return reference;
  if (n == 2 && words[0] == "last" && words[1] == "night") return reference.plus_days(-1);
  if (n == 1 || (n == 2 && words[0] == "on")) {
    if (const auto weekday = english_weekday(words[n - 1])) {
      // Adding 7 keeps the remainder from going negative. With a Tuesday reference, "friday" gives
      // -3 + 7 = 4 days back; the same weekday gives 0, the reference itself.
      const int64_t back =
          (static_cast<int64_t>(reference.weekday()) - static_cast<int64_t>(*weekday) + 7) % 7;
      return reference.plus_days(-back);
    }
    return std::nullopt;
  }
  // "10 march 2024" starts like a count, but "march" is no unit, so counted gives nothing and
  // calendar reads it.
  if (auto date = counted(words, reference)) return date;
  return calendar(words, reference);
}

}  // namespace kelvarin::text::temporal
