/*
 * Builds the regular expressions that the temporal readers match against. Each accessor keeps its
 * Regex in a function-local static, so the first call compiles it, C++ makes that initialisation
 * thread-safe, and later calls return a reference to the same object. All of them compile through
 * builtin, which aborts the process on a bad pattern, so an accessor that returns has a usable
 * one. Readers take the capture groups by number, so a change to the groups of a pattern has to be
 * carried into the code that reads them.
 */
#include "text/temporal/patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvarin::text::temporal {

namespace {

using common::regex::Regex;

// A pattern written here that does not compile is a programming error: name it and stop.
Regex builtin(std::string_view pattern, const char* message) {
  Result<Regex> compiled = Regex::compile(pattern);
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s: %s\n", message, compiled.error().message().c_str());
    std::abort();
  }
  return std::move(compiled).value();
}

}  // namespace

// The digits start at 1 but the words at "two", so "1 day ago" matches and "one day ago" does not.
const Regex& temporal_markers() {
  static const Regex re = builtin(
      R"(\b(two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\s+(day|week|month|year)s?\s+ago\b)",
      "valid temporal regex");
  return re;
}

// The closing \b wants a non-word character or the end after the day: "2024-03-05" matches,
// "2024-03-05T10:00" does not.
const Regex& iso_date_mentions() {
  static const Regex re = builtin(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)", "valid iso date regex");
  return re;
}

const Regex& month_day_mentions() {
  static const Regex re = builtin(
      R"(\b(january|february|march|april|may|june|july|august|september|october|november|december|enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|setiembre|octubre|noviembre|diciembre)\s+(\d{1,2})\b)",
      "valid month-day regex");
  return re;
}

const Regex& standalone_weekday_mentions() {
  static const Regex re = builtin(
      R"(\b(monday|tuesday|wednesday|thursday|friday|saturday|sunday|lunes|martes|miércoles|miercoles|jueves|viernes|sábado|sabado|domingo)\b)",
      "valid weekday mention regex");
  return re;
}

const Regex& token_re() {
  static const Regex re = builtin(R"([A-Za-z0-9']+)", "valid query token regex");
  return re;
}

const Regex& ago_re() {
  static const Regex re = builtin(
      R"(\b(a couple of|couple of|a|an|one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\s+(day|week|month|year)s?\s+ago\b)",
      "valid ago regex");
  return re;
}

// Each alternative has its own groups: "in 3 weeks" fills groups 1 and 2, "3 weeks from now" fills
// 3 and 4. A reader must test group 1 to know which pair is set.
const Regex& future_re() {
  static const Regex re = builtin(
      R"(\b(?:in|from now)\s+(one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\s+(day|week|month|year)s?\b|\b(one|two|three|four|five|six|seven|eight|nine|ten|1|2|3|4|5|6|7|8|9|10)\s+(day|week|month|year)s?\s+from now\b)",
      "valid future regex");
  return re;
}

const Regex& weekday_re() {
  static const Regex re = builtin(
      R"(\b(last|this|next)\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)",
      "valid weekday regex");
  return re;
}

const Regex& standalone_manana() {
  static const Regex re = builtin(R"(\b(mañana|manana)\b)", "valid mañana regex");
  return re;
}

// The count is digits only, so number words have to be replaced before matching. Group 2 keeps the
// plural ending, as in "semanas".
const Regex& hace_re() {
  static const Regex re = builtin(
      R"(\bhace\s+(\d+)\s+(días?|dias?|semanas?|mes(?:es)?|años?|anos?)\b)", "valid hace regex");
  return re;
}

const Regex& en_future_re() {
  static const Regex re = builtin(
      R"(\ben\s+(\d+)\s+(días?|dias?|semanas?|mes(?:es)?|años?|anos?)\b)", "valid en-future regex");
  return re;
}

const Regex& spanish_date_re() {
  static const Regex re = builtin(
      R"(\b(\d{1,2})\s+de\s+(enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|setiembre|octubre|noviembre|diciembre)\s+de\s+(\d{4})\b)",
      "valid Spanish date regex");
  return re;
}

const Regex& dmy_re() {
  static const Regex re = builtin(R"(\b(\d{1,2})[/-](\d{1,2})[/-](\d{4})\b)", "valid dmy regex");
  return re;
}

// No \b here: Han characters are word characters in Unicode, so "在2024年3月5日" has no boundary
// before the 2.
const Regex& chinese_full_date_re() {
  static const Regex re =
      builtin(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号]?)", "valid Chinese date regex");
  return re;
}

// This also matches the start of a full date: "2024年3月5日" gives "2024年3月".
const Regex& chinese_year_month_re() {
  static const Regex re = builtin(R"((\d{4})年(\d{1,2})月)", "valid Chinese year-month regex");
  return re;
}

const Regex& chinese_month_day_re() {
  static const Regex re = builtin(R"((\d{1,2})月(\d{1,2})[日号])", "valid Chinese month-day regex");
  return re;
}

const Regex& chinese_weekday_re() {
  static const Regex re =
      builtin(R"((上|这|下)?(星期|周|礼拜)([一二三四五六日天]))", "valid Chinese weekday regex");
  return re;
}

const Regex& chinese_offset_re() {
  static const Regex re =
      builtin(R"((\d+)(天|日|个星期|星期|周|个月|月|年)(前|后))", "valid Chinese offset regex");
  return re;
}

const Regex& ko_date_re() {
  static const Regex re =
      builtin(R"((\d{4})\s*년\s*(\d{1,2})\s*월\s*(\d{1,2})\s*일)", "valid Korean date regex");
  return re;
}

}  // namespace kelvarin::text::temporal
