/*
 * Checks how query text becomes term lists, and how two caches spare that work. The text is cut to
 * 4096 bytes and looked up as it stands; on a miss it is normalized and looked up again by that
 * form, and a second miss builds the terms, at most 128, and their expansion. A full miss fills
 * both caches. Tests that count entries make their own caches, so that the sizes start at zero;
 * calls without a cache argument use the process-wide ones. Further tests cover the word forms
 * tied to the terms and concurrent callers.
 */
#include "query/query_terms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "query/classification.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::query::query_terms {
namespace {

// A text of exactly n bytes that is one long word, so every cut changes its normal form.
std::string filler(size_t n) {
  std::string s;
  while (s.size() < n)
    s += "kq";
  // The loop overshoots by one byte when n is odd: for 4095 the text grows to 4096 bytes and is
  // cut back here.
  s.resize(n);
  return s;
}

// Distinct words that no stemmer changes and no lexicon expands: "xq" and three consonants.
std::vector<std::string> nonsense_words(size_t count) {
  static constexpr std::string_view kLetters = "bcdfghjkmnp";
  std::vector<std::string> words;
  // The counter is read as three digits in base 11, so 0 gives xqbbb and 12 gives xqbcc. Words
  // would repeat after 1331, far above the 300 that the tests ask for at most.
  for (size_t i = 0; words.size() < count; ++i) {
    std::string w = "xq";
    w += kLetters[i / (kLetters.size() * kLetters.size()) % kLetters.size()];
    w += kLetters[i / kLetters.size() % kLetters.size()];
    w += kLetters[i % kLetters.size()];
    words.push_back(std::move(w));
  }
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A character that would cross the limit is dropped whole: three bytes starting at 4094 would end
// at 4097, so only 4094 bytes are kept.
TEST(CutQueryTest, KeepsAtMost4096BytesAndWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x99\x82";
  struct Case {
    const char* name;
    std::string text;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"short", "hello", 5},
      {"exactly 4096", filler(4096), 4096},
      {"4097 ASCII", filler(4097), 4096},
      {"far longer", filler(10000), 4096},
      {"two-byte character at 4095", filler(4095) + e_acute + "x", 4095},
      {"two-byte character ends at 4096", filler(4094) + e_acute + "x", 4096},
      {"three-byte character at 4094", filler(4094) + euro, 4094},
      {"three-byte character at 4095", filler(4095) + euro, 4095},
      {"four-byte character at 4093", filler(4093) + emoji, 4093},
      {"four-byte character ends at 4096", filler(4092) + emoji + "x", 4096},
      // Ill-formed text: stray continuation bytes belong to no character.
      {"stray continuation bytes", filler(4090) + std::string(10, '\x80'), 4096},
      {"truncated sequence before the cut", filler(4094) + "\xE2" + "ab", 4096},
  };
  for (const Case& c : cases) {
    const std::string_view cut = cut_query(c.text);
    EXPECT_EQ(cut.size(), c.kept) << c.name;
    // The cut is a view into the start of the same storage, not a copy, so the text must outlive
    // it.
    EXPECT_EQ(cut.data(), c.text.data()) << c.name;
  }
}

TEST(PrepareQueryTermsTest, TermListsOfAQuery) {
  PreparedQueryCaches caches;
  const auto prepared = prepare_query_terms("Running shoes, 2 pairs!", caches);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->normalized_query, "run shoe pair");
  EXPECT_EQ(prepared->query_terms, (std::vector<std::string>{"run", "shoe", "pair"}));
  EXPECT_EQ(prepared->expanded_terms,
            text::query_expansion::expand_query_terms(prepared->query_terms, text::lang::Lang::En));
  EXPECT_EQ(caches.raw_size(), 1u);
  EXPECT_EQ(caches.normalized_size(), 1u);
  // The process-wide caches give the same value.
  EXPECT_EQ(prepare_query_terms("Running shoes, 2 pairs!"), prepared);
  // By now the call above can have stored its entry, so this one also covers a value read back.
  EXPECT_EQ(prepare_query_terms("Running shoes, 2 pairs!"), prepared);
}

TEST(PrepareQueryTermsTest, ExpandsTheQueryTermsWithTheLexicon) {
  PreparedQueryCaches caches;
  const auto prepared = prepare_query_terms("car", caches);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->query_terms, (std::vector<std::string>{"car"}));
  // Without this the comparison below would also pass with two empty lists.
  EXPECT_FALSE(prepared->expanded_terms.empty());
  EXPECT_EQ(prepared->expanded_terms,
            text::query_expansion::expand_query_terms({"car"}, text::lang::Lang::En));
}

// The expansion uses the language it is given: a classified query hands over its expansion
// language, which is what a text without a classification is prepared in too.
TEST(PrepareQueryTermsTest, ExpandsInTheClassificationsLanguage) {
  // The first 4096 bytes are plain letters and the Chinese text lies wholly past the cut, up to
  // 20480 bytes or a little more. The language classified from the whole text must still agree
  // with the one chosen by the call that is given no language.
  std::string long_mixed = filler(4096);
  while (long_mixed.size() < 5 * 4096)
    long_mixed += "我昨天在北京买了一辆新的自行车";
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"English", "Running shoes, 2 pairs!"},
      {"Spanish", "¿Dónde compré las zapatillas?"},
      {"Chinese", "我在哪里买的自行车"},
      {"another language past the cut", long_mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate caches make both calls compute; with one shared pair the second could return the
    // first one's entry and the comparison would prove nothing.
    PreparedQueryCaches given;
    PreparedQueryCaches own;
    const auto classified = prepare_query_terms(
        c.text, kelvarin::query::classification::classify(c.text).expansion_lang, given);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified, prepare_query_terms(c.text, own));
  }
  for (const text::lang::Lang lang : {text::lang::Lang::En, text::lang::Lang::Zh}) {
    // Fresh caches per language keep the English entry for "car" from answering the Chinese call.
    PreparedQueryCaches caches;
    const auto prepared = prepare_query_terms("car", lang, caches);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->expanded_terms, text::query_expansion::expand_query_terms({"car"}, lang));
  }
}

TEST(PrepareQueryTermsTest, NormalizedQueryStandsInForMissingTokens) {
  PreparedQueryCaches caches;
  for (const char* query : {"ab", "X1!", "ka"}) {
    const std::string normalized = text::query_expansion::normalize_for_index(query);
    ASSERT_FALSE(normalized.empty()) << query;
    ASSERT_TRUE(text::tokenizer::tokenize(normalized, false).empty()) << query;
    const auto prepared = prepare_query_terms(query, caches);
    ASSERT_TRUE(prepared.has_value()) << query;
    EXPECT_EQ(prepared->query_terms, std::vector<std::string>{normalized}) << query;
  }
}

TEST(PrepareQueryTermsTest, QueriesDifferingAfterTheCutShareOneRawEntry) {
  PreparedQueryCaches caches;
  const auto first = prepare_query_terms(filler(4096) + " alpha", caches);
  const auto second = prepare_query_terms(filler(4096) + " omega", caches);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  EXPECT_EQ(caches.raw_size(), 1u);
  EXPECT_EQ(caches.normalized_size(), 1u);
  // The cut text itself is the key.
  EXPECT_EQ(prepare_query_terms(filler(4096), caches), first);
  EXPECT_EQ(caches.raw_size(), 1u);
  // One byte less is another query.
  const auto shorter = prepare_query_terms(filler(4095), caches);
  // The filler is one unbroken word, so dropping its last byte changes the normalized form too and
  // both caches grow.
  EXPECT_NE(shorter, first);
  EXPECT_EQ(caches.raw_size(), 2u);
  EXPECT_EQ(caches.normalized_size(), 2u);
}

TEST(PrepareQueryTermsTest, NormalizedHitDoesNotFillTheRawCache) {
  PreparedQueryCaches caches;
  const auto first = prepare_query_terms("Running shoes", caches);
  // Both texts normalize to "run shoe", so this call misses the raw cache and hits the normalized
  // one.
  const auto second = prepare_query_terms("running shoe!", caches);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  EXPECT_EQ(caches.normalized_size(), 1u);
  EXPECT_EQ(caches.raw_size(), 1u);
  EXPECT_FALSE(caches.find_raw("running shoe!").has_value());
  EXPECT_EQ(caches.find_raw("Running shoes"), first);
}

TEST(PrepareQueryTermsTest, EmptyNormalizedQueryCachesNothing) {
  PreparedQueryCaches caches;
  // The repeated last query shows that an empty result is not remembered either: the sizes stay at
  // zero after each call.
  for (const char* query : {"", "!!! 42", "I", "   ", "!!! 42"}) {
    EXPECT_FALSE(prepare_query_terms(query, caches).has_value()) << query;
    EXPECT_EQ(caches.raw_size(), 0u) << query;
    EXPECT_EQ(caches.normalized_size(), 0u) << query;
  }
}

TEST(PrepareQueryTermsTest, KeepsTheFirst128TokensAndExpandsOnlyThose) {
  PreparedQueryCaches caches;
  std::vector<std::string> words = nonsense_words(199);
  // The list now holds 200 words in 1197 bytes once joined, so the token limit cuts it and not the
  // byte limit.
  words.insert(words.begin() + 128, "car");  // the 129th token
  const auto prepared = prepare_query_terms(join(words), caches);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->query_terms, std::vector<std::string>(words.begin(), words.begin() + 128));
  // The kept words have no expansions, so an entry here could come only from "car" at index 128.
  EXPECT_TRUE(prepared->expanded_terms.empty());

  // The same word among the first 128 is expanded.
  std::swap(words[0], words[128]);
  const auto control = prepare_query_terms(join(words), caches);
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->query_terms.front(), "car");
  EXPECT_FALSE(control->expanded_terms.empty());
}

TEST(PrepareQueryTermsTest, EachCacheHoldsAtMost256Entries) {
  PreparedQueryCaches caches;
  const std::vector<std::string> words = nonsense_words(257);
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_TRUE(prepare_query_terms(words[i], caches).has_value()) << words[i];
    EXPECT_EQ(caches.raw_size(), std::min<size_t>(i + 1, 256)) << i;
    EXPECT_EQ(caches.normalized_size(), std::min<size_t>(i + 1, 256)) << i;
  }
  // A repeated query is served and stays bounded.
  for (const auto& w : words)
    EXPECT_EQ(prepare_query_terms(w, caches)->query_terms, std::vector<std::string>{w});
  // With 257 words and 256 places, at least one word had to be computed again in the second pass,
  // which must not raise the size.
  EXPECT_EQ(caches.raw_size(), 256u);
  EXPECT_EQ(caches.normalized_size(), 256u);
}

TEST(PrepareQueryTermsTest, CallersOwnTheirCopies) {
  PreparedQueryCaches caches;
  const auto original = prepare_query_terms("Running shoes", caches);
  ASSERT_TRUE(original.has_value());
  for (const char* query : {"Running shoes", "running shoe"}) {  // raw hit, normalized hit
    auto mine = prepare_query_terms(query, caches);
    ASSERT_TRUE(mine.has_value());
    // Changes to the returned value must stay with this caller; were the data shared with the
    // cache, the next call would show them.
    mine->normalized_query = "changed";
    mine->query_terms.clear();
    mine->expanded_terms.push_back("extra");
    EXPECT_EQ(prepare_query_terms(query, caches), original) << query;
  }
}

TEST(SurfaceFormsTest, WordsAsPageTextIsPostedTiedToTheirQueryTerms) {
  struct Case {
    const char* query;
    // Each entry pairs an index into the query terms with the lower-cased word from the query.
    std::vector<SurfaceForm> want;
  };
  const std::vector<Case> cases = {
      {"Running shoes, 2 pairs!", {{0, "running"}, {1, "shoes"}, {2, "pairs"}}},
      // A word that is its own key form is its query term's own look-up.
      {"deploy plan", {}},
      // Both variants of an accented word tie to one query term; the folded one is the term.
      {"Caf\xC3\xA9", {{0, "caf\xC3\xA9"}}},
      // "re-index" is posted whole; its key form "re index" leaves only "index" as a query term.
      {"re-index", {{0, "re-index"}}},
      // A repeated word counts once, tied to the first equal query term.
      {"shoes and shoes", {{0, "shoes"}}},
      // Words too short to be posted have no surface form.
      {"is it", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    PreparedQueryCaches caches;
    const auto prepared = prepare_query_terms(c.query, caches);
    ASSERT_TRUE(prepared.has_value());
    const std::vector<SurfaceForm> got = surface_forms(c.query, prepared->query_terms);
    // A hard stop, since the loop below indexes both lists by the size of one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].term, c.want[i].term) << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << i;
      // A form equal to its term would repeat that term's own look-up.
      EXPECT_NE(prepared->query_terms[got[i].term], got[i].text) << i;
    }
  }
}

TEST(PrepareQueryTermsTest, ConcurrentCallersGetEqualValues) {
  PreparedQueryCaches caches;
  // 300 words against 256 places mean that entries are replaced while other threads read.
  const std::vector<std::string> words = nonsense_words(300);
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& w : words) {
          const auto got = prepare_query_terms(w + " car", caches);
          if (!got || got->query_terms != std::vector<std::string>{w, "car"}) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(caches.raw_size(), 256u);
  EXPECT_EQ(caches.normalized_size(), 256u);
}

}  // namespace
}  // namespace kelvarin::query::query_terms
