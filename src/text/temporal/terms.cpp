#include "text/temporal/terms.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "text/temporal/chinese_korean.hpp"
#include "text/temporal/dates.hpp"
#include "text/temporal/mentions.hpp"

namespace kelvarin::text::temporal {

namespace {

// The tokens of one lower-cased text (and of its original for the Chinese expressions).
void mention_terms(std::string_view text, std::optional<Date>& today,
                   std::vector<std::string>& terms) {
  const std::string lowered = common::unicode::to_lower(text);

  std::vector<Date> dates;
  for (const common::regex::Match& m : iso_date_matches(lowered)) {
    const auto year = read_ascii_number<int32_t>(m[1]);
    const auto month = read_ascii_number<uint32_t>(m[2]);
    const auto day = read_ascii_number<uint32_t>(m[3]);
    if (!year || !month || !day) continue;
    if (const auto date = Date::from_ymd(*year, *month, *day)) dates.push_back(*date);
  }
  for (const Date& date : dates)
    push_date_tokens(terms, "date", date);

  for (const common::regex::Match& m : month_day_matches(lowered)) {
    terms.push_back(fmt::format("month {}", m[1]));
    terms.push_back(fmt::format("day {}", m[2]));
    terms.push_back(fmt::format("{} {}", m[1], m[2]));
  }

  for (const common::regex::Match& m : weekday_mention_matches(lowered)) {
    if (const auto weekday = parse_weekday(m[1]))
      terms.push_back(fmt::format("weekday {}", english_weekday_name(*weekday)));
  }

  if (!temporal_marker_matches(lowered).empty()) terms.emplace_back("relative temporal");

  // Every Chinese expression holds a Han character, so ASCII text needs no clock.
  if (common::unicode::is_ascii(text)) return;
  if (!today) today = common::date::today_utc();
  for (const ChineseTemporalHit& hit : chinese_temporal_hits(text, *today)) {
    terms.push_back(fmt::format("temporal {}", hit.term));
    push_date_tokens(terms, hit.term, hit.date);
  }
}

}  // namespace

std::vector<std::string> extract_temporal_terms(const std::optional<std::string>& timestamp,
                                                std::string_view content,
                                                std::span<const std::string> headings) {
  std::vector<std::string> terms;
  if (const std::optional<Date> date = parse_date(timestamp)) {
    push_date_tokens(terms, "date", *date);
    terms.push_back(fmt::format("weekday {}", english_weekday_name(date->weekday())));
    terms.push_back(fmt::format("month {}", english_month_name(date->month())));
    terms.push_back(fmt::format("year {}", date->year()));
  }

  std::optional<Date> today;  // read from the clock once, and only when needed
  for (const std::string& heading : headings)
    mention_terms(heading, today, terms);
  mention_terms(content, today, terms);

  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace kelvarin::text::temporal
