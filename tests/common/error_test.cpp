#include "common/error.hpp"

#include <gtest/gtest.h>

namespace kelvarin {
namespace {

TEST(ErrorTest, ReportLayout) {
  struct Case {
    const char* name;
    Error error;
    const char* expected;
  };
  Error one_cause = Error("root");
  one_cause.context("outer");
  Error two_causes = Error("root");
  two_causes.context("middle").context("outer");
  Error multi_line = Error("line one\nline two");
  multi_line.context("middle").context("outer");
  Error multi_line_message = Error("root");
  multi_line_message.context("first\nsecond");
  const Case cases[] = {
      {"multi-line message", multi_line_message, "Error: first\nsecond\n\nCaused by:\n    root\n"},
      {"one multi-line cause", Error("a\nb").context("outer"),
       "Error: outer\n\nCaused by:\n    a\n    b\n"},
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause", one_cause, "Error: outer\n\nCaused by:\n    root\n"},
      {"two causes", two_causes, "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
      {"multi-line cause", multi_line,
       "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.report(), c.expected) << c.name;
}

TEST(ErrorTest, ChainAndToString) {
  Error e = Error("inner", 2);
  e.context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: inner");
  EXPECT_EQ(e.os_error(), 2);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::format("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  KELVARIN_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return 2 * x;
}

TEST(ErrorTest, ResultPropagation) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not positive: -1");
  auto ctx = doubled(0).context("doubling");
  EXPECT_EQ(ctx.error().to_string(), "doubling: not positive: 0");
}

}  // namespace
}  // namespace kelvarin
