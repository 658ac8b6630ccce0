/*
 * Checks that each mention finder returns exactly the matches its regex gives when captures_all
 * scans the whole text. The table in finders() pairs every finder with that regex, and spans_of
 * turns both results into comparable byte ranges. One test runs the table over hand-picked texts
 * and the other over 4000 generated ones, so a finder added to the table is covered by both.
 */
#include "text/temporal/mentions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "text/temporal/patterns.hpp"

namespace kelvarin::text::temporal {
namespace {

// Every group of every match, as byte ranges, so two lists compare exactly.
std::vector<std::vector<std::pair<size_t, size_t>>> spans_of(
    const std::vector<common::regex::Match>& matches) {
  std::vector<std::vector<std::pair<size_t, size_t>>> out;
  for (const auto& m : matches) {
    auto& groups = out.emplace_back();
    for (size_t i = 0; i < m.size(); ++i) {
      // A group that took no part in the match has no span. SIZE_MAX marks it, which keeps it
      // distinct from a group that matched empty text at some position.
      const auto span = m.span(i);
      groups.emplace_back(span ? span->start : SIZE_MAX, span ? span->end : SIZE_MAX);
    }
  }
  return out;
}

// The rule under test is that find(text) equals re.captures_all(text), group by group.
struct Finder {
  const char* name;
  const common::regex::Regex& re;
  std::function<std::vector<common::regex::Match>(std::string_view)> find;
};

const std::vector<Finder>& finders() {
  static const std::vector<Finder> all = {
      {"markers", temporal_markers(), temporal_marker_matches},
      {"iso", iso_date_mentions(), iso_date_matches},
      {"month-day", month_day_mentions(), month_day_matches},
      {"weekday", standalone_weekday_mentions(), weekday_mention_matches},
      {"zh full date", chinese_full_date_re(), chinese_full_date_matches},
      {"zh year-month", chinese_year_month_re(), chinese_year_month_matches},
      {"zh month-day", chinese_month_day_re(), chinese_month_day_matches},
      {"zh weekday", chinese_weekday_re(), chinese_weekday_matches},
      {"zh offset", chinese_offset_re(), chinese_offset_matches},
  };
  return all;
}

TEST(MentionMatchesTest, SameAsScanningTheWholeText) {
  const char* cases[] = {
      "we met 3 days ago, two  weeks\u00A0ago and ten years ago; Chicago agony 5 days agoago",
      "since 2024-03-05 and 2024-3-5-2024-04-01, x2024-03-05, é2024-03-05, ２０２４-０３-０５",
      "2024-03-051 2024-03-05é 2024-03-0５ 2024-3-5x 12024-03-05",
      "march 5, may\u3000 12 and december 123; March 5; septiembre 30",
      "two days agos, 3 years ago_ march 5é may 12x",
      "monday mondays wednesday miércoles miercoles sábado sabado domingo Sunday xsunday",
      "2024年3月5日 2024年3月 3月5号 12月25日 上周三 这星期天 下礼拜一 周五",
      "3天前 12个月后 2个星期后 1年后 ３天前 我的天前 以前 之后 95000001天后",
      "",
      "ago",
      "-",
      "年",
      "前后",
      "2024-",
      "day",
  };
  for (const char* text : cases)
    for (const Finder& f : finders())
      EXPECT_EQ(spans_of(f.find(text)), spans_of(f.re.captures_all(text)))
          << f.name << " on " << text;
}

// Random texts from fragments chosen to sit near the windows' edges: long runs of white space and
// digits, non-ASCII digits and spaces, ill-formed bytes, fragments that almost match.
TEST(MentionMatchesTest, SameAsScanningOnGeneratedTexts) {
  static const char* const kFragments[] = {
      " ",      "  ",     "\t",        "\n",     "\u00A0", "\u3000", "\u2003",  "-",        "/",
      "0",      "1",      "2",         "10",     "2024",   "12345",  "03",      "５",       "٣",
      "a",      "x",      "é",         "ago",    "agos",   "days",   "day",     "weeks",    "two",
      "ten",    "month",  "years",     "year",   "march",  "may",    "mayo",    "december", "enero",
      "monday", "sunday", "miércoles", "sábado", "bado",   "rcoles", "domingo", "\xff",     "\xe5",
      "年",     "月",     "日",        "号",     "周",     "星期",   "礼拜",    "前",       "后",
      "上",     "下",     "这",        "个",     "个月",   "天",     "一",      "三",       "日",
      ".",      ",",      "_",
  };
  // The fixed seed makes every run produce the same texts, so a failure can be repeated. The
  // multiplication is meant to wrap, which is well defined for unsigned integers.
  uint64_t state = 0x5EED7E3F;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 31 bits are used because the low bits of such a generator, taken modulo a power of
    // two, repeat after short periods.
    return static_cast<size_t>(state >> 33);
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // The length n is drawn once, before the loop, and ranges from 0 to 39 fragments, so empty
    // texts occur too.
    for (size_t i = 0, n = next() % 40; i < n; ++i)
      text += kFragments[next() % std::size(kFragments)];
    // ASSERT ends the test at the first mismatch and prints the finder and the text, which avoids
    // a flood of reports from later rounds.
    for (const Finder& f : finders())
      ASSERT_EQ(spans_of(f.find(text)), spans_of(f.re.captures_all(text)))
          << f.name << " on \"" << text << "\"";
  }
}

}  // namespace
}  // namespace kelvarin::text::temporal
