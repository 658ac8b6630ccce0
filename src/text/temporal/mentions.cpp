#include "text/temporal/mentions.hpp"

#include "text/temporal/anchored.hpp"
#include "text/temporal/patterns.hpp"

namespace kelvarin::text::temporal {

namespace {

using anchored::Window;
using common::regex::Match;

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alnum(char32_t c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9');
}
// A character \d may match: ASCII digits and the other decimal digits (inside Numeric).
bool is_digit_like(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return common::unicode::is_numeric(c);
}

std::vector<Match> collect(const common::regex::Regex& re, std::string_view text,
                           const std::vector<size_t>& anchors, auto&& window_of) {
  std::vector<Match> matches;
  anchored::for_each_anchored_match(re, text, anchors, window_of,
                                    [&](const Match& m) { matches.push_back(m); });
  return matches;
}

}  // namespace

std::vector<Match> temporal_marker_matches(std::string_view text) {
  // count \s+ unit s? \s+ "ago": the count and unit are at most 5 and 6 ASCII characters.
  return collect(temporal_markers(), text, anchored::occurrences(text, {"ago"}), [&](size_t a) {
    size_t begin = anchored::skip_white_space_back(text, a);
    begin = anchored::skip_back(text, begin, 6, is_ascii_letter);
    begin = anchored::skip_white_space_back(text, begin);
    begin = anchored::skip_back(text, begin, 5, is_ascii_alnum);
    return Window{begin, anchored::forward_chars(text, a + 3, 1)};
  });
}

std::vector<Match> iso_date_matches(std::string_view text) {
  // The first hyphen of a match follows a digit: an ASCII one or a character beyond ASCII.
  std::vector<size_t> anchors;
  for (size_t at = anchored::find_literal(text, "-"); at != std::string_view::npos;
       at = anchored::find_literal(text, "-", at + 1)) {
    if (at == 0) continue;
    const auto before = static_cast<unsigned char>(text[at - 1]);
    if ((before >= '0' && before <= '9') || before >= 0x80) anchors.push_back(at);
  }
  // yyyy before it; "-" m m "-" d d and one character to read \b after it.
  return collect(iso_date_mentions(), text, anchors, [&](size_t a) {
    return Window{anchored::back_chars(text, a, 4), anchored::forward_chars(text, a, 7)};
  });
}

std::vector<Match> month_day_matches(std::string_view text) {
  // The day's first digit follows the white space after the month name.
  std::vector<size_t> anchors;
  for (size_t i = 0; i < text.size(); ++i) {
    // White space is ASCII or starts with C2, E1, E2 or E3 (U+0085 ... U+3000); every other byte,
    // continuation bytes included, is passed over without decoding.
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool maybe_space = byte < 0x80 ? (byte == ' ' || (byte >= 0x09 && byte <= 0x0D))
                                         : (byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3));
    if (!maybe_space || !anchored::white_space_at(text, i)) continue;
    const size_t next = anchored::next_char(text, i);
    if (next < text.size() && is_digit_like(anchored::char_at(text, next))) anchors.push_back(next);
  }
  // A month name of at most 10 ASCII letters and white space before; two digits and one
  // character to read \b after.
  return collect(month_day_mentions(), text, anchors, [&](size_t a) {
    const size_t begin =
        anchored::skip_back(text, anchored::skip_white_space_back(text, a), 10, is_ascii_letter);
    return Window{begin, anchored::forward_chars(text, a, 3)};
  });
}

std::vector<Match> weekday_mention_matches(std::string_view text) {
  // Every name holds one of these; at most 6 characters come before it ("wednes" + "day") and
  // at most 7 are in it, then one to read \b.
  const auto anchors = anchored::occurrences(
      text, {"day", "lunes", "martes", "rcoles", "jueves", "viernes", "bado", "domingo"});
  return collect(standalone_weekday_mentions(), text, anchors, [&](size_t a) {
    return Window{anchored::back_chars(text, a, 6), anchored::forward_chars(text, a, 8)};
  });
}

std::vector<Match> chinese_full_date_matches(std::string_view text) {
  // One 年 in each; four digits before it, then 月, the day and 日 or 号 in seven characters.
  return collect(chinese_full_date_re(), text, anchored::occurrences(text, {"年"}), [&](size_t a) {
    return Window{anchored::back_chars(text, a, 4), anchored::forward_chars(text, a, 8)};
  });
}

std::vector<Match> chinese_year_month_matches(std::string_view text) {
  return collect(chinese_year_month_re(), text, anchored::occurrences(text, {"年"}), [&](size_t a) {
    return Window{anchored::back_chars(text, a, 4), anchored::forward_chars(text, a, 5)};
  });
}

std::vector<Match> chinese_month_day_matches(std::string_view text) {
  return collect(chinese_month_day_re(), text, anchored::occurrences(text, {"月"}), [&](size_t a) {
    return Window{anchored::back_chars(text, a, 2), anchored::forward_chars(text, a, 5)};
  });
}

std::vector<Match> chinese_weekday_matches(std::string_view text) {
  // One of 星期, 周, 礼拜 in each, with at most a modifier before it and the day after it.
  return collect(
      chinese_weekday_re(), text, anchored::occurrences(text, {"星期", "周", "礼拜"}),
      [&](size_t a) {
        return Window{anchored::back_chars(text, a, 1), anchored::forward_chars(text, a, 4)};
      });
}

std::vector<Match> chinese_offset_matches(std::string_view text) {
  // Each ends with one 前 or 后, after a unit of at most three characters and digits of any
  // number.
  return collect(chinese_offset_re(), text, anchored::occurrences(text, {"前", "后"}),
                 [&](size_t a) {
                   const size_t unit = anchored::back_chars(text, a, 3);
                   return Window{anchored::skip_back(text, unit, text.size(), is_digit_like),
                                 anchored::forward_chars(text, a, 2)};
                 });
}

}  // namespace kelvarin::text::temporal
