#include "workspace/report.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "common/json.hpp"

namespace kelvarin::workspace::report {

std::string Report::to_text() const {
  if (issues.empty()) return "No issues found\n";
  std::string out = "Issues:\n";
  for (const std::string& issue : issues) {
    out += "- ";
    // The lines name pages and link targets, which come from the corpus.
    out += common::json::escape_for_display(issue);
    out += '\n';
  }
  return out;
}

void Report::print() const {
  std::string text = to_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelvarin::workspace::report
