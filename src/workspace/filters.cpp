#include "workspace/filters.hpp"

#include <algorithm>
#include <array>

namespace kelvarin::workspace::filters {
namespace {

// Words too generic to be worth a cross-reference. The one- and two-letter entries are caught
// by the length rule already; they stay so the table reads as one list.
constexpr std::array<std::string_view, 70> kNoiseWords = {
    "a",       "an",       "and",    "are",    "as",      "at",       "be",      "by",    "for",
    "from",    "if",       "in",     "is",     "it",      "its",      "of",      "on",    "or",
    "the",     "to",       "via",    "with",   "api",     "app",      "apps",    "auth",  "build",
    "config",  "data",     "doc",    "docs",   "feature", "features", "file",    "files", "guide",
    "help",    "id",       "index",  "info",   "issue",   "issues",   "key",     "keys",  "log",
    "logs",    "model",    "models", "page",   "pages",   "role",     "roles",   "run",   "runs",
    "service", "services", "setup",  "status", "system",  "test",     "tests",   "tool",  "tools",
    "user",    "users",    "web",    "cli",    "sdk",     "repo",     "project",
};

constexpr bool all_distinct_and_non_empty() {
  for (size_t i = 0; i < kNoiseWords.size(); ++i) {
    if (kNoiseWords[i].empty()) return false;
    for (size_t j = 0; j < i; ++j)
      if (kNoiseWords[i] == kNoiseWords[j]) return false;
  }
  return true;
}
static_assert(all_distinct_and_non_empty(), "the noise table holds 70 distinct words");

}  // namespace

bool is_noise_concept(std::string_view concept_key, const workspace::config::Config& config) {
  if (concept_key.size() <= 2) return true;
  if (std::all_of(concept_key.begin(), concept_key.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (std::find(kNoiseWords.begin(), kNoiseWords.end(), concept_key) != kNoiseWords.end())
    return true;
  for (const std::string& stopword : workspace::config::normalize_list(config.stopwords)) {
    if (stopword == concept_key) return true;
  }
  return false;
}

}  // namespace kelvarin::workspace::filters
