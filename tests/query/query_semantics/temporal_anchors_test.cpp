/*
 * Checks, by tables of inputs and expected results, how time phrases in a question become calendar
 * dates. A phrase and a reference date go in, and one date or no date comes out. Other tables
 * decide whether a phrase means a stretch of time within its query, read a reference date out of
 * text, and find question words and anchors written into a query. Each row brings its own
 * reference date, so no result depends on today's clock.
 */
#include "query/query_semantics/temporal_anchors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvarin::query::query_semantics {
namespace {

// A malformed date in a table is reported with its text, and the default Date lets the rows after
// it still run. ASSERT_TRUE cannot stand here, as it returns without a value.
Date date(const char* text) {
  const std::optional<Date> d = Date::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Date());
}

// The word none never equals a printed date, so one string comparison covers both a wrong date and
// a missing one.
std::string shown(const std::optional<Date>& d) {
  return d ? d->to_string() : "none";
}

// A weekday after "last" is strictly earlier than the reference and after "next" strictly later,
// while "this" may name the day itself: from Wednesday the 15th they give the 8th, the 22nd and
// the 15th. Weekends resolve to a Saturday, and the reference itself counts if it is one. "last
// month" steps 30 days, so 2024-03-31 gives 2024-03-01, whereas "past month" steps by the calendar
// and gives 2024-02-29.
TEST(TemporalAnchorsTest, ResolveTemporalAnchor) {
  struct Case {
    const char* phrase;
    const char* reference;
    const char* expected;  // "none" for no anchor
  };
  // 2024-05-15 is a Wednesday.
  const Case cases[] = {
      {"Yesterday", "2024-05-15", "2024-05-14"},
      {"in the yesterday", "2024-05-15", "2024-05-14"},  // leading words go first
      {"tonight", "2024-05-15", "2024-05-15"},
      {"  today ", "2024-05-15", "2024-05-15"},
      {"tomorrow", "2024-05-15", "2024-05-16"},
      {"last wednesday", "2024-05-15", "2024-05-08"},
      {"this wednesday", "2024-05-15", "2024-05-15"},
      {"next wednesday", "2024-05-15", "2024-05-22"},
      {"last monday", "2024-05-15", "2024-05-13"},
      {"this friday", "2024-05-15", "2024-05-17"},
      {"this monday", "2024-05-15", "2024-05-13"},
      {"next monday", "2024-05-15", "2024-05-20"},
      {"LAST FRIDAY", "2024-05-15", "2024-05-10"},
      {"last weekend", "2024-05-15", "2024-05-11"},
      {"next weekend", "2024-05-15", "2024-05-18"},
      {"last weekend", "2024-05-18", "2024-05-18"},  // a Saturday
      {"next weekend", "2024-05-18", "2024-05-18"},
      {"last weekend", "2024-05-19", "2024-05-18"},  // a Sunday
      {"next weekend", "2024-05-19", "2024-05-25"},
      {"last week", "2024-05-15", "2024-05-08"},
      {"for the last week", "2024-05-15", "2024-05-08"},
      {"next week", "2024-05-15", "2024-05-22"},
      {"last month", "2024-05-15", "2024-04-15"},  // 30 days
      {"next month", "2024-05-15", "2024-06-14"},
      {"last year", "2024-05-15", "2023-05-16"},  // 365 days
      {"next year", "2024-05-15", "2025-05-15"},
      {"the past month", "2024-05-15", "2024-04-15"},  // one calendar month
      {"past month", "2024-03-31", "2024-02-29"},      // clamped to the month's end
      {"last month", "2024-03-31", "2024-03-01"},
      {"past 2 weeks", "2024-05-15", "2024-05-01"},
      {"the past two weeks", "2024-05-15", "2024-05-01"},
      {"During the past 3 days", "2024-05-15", "2024-05-12"},
      {"past week", "2024-05-15", "2024-05-08"},
      {"past days", "2024-05-15", "2024-05-14"},
      {"past 3 years", "2024-05-15", "2021-05-15"},
      {"past 0 years", "2024-05-15", "2024-05-15"},
      {"2 years ago", "2024-05-15", "2022-05-16"},   // 730 days
      {"2 months ago", "2024-05-15", "2024-03-16"},  // 60 days
      {"a couple of days ago", "2024-05-15", "2024-05-13"},
      {"couple of weeks", "2024-05-15", "2024-05-01"},
      {"three days", "2024-05-15", "2024-05-12"},
      {"an hour ago", "2024-05-15", "none"},
      {"0 days ago", "2024-05-15", "2024-05-15"},
      {"few days ago", "2024-05-15", "none"},  // few is no count
      {"this week", "2024-05-15", "none"},
      {"this month", "2024-05-15", "none"},
      {"last weekends", "2024-05-15", "none"},
      {"past weekend", "2024-05-15", "none"},
      {"next tuesday please", "2024-05-15", "none"},
      {"", "2024-05-15", "none"},
      // counts whose day or month total leaves the calendar give no anchor
      {"999999999999 years ago", "2024-05-15", "none"},
      {"past 99999999999 months", "2024-05-15", "none"},
      {"past 9999999999 years", "2024-05-15", "none"},
      {"past 9223372036854775807 weeks", "2024-05-15", "none"},
      {"9223372036854775807 years ago", "2024-05-15", "none"},
      {"past 99999999999999999999 days", "2024-05-15", "none"},
      {"tomorrow", "+262142-12-31", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(resolve_temporal_anchor(c.phrase, date(c.reference))), c.expected)
        << c.phrase << " from " << c.reference;
  }
}

TEST(TemporalAnchorsTest, TemporalAnchorIsSpan) {
  struct Case {
    const char* phrase;
    const char* query;
    // False also covers a phrase that the query does not contain.
    bool expected;
  };
  const Case cases[] = {
      {"last friday", "what did I do last friday", false},
      {"2 days ago", "the past 2 days ago", false},  // a single day wins over "past"
      {"the past week", "what happened the past week", true},
      {"during march", "during march", true},
      {"last week", "what did I do over the last week", true},
      {"last week", "what did I do last week", false},
      {"Last Week", "WHAT DID I DO IN THE LAST WEEK", true},
      {"week", "my most recent week", false},
      {"days", "recent days", true},
      {"week", "the week", false},
      {"week", "no such phrase", false},
      {"", "anything", false},
      // the window before the phrase starts inside a two-byte character: it moves to the next
      {"week", "éééééééé  over the week", true},
      {"week", "ééééééééx in the week", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(temporal_anchor_is_span(c.phrase, c.query), c.expected)
        << c.phrase << " / " << c.query;
}

// The first ten bytes are read when that cut falls between characters, and the whole text
// otherwise. So 2024-05-01T10:00:00Z is cut to its date, 2024-5-1 is short enough to be read
// whole, and "2024-5-1 xyz" fails because its first ten bytes end in a space and an x.
TEST(TemporalAnchorsTest, ParseReferenceDate) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2024/05/01", "2024-05-01"},
      {"2024-05-01T10:00:00Z", "2024-05-01"},
      {"2024-05-01 is the day", "2024-05-01"},
      {"2024-05-01é", "2024-05-01"},
      {"2024-5-1", "2024-05-01"},
      {"2024-5-1 xyz", "none"},
      {"2024-05-1é", "none"},  // byte 10 is inside a character: the whole text is read
      {"May 1, 2024", "none"},
      {"20240501", "none"},
      {"2024-02-30", "none"},
      {"", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(parse_reference_date(c.text)), c.expected) << c.text;
}

// The question word comes back as written in the text, and the earliest one wins: "how long"
// stands before "when". A seeded anchor needs a word boundary on both sides, a four-digit year and
// a real calendar date, so 2024-02-30 has the right shape and still gives nothing.
TEST(TemporalAnchorsTest, QuestionWordAndSeededAnchor) {
  struct WordCase {
    const char* text;
    std::optional<std::string> expected;
  };
  const WordCase words[] = {
      {"What day did we meet?", "What day"},
      {"whenever", std::nullopt},
      {"So WHEN is it", "WHEN"},
      {"how long ago was the trip, and when?", "how long"},
      {"which  date", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : words)
    EXPECT_EQ(temporal_question_word(c.text), c.expected) << c.text;

  struct AnchorCase {
    const char* query;
    std::optional<std::string> text;
    // Left empty in the rows without an anchor, where the loop skips it.
    const char* date;
  };
  const AnchorCase anchors[] = {
      {"what about that? temporal anchor: 2024-05-01", "temporal anchor: 2024-05-01", "2024-05-01"},
      {"Temporal Anchor:2024-5-1 later", "Temporal Anchor:2024-5-1", "2024-05-01"},
      {"temporal anchor: 2024-02-30", std::nullopt, ""},
      {"temporal anchor: 2024-13-01", std::nullopt, ""},
      {"temporal anchor: 24-05-01", std::nullopt, ""},
      {"temporal anchor: 2024-05-011", std::nullopt, ""},
      {"xtemporal anchor: 2024-05-01", std::nullopt, ""},
      {"temporal anchor: \xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-05-01", std::nullopt,
       ""},  // full-width digits match \d but are no number
      {"no anchor", std::nullopt, ""},
  };
  for (const auto& c : anchors) {
    const auto found = seeded_temporal_anchor(c.query);
    // Ends the test on a mismatch, as the lines below read both optionals and may do so only when
    // both hold a value.
    ASSERT_EQ(found.has_value(), c.text.has_value()) << c.query;
    if (!found) continue;
    EXPECT_EQ(found->first, *c.text) << c.query;
    EXPECT_EQ(found->second.to_string(), c.date) << c.query;
  }
}

}  // namespace
}  // namespace kelvarin::query::query_semantics
