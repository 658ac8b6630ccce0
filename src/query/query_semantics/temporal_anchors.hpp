// Temporal anchors of a query: relative time phrases ("yesterday", "last friday", "two weeks ago",
// "the past 3 days") as calendar dates seen from a reference date, whether a phrase names a
// stretch of days, reference dates written as text, and two cues in a query: a temporal question
// word ("when", "what day", ...) and the explicit anchor that a rewritten follow-up query carries
// ("temporal anchor: 2024-05-01").
//
//   const Date r = *parse_reference_date("2024-05-15");   // a Wednesday
//   resolve_temporal_anchor("last friday", r);            // 2024-05-10
//   resolve_temporal_anchor("the past two weeks", r);     // 2024-05-01
//   temporal_anchor_is_span("last week", "what did I do over the last week");   // true
//
// Dates are calendar dates without time of day or zone; every function is pure and safe on any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/date.hpp"

namespace kelvarin::query::query_semantics {

using common::date::Date;

// The date of a text written "%Y-%m-%d" ("/" counts as "-"); only the first 10 bytes are read
// when the text is longer and its 11th byte starts a character, so "2024-05-01T10:00:00Z" and
// "2024/05/01 is the day" give 1 May 2024. Nothing for anything else ("May 1, 2024", "20240501").
std::optional<Date> parse_reference_date(std::string_view text);

// The day a relative time phrase names, seen from `reference`: today, tonight, tomorrow,
// yesterday; last/this/next with a weekday; last/next week, month, year, weekend; "past" with an
// optional count and a unit (calendar months and years); a count and a unit, with or without
// "ago" ("2 months ago" is 60 days back); "couple of" counts 2. Leading "in the", "during the",
// "over the", "for the", "during", "over", "for" and "the" are dropped first. Nothing for any
// other phrase, and nothing when the date would leave the calendar.
std::optional<Date> resolve_temporal_anchor(std::string_view phrase, Date reference);

// Whether `phrase` (found in `query`) names a stretch of days rather than one day: never for a
// weekday, "ago", yesterday, today or tomorrow; always for past, recent, between, during, "over
// the", "in the last", "for the last"; otherwise by the 16 bytes of the query before the phrase.
bool temporal_anchor_is_span(std::string_view phrase, std::string_view query);

// The first temporal question word of a text (when, what time, how long, what date, which date,
// what day, which day; whole words, any case), as written.
std::optional<std::string> temporal_question_word(std::string_view text);

// The first "temporal anchor: YYYY-M-D" of a query (any case, space after the colon optional):
// the matched text and its date; nothing when there is none or it names no valid date.
std::optional<std::pair<std::string, Date>> seeded_temporal_anchor(std::string_view query);

}  // namespace kelvarin::query::query_semantics
