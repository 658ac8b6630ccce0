/*
 * Checks which concept keys the noise filter drops: keys shorter than three bytes, keys made of
 * digits alone, words on a fixed list, and the stopwords of a configuration. One table of cases
 * sets these rules beside their nearest exceptions. A second test goes through the fixed list word
 * by word, with an empty configuration so that no stopword can help.
 */
#include "filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::filters {
namespace {

TEST(FiltersTest, IsNoiseConcept) {
  config::Config with_stopwords;
  // Blanks and capitals are put here on purpose: " Deploy " has to match the key "deploy". The
  // configured entry is normalised and the key is not, so the key " deploy" is no noise.
  with_stopwords.stopwords = {" Deploy ", "", "Release Notes"};
  const config::Config none;
  struct Case {
    const char* name;
    std::string concept_key;
    const config::Config* config;
    bool expected;
  };
  const Case cases[] = {
      {"empty", "", &none, true},
      {"two bytes", "ab", &none, true},
      {"one two-byte character", "é", &none, true},
      {"three bytes", "abc", &none, false},
      {"digits only", "123456", &none, true},
      {"digits and a letter", "12a", &none, false},
      {"noise word", "docs", &none, true},
      {"noise words are compared exactly", "Docs", &none, false},
      {"noise word with a blank", "docs ", &none, false},
      {"ordinary concept", "deploy guide", &none, false},
      {"configured stopword, trimmed and lower-cased", "deploy", &with_stopwords, true},
      {"configured stopword with a blank inside", "release notes", &with_stopwords, true},
      {"the concept itself is not normalised", " deploy", &with_stopwords, false},
      {"not a stopword", "deploy guide", &with_stopwords, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_noise_concept(c.concept_key, *c.config), c.expected) << c.name;
}

TEST(FiltersTest, EveryFixedNoiseWordIsNoise) {
  const std::vector<std::string> words = {
      "a",       "an",       "and",    "are",    "as",      "at",       "be",      "by",    "for",
      "from",    "if",       "in",     "is",     "it",      "its",      "of",      "on",    "or",
      "the",     "to",       "via",    "with",   "api",     "app",      "apps",    "auth",  "build",
      "config",  "data",     "doc",    "docs",   "feature", "features", "file",    "files", "guide",
      "help",    "id",       "index",  "info",   "issue",   "issues",   "key",     "keys",  "log",
      "logs",    "model",    "models", "page",   "pages",   "role",     "roles",   "run",   "runs",
      "service", "services", "setup",  "status", "system",  "test",     "tests",   "tool",  "tools",
      "user",    "users",    "web",    "cli",    "sdk",     "repo",     "project",
  };
  // Pins the length of the list, since the loop below would not notice a word lost from it.
  ASSERT_EQ(words.size(), 70u);
  for (const std::string& word : words)
    EXPECT_TRUE(is_noise_concept(word, config::Config{})) << word;
  // Listed words with an ending added, such as "guides" for "guide", are no noise: the whole word
  // has to match.
  for (const char* near : {"apis", "guides", "projects", "setups", "systems", "tooling"})
    EXPECT_FALSE(is_noise_concept(near, config::Config{})) << near;
}

}  // namespace
}  // namespace kelvarin::filters
