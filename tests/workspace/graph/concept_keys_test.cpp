/*
 * Pins down the keys and texts by which the workspace graph knows its pages, link targets, paths
 * and headings. The tables run fixed inputs against exact outputs and print the row's name or
 * input on a failure. Concept keys come out in one folded form whether they start from a name or
 * from a link target, which lets a link meet the page it means. Path texts follow a stricter rule:
 * bytes that are not UTF-8 must survive the trip to text and back, and two different names must
 * not end in one text.
 */
#include "workspace/graph/concept_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::workspace::graph {
namespace {

// The results depend on the order of steps. The ends are trimmed before dashes and underscores
// become blanks, so "x-" keeps its new blank and gives "x ". Lower-casing has to reach the letters
// that transliteration makes, or "Æsir" would keep a capital in its key.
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
      // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass
      // the comparison.
      EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << text;
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
    }
    // Keys made by separate calls are compared with each other, so the same text has to give the
    // same bytes again.
    EXPECT_EQ(normalize_concept(text), key) << text << ": deterministic";
  }
}

TEST(ConceptKeysTest, ConceptFromLinkTarget) {
  struct Case {
    const char* name;
    std::string target;
    // No value means that the target names no concept. "#section" has nothing left once the anchor
    // is cut and gives this, not an empty key.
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
      {"invalid utf-8 escaped", "/w", "/w/a\xff.md", "a\uFFFDFF.md"},
      {"outside the base, escaped", "/w", "/o\xff/a.md", "/o\uFFFDFF/a.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rel_path(c.base, c.path), c.expected) << c.name;
}

// A path's text: valid UTF-8 as it is unless it reads as an escape; anything else escaped byte
// by byte, and given back whole by path_bytes.
TEST(ConceptKeysTest, PathText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "docs/a.md", "docs/a.md"},
      {"valid with percent signs", "x%E9 100%.md", "x%E9 100%.md"},
      {"valid non-ASCII", "caf\xc3\xa9.md", "caf\xc3\xa9.md"},
      {"valid U+FFFD alone (the lossy form)", "x\uFFFD.md", "x\uFFFD.md"},
      {"valid U+FFFD and lower-case digits", "x\uFFFDe9.md", "x\uFFFDe9.md"},
      {"valid U+FFFD and one digit", "x\uFFFDE", "x\uFFFDE"},
      {"one bad byte", "x\xe9.md", "x\uFFFDE9.md"},
      {"another bad byte", "x\xe8.md", "x\uFFFDE8.md"},
      {"a cut sequence and a stray continuation", "\xe2\x82 \x80", "\uFFFDE2\uFFFD82 \uFFFD80"},
      {"bad byte at the end", "a/b\xff", "a/b\uFFFDFF"},
      {"percent kept beside a bad byte", "x%\xe9.md", "x%\uFFFDE9.md"},
      {"valid text that reads as an escape", "x\uFFFDE9.md", "x\uFFFDEF\uFFFDBF\uFFFDBDE9.md"},
      {"U+FFFD beside a bad byte", "\uFFFD\xe9", "\uFFFDEF\uFFFDBF\uFFFDBD\uFFFDE9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_text(c.bytes), c.text) << c.name;
    EXPECT_EQ(path_bytes(path_text(c.bytes)), c.bytes) << c.name;
  }
}

// No two names share a text, among names built to meet: every name of up to three bytes over an
// alphabet of ASCII, the bytes of U+FFFD and of "é", and bytes that are never UTF-8.
TEST(ConceptKeysTest, PathTextsOfDifferentNamesDiffer) {
  const std::string alphabet = "E9%\xef\xbf\xbd\xc3\xa9\xe9\xff";
  std::vector<std::string> names = {""};
  // Each round extends only the names of the round before, those from begin to end. With ten bytes
  // in the alphabet this gives 1 + 10 + 100 + 1000 = 1111 names.
  for (size_t begin = 0, length = 0; length < 3; ++length) {
    // The end is fixed before the inner loop appends, otherwise the loop would go on to extend its
    // own new names.
    const size_t end = names.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet)
        names.push_back(names[i] + c);
    }
    begin = end;
  }
  // Names made of whole escapes and the valid texts they could be taken for.
  for (const std::string& name : std::vector<std::string>(names)) {
    // The loop walks a copy of the list, because appending to names may move its elements.
    names.push_back("x" + name + ".md");
    names.push_back(path_text(name));
    names.push_back(path_text(path_text(name)));
  }
  // Some names arise twice, since path_text("E") is "E" again. A repeat would look like a
  // collision below, and unique removes only neighbours, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::map<std::string, std::string> seen;
  for (const std::string& name : names) {
    const std::string text = path_text(name);
    ASSERT_TRUE(common::unicode::is_valid_utf8(text)) << name;
    // emplace leaves an existing entry as it is and reports false, which here means that an
    // earlier, different name already gave this text.
    const auto [at, inserted] = seen.emplace(text, name);
    EXPECT_TRUE(inserted) << "two names give " << text;
    EXPECT_EQ(path_bytes(text), name);
  }
}

TEST(ConceptKeysTest, NormalizeHeading) {
  struct Case {
    const char* heading;
    const char* expected;
  };
  // Where several keywords fit, a fixed precedence decides: "Setup and config" gives "setup", not
  // "configuration". A heading without a keyword stays as its trimmed, lower-cased self and keeps
  // its accents, unlike a concept key: "ÉTAPES" becomes "étapes".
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
}  // namespace kelvarin::workspace::graph
