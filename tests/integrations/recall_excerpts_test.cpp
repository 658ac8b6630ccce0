// The excerpt helpers of recall, hook retrieval and the MCP search tool: query terms, byte cuts on
// character boundaries, recorder headers, the window around the best line, and the best lines of
// a text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "integrations/recall.hpp"
#include "records/document.hpp"

namespace kelvarin::integrations::recall {
namespace {

TEST(RecallExcerptsTest, QueryTerms) {
  struct Case {
    std::string text;
    TermSet terms;
  };
  const std::vector<Case> cases = {
      // Hyphens and underscores join words; a capitalised stopword and two-letter words go.
      {"The well-known snake_case id is OK", {"well-known", "snake_case"}},
      // Only stopwords and short words: nothing.
      {"What was that about? Before, without: and/or", {}},
      // Only ASCII capitals are lowered: a capital umlaut stays one.
      {"ÄRGER über Straße", {"Ärger", "über", "straße"}},
      // Every other character separates on its own; duplicates fall together.
      {"release--v2 #42 a,b Release--V2", {"release--v2"}},
      // An ill-formed byte separates like any other non-word character.
      {"alpha\xff"
       "beta",
       {"alpha", "beta"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_terms(c.text), c.terms) << c.text;
  }
  EXPECT_EQ(excerpt_terms("heron nests", {"Old-Mill pond", "is"}),
            (TermSet{"heron", "nests", "old-mill", "pond"}));
}

TEST(RecallExcerptsTest, ChunkScoreCountsEachTermOnce) {
  records::SectionChunk chunk;
  chunk.heading = "Heron Notes";
  chunk.content = "The heron nests. The heron fishes.";
  EXPECT_EQ(chunk_score(chunk, {"heron", "notes", "otter"}), 2u);
  // The heading and the content do not run together.
  EXPECT_EQ(chunk_score(chunk, {"notesthe"}), 0u);
}

TEST(RecallExcerptsTest, TruncateUtf8) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"fits   ", 7, "fits   "},           // within the budget: unchanged, blanks kept
      {"one two three", 8, "one two..."},  // blanks before the cut go
      {"abc", 0, "..."},                   // budget 0
      {"", 0, ""},
      {"ab\xC3\xA9xyz", 3, "ab..."},   // é straddles the budget: dropped whole
      {"ab\xE2\x82\xAC", 4, "ab..."},  // € (3 bytes) straddles
      {"ab\xE2\x82\xAC"
       "d",
       5, "ab\xE2\x82\xAC..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_utf8(c.text, c.budget), c.out) << c.text << " / " << c.budget;
  }
}

TEST(RecallExcerptsTest, SkipRecorderHeader) {
  const std::string text = "Claude Code session capture\r\nMemory type: fact\nThe heron nests.\n";
  AfterHeader rest = skip_recorder_header(text, {"heron"}, 5);
  EXPECT_EQ(rest.text, "The heron nests.\n");
  EXPECT_EQ(rest.first_line, 7u);
  // A header line that mentions a term stops the skipping at once.
  rest = skip_recorder_header(text, {"session"}, 5);
  EXPECT_EQ(rest.text, text);
  EXPECT_EQ(rest.first_line, 5u);
  // Leading blanks do not hide a header; a lower-case prefix is no header.
  EXPECT_EQ(skip_recorder_header("   Codex run\nbody", {}, 1).text, "body");
  EXPECT_EQ(skip_recorder_header("codex run\nbody", {}, 1).text, "codex run\nbody");
  // Only header lines: the text as it is.
  const std::string headers = "Codex run\nGemini CLI hook\n";
  EXPECT_EQ(skip_recorder_header(headers, {}, 1).text, headers);
  EXPECT_EQ(skip_recorder_header("", {}, 1).first_line, 1u);
}

TEST(RecallExcerptsTest, BoundedWindowOfShortTexts) {
  BoundedWindow window = bounded_window("", 3, {});
  EXPECT_EQ(window.text, "");
  EXPECT_FALSE(window.start_line);
  EXPECT_FALSE(window.end_line);

  // Trailing blank lines count as lines although the text loses them.
  window = bounded_window("alpha\nbeta\n\n\n", 0, {});
  EXPECT_EQ(window.text, "alpha\nbeta");
  EXPECT_EQ(window.start_line, 1u);
  EXPECT_EQ(window.end_line, 4u);
  EXPECT_FALSE(window.truncated);

  // Exactly the budget: whole; one byte more: a window.
  const std::string line(99, 'x');
  std::string exact;
  for (int i = 0; i < 16; ++i)
    exact += line + "\n";  // 16 x 100 = 1600 bytes
  window = bounded_window(exact, 10, {});
  EXPECT_FALSE(window.truncated);
  EXPECT_EQ(window.start_line, 10u);
  EXPECT_EQ(window.end_line, 25u);
  window = bounded_window(exact + "y", 10, {});
  EXPECT_TRUE(window.truncated);
  EXPECT_LE(window.text.size(), kWindowBudget);
}

TEST(RecallExcerptsTest, BoundedWindowGrowsAroundTheBestLine) {
  // 40 lines of 99 bytes; the term sits in line 20 (from 0).
  std::vector<std::string> lines(40, std::string(99, 'x'));
  lines[20] = "the heron" + std::string(90, ' ');
  auto joined = [&] {
    std::string text;
    for (const std::string& l : lines)
      text += l + "\n";
    return text;
  };
  BoundedWindow window = bounded_window(joined(), 1, {"heron"});
  // 16 lines of 100 bytes fit (15 separators): down first, then up, in turn.
  EXPECT_EQ(window.start_line, 14u);
  EXPECT_EQ(window.end_line, 29u);
  EXPECT_TRUE(window.truncated);
  EXPECT_NE(window.text.find("the heron"), std::string::npos);

  // The best line first: the window only grows down; last: only up.
  lines[20] = std::string(99, 'x');
  lines[0] = "heron";
  window = bounded_window(joined(), 1, {"heron"});
  EXPECT_EQ(window.start_line, 1u);
  EXPECT_EQ(window.end_line, 16u);
  lines[0] = std::string(99, 'x');
  lines[39] = "heron";
  window = bounded_window(joined(), 1, {"heron"});
  EXPECT_EQ(window.end_line, 40u);
  EXPECT_EQ(window.start_line, 25u);

  // One line longer than the window: cut to the budget with "...".
  window = bounded_window(std::string(5000, 'z'), 7, {});
  EXPECT_EQ(window.text.size(), kWindowBudget);
  EXPECT_TRUE(window.text.ends_with("..."));
  EXPECT_TRUE(window.truncated);
  EXPECT_EQ(window.start_line, 7u);
  EXPECT_EQ(window.end_line, 7u);
}

TEST(RecallExcerptsTest, RelevantExcerpt) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::size_t budget;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no term: the first two non-blank lines, trimmed", "\n  first  \n\nsecond\nthird\n", "otter",
       100, "first\nsecond"},
      {"three best lines in text order; the earlier of equals wins",
       "heron one\nheron mill two\nnothing\nheron three\nheron four\nheron mill five\n",
       "heron mill", 100, "heron one\nheron mill two\nheron mill five"},
      {"empty", "", "heron", 100, ""},
      {"all blank", " \n\t\n", "heron", 100, ""},
      {"cut to the budget", "the heron nests by the old mill\n", "heron", 10, "the heron..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relevant_excerpt(c.text, c.query, {}, c.budget), c.out) << c.name;
  }
  // Matched terms add their own words.
  EXPECT_EQ(relevant_excerpt("alpha\nbeta otter\ngamma\n", "zzz", {"Otter"}, 100), "beta otter");
}

}  // namespace
}  // namespace kelvarin::integrations::recall
