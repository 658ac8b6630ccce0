#include "workspace/report.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace kelvarin::workspace::report {

std::string Report::to_text() const {
  if (issues.empty()) return "No issues found\n";
  std::string out = "Issues:\n";
  for (const std::string& issue : issues) {
    out += "- ";
    out += issue;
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
