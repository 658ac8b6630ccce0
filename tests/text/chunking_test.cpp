/*
 * Checks three ways of cutting a document into chunks with line numbers: at headings, in
 * overlapping windows of lines, and in windows cut further to a token budget. It also covers the
 * token estimate behind that budget and the step that attaches matching entities and terms to
 * finished chunks. Most tests walk a table of cases, compare fields with expect_chunks, then let
 * expect_well_formed recompute the ids. Where content is too long to write out, original_lines
 * rebuilds it from the source text, so the chunker's own line arithmetic is not trusted to check
 * itself.
 */
#include "text/chunking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "records/ids.hpp"

namespace kelvarin::text::chunking {
namespace {

// The same document id goes to the chunkers and to stable_chunk_id; the ids compared below match
// only because of that.
constexpr const char* kDoc = "doc:0123456789abcdef";

// The fields a test cares about; the id is checked separately against its own fields.
struct Expected {
  std::string heading;
  std::string content;
  // Line numbers count from 1 and both ends are included, so a chunk of one line has equal start
  // and end.
  uint64_t start_line;
  uint64_t end_line;
};

void expect_chunks(const std::vector<SectionChunk>& got, const std::vector<Expected>& want,
                   const std::string& name) {
  // A wrong count ends this helper before the loop can index past the shorter list. It does not
  // end the calling test, which goes on to its next check.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].heading, want[i].heading) << name << " #" << i;
    EXPECT_EQ(got[i].content, want[i].content) << name << " #" << i;
    EXPECT_EQ(got[i].start_line, want[i].start_line) << name << " #" << i;
    EXPECT_EQ(got[i].end_line, want[i].end_line) << name << " #" << i;
  }
}

// Every chunk carries the id of its own fields, no timestamp and empty lists.
void expect_well_formed(const std::vector<SectionChunk>& chunks, const std::string& name) {
  ASSERT_FALSE(chunks.empty()) << name;
  for (const SectionChunk& c : chunks) {
    // The id is recomputed from the chunk's final fields, so a chunker that changes a heading or
    // line number after making the id fails here. The line chunker's result for empty text uses
    // another id form and must not be passed to this helper.
    EXPECT_EQ(c.chunk_id,
              records::ids::stable_chunk_id(kDoc, c.heading, c.content, c.start_line, c.end_line))
        << name << ": " << c.heading;
    EXPECT_FALSE(c.timestamp.has_value()) << name;
    EXPECT_TRUE(c.key_entities.empty()) << name;
    EXPECT_TRUE(c.important_terms.empty()) << name;
    EXPECT_GE(c.end_line, c.start_line) << name;
  }
}

// Words are parted by single spaces with none at the ends, and a count of 0 gives an empty string.
std::string repeat_words(size_t words, const std::string& word = "w") {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

// The last line also ends in a line feed, which must not count as the start of another line: n
// here means exactly n lines.
std::string numbered_lines(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i)
    out += "line " + std::to_string(i) + "\n";
  return out;
}

// The original lines first..last of a text (LF breaks, CR before LF dropped), joined and trimmed.
std::string original_lines(const std::string& text, uint64_t first, uint64_t last) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The loop stops once pos reaches the end, so a closing line feed adds no empty line: "a\nb\n"
  // gives two lines. Without a final line feed, lf is set to the text's size and the rest becomes
  // the last line.
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(pos, lf - pos);
    // A carriage return is dropped only in front of a real line feed; one at the very end of the
    // text stays part of its line.
    if (!line.empty() && line.back() == '\r' && lf < text.size()) line.pop_back();
    lines.push_back(line);
    pos = lf + 1;
  }
  std::string joined;
  for (uint64_t i = first; i <= last && i <= lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i - 1];
  }
  // Trimming happens after joining, so blank lines at either end of the range vanish from the
  // content while the caller's line numbers stay as they were.
  return std::string(common::unicode::trim_white_space(joined));
}

TEST(ChunkingTest, EstimateTokens) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t expected;
  };
  // The word cases fit 1.3 tokens per word, rounded up at the end: one word gives 2, two give 3
  // (2.6), ten give 13 and a hundred give 130. Rounding each word separately would give 20 for
  // ten. In "a中b" the Han character splits the letters into two words, so 2.6 plus its own share
  // passes 3 and becomes 4.
  const Case cases[] = {
      {"empty", "", 0},
      {"one letter", "a", 2},
      {"one punctuation mark", ".", 1},
      {"two words", "hello world", 3},
      {"words and punctuation", "Hello, world!", 4},
      {"han", "中文测试", 3},
      {"hangul", "한국어", 2},
      {"ten one-letter words", "a b c d e f g h i j", 13},
      {"non-ascii letter ends a word", "café", 2},
      {"underscore and dash stay inside a word", "snake_case-word", 2},
      {"cyrillic letters are other", "Привет", 2},
      {"white space only", " \t\r\n\u3000\u00a0", 0},
      {"ideographic zero is other", "〇", 1},
      {"han ends a word", "a中b", 4},
      {"invalid bytes are other", "\xff\xfe", 1},
      {"many words", repeat_words(100), 130},
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_tokens(c.text), c.expected) << c.name;
}

TEST(ChunkingTest, Sections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {{"(document)", "", 1, 1}}},
      {"blank", "\n\n", {{"(document)", "\n\n", 1, 2}}},
      {"empty section yields nothing",
       "# A\ntext a\n## B\n## C\ntext c",
       {{"A", "text a", 1, 2}, {"C", "text c", 4, 5}}},
      {"text before the first heading",
       "intro\n# A\nbody",
       {{"(document)", "intro", 1, 1}, {"A", "body", 2, 3}}},
      {"not headings",
       "#hashtag\n####### seven\n  # indented",
       {{"(document)", "#hashtag\n####### seven\n  # indented", 1, 3}}},
      {"a lone # takes the next non-blank line as its title",
       "#   \n\nTitle\nbody",
       {{"Title", "body", 3, 4}}},
      {"heading without title and text", "# \n", {{"(document)", "# \n", 1, 1}}},
      // "\s+" crosses the line feed: "body" is the title and nothing is left under it.
      {"marks and blanks only", "#\t\u3000\nbody", {{"(document)", "#\t\u3000\nbody", 1, 2}}},
      {"line and paragraph separators stay in the title",
       "# a\u2028b\u0085c\nx",
       {{"a\u2028b\u0085c", "x", 1, 2}}},
      {"heading inside a fenced block counts",
       "```\n# in code\n```\nafter",
       {{"(document)", "```", 1, 1}, {"in code", "```\nafter", 2, 4}}},
      {"carriage returns", "# A\r\nline1\r\nline2\r\n", {{"A", "line1\r\nline2", 1, 3}}},
      {"unicode space after the marks", "#\u3000Title\nx", {{"Title", "x", 1, 2}}},
      {"six marks and a tab", "######\tSix\nx", {{"Six", "x", 1, 2}}},
      {"blank lines between headings", "# A\n\n\n# B\nb", {{"B", "b", 4, 5}}},
      {"trailing text trimmed", "# Title  \n\n  body text  \n\n", {{"Title", "body text", 1, 4}}},
  };
  for (const auto& c : cases) {
    std::vector<SectionChunk> chunks = chunk_document_sections(c.text, kDoc);
    expect_chunks(chunks, c.expected, c.name);
    expect_well_formed(chunks, c.name);
  }
}

TEST(ChunkingTest, SectionTitleMayBeEmpty) {
  std::vector<SectionChunk> chunks = chunk_document_sections("intro\n#  \t\n", kDoc);
  expect_chunks(chunks, {{"(document)", "intro", 1, 1}}, "blank title at the end");
  chunks = chunk_document_sections("# A\na\n#\u00a0\n", kDoc);
  expect_chunks(chunks, {{"A", "a", 1, 2}}, "no-break space title");
}

TEST(ChunkingTest, LineWindows) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t window;
    uint64_t overlap;
    std::vector<Expected> expected;
  };
  std::vector<Case> cases = {
      {"blank", "\n\n", 40, 10, {{"(document)", "\n\n", 1, 2}}},
      {"one line", "hello", 40, 10, {{"lines 1-1", "hello", 1, 1}}},
      {"window 0 is window 1", "a\nb", 0, 0, {{"lines 1-1", "a", 1, 1}, {"lines 2-2", "b", 2, 2}}},
      {"carriage returns become line feeds", "a\r\nb\r\n", 10, 0, {{"lines 1-2", "a\nb", 1, 2}}},
      {"blank windows are skipped",
       "a\n\n\n\nb",
       2,
       0,
       {{"lines 1-2", "a", 1, 2}, {"lines 5-5", "b", 5, 5}}},
      {"last window ends at the last line",
       "1\n2\n3\n4\n5\n",
       3,
       1,
       {{"lines 1-3", "1\n2\n3", 1, 3}, {"lines 3-5", "3\n4\n5", 3, 5}}},
      {"content is trimmed", "  a  \n\n", 5, 0, {{"lines 1-2", "a", 1, 2}}},
      {"unicode white space is trimmed",
       "\u3000\u2028a b\u00a0\u205f\n",
       5,
       0,
       {{"lines 1-1", "a b", 1, 1}}},
      {"a cut-off space character is not white space",
       "a\xe3\x80\n",
       5,
       0,
       {{"lines 1-1", "a\xe3\x80", 1, 1}}},
      {"stray continuation byte after a space character",
       "\u3000a\u3000\x80",
       5,
       0,
       {{"lines 1-1", "a\u3000\x80", 1, 1}}},
  };
  std::string hundred = numbered_lines(100);
  cases.push_back({"100 lines, window 40, overlap 10",
                   hundred,
                   40,
                   10,
                   {{"lines 1-40", original_lines(hundred, 1, 40), 1, 40},
                    {"lines 31-70", original_lines(hundred, 31, 70), 31, 70},
                    {"lines 61-100", original_lines(hundred, 61, 100), 61, 100}}});
  // The window is capped at 500 lines, leaving 100 lines for a second chunk.
  std::string six_hundred = numbered_lines(600);
  cases.push_back({"window 1000 is window 500",
                   six_hundred,
                   1000,
                   0,
                   {{"lines 1-500", original_lines(six_hundred, 1, 500), 1, 500},
                    {"lines 501-600", original_lines(six_hundred, 501, 600), 501, 600}}});
  // An overlap as large as the window would never advance, so it is cut to 39, which leaves a step
  // of 1. Starts run from 1 to 6, because 6 + 39 = 45 is the last line.
  std::string forty_five = numbered_lines(45);
  std::vector<Expected> step_one;
  for (uint64_t s = 1; s <= 6; ++s)
    step_one.push_back({"lines " + std::to_string(s) + "-" + std::to_string(s + 39),
                        original_lines(forty_five, s, s + 39), s, s + 39});
  cases.push_back({"overlap 50 with window 40 is overlap 39", forty_five, 40, 50, step_one});

  for (const auto& c : cases) {
    std::vector<SectionChunk> chunks = chunk_document_lines(c.text, kDoc, c.window, c.overlap);
    expect_chunks(chunks, c.expected, c.name);
    expect_well_formed(chunks, c.name);
  }
}

TEST(ChunkingTest, EmptyTextPerStrategy) {
  // Empty text gives the same visible fields in all three strategies, but not the same id: line
  // windows use the document id plus "::0", while sections and hybrid use the hash of the fields
  // and so agree with each other.
  std::vector<SectionChunk> lines = chunk_document_lines("", kDoc, 40, 10);
  expect_chunks(lines, {{"(document)", "", 1, 1}}, "lines");
  EXPECT_EQ(lines[0].chunk_id, std::string(kDoc) + "::0");

  std::vector<SectionChunk> hybrid = chunk_document_hybrid("", kDoc, 40, 10, 450, 800);
  expect_chunks(hybrid, {{"(document)", "", 1, 1}}, "hybrid");
  expect_well_formed(hybrid, "hybrid");

  std::vector<SectionChunk> sections = chunk_document_sections("", kDoc);
  expect_well_formed(sections, "sections");
  EXPECT_EQ(sections[0].chunk_id, hybrid[0].chunk_id);
}

TEST(ChunkingTest, HybridPassesSmallWindowsThrough) {
  std::string text = numbered_lines(100);
  // Forty such short lines hold at most 80 words, about 104 tokens, far below the budget of 450.
  // The hybrid chunker must then return the line chunks with ids and headings unchanged, without a
  // "(part" suffix.
  std::vector<SectionChunk> lines = chunk_document_lines(text, kDoc, 40, 10);
  std::vector<SectionChunk> hybrid = chunk_document_hybrid(text, kDoc, 40, 10, 450, 800);
  ASSERT_EQ(hybrid.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(hybrid[i].chunk_id, lines[i].chunk_id);
    EXPECT_EQ(hybrid[i].heading, lines[i].heading);
  }
}

// Lines of `words` one-letter words each; a line of 30 words estimates to 39 tokens.
std::string lines_of_words(std::vector<size_t> words_per_line, size_t leading_blank_lines = 0) {
  // Leading blank lines alternate between empty ones and ones holding spaces and a tab, so both
  // kinds are covered as soon as two are asked for.
  std::string out;
  for (size_t i = 0; i < leading_blank_lines; ++i)
    out += (i % 2 == 0) ? "\n" : "  \t\n";
  for (size_t words : words_per_line)
    out += repeat_words(words) + "\n";
  return out;
}

TEST(ChunkingTest, HybridCutsOversizedWindows) {
  struct Case {
    const char* name;
    std::string text;
    // The first two count lines, the last two estimated tokens.
    uint64_t window, overlap, target, max;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // lines of each chunk
    std::vector<std::string> headings;                  // checked when not empty
  };
  // Lines are added while the sum stays within the target. Eleven lines of 30 words make 429
  // tokens and a twelfth would make 468, above 450, so 40 lines split 11, 11, 11 and 7. A lone
  // line may join the next one beyond the target: 60 + 60 words are 156 tokens, over 100 but
  // within 200, whereas 60 + 120 words are 234 and stay apart. A target of 10 acts as 100, so two
  // lines (78) fit and three (117) do not; 5000 acts as 300, so seven lines (273) fit.
  const std::vector<Case> cases = {
      {"pieces of eleven lines",
       lines_of_words(std::vector<size_t>(40, 30)),
       40,
       10,
       450,
       800,
       {{1, 11}, {12, 22}, {23, 33}, {34, 40}},
       {"lines 1-40 (part 1-11)", "lines 1-40 (part 12-22)", "lines 1-40 (part 23-33)",
        "lines 1-40 (part 34-40)"}},
      {"a single line above the budget is a piece of its own",
       lines_of_words({700, 5}),
       40,
       10,
       450,
       800,
       {{1, 1}, {2, 2}},
       {}},
      {"a lone line takes its neighbour when the pair fits the maximum",
       lines_of_words({60, 60, 100}),
       40,
       0,
       100,
       200,
       {{1, 2}, {3, 3}},
       {"lines 1-3 (part 1-2)", "lines 1-3 (part 3-3)"}},
      {"a lone line stays alone when the pair exceeds the maximum",
       lines_of_words({60, 120, 60}),
       40,
       0,
       100,
       200,
       {{1, 1}, {2, 2}, {3, 3}},
       {}},
      {"target below 100 is 100",
       lines_of_words(std::vector<size_t>(6, 30)),
       40,
       0,
       10,
       0,
       {{1, 2}, {3, 4}, {5, 6}},
       {}},
      {"target above the maximum is the maximum",
       lines_of_words(std::vector<size_t>(10, 30)),
       40,
       0,
       5000,
       300,
       {{1, 7}, {8, 10}},
       {}},
      {"leading blank lines keep the pieces on their own lines",
       lines_of_words(std::vector<size_t>(38, 30), 2),
       40,
       10,
       450,
       800,
       {{3, 13}, {14, 24}, {25, 35}, {36, 40}},
       {"lines 1-40 (part 3-13)", "lines 1-40 (part 14-24)", "lines 1-40 (part 25-35)",
        "lines 1-40 (part 36-40)"}},
  };
  for (const auto& c : cases) {
    std::vector<SectionChunk> chunks =
        chunk_document_hybrid(c.text, kDoc, c.window, c.overlap, c.target, c.max);
    expect_well_formed(chunks, c.name);
    ASSERT_EQ(chunks.size(), c.pieces.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].start_line, c.pieces[i].first) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].end_line, c.pieces[i].second) << c.name << " #" << i;
      // Content is compared with the source lines the piece claims. With two leading blank lines,
      // a cut counted from trimmed text would be off by two and fail here.
      EXPECT_EQ(chunks[i].content, original_lines(c.text, chunks[i].start_line, chunks[i].end_line))
          << c.name << " #" << i;
      if (!c.headings.empty()) {
        EXPECT_EQ(chunks[i].heading, c.headings[i]) << c.name << " #" << i;
      }
    }
  }
}

// Over a mixed document: every piece holds exactly its own lines and stays within the budget,
// except single lines above it and pairs the maximum allows.
TEST(ChunkingTest, HybridPiecesStayWithinBudget) {
  std::string text;
  // The sizes mix blank lines (0), short ones and lines too big for any piece: 700 words alone
  // estimate to 910 tokens against a maximum of 300. Adding the round number varies the lengths
  // between rounds.
  const size_t sizes[] = {3, 80, 0, 250, 12, 40, 400, 1, 0, 0, 90, 30, 700, 15, 60};
  for (size_t round = 0; round < 12; ++round) {
    for (size_t words : sizes)
      text += (words ? repeat_words(words + round, round % 3 ? "word" : "中") : "  ") + "\r\n";
  }
  const uint64_t target = 120, max = 300;
  std::vector<SectionChunk> chunks = chunk_document_hybrid(text, kDoc, 30, 7, target, max);
  expect_well_formed(chunks, "mixed");
  size_t pieces = 0;
  for (const SectionChunk& c : chunks) {
    EXPECT_EQ(c.content, original_lines(text, c.start_line, c.end_line)) << c.heading;
    // A chunk without the suffix is a whole window that was not cut, so the maximum binds it, not
    // the smaller target.
    if (c.heading.find("(part") == std::string::npos) {
      EXPECT_LE(estimate_tokens(c.content), max) << c.heading;
      continue;
    }
    ++pieces;
    const uint64_t tokens = estimate_tokens(c.content);
    const uint64_t lines = c.end_line - c.start_line + 1;
    if (lines == 1) continue;  // a single line may exceed the budget
    // Two lines above the target can only be a lone line that took its neighbour, which is allowed
    // up to the maximum. Three or more lines must keep to the target.
    if (lines == 2 && tokens > target) {
      EXPECT_LE(tokens, max) << c.heading;
      continue;
    }
    EXPECT_LE(tokens, target) << c.heading;
  }
  // Without this the test would also pass if no window were ever cut.
  EXPECT_GT(pieces, 10u);
}

TEST(ChunkingTest, Enrichment) {
  auto entity = [](std::string text) {
    records::Tier1Entity e;
    e.text = std::move(text);
    return e;
  };
  auto term = [](std::string text) {
    records::RankedTerm t;
    t.term = std::move(text);
    return t;
  };
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> held;
    std::vector<std::string> entities;
    std::vector<std::string> expected;
  };
  // Matching is by plain substring without regard to case, so "AI" is found in "said". Candidates
  // are trimmed first, which leaves " x " with one byte, too short to match. The result keeps the
  // candidate's own spelling. Entries already held stay even when the content lacks them, as
  // "zeta" does, but they are sorted and freed of duplicates together with the new ones.
  const Case cases[] = {
      {"substring, case-insensitive", "She said so", {}, {"AI"}, {"AI"}},
      {"single bytes never match", "x marks x", {}, {"x", " x "}, {}},
      {"trimmed, own case kept", "rust is great", {}, {"  Rust\t"}, {"Rust"}},
      {"unicode case", "une école", {}, {"ÉCOLE"}, {"ÉCOLE"}},
      {"no word boundaries", "a party", {}, {"art"}, {"art"}},
      {"sorted without duplicates",
       "alpha beta",
       {},
       {"beta", "Alpha", "beta", "gamma"},
       {"Alpha", "beta"}},
      {"held entries join the sort",
       "alpha",
       {"zeta", "alpha", "zeta"},
       {"alpha"},
       {"alpha", "zeta"}},
      {"nothing matches", "text", {}, {"other"}, {}},
  };
  for (const auto& c : cases) {
    SectionChunk chunk;
    chunk.content = c.content;
    chunk.key_entities = c.held;
    chunk.important_terms = c.held;
    std::vector<records::Tier1Entity> entities;
    std::vector<records::RankedTerm> terms;
    // Each text goes in both as an entity and as a term, so one expected list checks both fields.
    for (const std::string& text : c.entities) {
      entities.push_back(entity(text));
      terms.push_back(term(text));
    }
    std::vector<SectionChunk> out = enrich_section_chunks({chunk}, entities, terms);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].key_entities, c.expected) << c.name;
    EXPECT_EQ(out[0].important_terms, c.expected) << c.name;
    EXPECT_EQ(out[0].content, c.content) << c.name;
  }
}

TEST(ChunkingTest, EnrichmentTestsEveryChunk) {
  // A window of 1 without overlap makes one chunk per line, so a match in one chunk that leaked
  // into the other would show.
  std::vector<SectionChunk> chunks =
      chunk_document_lines("Paris in spring\nBerlin in winter\n", kDoc, 1, 0);
  records::Tier1Entity paris;
  paris.text = "Paris";
  records::Tier1Entity berlin;
  berlin.text = "berlin";
  records::RankedTerm winter{"Winter", 0.5f, "ranker"};
  std::vector<SectionChunk> out = enrich_section_chunks(chunks, {paris, berlin}, {winter});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key_entities, std::vector<std::string>{"Paris"});
  EXPECT_TRUE(out[0].important_terms.empty());
  EXPECT_EQ(out[1].key_entities, std::vector<std::string>{"berlin"});
  EXPECT_EQ(out[1].important_terms, std::vector<std::string>{"Winter"});
  // The id is made from heading, content and line numbers, not from the lists, so enrichment must
  // leave it unchanged.
  EXPECT_EQ(out[1].chunk_id, chunks[1].chunk_id);
}

}  // namespace
}  // namespace kelvarin::text::chunking
