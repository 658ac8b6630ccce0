/*
 * Finds the one date a query refers to, trying readers in a fixed order against a single reference
 * date: Chinese, Korean, Spanish, English, then a search for English phrases among the query's
 * words. The first reader that gives a date ends the search, so moving a step changes the answer
 * for queries that more than one can read. The Spanish and English steps are themselves ordered
 * rows, fixed phrases before counted offsets and weekdays, and they expect lower-case text because
 * the patterns are case-sensitive. The functions at the end list every counted offset or weekday
 * in a text instead of settling on one date.
 */
#include "text/temporal/resolve.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "text/number_words.hpp"
#include "text/temporal/chinese_korean.hpp"
#include "text/temporal/patterns.hpp"
#include "text/temporal/phrase.hpp"

namespace kelvarin::text::temporal {

namespace {

using common::regex::Match;

// Spanish day and week counts move the reference by at most this many days.
constexpr int64_t kMaxSpanishDays = 95'000'000;
// The longest span of query words given to the phrase parser.
constexpr size_t kMaxPhraseWords = 8;

// A plain substring test that ignores word boundaries, so "yesterday" is also found in
// "yesterday's". Use has_word where a longer word must not count.
bool includes(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A position at or past the end is not alphabetic, so the end of the text acts as a word boundary;
// so does a malformed UTF-8 sequence.
bool is_alphabetic_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
  const auto decoded = common::unicode::decode_next(text, pos);
  return decoded.valid && common::unicode::is_alphabetic(decoded.code_point);
}

// Whether the character that ends at `pos` is alphabetic.
bool is_alphabetic_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  // Steps back over continuation bytes to the lead byte of the character: one step for the two
  // bytes of "ñ". The bound stops the walk in malformed text.
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && common::unicode::is_continuation_byte(text[start]))
    --start;
  return is_alphabetic_at(text, start);
}

// Whether the text, cut at every character that is not alphabetic, has a part equal to `word`.
bool has_word(std::string_view text, std::string_view word) {
  // An occurrence inside a longer word is passed over and the search goes on one byte later:
  // "ayer" in "anteayer" has a letter before it and is rejected.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!is_alphabetic_before(text, at) && !is_alphabetic_at(text, at + word.size())) return true;
  }
  return false;
}

// Anything but the first three words is a year, so pass only the unit group of the English
// patterns, which is day, week, month or year.
TimeUnit english_unit(std::string_view word) {
  if (word == "day") return TimeUnit::Day;
  if (word == "week") return TimeUnit::Week;
  if (word == "month") return TimeUnit::Month;
  return TimeUnit::Year;
}

// The reference moved by `count` units (backwards when negative); the month and year shifts
// clamp to month ends. Nothing when a day shift leaves the calendar.
std::optional<Date> english_move(Date reference, int64_t count, TimeUnit unit) {
  // The counts come from word_to_num and are at most 10 either way, so the casts to 32 bits lose
  // nothing.
  switch (unit) {
    case TimeUnit::Day:
      return reference.plus_days(count);
    case TimeUnit::Week:
      return reference.plus_days(7 * count);
    case TimeUnit::Month:
      return shift_months(reference, static_cast<int32_t>(count));
    case TimeUnit::Year:
      return shift_years(reference, static_cast<int32_t>(count));
  }
  return std::nullopt;
}

// The reference moved by a Spanish count of units (the unit named by the start of `unit_word`),
// forwards or backwards. Counts saturate: month and year counts at the signed 32-bit limits, day
// counts at +-95,000,000 days; a date outside the calendar gives the reference itself.
Date spanish_move(Date reference, int64_t count, std::string_view unit_word, bool forward) {
  const auto starts = [&](std::string_view prefix) { return unit_word.starts_with(prefix); };
  const int64_t sign = forward ? 1 : -1;
  if (starts("día") || starts("dia") || starts("semana")) {
    const int64_t factor = starts("semana") ? 7 : 1;
    // The limit is divided before the comparison so that the product cannot overflow. For weeks it
    // is 95,000,000 / 7 = 13,571,428; a count of 13,571,429 becomes 95,000,000 days.
    const int64_t days = count > kMaxSpanishDays / factor ? kMaxSpanishDays : count * factor;
    return reference.plus_days(sign * days).value_or(reference);
  }
  // The count is capped before the cast, since a larger value would not fit in 32 bits.
  const auto count32 =
      static_cast<int32_t>(sign * std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
  // What is left after days, weeks and "mes" is the año/ano spellings.
  return starts("mes") ? shift_months(reference, count32) : shift_years(reference, count32);
}

// A "mañana" that does not follow "por la", "de la", "esta", "esa" or "la" (then it
// means the morning) means tomorrow.
bool has_tomorrow_manana(std::string_view s) {
  bool found = false;
  // Each occurrence is judged by the text before it. In "mañana por la mañana" the first has
  // nothing before it and means tomorrow, though the second is a morning. The flag makes the
  // callback ignore the matches after that.
  standalone_manana().for_each_match(s, [&](const common::regex::Span& span) {
    if (found) return;
    const std::string_view before = common::unicode::trim_white_space(s.substr(0, span.start));
    const bool morning = before.ends_with("por la") || before.ends_with("de la") ||
                         before.ends_with("esta") || before.ends_with("esa") ||
                         before.ends_with("la");
    if (!morning) found = true;
  });
  return found;
}

std::optional<Date> spanish_step(std::string_view lowered, Date reference) {
  // The counted patterns accept only digits, so number words are replaced first: "hace dos
  // semanas" can then match as "hace 2 semanas".
  const std::string s =
      text::number_words::replace_number_words(lowered, text::number_words::Language::Spanish);
  const auto days = [&](int64_t n) { return reference.plus_days(n); };

  // The longer phrase goes first, because "antes de ayer" also holds the word "ayer" and would
  // otherwise give one day back instead of two.
  if (has_word(s, "anteayer") || includes(s, "antes de ayer")) return days(-2);
  if (has_word(s, "ayer")) return days(-1);
  // This has to precede the test for tomorrow, which would accept the "mañana" in "pasado mañana".
  if (includes(s, "pasado mañana") || includes(s, "pasado manana")) return days(2);
  if (has_tomorrow_manana(s)) return days(1);
  if (has_word(s, "hoy")) return reference;
  if (includes(s, "la semana pasada")) return days(-7);
  if (includes(s, "esta semana")) return reference;
  if (includes(s, "la próxima semana") || includes(s, "la proxima semana")) return days(7);
  if (includes(s, "el mes pasado")) return shift_months(reference, -1);
  if (includes(s, "este mes")) return reference;
  if (includes(s, "el próximo mes") || includes(s, "el proximo mes"))
    return shift_months(reference, 1);
  if (includes(s, "el año pasado") || includes(s, "el ano pasado"))
    return shift_years(reference, -1);
  if (includes(s, "este año") || includes(s, "este ano")) return reference;
  if (includes(s, "el próximo año") || includes(s, "el proximo año"))
    return shift_years(reference, 1);

  // Counted rows: the first match decides; a count in other than ASCII digits gives no date.
  const bool forward[] = {false, true};
  // Runs parallel to `forward`: "hace" goes back and "en" goes ahead, so both arrays must keep the
  // same order.
  const common::regex::Regex* counted[] = {&hace_re(), &en_future_re()};
  for (size_t i = 0; i < 2; ++i) {
    if (const auto m = counted[i]->captures(s)) {
      const auto count = read_ascii_count((*m)[1]);
      if (!count) return std::nullopt;
      return spanish_move(reference, *count, (*m)[2], forward[i]);
    }
  }

  static constexpr std::string_view kWeekdays[] = {"lunes",     "martes", "miércoles",
                                                   "miercoles", "jueves", "viernes",
                                                   "sábado",    "sabado", "domingo"};
  // The order of this list decides, not the order in the text: "viernes o lunes" is resolved as
  // lunes.
  for (const std::string_view word : kWeekdays) {
    if (!has_word(s, word)) continue;
    const std::string w(word);
    std::string_view modifier = "this";
    // Without a modifier on either side the weekday counts as "this"; when both kinds are present,
    // "próximo" wins over "pasado".
    if (includes(s, "próximo " + w) || includes(s, "proximo " + w) || includes(s, w + " próximo") ||
        includes(s, w + " proximo"))
      modifier = "next";
    else if (includes(s, w + " pasado") || includes(s, "pasado " + w))
      modifier = "last";
    // The result is dereferenced unchecked, so every spelling in kWeekdays must be one that
    // parse_weekday knows.
    return resolve_weekday(reference, modifier, *parse_weekday(word));
  }

  if (const auto m = spanish_date_re().captures(s)) {
    static constexpr std::string_view kMonths[] = {
        "enero",  "febrero",    "marzo",     "abril",   "mayo",      "junio",    "julio",
        "agosto", "septiembre", "setiembre", "octubre", "noviembre", "diciembre"};
    // Parallel to kMonths; 9 appears twice for "septiembre" and "setiembre".
    static constexpr uint32_t kMonthNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 10, 11, 12};
    // The 0 is replaced in the loop, because the month names of the pattern are the same as those
    // in kMonths. A name added to the pattern must be added here too.
    uint32_t month = 0;
    for (size_t i = 0; i < std::size(kMonths); ++i)
      if ((*m)[2] == kMonths[i]) month = kMonthNumbers[i];
    // A group in other than ASCII digits forms no date, and the next row is tried.
    const auto day = read_ascii_number<uint32_t>((*m)[1]);
    const auto year = read_ascii_number<int32_t>((*m)[3]);
    if (day && year)
      if (auto date = Date::from_ymd(*year, month, *day)) return date;
  }
  // The day comes first: "3/5/2024" is 3 May. This row also sees English queries, since the
  // Spanish step runs before the English one.
  if (const auto m = dmy_re().captures(s)) {
    const auto day = read_ascii_number<uint32_t>((*m)[1]);
    const auto month = read_ascii_number<uint32_t>((*m)[2]);
    const auto year = read_ascii_number<int32_t>((*m)[3]);
    if (day && month && year)
      if (auto date = Date::from_ymd(*year, *month, *day)) return date;
  }
  return std::nullopt;
}

// Only the leftmost match counts: "a couple of weeks ago" gives 2 and Week.
std::optional<CountedUnit> first_ago(std::string_view lowered) {
  const auto m = ago_re().captures(lowered);
  if (!m) return std::nullopt;
  return CountedUnit{word_to_num((*m)[1]), english_unit((*m)[2])};
}

std::optional<CountedUnit> first_future(std::string_view lowered) {
  const auto m = future_re().captures(lowered);
  if (!m) return std::nullopt;
  // Group 1 is set only for the "in 3 weeks" form; "3 weeks from now" leaves it unset and fills
  // groups 3 and 4.
  if (m->group(1)) return CountedUnit{word_to_num((*m)[1]), english_unit((*m)[2])};
  return CountedUnit{word_to_num((*m)[3]), english_unit((*m)[4])};
}

// The rows are tried from top to bottom wherever the words stand in the query, so "next week, not
// today" gives the reference. A weekday without last, this or next matches no row and is left to
// the phrase parser.
std::optional<Date> english_step(std::string_view l, Date reference) {
  const auto days = [&](int64_t n) { return reference.plus_days(n); };
  if (includes(l, "today")) return reference;
  if (includes(l, "yesterday")) return days(-1);
  if (includes(l, "tomorrow")) return days(1);
  if (includes(l, "last week")) return days(-7);
  if (includes(l, "this week")) return reference;
  if (includes(l, "next week")) return days(7);
  if (includes(l, "last month")) return shift_months(reference, -1);
  if (includes(l, "this month")) return reference;
  if (includes(l, "next month")) return shift_months(reference, 1);
  if (includes(l, "last year")) return shift_years(reference, -1);
  if (includes(l, "this year")) return reference;
  if (includes(l, "next year")) return shift_years(reference, 1);
  // word_to_num yields an unsigned value, so the count is widened to a signed type before the
  // minus.
  if (const auto ago = first_ago(l))
    return english_move(reference, -int64_t{ago->count}, ago->unit);
  if (const auto future = first_future(l))
    return english_move(reference, future->count, future->unit);
  for (const Match& m : weekday_re().captures_all(l)) {
    if (const auto weekday = parse_weekday(m[2])) return resolve_weekday(reference, m[1], *weekday);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Date> resolve_temporal_target(std::string_view query,
                                            std::optional<std::string_view> reference_text) {
  // A reference text that does not parse is treated like a missing one: today's UTC date is used.
  std::optional<Date> parsed;
  if (reference_text) parsed = parse_date(*reference_text);
  const Date reference = parsed ? *parsed : common::date::today_utc();

  const auto hits = chinese_temporal_hits(query, reference);
  if (!hits.empty()) return hits.front().date;
  if (auto date = resolve_korean_temporal_target(query, reference)) return date;
  // The Chinese and Korean readers above get the query unchanged; only the Spanish and English
  // steps need it in lower case.
  const std::string lowered = common::unicode::to_lower(query);
  if (auto date = spanish_step(lowered, reference)) return date;
  if (auto date = english_step(lowered, reference)) return date;
  return resolve_temporal_target_with_parser(query, reference);
}

std::optional<Date> resolve_spanish_temporal_target(std::string_view query, Date reference) {
  return spanish_step(common::unicode::to_lower(query), reference);
}

std::optional<Date> resolve_english_temporal_target(std::string_view query, Date reference) {
  return english_step(common::unicode::to_lower(query), reference);
}

// Tries spans of consecutive words from each start, longest first, and keeps the longest that
// reads as a phrase. In "notes from 5 march 2024" the span "5 march 2024" wins with three words,
// and the shorter "march 2024" inside it is not tried again.
std::optional<Date> resolve_temporal_target_with_parser(std::string_view query, Date reference) {
  const std::vector<std::string> words = query_word_tokens(query);
  const std::span<const std::string> all(words);
  std::optional<Date> best;
  size_t best_length = 0;
  for (size_t start = 0; start < words.size(); ++start) {
    // Only a strictly longer span replaces the one found, so the earlier start wins ties.
    const size_t longest = std::min(kMaxPhraseWords, words.size() - start);
    // Stopping above best_length skips spans that could not win, and the loop does not run at all
    // when too few words remain.
    for (size_t length = longest; length > best_length; --length) {
      if (auto date = parse_time_phrase(all.subspan(start, length), reference)) {
        best = date;
        best_length = length;
        break;
      }
    }
  }
  return best;
}

// Gives the matches in text order, repeats included. The text must already be in lower case, or
// the pattern misses capitalised words.
std::vector<CountedUnit> ago_patterns(std::string_view lowered) {
  std::vector<CountedUnit> pairs;
  for (const Match& m : ago_re().captures_all(lowered))
    pairs.push_back({word_to_num(m[1]), english_unit(m[2])});
  return pairs;
}

std::vector<CountedUnit> future_patterns(std::string_view lowered) {
  std::vector<CountedUnit> pairs;
  for (const Match& m : future_re().captures_all(lowered)) {
    if (m.group(1))
      pairs.push_back({word_to_num(m[1]), english_unit(m[2])});
    else
      pairs.push_back({word_to_num(m[3]), english_unit(m[4])});
  }
  return pairs;
}

std::vector<WeekdayMention> weekday_patterns(std::string_view lowered) {
  std::vector<WeekdayMention> mentions;
  for (const Match& m : weekday_re().captures_all(lowered))
    if (const auto weekday = parse_weekday(m[2])) mentions.push_back({m[1], *weekday});
  return mentions;
}

// Words outside the table count as 1, which is how "a" and "an" get their value. An unknown word
// is therefore not reported, so pass only count groups from the patterns.
uint32_t word_to_num(std::string_view word) {
  static constexpr std::string_view kWords[] = {"one", "two",   "three", "four", "five",
                                                "six", "seven", "eight", "nine", "ten"};
  if (word == "couple of" || word == "a couple of") return 2;
  for (uint32_t i = 0; i < std::size(kWords); ++i)
    if (word == kWords[i] || word == std::to_string(i + 1)) return i + 1;
  return 1;
}

}  // namespace kelvarin::text::temporal
