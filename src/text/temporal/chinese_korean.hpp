// Chinese and Korean time expressions. `chinese_temporal_hits` finds every Chinese time
// expression of a text (written dates, weekday expressions, counted offsets such as "3天前", the
// relative words from "大前天" to "明年") and dates each against a reference date;
// `resolve_korean_temporal_target` resolves the first Korean relative word of a query, else a
// written Korean date. Pure functions, safe on any thread.
//
//   chinese_temporal_hits("三天前我们见面了", 2024-03-06)   // {{"3天前", 2024-03-03}}
//   resolve_korean_temporal_target("어제 회의", 2024-03-06) // 2024-03-05
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/temporal/dates.hpp"

namespace kelvarin::text::temporal {

struct ChineseTemporalHit {
  // The matched text of the number-normalised text for dates, weekday expressions and offsets
  // ("三天前" gives "3天前"); the canonical word for relative words ("这周" gives "本周").
  std::string term;
  Date date;
  bool operator==(const ChineseTemporalHit&) const = default;
};

// Every Chinese time expression of the text, dated from `reference`: the written dates, then the
// weekday expressions, then the counted offsets, then the relative words, each part in text (or
// table) order. The resolver takes the first.
std::vector<ChineseTemporalHit> chinese_temporal_hits(std::string_view text, Date reference);

// The four finders, in the order chinese_temporal_hits runs them. The first three search the
// text after text::lang::normalize_chinese_numbers; the relative words are tested on the text as
// given. Each appends to `hits`.
//
// Full dates "yyyy年m月d[日号]", then year-and-month "yyyy年m月" (the first day) and month-and-day
// "m月d[日号]" (in the reference's year) outside the spans of full dates found.
void chinese_explicit_date_hits(std::string_view normalized, Date reference,
                                std::vector<ChineseTemporalHit>& hits);
// "[上这下](星期|周|礼拜)X": "下" the weekday of the next week, "这" or none of the reference's
// own week, "上" of the previous week (its Monday - 7 days + the weekday).
void chinese_weekday_hits(std::string_view normalized, Date reference,
                          std::vector<ChineseTemporalHit>& hits);
// "N(天|日|个星期|星期|周|个月|月|年)(前|后)", N from 1 (capped at 95,000,000); days and weeks
// clamp to +-95,000,000 days and fall back to the reference outside the calendar, months clamp as
// shift_months does, years fall back to the reference.
void chinese_offset_hits(std::string_view normalized, Date reference,
                         std::vector<ChineseTemporalHit>& hits);
// "大前天" ... "明年", each term at most once; a longer word hides the shorter ones inside it.
void chinese_relative_hits(std::string_view text, Date reference,
                           std::vector<ChineseTemporalHit>& hits);

// The first Korean relative word the query contains ("오늘", "어제", ... "내년", in a fixed
// order), else its written Korean date, else nothing.
std::optional<Date> resolve_korean_temporal_target(std::string_view query, Date reference);

// The date of the first "yyyy년 m월 d일" of the text when it exists.
std::optional<Date> parse_korean_explicit_date(std::string_view text);

}  // namespace kelvarin::text::temporal
