#include "query/query_semantics/temporal_anchors.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "query/query_semantics/phrases.hpp"
#include "text/temporal/dates.hpp"

namespace kelvarin::query::query_semantics {

namespace {

namespace unicode = common::unicode;
using common::date::Weekday;

constexpr std::array<std::string_view, 8> kLeadingWords = {
    "in the ", "during the ", "over the ", "for the ", "during ", "over ", "for ", "the "};

constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

std::optional<int64_t> weekday_index(std::string_view word) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (word == kWeekdays[i]) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

int64_t weekday_of(Date date) {
  return static_cast<int64_t>(date.weekday());
}

// The value modulo 7 in 0..6.
int64_t mod7(int64_t value) {
  return ((value % 7) + 7) % 7;
}

std::string_view strip_one_s(std::string_view unit) {
  if (unit.ends_with('s')) unit.remove_suffix(1);
  return unit;
}

// `reference` minus count × days_per_unit days; nothing when the product overflows or the date
// leaves the calendar.
std::optional<Date> days_before(Date reference, int64_t count, int64_t days_per_unit) {
  int64_t days = 0;
  if (__builtin_mul_overflow(count, days_per_unit, &days)) return std::nullopt;
  return reference.plus_days(-days);
}

// Rule "past [N] unit": days and weeks count back days, months and years calendar months.
std::optional<Date> resolve_past(std::string_view rest, Date reference) {
  const std::vector<std::string_view> tokens = unicode::split_white_space(rest);
  int64_t count = 1;
  std::string_view unit;
  if (tokens.size() == 1) {
    unit = tokens[0];
  } else if (tokens.size() == 2) {
    const std::optional<int64_t> n = parse_quantity_word(tokens[0]);
    if (!n) return std::nullopt;
    count = *n;
    unit = tokens[1];
  } else {
    return std::nullopt;
  }
  unit = strip_one_s(unit);
  if (unit == "day") return days_before(reference, count, 1);
  if (unit == "week") return days_before(reference, count, 7);
  int64_t months = 0;
  if (unit == "month") {
    months = count;
  } else if (unit == "year") {
    if (__builtin_mul_overflow(count, int64_t{12}, &months)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (months > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return kelvarin::text::temporal::shift_months_checked(reference, -months);
}

const common::regex::Regex& question_word_re() {
  static const common::regex::Regex re(
      R"((?i)\b(when|what time|how long|what date|which date|what day|which day)\b)");
  return re;
}

const common::regex::Regex& seeded_anchor_re() {
  static const common::regex::Regex re(R"((?i)\btemporal anchor:\s*(\d{4})-(\d{1,2})-(\d{1,2})\b)");
  return re;
}

template <typename T>
std::optional<T> parse_number(std::string_view digits) {
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<Date> parse_reference_date(std::string_view text) {
  std::string dashed(text);
  for (char& c : dashed) {
    if (c == '/') c = '-';
  }
  std::string_view part = dashed;
  if (part.size() >= 10 && (part.size() == 10 || !unicode::is_continuation_byte(part[10]))) {
    part = part.substr(0, 10);
  }
  return Date::parse(part);
}

std::optional<Date> resolve_temporal_anchor(std::string_view phrase, Date reference) {
  const std::string lowered = unicode::to_lower(unicode::trim_white_space(phrase));
  std::string_view s = lowered;
  for (const std::string_view leading : kLeadingWords) {
    while (s.starts_with(leading))
      s.remove_prefix(leading.size());
  }

  if (s == "today" || s == "tonight") return reference;
  if (s == "tomorrow") return reference.plus_days(1);
  if (s == "yesterday") return reference.plus_days(-1);

  const int64_t w = weekday_of(reference);
  const std::vector<std::string_view> tokens = unicode::split_white_space(s);
  if (tokens.size() == 2) {
    const std::string_view relative = tokens[0];
    if (const auto d = weekday_index(tokens[1]);
        d && (relative == "last" || relative == "this" || relative == "next")) {
      if (relative == "last") {
        const int64_t k = mod7(w - *d);
        return reference.plus_days(-(k == 0 ? 7 : k));
      }
      if (relative == "this") return reference.plus_days(*d - w);
      const int64_t k = mod7(*d - w);
      return reference.plus_days(k == 0 ? 7 : k);
    }
    if (relative == "last" || relative == "next") {
      const int64_t sign = relative == "last" ? -1 : 1;
      const std::string_view unit = tokens[1];
      if (unit == "week") return reference.plus_days(sign * 7);
      if (unit == "month") return reference.plus_days(sign * 30);
      if (unit == "year") return reference.plus_days(sign * 365);
      if (unit == "weekend") {
        if (relative == "last") {
          // Back to the Saturday of the latest weekend that has begun.
          static constexpr std::array<int64_t, 7> kBack = {2, 2, 2, 2, 2, -5, -5};
          return reference.plus_days(-(w + kBack[static_cast<std::size_t>(w)]));
        }
        return reference.plus_days(w == static_cast<int64_t>(Weekday::Sunday) ? 6 : 5 - w);
      }
    }
  }

  if (s.starts_with("past ")) {
    // A count too large for the calendar lets the later rules try (and find nothing).
    if (const auto date = resolve_past(s.substr(5), reference)) return date;
  }

  std::string_view t = s;
  if (t.ends_with("ago")) t.remove_suffix(3);
  t = unicode::trim_white_space(t);
  const std::vector<std::string_view> words = unicode::split_white_space(t);
  int64_t count = 0;
  std::string_view unit;
  if (t.find("couple of") != std::string_view::npos) {
    count = 2;
    unit = words.back();  // "couple of" leaves at least two words
  } else {
    if (words.size() != 2) return std::nullopt;
    const std::optional<int64_t> n = parse_quantity_word(words[0]);
    if (!n) return std::nullopt;
    count = *n;
    unit = words[1];
  }
  unit = strip_one_s(unit);
  if (unit == "day") return days_before(reference, count, 1);
  if (unit == "week") return days_before(reference, count, 7);
  if (unit == "month") return days_before(reference, count, 30);
  if (unit == "year") return days_before(reference, count, 365);
  return std::nullopt;
}

bool temporal_anchor_is_span(std::string_view phrase, std::string_view query) {
  const std::string p = unicode::to_lower(unicode::trim_white_space(phrase));
  if (contains_any(p, {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
                       "ago", "yesterday", "today", "tomorrow"})) {
    return false;
  }
  if (contains_any(
          p, {"past", "recent", "between", "during", "over the", "in the last", "for the last"})) {
    return true;
  }
  const std::string q = unicode::to_lower(query);
  const std::size_t at = q.find(p);
  if (at == std::string::npos) return false;
  // The 16 bytes before the phrase, starting at the first character boundary at or after the
  // nominal start.
  std::size_t start = at >= 16 ? at - 16 : 0;
  while (start < at && unicode::is_continuation_byte(q[start]))
    ++start;
  const std::string_view window = std::string_view(q).substr(start, at - start);
  if (window.find("most recent") != std::string_view::npos) return false;
  if (contains_any(window, {"past", "in the", "over the", "during", "between"})) return true;
  return window.find("recent") != std::string_view::npos;
}

std::optional<std::string> temporal_question_word(std::string_view text) {
  const std::optional<common::regex::Span> found = question_word_re().find(text);
  if (!found) return std::nullopt;
  return std::string(found->in(text));
}

std::optional<std::pair<std::string, Date>> seeded_temporal_anchor(std::string_view query) {
  const std::optional<common::regex::Match> m = seeded_anchor_re().captures(query);
  if (!m) return std::nullopt;
  // \d also matches digits of other scripts; only ASCII digits read as a number.
  const auto year = parse_number<int32_t>((*m)[1]);
  const auto month = parse_number<uint32_t>((*m)[2]);
  const auto day = parse_number<uint32_t>((*m)[3]);
  if (!year || !month || !day) return std::nullopt;
  const std::optional<Date> date = Date::from_ymd(*year, *month, *day);
  if (!date) return std::nullopt;
  return std::pair<std::string, Date>(std::string(m->str()), *date);
}

}  // namespace kelvarin::query::query_semantics
