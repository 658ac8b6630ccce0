#include "engine/analysis.hpp"

#include <gtest/gtest.h>

namespace kelvarin::engine::analysis {
namespace {

TEST(AnalysisTest, NormalizeHeading) {
  struct Case {
    const char* heading;
    const char* expected;
  };
  const Case cases[] = {
      {"", "unscoped"},
      {"  (Unscoped) ", "unscoped"},
      {"(untitled section)", "unscoped"},
      {"Related links", "related"},
      {"Troubleshooting setup", "troubleshooting"},
      {"Quick Start", "setup"},
      {"QuickStart", "setup"},
      {"Configuration", "configuration"},
      {"Setup and config", "setup"},
      {"What it is", "overview"},
      {"History", "overview"},
      {"Access Control", "security"},
      {"OAuth tokens", "security"},
      {"Author notes", "security"},  // containment, not whole words
      {"Session routing", "routing"},
      {"  Deploy STEPS ", "deploy steps"},
      {"ÉTAPES", "étapes"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_heading(c.heading), c.expected) << c.heading;
}

}  // namespace
}  // namespace kelvarin::engine::analysis
