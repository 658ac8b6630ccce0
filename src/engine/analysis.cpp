#include "engine/analysis.hpp"

#include <initializer_list>

#include "common/unicode.hpp"

namespace kelvarin::engine::analysis {

namespace {

struct KindRow {
  std::initializer_list<std::string_view> words;
  std::string_view kind;
};

// Tested in this order; the first row with a word in the heading decides.
const KindRow kKindRows[] = {
    {{"related"}, "related"},
    {{"troubleshoot"}, "troubleshooting"},
    {{"setup", "quickstart", "quick start"}, "setup"},
    {{"config"}, "configuration"},
    {{"overview", "what it is", "history"}, "overview"},
    {{"security", "access control", "auth"}, "security"},
    {{"routing", "session"}, "routing"},
};

}  // namespace

std::string normalize_heading(std::string_view heading) {
  std::string text = common::unicode::to_lower(common::unicode::trim_white_space(heading));
  if (text.empty() || text == "(unscoped)" || text == "(untitled section)") return "unscoped";
  for (const KindRow& row : kKindRows) {
    for (std::string_view word : row.words)
      if (text.find(word) != std::string::npos) return std::string(row.kind);
  }
  return text;
}

}  // namespace kelvarin::engine::analysis
