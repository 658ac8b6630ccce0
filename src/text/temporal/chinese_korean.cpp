#include "text/temporal/chinese_korean.hpp"

#include <algorithm>
#include <limits>

#include "common/regex.hpp"
#include "text/lang.hpp"
#include "text/temporal/anchored.hpp"
#include "text/temporal/mentions.hpp"
#include "text/temporal/patterns.hpp"

namespace kelvarin::text::temporal {

namespace {

using anchored::contains;
using common::regex::Match;
using common::regex::Span;

// Day and week offsets stay within this many days of the reference.
constexpr int64_t kMaxOffsetDays = 95'000'000;

// `text` with every occurrence of each word removed, the words taken in order. `storage` holds
// the result when something was removed; otherwise the result is `text` itself.
std::string_view without(std::string_view text, std::initializer_list<std::string_view> words,
                         std::string& storage) {
  std::string_view current = text;
  for (const std::string_view word : words) {
    size_t at = anchored::find_literal(current, word);
    if (at == std::string_view::npos) continue;
    std::string next;
    next.reserve(current.size());
    size_t from = 0;
    for (; at != std::string_view::npos; at = anchored::find_literal(current, word, from)) {
      next.append(current.substr(from, at - from));
      from = at + word.size();
    }
    next.append(current.substr(from));
    storage = std::move(next);
    current = storage;
  }
  return current;
}

void add_hit(std::vector<ChineseTemporalHit>& hits, std::string_view term,
             std::optional<Date> date) {
  if (date) hits.push_back({std::string(term), *date});
}

std::optional<Weekday> chinese_weekday(std::string_view c) {
  if (c == "一") return Weekday::Monday;
  if (c == "二") return Weekday::Tuesday;
  if (c == "三") return Weekday::Wednesday;
  if (c == "四") return Weekday::Thursday;
  if (c == "五") return Weekday::Friday;
  if (c == "六") return Weekday::Saturday;
  if (c == "日" || c == "天") return Weekday::Sunday;
  return std::nullopt;
}

}  // namespace

void chinese_explicit_date_hits(std::string_view normalized, Date reference,
                                std::vector<ChineseTemporalHit>& hits) {
  // Year-and-month and month-and-day matches inside a full date add nothing.
  std::vector<Span> covered;
  const auto is_covered = [&](const Match& m) {
    return std::any_of(covered.begin(), covered.end(),
                       [&](const Span& s) { return m.start() >= s.start && m.end() <= s.end; });
  };
  for (const Match& m : chinese_full_date_matches(normalized)) {
    const auto year = read_ascii_number<int32_t>(m[1]);
    const auto month = read_ascii_number<uint32_t>(m[2]);
    const auto day = read_ascii_number<uint32_t>(m[3]);
    if (!year || !month || !day) continue;
    if (const auto date = Date::from_ymd(*year, *month, *day)) {
      hits.push_back({std::string(m.str()), *date});
      covered.push_back(m.span());
    }
  }
  for (const Match& m : chinese_year_month_matches(normalized)) {
    if (is_covered(m)) continue;
    const auto year = read_ascii_number<int32_t>(m[1]);
    const auto month = read_ascii_number<uint32_t>(m[2]);
    if (!year || !month) continue;
    add_hit(hits, m.str(), Date::from_ymd(*year, *month, 1));
  }
  for (const Match& m : chinese_month_day_matches(normalized)) {
    if (is_covered(m)) continue;
    const auto month = read_ascii_number<uint32_t>(m[1]);
    const auto day = read_ascii_number<uint32_t>(m[2]);
    if (!month || !day) continue;
    add_hit(hits, m.str(), Date::from_ymd(reference.year(), *month, *day));
  }
}

void chinese_weekday_hits(std::string_view normalized, Date reference,
                          std::vector<ChineseTemporalHit>& hits) {
  for (const Match& m : chinese_weekday_matches(normalized)) {
    const auto weekday = chinese_weekday(m[3]);
    if (!weekday) continue;
    const std::string_view modifier = m[1];
    std::optional<Date> date;
    if (modifier == "上") {
      // The previous week's day, as "上" means in Chinese; the English "last" would give this
      // week's Wednesday for "上周三" seen from a Friday.
      const int64_t monday_offset = -static_cast<int64_t>(reference.weekday());
      date = reference.plus_days(monday_offset - 7 + static_cast<int64_t>(*weekday));
    } else {
      date = resolve_weekday(reference, modifier == "下" ? "next" : "this", *weekday);
    }
    add_hit(hits, m.str(), date);
  }
}

void chinese_offset_hits(std::string_view normalized, Date reference,
                         std::vector<ChineseTemporalHit>& hits) {
  for (const Match& m : chinese_offset_matches(normalized)) {
    const auto count = read_ascii_number<int64_t>(m[1]);
    if (!count || *count == 0) continue;
    const int64_t n = std::min<int64_t>(*count, kMaxOffsetDays);
    const int64_t signed_count = m[3] == "后" ? n : -n;
    const std::string_view unit = m[2];
    Date date = reference;
    if (unit == "天" || unit == "日" || unit == "周" || unit == "星期" || unit == "个星期") {
      const int64_t days = (unit == "天" || unit == "日") ? signed_count : 7 * signed_count;
      date = reference.plus_days(std::clamp(days, -kMaxOffsetDays, kMaxOffsetDays))
                 .value_or(reference);
    } else if (unit == "月" || unit == "个月") {
      date = shift_months(reference, static_cast<int32_t>(signed_count));
    } else {  // 年
      const int64_t year =
          std::clamp<int64_t>(reference.year() + signed_count, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
      const auto last = last_day_of_month(static_cast<int32_t>(year), reference.month());
      if (last)
        date = Date::from_ymd(year, reference.month(), std::min(reference.day(), *last))
                   .value_or(reference);
    }
    hits.push_back({std::string(m.str()), date});
  }
}

void chinese_relative_hits(std::string_view text, Date reference,
                           std::vector<ChineseTemporalHit>& hits) {
  const auto days = [&](int64_t n) { return reference.plus_days(n); };
  const auto months = [&](int32_t n) { return std::optional<Date>(shift_months(reference, n)); };

  // Every day word holds 天, every week word 周, every month word 月 and every year word 年, so a
  // text without that character skips the whole group.
  if (contains(text, "天")) {
    if (contains(text, "大前天")) add_hit(hits, "大前天", days(-3));
    if (contains(text, "大后天")) add_hit(hits, "大后天", days(3));
    std::string storage;
    const std::string_view d = without(text, {"大前天", "大后天"}, storage);
    if (contains(d, "前天")) add_hit(hits, "前天", days(-2));
    if (contains(d, "昨天")) add_hit(hits, "昨天", days(-1));
    if (contains(d, "今天")) add_hit(hits, "今天", reference);
    if (contains(d, "明天")) add_hit(hits, "明天", days(1));
    if (contains(d, "后天")) add_hit(hits, "后天", days(2));
  }
  if (contains(text, "周")) {
    if (contains(text, "上上周")) add_hit(hits, "上上周", days(-14));
    if (contains(text, "下下周")) add_hit(hits, "下下周", days(14));
    std::string storage;
    const std::string_view w = without(text, {"上上周", "下下周"}, storage);
    if (contains(w, "上周")) add_hit(hits, "上周", days(-7));
    if (contains(w, "本周") || contains(w, "这周")) add_hit(hits, "本周", reference);
    if (contains(w, "下周")) add_hit(hits, "下周", days(7));
  }
  if (contains(text, "月")) {
    if (contains(text, "上上个月")) add_hit(hits, "上上月", months(-2));
    if (contains(text, "下下个月")) add_hit(hits, "下下月", months(2));
    std::string storage;
    const std::string_view mo = without(text, {"上上个月", "下下个月"}, storage);
    if (contains(mo, "上个月") || contains(mo, "上月")) add_hit(hits, "上月", months(-1));
    if (contains(mo, "这个月") || contains(mo, "本月")) add_hit(hits, "本月", reference);
    if (contains(mo, "下个月") || contains(mo, "下月")) add_hit(hits, "下月", months(1));
  }
  if (contains(text, "年")) {
    if (contains(text, "去年")) add_hit(hits, "去年", shift_years(reference, -1));
    if (contains(text, "今年")) add_hit(hits, "今年", reference);
    if (contains(text, "明年")) add_hit(hits, "明年", shift_years(reference, 1));
  }
}

std::vector<ChineseTemporalHit> chinese_temporal_hits(std::string_view text, Date reference) {
  std::vector<ChineseTemporalHit> hits;
  // Every expression holds a Han character, so ASCII text has none.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return hits;
  const std::string normalized = text::lang::normalize_chinese_numbers(text);
  chinese_explicit_date_hits(normalized, reference, hits);
  chinese_weekday_hits(normalized, reference, hits);
  chinese_offset_hits(normalized, reference, hits);
  chinese_relative_hits(text, reference, hits);
  return hits;
}

std::optional<Date> resolve_korean_temporal_target(std::string_view query, Date reference) {
  const auto days = [&](int64_t n) { return reference.plus_days(n); };
  if (contains(query, "오늘")) return reference;
  if (contains(query, "어제")) return days(-1);
  if (contains(query, "내일")) return days(1);
  if (contains(query, "그저께") || contains(query, "그제")) return days(-2);
  if (contains(query, "모레")) return days(2);
  if (contains(query, "지난주")) return days(-7);
  if (contains(query, "이번주")) return reference;
  if (contains(query, "다음주")) return days(7);
  if (contains(query, "지난달")) return shift_months(reference, -1);
  if (contains(query, "이번달")) return reference;
  if (contains(query, "다음달")) return shift_months(reference, 1);
  if (contains(query, "작년")) return shift_years(reference, -1);
  if (contains(query, "올해")) return reference;
  if (contains(query, "내년")) return shift_years(reference, 1);
  return parse_korean_explicit_date(query);
}

std::optional<Date> parse_korean_explicit_date(std::string_view text) {
  const auto m = ko_date_re().captures(text);
  if (!m) return std::nullopt;
  const auto year = read_ascii_number<int32_t>((*m)[1]);
  const auto month = read_ascii_number<uint32_t>((*m)[2]);
  const auto day = read_ascii_number<uint32_t>((*m)[3]);
  if (!year || !month || !day) return std::nullopt;
  return Date::from_ymd(*year, *month, *day);
}

}  // namespace kelvarin::text::temporal
