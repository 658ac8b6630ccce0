/*
 * Checks the search for correction cues such as "instead of", "replaces" or "no longer", and what
 * is read from the text around them. The tables begin with the plain word search, go on to whether
 * a text corrects something and which old value it names, and end with cutting the cue and what
 * follows off a phrase. Positions are byte offsets, which matters for the rows with non-ASCII
 * letters.
 */
#include "facts/semantic_relations/cues.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvarin::facts::semantic_relations {
namespace {

// An odd number of double quotes before a match means it lies inside a quotation, and the search
// moves on. In the row expecting 19, the first "instead of" has three quotes before it and the
// second has four. "é formerly" gives 3 because é takes two bytes and the blank one.
TEST(CueWordsTest, FindsWholeWordsOutsideQuotes) {
  struct Case {
    std::string text;
    std::string word;
    std::optional<size_t> expected;
  };
  const Case cases[] = {
      {"we use redis instead of memcached", "instead of", 13},
      {"unformerly formerly", "formerly", 11},  // the first is inside a word
      {"formerly", "formerly", 0},
      {"formerly2", "formerly", std::nullopt},
      {"é formerly", "formerly", 3},
      {"éformerly", "formerly", std::nullopt},  // a letter of any script joins the word
      {"say \"use a instead of b\" now", "instead of", std::nullopt},  // odd quotes before
      {"say \"x\" instead of y", "instead of", 8},                     // even quotes before
      {"\"a\" \"b instead of\" instead of c", "instead of", 19},
      {"no cue here", "supersedes", std::nullopt},
      {"", "supersedes", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_cue_word(c.text, c.word), c.expected) << c.text;
}

// Capitals do not hide a cue, but double quotes around it do, as in the whole-word search.
TEST(CueWordsTest, CorrectionCueOnLowerCasedText) {
  EXPECT_TRUE(has_correction_cue("We now use MySQL, NO LONGER Postgres."));
  EXPECT_TRUE(has_correction_cue("This supersedes the old policy."));
  EXPECT_FALSE(has_correction_cue("We use Postgres for storage."));
  EXPECT_FALSE(has_correction_cue("He said \"no longer\" twice."));
}

// There are three outcomes: a named old value, a cue with nothing usable after it (empty), and no
// cue or only a vague reference such as "it" or "the old policy" (unnamed). A vague reference does
// not end the search, so a later "replaces Redis" still names "redis". The value stops at a
// punctuation mark and loses its quotes.
TEST(CueWordsTest, CueReference) {
  struct Case {
    std::string text;
    CueReference expected;
  };
  const Case cases[] = {
      {"We now use MySQL, no longer Postgres.", CueReference::unnamed()},  // not a reference cue
      {"Supersedes: the old policy", CueReference::unnamed()},
      {"Supersedes: the old policy; replaces Redis.", CueReference::named("redis")},
      {"This replaces \"Redis\", which was slow.", CueReference::named("redis")},
      {"We use MySQL instead of 'Postgres 15'!", CueReference::named("postgres 15")},
      {"Storage changed from Postgres to MySQL", CueReference::named("postgres to mysql")},
      {"moved from", CueReference::empty()},
      {"replaced by   ", CueReference::empty()},
      {"replaces ', then", CueReference::empty()},
      {"This supersedes it.", CueReference::unnamed()},
      {"This supersedes the previous decision.", CueReference::unnamed()},
      {"Replaces the former owner", CueReference::unnamed()},
      {"It replaces the cache layer", CueReference::named("the cache layer")},
      {"nothing to see", CueReference::unnamed()},
  };
  for (const auto& c : cases) {
    const CueReference got = cue_reference(c.text);
    // Kind and value are checked apart, so a failure shows which of them differs.
    EXPECT_EQ(got.kind, c.expected.kind) << c.text;
    EXPECT_EQ(got.value, c.expected.value) << c.text;
  }
}

// A cue at the very start cuts nothing, since the phrase would be left empty. Only blanks are
// trimmed at the cut, so "redis," keeps its comma.
TEST(CueWordsTest, StripCorrectionCueTail) {
  struct Case {
    std::string phrase;
    std::string expected;
  };
  const Case cases[] = {
      {"postgres instead of mysql", "postgres"},
      {"Postgres Instead Of MySQL", "Postgres"},
      {"instead of mysql", "instead of mysql"},  // nothing before the cue
      {"  instead of mysql  ", "instead of mysql"},
      {"redis, formerly memcached, replaces x", "redis,"},  // the earliest cue cuts
      {"no cue at all ", "no cue at all"},
      // "İ" lower-cases to two characters; the cut still lands before the cue as written.
      {"İstanbul db instead of mysql", "İstanbul db"},
      {"İİİ x no longer y", "İİİ x"},
  };
  // Each "İ" takes two bytes but three once lower-cased, so in the last row an offset found in
  // lower-cased text lies three bytes too far for the original.
  for (const auto& c : cases)
    EXPECT_EQ(strip_correction_cue_tail(c.phrase), c.expected) << c.phrase;
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
