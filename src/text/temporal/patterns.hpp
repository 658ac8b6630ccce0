// The compiled patterns of the temporal module. Each is compiled once, on first use, and shared
// read-only by every thread; matching is case-sensitive and leftmost-first, and \b \s \d follow
// Unicode (so \d also matches non-ASCII digits; every number read from a match takes ASCII digits
// only, so such a match yields no date). A built-in pattern that fails to compile stops the
// process with the message named beside it.
#pragma once

#include "common/regex.hpp"

namespace kelvarin::text::temporal {

// ---- mentions in document text ----------------------------------------------------------------

// "N day(s)|week(s)|month(s)|year(s) ago" with N two...ten or 2...10: group 1 the count word,
// group 2 the unit without the plural "s". ("valid temporal regex")
const common::regex::Regex& temporal_markers();
// "yyyy-m-d": groups year, month, day. ("valid iso date regex")
const common::regex::Regex& iso_date_mentions();
// An English or Spanish month name (lower case), then the day: groups 1 and 2.
// ("valid month-day regex")
const common::regex::Regex& month_day_mentions();
// An English or Spanish weekday name (lower case): group 1. ("valid weekday mention regex")
const common::regex::Regex& standalone_weekday_mentions();

// ---- queries ----------------------------------------------------------------------------------

// The words of query_word_tokens. ("valid query token regex")
const common::regex::Regex& token_re();
// English counted offsets into the past and the future, and weekdays with last/this/next.
// ("valid ago regex", "valid future regex", "valid weekday regex")
const common::regex::Regex& ago_re();
const common::regex::Regex& future_re();
const common::regex::Regex& weekday_re();
// Spanish: mañana, "hace N unidades", "en N unidades", "d de mes de yyyy", "d/m/yyyy". The units
// take "mes(?:es)?" for the months, so the singular "mes" is read too ("hace un mes").
// ("valid mañana regex", "valid hace regex", "valid en-future regex", "valid Spanish date regex",
// "valid dmy regex")
const common::regex::Regex& standalone_manana();
const common::regex::Regex& hace_re();
const common::regex::Regex& en_future_re();
const common::regex::Regex& spanish_date_re();
const common::regex::Regex& dmy_re();

// ---- Chinese and Korean -----------------------------------------------------------------------

// Written dates "yyyy年m月d[日号]", "yyyy年m月", "m月d[日号]"; weekday expressions
// "[上这下](星期|周|礼拜)[一...日天]"; counted offsets "N(天|日|个星期|星期|周|个月|月|年)(前|后)".
const common::regex::Regex& chinese_full_date_re();
const common::regex::Regex& chinese_year_month_re();
const common::regex::Regex& chinese_month_day_re();
const common::regex::Regex& chinese_weekday_re();
const common::regex::Regex& chinese_offset_re();
// "yyyy년 m월 d일" with optional spaces. ("valid Korean date regex")
const common::regex::Regex& ko_date_re();

}  // namespace kelvarin::text::temporal
