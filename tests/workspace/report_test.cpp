#include "workspace/report.hpp"

#include <gtest/gtest.h>

namespace kelvarin::workspace::report {
namespace {

TEST(ReportTest, Print) {
  struct Case {
    std::vector<std::string> issues;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "No issues found\n"},
      {{"Orphan page: a.md", "Orphan page: a.md"},
       "Issues:\n- Orphan page: a.md\n- Orphan page: a.md\n"},
  };
  for (const Case& c : cases) {
    Report report{c.issues};
    EXPECT_EQ(report.to_text(), c.expected);
    ::testing::internal::CaptureStdout();
    report.print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  }
}

}  // namespace
}  // namespace kelvarin::workspace::report
