/*
 * Checks which concept keys is_noise_concept rejects as too common or too slight to be useful. A
 * key is noise if it is shorter than three bytes, all digits, on a fixed word list, or among the
 * configured stopwords. The first test covers each rule and the second probes the word list with
 * near misses.
 */
#include "workspace/filters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::workspace::filters {
namespace {

TEST(FiltersTest, IsNoiseConcept) {
  workspace::config::Config with_stopwords;
  // Written untidily on purpose: the entries are trimmed and lower-cased before comparing, and the
  // empty one must not matter.
  with_stopwords.stopwords = {" Deploy ", "", "Release Notes"};
  const workspace::config::Config none;
  struct Case {
    const char* name;
    std::string concept_key;
    // Points at one of the two configs above, which therefore have to outlive the table.
    const workspace::config::Config* config;
    bool expected;
  };
  // Length is counted in bytes, not characters: "é" is one character but two bytes in UTF-8, so it
  // is noise, while "abc" just passes. Normalising is one-sided: the stopword " Deploy " matches
  // "deploy", but the key " deploy" is compared as it stands and does not match.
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

TEST(FiltersTest, FixedNoiseWords) {
  // Words from each region of the fixed list, and near misses that must stay concepts: only the
  // exact lower-case word is noise.
  struct Case {
    const char* name;
    std::string concept_key;
    bool expected;
  };
  // Every key here has at least three bytes and none is all digits, so the length and digit rules
  // cannot decide a case. The near misses rule out matching by prefix, by substring, by stem or
  // without regard to case. The Cyrillic look-alike differs from "docs" only in its bytes.
  const Case cases[] = {
      {"function word", "the", true},
      {"function word", "and", true},
      {"function word", "from", true},
      {"function word", "via", true},
      {"function word", "with", true},
      {"function word", "its", true},
      {"product word", "api", true},
      {"product word", "app", true},
      {"product word", "apps", true},
      {"product word", "auth", true},
      {"product word", "config", true},
      {"product word", "doc", true},
      {"product word", "docs", true},
      {"product word", "features", true},
      {"product word", "index", true},
      {"product word", "service", true},
      {"product word", "services", true},
      {"product word", "setup", true},
      {"product word", "status", true},
      {"product word", "system", true},
      {"product word", "web", true},
      {"product word", "cli", true},
      {"product word", "sdk", true},
      {"product word", "repo", true},
      {"product word, last of the list", "project", true},
      {"plural not in the list", "apis", false},
      {"plural not in the list", "configs", false},
      {"plural not in the list", "guides", false},
      {"plural not in the list", "projects", false},
      {"plural not in the list", "repos", false},
      {"plural not in the list", "setups", false},
      {"plural not in the list", "statuses", false},
      {"plural not in the list", "systems", false},
      {"upper-case first letter", "Docs", false},
      {"all capitals", "API", false},
      {"all capitals, function word", "THE", false},
      {"mixed case", "Setup", false},
      {"trailing blank", "docs ", false},
      {"leading blank", " api", false},
      {"blank inside", "doc s", false},
      {"two noise words with a blank", "api docs", false},
      {"hyphenated", "set-up", false},
      {"trailing punctuation", "repo.", false},
      {"extension", "tooling", false},
      {"extension", "projector", false},
      {"extension", "without", false},
      {"extension", "documentation", false},
      {"extension", "configuration", false},
      {"prefix of a noise word", "proj", false},
      {"three-letter prefix of a noise word", "fro", false},
      {"look-alike with a Cyrillic o", "d\u043ecs", false},
  };
  // Without stopwords, a true result can come only from the fixed list.
  const workspace::config::Config none;
  // Many cases share a name, so the key is printed as well to tell which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(is_noise_concept(c.concept_key, none), c.expected) << c.name << ": " << c.concept_key;
}

}  // namespace
}  // namespace kelvarin::workspace::filters
