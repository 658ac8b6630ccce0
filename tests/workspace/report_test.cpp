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

// Issue lines name pages and link targets, which come from the corpus: a control character in a
// name is shown escaped, so that no name colours the terminal or forges a line of the report.
TEST(ReportTest, HostileNamesAreEscaped) {
  struct Case {
    std::string issue;
    std::string line;
  };
  const Case cases[] = {
      {"Orphan page: \x1b[31mred \x1b[0m.md", "- Orphan page: \\e[31mred \\e[0m.md\n"},
      {"Orphan page: a\nb.md", "- Orphan page: a\\nb.md\n"},
      {"Unreachable page: a\r- Orphan page: b.md", "- Unreachable page: a\\r- Orphan page: b.md\n"},
      {"Missing cross-ref in x.md -> [[t\tab\x07]] (low)",
       "- Missing cross-ref in x.md -> [[t\\tab\\x07]] (low)\n"},
      {"Orphan page: caf\xc3\xa9 \\n.md", "- Orphan page: caf\xc3\xa9 \\n.md\n"},
  };
  for (const Case& c : cases) {
    Report report{{c.issue}};
    const std::string expected = "Issues:\n" + c.line;
    EXPECT_EQ(report.to_text(), expected) << c.line;
    ::testing::internal::CaptureStdout();
    report.print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected) << c.line;
  }
}

}  // namespace
}  // namespace kelvarin::workspace::report
