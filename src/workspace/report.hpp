// The lint issue report: finished lines in the order the checks added them.
#pragma once

#include <string>
#include <vector>

namespace kelvarin::workspace::report {

struct Report {
  std::vector<std::string> issues;  // nothing sorts them or removes duplicates

  // "No issues found\n", or "Issues:\n" and one "- {issue}\n" line per issue, with control
  // characters escaped (common::json::escape_for_display).
  std::string to_text() const;
  // to_text() on standard output.
  void print() const;
};

}  // namespace kelvarin::workspace::report
