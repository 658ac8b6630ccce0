// Relative time resolution: the time expression of a query ("last week", "hace tres días", "昨天",
// "in 2 months", "next friday") as one target date seen from a reference date. A fixed cascade,
// without language detection; the first family that recognises something decides:
//   1. Chinese expressions (the first hit of chinese_temporal_hits);
//   2. Korean relative words and written dates;
//   3. Spanish, on the lower-cased query with Spanish number words as digits;
//   4. English, on the lower-cased query;
//   5. English time phrases (parse_time_phrase) over spans of up to 8 query words.
//
//   resolve_temporal_target("hace dos días", "2024-03-06")   // 2024-03-04
//   resolve_temporal_target("in a week", std::nullopt)       // today (UTC) + 7 days
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "text/temporal/dates.hpp"

namespace kelvarin::text::temporal {

// The target date of the query's time expression. The reference is parse_date of
// `reference_text`; without one, or when it is no date, today's UTC date from the process clock
// (the clock is read only then). Nothing when no step finds a date.
std::optional<Date> resolve_temporal_target(std::string_view query,
                                            std::optional<std::string_view> reference_text);

// The Spanish step (given the query as typed).
std::optional<Date> resolve_spanish_temporal_target(std::string_view query, Date reference);
// The English step (given the query as typed).
std::optional<Date> resolve_english_temporal_target(std::string_view query, Date reference);
// The phrase step: of every span of up to 8 words of query_word_tokens that parse_time_phrase
// reads, the longest, the earliest between equally long ones.
std::optional<Date> resolve_temporal_target_with_parser(std::string_view query, Date reference);

enum class TimeUnit : uint8_t { Day, Week, Month, Year };

struct CountedUnit {
  uint32_t count;
  TimeUnit unit;
  bool operator==(const CountedUnit&) const = default;
};

struct WeekdayMention {
  std::string_view modifier;  // "last", "this" or "next", a view into the text
  Weekday weekday;
  bool operator==(const WeekdayMention&) const = default;
};

// On a lower-cased text, in text order: one pair per match of ago_re, of future_re, and one
// mention per match of weekday_re.
std::vector<CountedUnit> ago_patterns(std::string_view lowered);
std::vector<CountedUnit> future_patterns(std::string_view lowered);
std::vector<WeekdayMention> weekday_patterns(std::string_view lowered);

// The count of an English count word: "a", "an", "one", "1" are 1, "two"/"2" ... "ten"/"10" are
// 2 to 10, "couple of" and "a couple of" are 2; any other word counts 1.
uint32_t word_to_num(std::string_view word);

}  // namespace kelvarin::text::temporal
