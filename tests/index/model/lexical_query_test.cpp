/*
 * Follows a search text from raw words to BM25 scores: first the word normalizer and the
 * sanitizer, then the fuzzy and tag clauses, then whole searches over small in-memory indexes. The
 * channel parses a text, falls back to the sanitized form if that fails, and keeps a successful
 * query in a cache shared by the whole process under that text. Searches that depend on a fresh
 * build therefore use a text of their own. The parser, the judge and its switch are global too, so
 * small scope objects swap them in and put the old ones back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fake_judge.hpp"
#include "fulltext/error.hpp"
#include "index/build.hpp"
#include "index/helpers.hpp"
#include "index/lexical_test_support.hpp"
#include "index/model/lexical.hpp"
#include "query/query_terms.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::index {
namespace {

using testing::lexical_doc;
using testing::ram_lexical;

// ---- word normalizer and sanitizer -----------------------------------------------------------

TEST(StemQueryPorter, KeepsTopicStemsAndLowerCasesTheRest) {
  // Only some words lose an ending: "foods" becomes "food" and "weekends" becomes "weekend", while
  // "running", "gardening" and "tips" are just put in lower case. Accents stay, and any run of
  // separators becomes one space.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Doctors' foods; SPORTS!", "doctor food sports"},
      {"", ""},
      {"the, of; and!", ""},  // stopwords and punctuation only
      {"running herbs weekends", "running herb weekend"},
      {"Música   GARDENING-tips", "música gardening tips"},
      {"我爱北京", "我爱北京"},  // one alphanumeric run
      {"its cat", "cat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build::stem_query_porter(c.text), c.want) << c.text;
  }
}

// Unlike the normalizer, this folds accents ("Café" gives "cafe") and keeps a hyphen or underscore
// inside a word. At the start of a word both are dropped, so "-neg" cannot reach the parser as an
// exclusion, and the colon in "field:value" is split so that it cannot name a field.
TEST(SanitizeBm25Query, KeepsSafeWordsInTextOrder) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Café-au-lait (2024)!", "cafe-au-lait 2024"},
      {"", ""},
      {"!!! ???", ""},
      {"field:value \"quoted\" -neg", "field value quoted neg"},
      {"_x a_b", "x a_b"},
      // A Hangul run then a Han run: the Hangul word and its particle-free form, then the Han
      // characters and pairs.
      {"학교에서는北京", "학교에서는 학교 北 北京 京"},
      {"北京학교", "北 北京 京 학교"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::sanitize_bm25_query(c.text), c.want) << c.text;
  }
}

// ---- query pieces -----------------------------------------------------------------------------

TEST(LexicalWordClauses, FuzzyClausesForWordsOfThreeBytesExceptIts) {
  // An empty index is enough, since only its schema and field handles are used.
  const model::LexicalIndex lexical = ram_lexical({});
  const auto& schema = lexical.index.schema();
  auto render = [&](std::string_view stemmed) {
    std::vector<std::string> out;
    for (const auto& c :
         build::lexical_word_clauses(stemmed, lexical.semantic_tags_field, lexical.content_field)) {
      out.push_back(c.query.to_string(schema));
    }
    return out;
  };
  // "its" yields nothing. "cat" yields one clause for each of the two fields, "~1" allowing one
  // edit, with a tag match boosted ten times as much as a content match.
  EXPECT_EQ(render("its cat"),
            (std::vector<std::string>{"semantic_tags:cat~1^5", "content:cat~1^0.5"}));
  // "it" and "ab" fall below the length limit; "its" reaches it and is dropped by name.
  EXPECT_TRUE(render("its it ab").empty());
  // The exception is for the whole word only: "itsy" still gets its tag clause and its content
  // clause.
  EXPECT_EQ(render("itsy").size(), 2u);
}

TEST(TovrinTagsQuery, OneTokenPerPositionTermOrPhrase) {
  const model::LexicalIndex lexical = ram_lexical({});
  const auto& schema = lexical.index.schema();
  const auto& analyzers = lexical.index.analyzers();
  const fulltext::Field tags = lexical.semantic_tags_field;

  // A tag of several words becomes a phrase, a tag of one word a plain term, and "!!!" leaves no
  // token and so no clause.
  auto q = build::tovrin_tags_query({"Café au lait", "jazz", "!!!"}, tags, analyzers);
  ASSERT_TRUE(q.has_value());
  // The folded variant "cafe" shares the position of "café" and is skipped.
  EXPECT_EQ(q->to_string(schema), "(semantic_tags:\"café au lait\" semantic_tags:jazz!)");

  // Having nothing to match is reported as no value, not as an empty query, so the caller can
  // leave the clause out.
  EXPECT_FALSE(build::tovrin_tags_query({}, tags, analyzers).has_value());
  EXPECT_FALSE(build::tovrin_tags_query({"!!!", ""}, tags, analyzers).has_value());
  // A registry lacking the analyzer also gives no value, even for a tag that worked above.
  fulltext::AnalyzerRegistry without_default;
  EXPECT_FALSE(build::tovrin_tags_query({"jazz"}, tags, without_default).has_value());
}

// ---- the channel ------------------------------------------------------------------------------

TEST(LexicalBm25, FuzzySemanticTagMatchAddsExactlyFive) {
  const model::LexicalIndex lexical = ram_lexical({
      lexical_doc("doc:once", "a quiet evening", "music"),
      lexical_doc("doc:often", "another quiet evening", "music music music"),
      lexical_doc("doc:none", "nothing related", "painting"),
  });
  // "musik" is one edit from "music" and occurs nowhere itself, so only the fuzzy tag clause
  // matches. Its score is the constant boost of 5, which is why one "music" and three score the
  // same.
  auto scores = model::lexical_bm25_with_doc_filter(&lexical, "musik", 10, nullptr, nullptr);
  ASSERT_TRUE(scores.ok()) << scores.error().to_string();
  EXPECT_EQ(*scores, (model::LexicalScores{{"doc:once", 5.0f}, {"doc:often", 5.0f}}));
}

TEST(LexicalBm25, WithoutLexicalPartGivesNothing) {
  // A null index is a valid argument and means success with no hits, not an error.
  auto scores = model::lexical_bm25_with_doc_filter(nullptr, "anything", 10, nullptr, nullptr);
  ASSERT_TRUE(scores.ok());
  EXPECT_TRUE(scores->empty());
}

TEST(LexicalBm25, DocumentFilterKeepsOnlyListedIdsPlusOne) {
  const model::LexicalIndex lexical = ram_lexical({
      lexical_doc("a", "garden tomatoes"),
      lexical_doc("b", "garden"),
      lexical_doc("c", "garden garden garden tomatoes tomatoes", "garden"),
      lexical_doc("d", "unrelated words"),
  });
  // The last word occurs in no document. It only makes the text differ from the other tests'
  // texts, so that this one gets its own cache entry.
  const std::string text = "garden tomatoes filter";
  auto all = model::lexical_bm25_with_doc_filter(&lexical, text, 10, nullptr, nullptr);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 3u);
  // "c" must be the stronger hit, so that the filter below leaves out a document that would
  // otherwise rank above "a".
  ASSERT_GT(all->at("c"), all->at("a"));

  const std::unordered_set<std::string> filter = {"a", "b"};
  auto filtered = model::lexical_bm25_with_doc_filter(&lexical, text, 10, nullptr, &filter);
  ASSERT_TRUE(filtered.ok()) << filtered.error().to_string();
  ASSERT_EQ(filtered->size(), 2u);
  // The filter takes part in scoring as a constant of 1, so each listed hit gains exactly that
  // over its unfiltered score.
  EXPECT_FLOAT_EQ(filtered->at("a"), all->at("a") + 1.0f);
  EXPECT_FLOAT_EQ(filtered->at("b"), all->at("b") + 1.0f);

  // An empty set differs from a null pointer: null means no filter, while an empty set lets no
  // document through.
  const std::unordered_set<std::string> empty;
  auto none = model::lexical_bm25_with_doc_filter(&lexical, text, 10, nullptr, &empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(LexicalBm25, WithinListedIdsHitsScoreAsUnrestricted) {
  const model::LexicalIndex lexical = ram_lexical({
      lexical_doc("a", "garden tomatoes"),
      lexical_doc("b", "garden"),
      lexical_doc("c", "garden garden garden tomatoes tomatoes", "garden"),
      lexical_doc("d", "unrelated words"),
  });
  const std::string text = "garden tomatoes within";
  auto all = model::lexical_bm25_with_doc_filter(&lexical, text, 10, nullptr, nullptr);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 3u);

  // The best hit left out, a repeat, a document without a match and an unknown id.
  auto within = model::lexical_bm25_within(&lexical, text, 10, nullptr, {"b", "a", "b", "d", "x"});
  ASSERT_TRUE(within.ok()) << within.error().to_string();
  // The scores are compared exactly because this restriction, unlike the document filter, adds
  // nothing to them. The repeated "b" has no effect, and "d" and "x" are simply absent.
  EXPECT_EQ(*within, (model::LexicalScores{{"a", all->at("a")}, {"b", all->at("b")}}));
  // The limit counts allowed hits only.
  auto best = model::lexical_bm25_within(&lexical, text, 1, nullptr, {"a", "b"});
  // Were the limit applied before the restriction, "c" would take the single place and then be
  // dropped, leaving no hit at all.
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(*best, (model::LexicalScores{{"a", all->at("a")}}));

  // As with the empty filter, an empty list allows nothing; it does not mean "unrestricted".
  auto none = model::lexical_bm25_within(&lexical, text, 10, nullptr, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(LexicalBm25, LimitKeepsTheBestHits) {
  std::vector<model::LexicalDocument> docs;
  // All six documents contain "violin", so a limit of 2 has something to cut. Only the number of
  // hits is checked, not which ones remain.
  for (int i = 0; i < 6; ++i) {
    docs.push_back(lexical_doc("d" + std::to_string(i), std::string(i + 1, 'x') + " violin"));
  }
  const model::LexicalIndex lexical = ram_lexical(std::move(docs));
  auto scores = model::lexical_bm25_with_doc_filter(&lexical, "violin limit", 2, nullptr, nullptr);
  ASSERT_TRUE(scores.ok());
  EXPECT_EQ(scores->size(), 2u);
}

TEST(LexicalBm25, OneBuiltQueryPerTextSharedAcrossIndexes) {
  const model::LexicalIndex first = ram_lexical({lexical_doc("a", "shared cache words")});
  const model::LexicalIndex second = ram_lexical({lexical_doc("b", "other cache words")});
  auto& cache = query::query_terms::PARSED_LEXICAL_QUERY_CACHE();
  const std::string text = "cache words shared-across-indexes";
  // The test proves nothing if the text is already cached, so no other test may search for it.
  ASSERT_FALSE(cache.get(text).has_value());

  auto one = model::lexical_bm25_with_doc_filter(&first, text, 10, nullptr, nullptr);
  ASSERT_TRUE(one.ok());
  auto cached = cache.get(text);
  ASSERT_TRUE(cached.has_value());
  // The cache key is the text without any index, so the query built while searching the first
  // index is also run on the second. That needs both to have the same fields.
  auto two = model::lexical_bm25_with_doc_filter(&second, text, 10, nullptr, nullptr);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(one->count("a"), 1u);
  EXPECT_EQ(two->count("b"), 1u);
  auto after = cache.get(text);
  ASSERT_TRUE(after.has_value());
  // Addresses are compared because a rebuilt query would look the same when printed. Holding the
  // earlier copy keeps its node alive, so its address cannot be reused.
  EXPECT_EQ(&after->node(), &cached->node());  // the very same built query

  // The key is the exact text: a single trailing space makes it a different entry.
  EXPECT_FALSE(cache.get(text + " ").has_value());
}

// Replaces the channel's parser for one test and records what it was asked.
class ParseScope {
 public:
  using Fn = build::LexicalParseFn;
  // Setting a parser returns the one it replaces, which is kept for the destructor.
  explicit ParseScope(Fn fn) { previous_ = build::set_lexical_parse_for_testing(std::move(fn)); }
  // Restoring here also covers a failed ASSERT, which returns from the test early.
  ~ParseScope() { build::set_lexical_parse_for_testing(previous_); }
  // A copy would put the old parser back a second time, possibly over a newer one.
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

 private:
  Fn previous_;
};

TEST(LexicalBm25, ParseFailureFallsBackToSanitizedText) {
  const model::LexicalIndex lexical = ram_lexical({lexical_doc("zh", "我爱北京天安门")});
  std::vector<std::string> asked;
  // The first parse is refused and later ones go to the real parser, so the search succeeds only
  // by way of the second attempt.
  ParseScope scope([&](const fulltext::QueryParser& parser, std::string_view text) {
    asked.emplace_back(text);
    if (asked.size() == 1) return Result<fulltext::Query>(Error("first parse refused"));
    return parser.parse(text);
  });
  auto scores = model::lexical_bm25_with_doc_filter(&lexical, "我爱北京", 10, nullptr, nullptr);
  ASSERT_TRUE(scores.ok()) << scores.error().to_string();
  // The second text is the sanitized one: each Han character followed by the pair it starts, so
  // "我爱北京" gives "我 我爱 爱 爱北 北 北京 京".
  EXPECT_EQ(asked, (std::vector<std::string>{"我爱北京", "我 我爱 爱 爱北 北 北京 京"}));
  EXPECT_EQ(scores->count("zh"), 1u);
}

TEST(LexicalBm25, FailedBuildIsRebuiltOnEveryCallAndCachesNothing) {
  const model::LexicalIndex lexical = ram_lexical({lexical_doc("a", "words")});
  struct Case {
    std::string text;
    size_t parses_per_call;  // 1 when the sanitized text is empty
    std::string error;
  } cases[] = {
      {"refused twice words", 2, "second refusal"},
      {"!!! ???", 1, "first refusal"},
  };
  for (const auto& c : cases) {
    // Counting starts afresh for each case, so the total after a round is simply the parses per
    // call times the round.
    size_t calls = 0;
    ParseScope scope([&](const fulltext::QueryParser&, std::string_view) {
      ++calls;
      // With two parses per call, odd calls are first attempts and even ones are retries. With one
      // per call there is no retry, so every refusal is a first one.
      return Result<fulltext::Query>(
          Error(calls % 2 == 1 || c.parses_per_call == 1 ? "first refusal" : "second refusal"));
    });
    for (int round = 1; round <= 3; ++round) {
      auto scores = model::lexical_bm25_with_doc_filter(&lexical, c.text, 10, nullptr, nullptr);
      ASSERT_FALSE(scores.ok()) << c.text;
      // The caller sees the error of the last attempt made, so a failed retry hides the first
      // refusal.
      EXPECT_EQ(scores.error().message(), c.error) << c.text;
      // The totals run 2, 4, 6 for the first text and 1, 2, 3 for the second; a remembered failure
      // would stop the count from growing.
      EXPECT_EQ(calls, c.parses_per_call * round) << c.text;
    }
    EXPECT_FALSE(query::query_terms::PARSED_LEXICAL_QUERY_CACHE().get(c.text).has_value());
  }
}

TEST(LexicalBm25, QueryWithoutLongWordsOrTagsIsTheParsedQueryAlone) {
  const model::LexicalIndex lexical = ram_lexical({});
  // "to" is a stopword; "ai" and "xy" are too short for fuzzy clauses.
  auto query = model::build_lexical_query(lexical, "AI to xy");
  ASSERT_TRUE(query.ok());
  // Each remaining word is looked up in six fields, all but content with a boost. With no fuzzy or
  // tag clause to join, the parsed query is returned without an outer group around it.
  EXPECT_EQ(query->to_string(lexical.index.schema()),
            "(content:ai headings:ai^1.4 important_terms:ai^2 entities:ai^2.4 "
            "temporal_terms:ai^1.1 semantic_tags:ai^5 content:xy headings:xy^1.4 "
            "important_terms:xy^2 entities:xy^2.4 temporal_terms:xy^1.1 semantic_tags:xy^5)");
  auto with_word = model::build_lexical_query(lexical, "cat");
  ASSERT_TRUE(with_word.ok());
  // Once fuzzy clauses exist, they come first and the parsed query becomes one nested member after
  // them.
  EXPECT_EQ(with_word->to_string(lexical.index.schema()),
            "(semantic_tags:cat~1^5 content:cat~1^0.5 (content:cat headings:cat^1.4 "
            "important_terms:cat^2 entities:cat^2.4 temporal_terms:cat^1.1 "
            "semantic_tags:cat^5))");
}

// A judge that answers query tags only.
class TagJudge final : public kelvarin::testing::SilentJudge {
 public:
  std::atomic<int> asked{0};
  std::vector<text::quiset_query::QueryTags> query_tags(
      std::span<const std::string_view> texts) override {
    ++asked;
    // One pair is returned however many texts are asked about, which lets a test see how missing
    // answers are filled in. The first list is the location, the second the activity.
    return {{{"central park"}, {"dining"}}};
  }
};

// Installs a judge and sets the global switch for one scope. Despite the name, the switch may also
// be set to off, to show that an installed judge is then left alone.
class JudgeOn {
 public:
  explicit JudgeOn(std::shared_ptr<text::quiset_query::JudgeAnalyses> judge, bool enabled) {
    // The exchange reads the old value and writes the new one in a single step.
    was_ = text::quiset_query::TOVRIN_ENABLED.exchange(enabled);
    previous_ = text::quiset_query::set_judge_analyses(std::move(judge));
  }
  ~JudgeOn() {
    // The steps are undone in reverse order: first the judge, then the switch.
    text::quiset_query::set_judge_analyses(previous_);
    text::quiset_query::TOVRIN_ENABLED = was_;
  }
  JudgeOn(const JudgeOn&) = delete;
  JudgeOn& operator=(const JudgeOn&) = delete;

 private:
  std::shared_ptr<text::quiset_query::JudgeAnalyses> previous_;
  bool was_ = false;
};

TEST(LexicalBm25, JudgeTagsAddATagClause) {
  const model::LexicalIndex lexical = ram_lexical({
      lexical_doc("park", "a walk", "central park"),
      lexical_doc("food", "a meal", "dining"),
      lexical_doc("other", "a walk", "park central"),
  });
  auto judge = std::make_shared<TagJudge>();
  {
    // The inner block ends this scope before the next one begins, so the original state is back
    // when the second object saves it.
    JudgeOn off(judge, false);
    // No document contains these words, so any hit must come from a judge tag. The texts for off
    // and on differ because a query cached without tags would otherwise be reused.
    auto scores =
        model::lexical_bm25_with_doc_filter(&lexical, "zz tags off", 10, nullptr, nullptr);
    ASSERT_TRUE(scores.ok());
    EXPECT_TRUE(scores->empty());
    EXPECT_EQ(judge->asked, 0);
  }
  JudgeOn on(judge, true);
  auto query = model::build_lexical_query(lexical, "zz");
  ASSERT_TRUE(query.ok());
  // Both lists of the pair are merged into a single clause, boosted by 5 as a whole. "zz" is too
  // short to add fuzzy clauses.
  EXPECT_EQ(query->to_string(lexical.index.schema()),
            "((content:zz headings:zz^1.4 important_terms:zz^2 entities:zz^2.4 "
            "temporal_terms:zz^1.1 semantic_tags:zz^5) "
            "(semantic_tags:\"central park\" semantic_tags:dining!)^5)");
  auto scores = model::lexical_bm25_with_doc_filter(&lexical, "zz tags on", 10, nullptr, nullptr);
  ASSERT_TRUE(scores.ok()) << scores.error().to_string();
  // The phrase needs its words in order; "park central" does not match.
  EXPECT_EQ(scores->count("park"), 1u);
  EXPECT_EQ(scores->count("food"), 1u);
  EXPECT_EQ(scores->count("other"), 0u);
  // The count so far is saved, not assumed, since building the "zz" query above may have asked the
  // judge as well.
  const int asked = judge->asked;
  // A cached text does not ask the judge again.
  ASSERT_TRUE(
      model::lexical_bm25_with_doc_filter(&lexical, "zz tags on", 10, nullptr, nullptr).ok());
  EXPECT_EQ(judge->asked, asked);
}

TEST(AnalyzeQueryTags, SwitchOffGivesEmptyPairsWithoutAsking) {
  auto judge = std::make_shared<TagJudge>();
  JudgeOn off(judge, false);
  const std::string_view texts[] = {"a", "b", "c"};
  auto tags = text::quiset_query::analyze_query_tags(texts);
  // The result keeps one pair per text even when nobody is asked, so callers can index it by text
  // position.
  ASSERT_EQ(tags.size(), 3u);
  for (const auto& [location, activity] : tags) {
    EXPECT_TRUE(location.empty());
    EXPECT_TRUE(activity.empty());
  }
  EXPECT_EQ(judge->asked, 0);
}

TEST(AnalyzeQueryTags, OnePairPerTextWhenTheJudgeAnswers) {
  auto judge = std::make_shared<TagJudge>();
  JudgeOn on(judge, true);
  const std::string_view texts[] = {"a", "b"};
  auto tags = text::quiset_query::analyze_query_tags(texts);
  ASSERT_EQ(tags.size(), 2u);  // the judge answered one; the other gets empty lists
  // Answers are matched to texts by position, so the single pair belongs to "a".
  EXPECT_EQ(tags[0].first, std::vector<std::string>{"central park"});
  EXPECT_EQ(tags[0].second, std::vector<std::string>{"dining"});
  EXPECT_TRUE(tags[1].first.empty() && tags[1].second.empty());
  // No texts give no pairs, although this judge would have returned one.
  EXPECT_TRUE(text::quiset_query::analyze_query_tags({}).empty());
}

}  // namespace
}  // namespace kelvarin::index
