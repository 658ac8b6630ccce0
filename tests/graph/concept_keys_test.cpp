#include "graph/concept_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvarin::graph {
namespace {

TEST(ConceptKeysTest, NormalizeConcept) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"dash and underscore become blanks", "Foo-Bar_baz", "foo bar baz"},
      {"trim and transliterate", "  Café ", "cafe"},
      {"decomposed accent composes first", "Cafe\u0301", "cafe"},
      {"mixed separators", "API_Key-Store", "api key store"},
      {"trailing blank from a dash stays", "x-", "x "},
      {"runs are not collapsed", "a--b", "a  b"},
      {"unicode white space trimmed", "\u3000Deploy Guide\u00a0", "deploy guide"},
      {"accented capitals", "ÉCOLE Ñandú", "ecole nandu"},
      {"no transliteration", "a\U0001F600", "a[?]"},
      {"transliteration capitals are lower-cased", "Æsir", "aesir"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_concept(c.input), c.expected) << c.name;
}

TEST(ConceptKeysTest, NormalizeConceptGivesAsciiForOtherScripts) {
  for (const char* text : {"中文", "Привет", "한국어"}) {
    std::string key = normalize_concept(text);
    EXPECT_FALSE(key.empty()) << text;
    for (char c : key) {
      EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << text;
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
    }
    EXPECT_EQ(normalize_concept(text), key) << text << ": deterministic";
  }
}

TEST(ConceptKeysTest, ConceptFromLinkTarget) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"wiki target", "Deploy Guide", "deploy guide"},
      {"markdown target with anchor", "docs/deploy-guide.md#steps", "deploy guide"},
      {"https", "https://example.com/deploy-guide", std::nullopt},
      {"http", "http://example.com", std::nullopt},
      {"mailto", "mailto:someone@example.com", std::nullopt},
      {"tel", "tel:+123456", std::nullopt},
      {"upper-case scheme is not excluded", "HTTPS://example.com/x", "x"},
      {"blanks only", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"anchor only", "#section", std::nullopt},
      {"trailing slash", "notes/", "notes"},
      {"several trailing slashes", "notes///", "notes"},
      {"root only", "/", std::nullopt},
      {"page with heading", "Page#Heading", "page"},
      {"final extension only", "a/b.tar.gz", "b.tar"},
      {"leading dot is no extension", ".env", ".env"},
      {"dotted name in a folder", "config/.env.local", ".env"},
      {"pipe is an ordinary character", "Page|Alias", "page|alias"},
      {"parent component keeps the text", "a/..", "a/.."},
      {"blanks around", "  docs/guide.md  ", "guide"},
      {"blanks before the anchor", "Setup Notes #intro", "setup notes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(concept_from_link_target(c.target), c.expected) << c.name;
}

TEST(ConceptKeysTest, RelPath) {
  struct Case {
    const char* name;
    std::string base;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"under the base", "/w", "/w/docs/a.md", "docs/a.md"},
      {"outside the base", "/w", "/other/a.md", "/other/a.md"},
      {"whole components only", "/w", "/wx/a.md", "/wx/a.md"},
      {"equal to the base", "/w", "/w", ""},
      {"base with trailing slash", "/w/", "/w/a.md", "a.md"},
      {"current directory base", ".", "./docs/a.md", "docs/a.md"},
      {"empty base drops a leading ./", "", "./docs/a.md", "docs/a.md"},
      {"relative base", "work", "work/a/b.md", "a/b.md"},
      {"invalid utf-8 replaced", "/w", "/w/a\xff.md", "a\uFFFD.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rel_path(c.base, c.path), c.expected) << c.name;
}

TEST(ConceptKeysTest, NormalizeHeading) {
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
}  // namespace kelvarin::graph
