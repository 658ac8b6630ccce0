// The English time phrases of the resolver's last step, read against a reference date (the
// phrase's "today") without any clock, so the same query and reference always give the same date.
// A phrase is read only when it is one of these forms, whole:
//   tonight; this morning|afternoon|evening; last night (the day before);
//   "in N U", "N U from now|today", "N U ago" with N 1-6 ASCII digits, one...twenty, a, an or
//     [a] couple of, and U day(s), week(s), month(s) (shift_months), year(s) (shift_years);
//   [on] weekday: the latest such day on or before the reference;
//   month d [yyyy], d month [yyyy], the d of month, month yyyy (its first day): full English month
//     names or jan feb mar apr jun jul aug sep sept oct nov dec, d 1-31 with an optional
//     st/nd/rd/th; without a year the latest such date on or before the reference;
//   yyyy m d (the words of "2024-03-05").
// Everything else ("now", a lone "may", "second", "sat") and a date outside the calendar give
// nothing.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "text/temporal/dates.hpp"

namespace kelvarin::text::temporal {

// Reads a whole phrase given as its lower-case words (as query_word_tokens gives them).
std::optional<Date> parse_time_phrase(std::span<const std::string> words, Date reference);

}  // namespace kelvarin::text::temporal
