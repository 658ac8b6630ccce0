// The temporal index tokens of one document ("date friday", "month june", "year 2024",
// "relative temporal", ...), which the full-text index keeps in a field of their own so that
// queries can match them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::text::temporal {

// The tokens of the timestamp (the date's four date tokens with prefix "date", "weekday {}",
// "month {}", "year {}"), then of every heading and the content, each lower-cased: ISO dates (the
// four date tokens of each real date), month-and-day mentions ("month {}", "day {}", "{} {}" with
// the words as written), weekday mentions in English or Spanish ("weekday {}" in English), counted
// "... ago" markers ("relative temporal") and Chinese time expressions (the original text, dated
// from today's UTC date: "temporal {}" and the four tokens with the expression as prefix). Sorted
// by bytes, without duplicates. Weekday and month names are full lower-case English names.
//
// The Chinese tokens depend on the day the document is processed (common::clock); everything
// else depends on the arguments alone. Never fails.
std::vector<std::string> extract_temporal_terms(const std::optional<std::string>& timestamp,
                                                std::string_view content,
                                                std::span<const std::string> headings);

}  // namespace kelvarin::text::temporal
