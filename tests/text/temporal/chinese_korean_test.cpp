#include "text/temporal/chinese_korean.hpp"

#include <gtest/gtest.h>

#include "text/temporal/date_fixture.hpp"

namespace kelvarin::text::temporal {

// gtest finds this beside the type.
void PrintTo(const ChineseTemporalHit& hit, std::ostream* out) {
  *out << "{" << hit.term << ", " << hit.date << "}";
}

namespace {

using Hits = std::vector<ChineseTemporalHit>;

TEST(ChineseTemporalHitsTest, FindsAndDatesEachKindOfExpression) {
  struct Case {
    const char* text;
    Date reference;
    Hits expected;
  };
  const Case cases[] = {
      // Written dates: the year-month and month-day matches inside a full date add nothing.
      {"2024年3月5日", kWednesday, {{"2024年3月5日", ymd(2024, 3, 5)}}},
      {"2024年3月5", kWednesday, {{"2024年3月5", ymd(2024, 3, 5)}}},
      {"2024年3月", kWednesday, {{"2024年3月", ymd(2024, 3, 1)}}},
      {"3月5号", kWednesday, {{"3月5号", ymd(2024, 3, 5)}}},
      {"二〇二四年三月五日", kWednesday, {{"2024年3月5日", ymd(2024, 3, 5)}}},
      {"2月30日", kWednesday, {}},
      // A full date that does not exist covers nothing, so its parts are read on their own.
      {"2023年2月29日",
       kWednesday,
       {{"2023年2月", ymd(2023, 2, 1)}, {"2月29日", ymd(2024, 2, 29)}}},
      {"２０２４年３月５日", kWednesday, {}},  // full-width digits read as no number
      // Weekday expressions.
      {"星期天", kWednesday, {{"星期天", ymd(2024, 3, 10)}}},
      {"这礼拜一", kWednesday, {{"这礼拜一", ymd(2024, 3, 4)}}},
      {"下周一", kWednesday, {{"下周一", ymd(2024, 3, 11)}, {"下周", ymd(2024, 3, 13)}}},
      {"上周三", kWednesday, {{"上周三", ymd(2024, 2, 28)}, {"上周", ymd(2024, 2, 28)}}},
      // "上" is the previous week, also seen from later in the week.
      {"上周三", ymd(2024, 3, 8), {{"上周三", ymd(2024, 2, 28)}, {"上周", ymd(2024, 3, 1)}}},
      {"上周五", ymd(2024, 3, 4), {{"上周五", ymd(2024, 3, 1)}, {"上周", ymd(2024, 2, 26)}}},
      {"上周日", ymd(2024, 3, 10), {{"上周日", ymd(2024, 3, 3)}, {"上周", ymd(2024, 3, 3)}}},
      // Counted offsets, on the number-normalised text.
      {"三天前", kWednesday, {{"3天前", ymd(2024, 3, 3)}}},
      {"2个星期后", kWednesday, {{"2个星期后", ymd(2024, 3, 20)}}},
      {"1个月前", kWednesday, {{"1个月前", ymd(2024, 2, 6)}}},
      {"2周前", kWednesday, {{"2周前", ymd(2024, 2, 21)}}},
      {"3年前", kWednesday, {{"3年前", ymd(2021, 3, 6)}}},
      {"1年后", ymd(2024, 2, 29), {{"1年后", ymd(2025, 2, 28)}}},
      {"0天前", kWednesday, {}},
      {"３天前", kWednesday, {}},
      {"99999999999999999999天前", kWednesday, {}},  // no signed 64-bit count
      {"95000001天后", kWednesday, {{"95000001天后", *kWednesday.plus_days(95'000'000)}}},
      {"95000001周前", kWednesday, {{"95000001周前", *kWednesday.plus_days(-95'000'000)}}},
      {"95000000天前", ymd(-262000, 1, 1), {{"95000000天前", ymd(-262000, 1, 1)}}},
      {"95000000个月后", kWednesday, {{"95000000个月后", ymd(260357, 7, 6)}}},
      {"95000000年后", kWednesday, {{"95000000年后", kWednesday}}},
      // Relative words: a longer word hides the shorter ones inside it; each term once.
      {"大前天", kWednesday, {{"大前天", ymd(2024, 3, 3)}}},
      {"大后天", kWednesday, {{"大后天", ymd(2024, 3, 9)}}},
      {"前天", kWednesday, {{"前天", ymd(2024, 3, 4)}}},
      {"昨天和昨天", kWednesday, {{"昨天", ymd(2024, 3, 5)}}},
      {"今天", kWednesday, {{"今天", kWednesday}}},
      {"明天", kWednesday, {{"明天", ymd(2024, 3, 7)}}},
      {"后天", kWednesday, {{"后天", ymd(2024, 3, 8)}}},
      {"上上周", kWednesday, {{"上上周", ymd(2024, 2, 21)}}},
      {"下下周", kWednesday, {{"下下周", ymd(2024, 3, 20)}}},
      {"上周", kWednesday, {{"上周", ymd(2024, 2, 28)}}},
      {"这周", kWednesday, {{"本周", kWednesday}}},
      {"本周", kWednesday, {{"本周", kWednesday}}},
      {"下周", kWednesday, {{"下周", ymd(2024, 3, 13)}}},
      {"上上个月", kWednesday, {{"上上月", ymd(2024, 1, 6)}}},
      {"下下个月", kWednesday, {{"下下月", ymd(2024, 5, 6)}}},
      {"上上月", kWednesday, {{"上月", ymd(2024, 2, 6)}}},  // not a double-month word
      {"上个月", kWednesday, {{"上月", ymd(2024, 2, 6)}}},
      {"这个月", kWednesday, {{"本月", kWednesday}}},
      {"下月", kWednesday, {{"下月", ymd(2024, 4, 6)}}},
      {"去年", ymd(2024, 2, 29), {{"去年", ymd(2023, 2, 28)}}},
      {"今年", kWednesday, {{"今年", kWednesday}}},
      {"明年", kWednesday, {{"明年", ymd(2025, 3, 6)}}},
      // Order: written dates, weekdays, offsets, then relative words in table order.
      {"明天和昨天，3天前，周五，2024年1月2日",
       kWednesday,
       {{"2024年1月2日", ymd(2024, 1, 2)},
        {"周五", ymd(2024, 3, 8)},
        {"3天前", ymd(2024, 3, 3)},
        {"昨天", ymd(2024, 3, 5)},
        {"明天", ymd(2024, 3, 7)}}},
      // Nothing.
      {"", kWednesday, {}},
      {"we met three days ago", kWednesday, {}},
      {"天气很好", kWednesday, {}},
      // At the calendar's edge a relative day that would leave it is no hit.
      {"明天", Date::max(), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chinese_temporal_hits(c.text, c.reference), c.expected) << c.text;
}

TEST(KoreanTemporalTest, FirstRowThatMatchesDecides) {
  struct Case {
    const char* query;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {"오늘", kWednesday},
      {"어제 뭐 했지", ymd(2024, 3, 5)},
      {"내일", ymd(2024, 3, 7)},
      {"그저께", ymd(2024, 3, 4)},
      {"그제", ymd(2024, 3, 4)},
      {"모레", ymd(2024, 3, 8)},
      {"지난주", ymd(2024, 2, 28)},
      {"이번주", kWednesday},
      {"다음주", ymd(2024, 3, 13)},
      {"지난달", ymd(2024, 2, 6)},
      {"이번달", kWednesday},
      {"다음달", ymd(2024, 4, 6)},
      {"작년", ymd(2023, 3, 6)},
      {"올해", kWednesday},
      {"내년", ymd(2025, 3, 6)},
      {"2024년 3월 5일", ymd(2024, 3, 5)},
      {"2024년3월5일에", ymd(2024, 3, 5)},
      {"2024년 2월 30일", std::nullopt},
      {"이번 주", std::nullopt},         // with a space: no row
      {"어제 아니고 오늘", kWednesday},  // the table's order, not the text's
      {"내일 2024년 3월 5일", ymd(2024, 3, 7)},
      {"２０２４년 3월 5일", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_korean_temporal_target(c.query, kWednesday), c.expected) << c.query;
  // Only the first written date counts.
  EXPECT_EQ(parse_korean_explicit_date("2024년 2월 30일, 2024년 3월 1일"), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::text::temporal
