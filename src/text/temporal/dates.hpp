// The base of the temporal module: reading stored date texts, calendar arithmetic that clamps to
// month ends, weekday names and the weekday a "last", "this" or "next" names, the index tokens of
// a date and the word tokens of a query. Every function is pure and safe on any thread.
//
//   text::temporal::parse_date("2024-03-05T23:30:00-05:00")     // 2024-03-05, the date as written
//   text::temporal::shift_months(*Date::parse("2024-01-31"), 1) // 2024-02-29
//   text::temporal::push_date_tokens(terms, "date", date)       // "date tuesday", "date march",
//   ...
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/date.hpp"

namespace kelvarin::text::temporal {

using common::date::Date;
using common::date::Weekday;

// ---- reading dates ----------------------------------------------------------------------------

// The calendar date of a stored date or timestamp text, after trimming white space; the first
// reading that takes the whole text wins:
//   1. a date (common::date::Date::parse): "2024-03-05", "+2024-3-5";
//   2. RFC 3339: "YYYY-MM-DD", "T", "t" or a space, "HH:MM:SS" (seconds up to 60), an optional
//      fraction of 1-9 digits, then "Z", "z" or "+HH:MM" / "-HH:MM"; the date as written in that
//      offset, not the UTC date;
//   3. the same date reading, "T", "HH:MM:SS" without zone;
//   4. as 3 with a fraction of 1-9 digits;
//   5. seconds since the Unix epoch (an optional sign and ASCII digits, within signed 64 bits):
//      the UTC date, so "20240305" is 1970-08-23.
// Anything else, or a date outside the calendar, gives nothing.
std::optional<Date> parse_date(std::string_view text);
std::optional<Date> parse_date(const std::optional<std::string>& text);

// A point in time: seconds since 1970-01-01T00:00:00Z and the nanoseconds into that second.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The UTC instant of a text that parse_date reads as an RFC 3339 date-time (reading 2 above,
// after the same trimming), fraction included; nothing for any other text. A leap second
// (":60") counts as the first second of the next minute.
std::optional<Instant> parse_rfc3339_instant(std::string_view text);

// ---- calendar arithmetic ----------------------------------------------------------------------

// The same day `months` later (earlier when negative, the count clamped to +-3,100,000), clamped
// to the last day of the target month: 2024-01-31 + 1 is 2024-02-29. The date unchanged when the
// target month lies outside the calendar.
Date shift_months(Date date, int32_t months);
// The same day `years` later, clamped the same way: 2024-02-29 + 1 is 2025-02-28. The date
// unchanged when the target lies outside the calendar.
Date shift_years(Date date, int32_t years);
// As above, but nothing (instead of the unchanged date) when the target lies outside the
// calendar; the month count is not clamped.
std::optional<Date> shift_months_checked(Date date, int64_t months);
std::optional<Date> shift_years_checked(Date date, int64_t years);

// The number of days of that month; nothing for a month outside 1-12 or a year outside the
// calendar.
std::optional<uint32_t> last_day_of_month(int32_t year, uint32_t month);

// ---- weekdays ---------------------------------------------------------------------------------

// The weekday of an exact lower-case English or Spanish name ("monday", "miércoles",
// "miercoles", ...); nothing for any other text, capitalised names included.
std::optional<Weekday> parse_weekday(std::string_view word);

// The day that `modifier` and `weekday` name, seen from `reference`:
//   "this": that weekday in the reference's own Monday-to-Sunday week (possibly after it);
//   "next": that weekday in the following week;
//   any other ("last"): the most recent such weekday strictly before the reference.
// Nothing when that day lies outside the calendar.
std::optional<Date> resolve_weekday(Date reference, std::string_view modifier, Weekday weekday);

// ---- index tokens -----------------------------------------------------------------------------

// Appends `token` unless `seen` holds it already, and records it in `seen`.
void push_unique(std::vector<std::string>& tokens, std::unordered_set<std::string>& seen,
                 std::string token);

// Appends the four tokens of a date, without consulting any seen set: "{prefix} {weekday}",
// "{prefix} {month}", "{prefix} {day}", "{month} {weekday}", with lower-case English names and
// the day without a leading zero.
void push_date_tokens(std::vector<std::string>& tokens, std::string_view prefix, Date date);

// Every maximal run of [A-Za-z0-9'] in the text, lower-cased, in text order (letters outside
// A-Z and a-z cut words: "mañana" gives "ma" and "ana").
std::vector<std::string> query_word_tokens(std::string_view text);

// The lower-case English names ("monday", "january"); month 1-12.
std::string_view english_weekday_name(Weekday weekday);
std::string_view english_month_name(uint32_t month);

// ---- numbers in matches -----------------------------------------------------------------------

// The value of a text made of ASCII digits only, when it fits T; nothing otherwise (also for an
// empty text, a sign or a non-ASCII digit).
template <typename T>
std::optional<T> read_ascii_number(std::string_view digits) {
  static_assert(std::is_integral_v<T>);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (static_cast<uint64_t>(std::numeric_limits<T>::max()) - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

// The same, saturating at the largest signed 64-bit value instead of failing when too large.
std::optional<int64_t> read_ascii_count(std::string_view digits);

}  // namespace kelvarin::text::temporal
