// The matches of the temporal patterns in a document: each function gives the same matches, in
// the same order, as captures_all of its pattern, found by running the pattern only around the
// short text every one of its matches holds ("ago", a hyphen after a digit, a digit after white
// space, "day" and the Spanish weekday names, 年, 月, 星期/周/礼拜, 前/后). The matches refer to
// `text`.
#pragma once

#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace kelvarin::text::temporal {

std::vector<common::regex::Match> temporal_marker_matches(std::string_view text);
std::vector<common::regex::Match> iso_date_matches(std::string_view text);
std::vector<common::regex::Match> month_day_matches(std::string_view text);
std::vector<common::regex::Match> weekday_mention_matches(std::string_view text);

// The Chinese patterns, for the number-normalised text the Chinese finders search.
std::vector<common::regex::Match> chinese_full_date_matches(std::string_view text);
std::vector<common::regex::Match> chinese_year_month_matches(std::string_view text);
std::vector<common::regex::Match> chinese_month_day_matches(std::string_view text);
std::vector<common::regex::Match> chinese_weekday_matches(std::string_view text);
std::vector<common::regex::Match> chinese_offset_matches(std::string_view text);

}  // namespace kelvarin::text::temporal
