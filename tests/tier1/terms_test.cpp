/*
 * Pins down how words are cut from text and how four term rankers (yake, rake, textrank and cvalue
 * styles) score them. Tokenizing and sorting are tested on their own first, then each ranker runs
 * over short texts whose scores can be worked out by hand. Most scores are compared bit for bit,
 * so a change in the order of float operations can break a test even when the formula stays the
 * same. Two tests compute their expectation by a second, plainer method and compare the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "text/tokenizer.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {
namespace {

using Kind = tier1::Tier1TermRankerKind;

records::Tier1DocInput terms_doc(std::string content) {
  records::Tier1DocInput input;
  input.id = "d";
  input.content = std::move(content);
  return input;
}

struct Expected {
  std::string term;
  float score;
};

// Terms and scores in order; `tolerance` 0 means exact 32-bit equality.
void expect_terms(const std::vector<records::RankedTerm>& actual,
                  const std::vector<Expected>& expected, std::string_view source,
                  const std::string& label, float tolerance = 0.0f) {
  // Stops before an index could run past the shorter list. ASSERT leaves only this helper, so the
  // caller goes on with its next case.
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].term, expected[i].term) << label << " #" << i;
    if (tolerance == 0.0f) {
      EXPECT_EQ(actual[i].score, expected[i].score) << label << " " << expected[i].term;
    } else {
      EXPECT_NEAR(actual[i].score, expected[i].score, tolerance)
          << label << " " << expected[i].term;
    }
    EXPECT_EQ(actual[i].source, source) << label;
  }
}

std::vector<std::string> unstemmed(std::string_view text) {
  return text::tokenizer::tokenize(text, false);
}

TEST(Tier1Tokens, TokenizeWords) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // The expected list puts "and" first although 東京 precedes it in the text: Latin words are
  // collected first, then the tokens of the other scripts. Those are taken from the tokenizer, so
  // this case follows its way of cutting them.
  std::vector<std::string> cjk = {"and"};
  for (auto& t : unstemmed("東京"))
    cjk.push_back(t);
  for (auto& t : unstemmed("서울"))
    cjk.push_back(t);
  // A word needs a letter at its start and at least three characters, so "ab" and "3D" give
  // nothing and "9lives" gives "lives". Ω is not among the accepted letters, which leaves "mega".
  const std::vector<Case> cases = {
      {"Re-index the GPU_cache now", {"re-index", "the", "gpu_cache", "now"}},
      {"ab 3D", {}},
      {"Éléments Œuvre", {"éléments", "œuvre"}},
      {"Ωmega", {"mega"}},
      {"東京 and 서울", cjk},
      {"", {}},
      {"x2_y-z9 __abc 9lives", {"x2_y-z9", "abc", "lives"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenize_words(c.text), c.tokens) << c.text;
}

// The hand-written word scanner must find exactly the matches of the published pattern.
TEST(Tier1Tokens, ScannerAgreesWithTheContentWordPattern) {
  // The literal is split after \xfe because the b of "bytes" is a hex digit and would become part
  // of the escape. The stray bytes check that both methods treat invalid UTF-8 alike.
  const std::vector<std::string> texts = {
      "Plain words, with-hyphens and under_scores; 42 numbers9 a1 b22 c333",
      "Ærø Ċṡ ÿÿ Āā ſx ×÷× Ω ΩΩΩ naïve café façade ĳssel",
      "mixed\xff\xfe"
      "bytes ok\xc3 tail",
      "-lead _lead 0lead lead- x-- y__ z-_9"};
  for (const std::string& text : texts) {
    std::vector<std::string> expected;
    for (const auto& span : content_word_regex().find_all(text)) {
      expected.push_back(common::unicode::to_lower(span.in(text)));
    }
    EXPECT_EQ(tokenize_words(text), expected) << text;
  }
  // The rake pattern accepts two letters where the content word pattern wants three; neither lets
  // a word begin with a digit.
  EXPECT_TRUE(rake_token_regex().is_match("ab"));
  EXPECT_FALSE(content_word_regex().is_match("ab"));
  EXPECT_FALSE(rake_token_regex().is_match("3D"));
}

TEST(Tier1Tokens, StopwordsAndOrdering) {
  const text::tokenizer::StopwordSet stop = default_stopwords();
  // The sum holds only while no Korean word repeats one of the other 56.
  EXPECT_EQ(stop.size(), 56 + text::tokenizer::korean_stopwords().size());
  EXPECT_TRUE(stop.contains("the"));
  // The lookup is case-sensitive, so words have to be lowercased before they are checked.
  EXPECT_FALSE(stop.contains("The"));

  std::vector<records::RankedTerm> many;
  // Scores run from 0 to 14 and the list is cut to 12, so t14 down to t3 stay and t0 to t2 drop
  // out.
  for (int i = 0; i < 15; ++i)
    many.push_back({"t" + std::to_string(i), float(i), "x"});
  const auto best = sorted_terms(many);
  ASSERT_EQ(best.size(), 12u);
  EXPECT_EQ(best.front().term, "t14");
  EXPECT_EQ(best.back().term, "t3");

  const auto three = sorted_terms({{"a", 1.0f, "x"}, {"b", 3.0f, "x"}, {"c", 1.0f, "x"}});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].term, "b");
  EXPECT_EQ(three[1].term, "a");  // equal scores keep their order
  EXPECT_EQ(three[2].term, "c");
}

TEST(Tier1Rankers, NamesAndChoiceByKind) {
  EXPECT_EQ(term_ranker_for(Kind::Yake).name(), "yake-style");
  EXPECT_EQ(term_ranker_for(Kind::Rake).name(), "rake-style");
  EXPECT_EQ(term_ranker_for(Kind::Cvalue).name(), "cvalue-style");
  EXPECT_EQ(term_ranker_for(Kind::Textrank).name(), "textrank-style");
  for (Kind kind : {Kind::Yake, Kind::Rake, Kind::Cvalue, Kind::Textrank}) {
    EXPECT_TRUE(term_ranker_for(kind).rank_terms(terms_doc("")).empty());
  }
}

TEST(Tier1Rankers, YakeStyle) {
  struct Case {
    std::string text;
    std::vector<Expected> terms;
  };
  // The sentence count shows in the numbers: "alpha beta" gives 200 and 150, while "alpha. beta"
  // gives three quarters of each, 150 and 112.5. All the values are exact in binary, so they can
  // be compared without a tolerance.
  const std::vector<Case> cases = {
      {"Alpha beta. Alpha gamma!", {{"alpha", 200.0f}, {"beta", 65.625f}, {"gamma", 46.875f}}},
      {"it is the one", {{"one", 150.0f}}},
      {"the and of", {}},
      // One sentence without a mark; a trailing '.' adds none; 。 does not end a sentence.
      {"alpha beta", {{"alpha", 200.0f}, {"beta", 150.0f}}},
      {"alpha beta.", {{"alpha", 200.0f}, {"beta", 150.0f}}},
      {"alpha。beta", {{"alpha", 200.0f}, {"beta", 150.0f}}},
      {"alpha. beta", {{"alpha", 150.0f}, {"beta", 112.5f}}},
  };
  const YakeStyleTermRanker ranker;
  for (const Case& c : cases)
    expect_terms(ranker.rank_terms(terms_doc(c.text)), c.terms, "yake-style", c.text);
}

TEST(Tier1Rankers, RakeStyle) {
  struct Case {
    std::string text;
    std::vector<Expected> terms;
  };
  // A word scores its summed phrase lengths divided by its count, and a phrase adds up its words:
  // two words give 2 + 2 = 4, three give 9. Stopwords end a phrase but a full stop does not, so
  // "cache. cache" is one phrase: (2 + 2) / 2 = 2 for each word, 4 together. The six-word phrase
  // is dropped whole. Length is measured in bytes: "abc" and "éa" have 3 and are dropped, "éé" has
  // 4 and stays.
  const std::vector<Case> cases = {
      {"memory index and query cache", {{"memory index", 4.0f}, {"query cache", 4.0f}}},
      {"fast memory index and cache", {{"fast memory index", 9.0f}, {"cache", 1.0f}}},
      {"cache. cache", {{"cache cache", 4.0f}}},
      {"alpha bravo charlie delta echo foxtrot and golf hotel", {{"golf hotel", 4.0f}}},
      {"abc", {}},
      {"éa", {}},
      {"éé", {{"éé", 1.0f}}},
      {"서울 대학교 東京", {}},
  };
  const RakeStyleTermRanker ranker;
  for (const Case& c : cases)
    expect_terms(ranker.rank_terms(terms_doc(c.text)), c.terms, "rake-style", c.text);
}

TEST(Tier1Rankers, TextRankStyle) {
  struct Case {
    std::string text;
    std::vector<Expected> terms;
  };
  // The numbers fit a damping of 0.85 and links between words up to two places apart. In the
  // four-word text basil has three links and amber two, hence 1.181 against 0.819. "memory" stands
  // two places from itself and so links to itself, which lifts it above the even 1.0 of a plain
  // triangle. Two words left after a stopword give nothing.
  const std::vector<Case> cases = {
      {"alpha beta gamma", {{"alpha", 1.0f}, {"beta", 1.0f}, {"gamma", 1.0f}}},
      {"amber basil cedar dill",
       {{"basil", 1.181f}, {"cedar", 1.181f}, {"amber", 0.819f}, {"dill", 0.819f}}},
      {"memory index memory cache", {{"memory", 1.248f}, {"index", 0.876f}, {"cache", 0.876f}}},
      {"the memory index", {}},
  };
  const TextRankStyleTermRanker ranker;
  for (const Case& c : cases) {
    expect_terms(ranker.rank_terms(terms_doc(c.text)), c.terms, "textrank-style", c.text, 0.0005f);
  }
  // Symmetric words end with bit-identical scores.
  const auto terms = ranker.rank_terms(terms_doc("amber basil cedar dill"));
  EXPECT_EQ(terms[0].score, terms[1].score);
  EXPECT_EQ(terms[2].score, terms[3].score);
}

TEST(Tier1Rankers, CValueStyle) {
  struct Case {
    std::string text;
    std::vector<Expected> terms;
  };
  // The score is log2(words) times the count less the mean count of the longer candidates around
  // it. "query cache" occurs twice inside three longer candidates seen once each: 1 x (2 - 1) = 1.
  // "cache query" occurs once, gets 1 - 1 = 0 and is dropped. Stopwords are not filtered, and a
  // single word is no candidate.
  const std::vector<Case> cases = {
      {"query cache query cache", {{"query cache query cache", 2.0f}, {"query cache", 1.0f}}},
      {"memory index build", {{"memory index build", std::log2(3.0f)}}},
      {"memory", {}},
      {"the memory", {{"the memory", 1.0f}}},
  };
  const CValueStyleTermRanker ranker;
  for (const Case& c : cases)
    expect_terms(ranker.rank_terms(terms_doc(c.text)), c.terms, "cvalue-style", c.text);
  EXPECT_NEAR(std::log2(3.0f), 1.585f, 0.001f);
}

// The nesting step counts each (container, contained) pair once, by plain containment: checked
// against the direct comparison of every candidate with every other on a longer text.
TEST(Tier1Rankers, CValueNestingMatchesTheDirectComparison) {
  const std::string text =
      "index cache index cache build index the cache index build the index cache the index "
      "cache build cache index index cache build the cache";
  const std::vector<std::string> tokens = tokenize_words(text);
  std::vector<std::pair<std::string, uint64_t>> candidates;
  for (size_t n = 2; n <= 4; ++n) {
    // Written as s + n <= size because size - n would wrap around for a text shorter than n words.
    for (size_t s = 0; s + n <= tokens.size(); ++s) {
      std::string gram;
      for (size_t i = s; i < s + n; ++i)
        gram += (i > s ? " " : "") + tokens[i];
      // A linear search keeps the candidates in order of first appearance, which decides the order
      // of equal scores after sorting.
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&](const auto& c) { return c.first == gram; });
      if (it == candidates.end()) {
        candidates.push_back({gram, 1});
      } else {
        ++it->second;
      }
    }
  }
  std::vector<records::RankedTerm> expected;
  for (const auto& [t, f] : candidates) {
    uint64_t s = 0, m = 0;
    for (const auto& [u, g] : candidates) {
      // The size test keeps a candidate from containing itself. However often t occurs inside u, u
      // adds its count once.
      if (u.size() > t.size() && u.find(t) != std::string::npos) {
        s += g;
        ++m;
      }
    }
    // A candidate with no container has m == 0; the guard avoids 0/0, and its whole count is then
    // scored.
    const float mean = m == 0 ? 0.0f : float(s) / float(m);
    const float k = float(common::unicode::split_white_space(t).size());
    const float score = std::log2(k) * std::max(float(f) - mean, 0.0f);
    if (score > 0.0f) expected.push_back({t, score, "cvalue-style"});
  }
  expected = sorted_terms(expected);
  const auto actual = CValueStyleTermRanker().rank_terms(terms_doc(text));
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].term, expected[i].term);
    // Exact equality, so the ranker has to do the same float steps as the loop above.
    EXPECT_EQ(actual[i].score, expected[i].score);
  }
}

}  // namespace
}  // namespace kelvarin::tier1
