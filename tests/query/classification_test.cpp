#include "query/classification.hpp"
#include "query/query_terms.hpp"
#include "query/question_words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::query::classification {
namespace {

using namespace question_words;

constexpr auto kCount = QuantityIntent::kCount;
constexpr auto kSum = QuantityIntent::kSum;
using text::lang::Lang;

// One row per query: every decision of classify(). The rows where the consumers' rules part come
// first; each says which rule says what.
TEST(ClassifyTest, EveryDecisionOfOneText) {
  struct Case {
    std::string_view text;
    std::optional<QuantityIntent> aggregate;  // the aggregation answer's multilingual cues
    std::optional<QuantityIntent> quantity;   // the analysis's English cues
    bool leading_count;                       // the grouping's count question
    std::optional<std::string> question_word;
    Lang lang;
  };
  const Case cases[] = {
      // "how many" anywhere is a count for the aggregation and the analysis, a count question for
      // the grouping only at the start
      {"How many books did I read?", kCount, kCount, true, "how", Lang::En},
      {"so how many books did I read", kCount, kCount, false, std::nullopt, Lang::En},
      {"  how many books", kCount, kCount, false, "how", Lang::En},
      // advice and limits: no aggregation answer, but a count to the other two rules
      {"How many should I buy?", std::nullopt, kCount, true, "how", Lang::En},
      {"how many is the limit per person", std::nullopt, kCount, true, "how", Lang::En},
      // cues only the aggregation reads: Chinese, Spanish, Korean
      {"我一共去了几次健身房", kSum, std::nullopt, false, "几", Lang::Zh},
      {"我去了几次健身房", kCount, std::nullopt, false, "几", Lang::Zh},
      {"我应该买多少", std::nullopt, std::nullopt, false, "多少", Lang::Zh},
      {"¿Cuántos libros leí?", kCount, std::nullopt, false, "cuántos", Lang::Es},
      {"cuanto gasté en total", kSum, std::nullopt, false, "cuanto", Lang::En},
      {"en cuanto a libros", std::nullopt, std::nullopt, false, std::nullopt, Lang::En},
      {"책을 몇 권 읽었어?", kCount, std::nullopt, false, std::nullopt, Lang::Ko},
      {"얼마나 썼어", kSum, std::nullopt, false, "얼마나", Lang::Ko},
      // a count cue and a Chinese total word make a sum
      {"how many 总共", kSum, kCount, true, std::nullopt, Lang::En},
      // English count and sum cues that all three rules share, or two of them
      {"count the trips", kCount, kCount, true, std::nullopt, Lang::En},
      {"the number of trips", kCount, kCount, true, std::nullopt, Lang::En},
      {"How many times did I go", kCount, kCount, true, "how", Lang::En},
      {"how much did I spend in total", kSum, kSum, false, "how", Lang::En},
      {"total cost of the trip", kSum, kSum, false, std::nullopt, Lang::En},
      {"books combined", kSum, kSum, false, std::nullopt, Lang::En},
      // no quantity; the question word is the first word, punctuation stripped
      {"Who came?", std::nullopt, std::nullopt, false, "who", Lang::En},
      {"\"Whose car is it\"", std::nullopt, std::nullopt, false, "whose", Lang::En},
      // an auxiliary opens a question turn, never a question query
      {"Did Mark call?", std::nullopt, std::nullopt, false, std::nullopt, Lang::En},
      {"what 北京大学", std::nullopt, std::nullopt, false, std::nullopt, Lang::En},
      {"", std::nullopt, std::nullopt, false, std::nullopt, Lang::En},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryClassification got = classify(c.text);
    EXPECT_EQ(got.aggregate_intent, c.aggregate);
    EXPECT_EQ(got.quantity_intent, c.quantity);
    EXPECT_EQ(got.leading_count_question, c.leading_count);
    EXPECT_EQ(got.question_word, c.question_word);
    EXPECT_EQ(got.question(), c.question_word.has_value());
    EXPECT_EQ(got.lang, c.lang);
  }
}

TEST(ClassifyTest, SimpleTermsInByteOrder) {
  struct Case {
    std::string_view text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"The KILN's heat, 2023 caf\u00e9 ok", {"2023", "caf\u00e9", "heat", "kiln"}},
      {"a bb ccc", {}},
      {"\u00c9\u00c9", {"\u00e9\u00e9"}},  // two characters, four bytes
      {"Kiln kiln KILN", {"kiln"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.text).simple_terms, c.terms) << c.text;
  }
}

// The words of one text as each consumer looks them up: the focus (the segment router's keys, the
// analysis's added words), the stemmed and the literal terms (the router without a focus), and
// the analysis's count phrase and question word beside them.
TEST(ClassifyTest, TheWordsOfOneText) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string_view text;
    Words focus_terms;
    Words focus_keys;
    Words focus_tokens;
    Words stemmed_terms;
    Words literal_terms;
    bool count_phrase;
    std::optional<std::string> analysis_question_word;
  };
  const Case cases[] = {
      // a focus key is a focus term and then its stem, repeats kept; the analysis adds a token
      // only where its stem is itself a focus term ("read", not "books")
      {"How many books did Sarah read?",
       {"books", "read"},
       {"books", "book", "read", "read"},
       {"read"},
       {"book", "sarah", "read"},
       {"books", "sarah", "read"},
       true,
       "how"},
      // "long" qualifies "how": never a focus term, but a stemmed and a literal term
      {"How long was the rehearsal?",
       {"rehearsal"},
       {"rehearsal", "rehears"},
       {},
       {"long", "rehears"},
       {"long", "rehearsal"},
       true,
       "how"},
      {"car car blue car",
       {"car", "blue"},
       {"car", "car", "blue", "blue"},
       {"car", "blue"},
       {"car", "blue"},
       {"car", "blue"},
       false,
       std::nullopt},
      // two tokens of one stem: one added word, the first
      {"Cars and the car",
       {"cars", "car"},
       {"cars", "car", "car", "car"},
       {"cars"},
       {"car"},
       {"cars", "car"},
       false,
       std::nullopt},
      // no focus (a name, a light verb): the router looks up the stemmed and literal terms
      {"Did Mark call?", {}, {}, {}, {"mark"}, {"mark"}, false, std::nullopt},
      // a count for the quantity rules, but no count phrase
      {"count the trips",
       {"count", "trips"},
       {"count", "count", "trips", "trip"},
       {"count"},
       {"count", "trip"},
       {"count", "trips"},
       false,
       std::nullopt},
      // the stemmed terms drop English stopwords only, the literal terms those of the language
      {"¿Dónde está la playa?",
       {"playa"},
       {"playa", "playa"},
       {"playa"},
       {"dond", "esta", "la", "playa"},
       {"playa"},
       false,
       std::nullopt},
      {"", {}, {}, {}, {}, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryClassification got = classify(c.text);
    EXPECT_EQ(got.focus_terms, c.focus_terms);
    EXPECT_EQ(got.focus_keys, c.focus_keys);
    EXPECT_EQ(got.focus_tokens, c.focus_tokens);
    EXPECT_EQ(got.stemmed_terms, c.stemmed_terms);
    EXPECT_EQ(got.literal_terms, c.literal_terms);
    EXPECT_EQ(got.count_phrase, c.count_phrase);
    EXPECT_EQ(got.analysis_question_word, c.analysis_question_word);
  }
}
// The stored claims' answer keeps only events with a relative when the query names one: any of
// its words inside any word, in any case.
TEST(ClassifyTest, NamesARelative) {
  struct Case {
    std::string_view text;
    bool names_relative;
  };
  const Case cases[] = {
      {"Which concert did I attend with my cousin?", true},
      {"FAMILY dinners last month", true},
      {"my grandparents' visit", true},
      {"did my stepbrother come", true},  // inside a word
      {"Tante Aunt", true},
      {"ÜBER MEINE SCHWESTER und die Relatives", true},  // Unicode lower-casing first
      {"Which concert did I attend with friends?", false},
      {"un oncle", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify(c.text).names_relative, c.names_relative);
    EXPECT_EQ(names_relative(common::unicode::to_lower(c.text)), c.names_relative);
  }
}

// The term expansion reads at most the first 4096 bytes: its language is the cut text's, which is
// the text's own language unless the text runs past the cut.
TEST(ClassifyTest, ExpansionLanguageIsTheCutTexts) {
  std::string english;
  while (english.size() < kMaxTermQueryBytes)
    english += "the running shoes and the blue car ";
  std::string chinese;
  while (chinese.size() < 4 * kMaxTermQueryBytes)
    chinese += "我昨天在北京买了一辆新的自行车";
  const std::string past_the_cut = english + chinese;
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"short English", "Where did I buy the running shoes?"},
      {"short Chinese", "我在哪里买的跑鞋"},
      {"exactly the cut", english.substr(0, kMaxTermQueryBytes)},
      {"another language past the cut", past_the_cut},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryClassification got = classify(c.text);
    EXPECT_EQ(got.lang, text::lang::detect_lang(c.text));
    EXPECT_EQ(got.expansion_lang, text::lang::detect_lang(cut_for_terms(c.text)));
    EXPECT_EQ(got.expansion_lang, expansion_lang(c.text));
    if (c.text.size() <= kMaxTermQueryBytes) EXPECT_EQ(got.expansion_lang, got.lang);
  }
  // The text past the cut decides the language of the whole, not the expansion's.
  EXPECT_EQ(classify(past_the_cut).lang, Lang::Zh);
  EXPECT_EQ(classify(past_the_cut).expansion_lang, Lang::En);
}

// The typed-evidence routing sorts the query's words by their key and by what the stretch showed:
// a capital first letter, a digit. Stretches are split at every character that is not a letter or
// digit, ill-formed bytes included; a key form shorter than two bytes and stopwords are dropped.
TEST(ClassifyTest, ConnectionWordsAreTheTextsKeyedStretches) {
  struct Case {
    std::string_view text;
    std::vector<ConnectionWord> words;
  };
  const Case cases[] = {
      {"Did Alice visit Paris in 2024 for the jazz night and mp3 today? x of",
       {{"alic", true, false},
        {"visit", false, false},
        {"pari", true, false},
        {"jazz", false, false},
        {"night", false, false},
        {"mp3", false, true},
        {"today", false, false}}},
      // Each spelling once; "PARIS" and "Paris" are both capitalised.
      {"Paris paris PARIS", {{"pari", true, false}, {"pari", false, false}}},
      // Only an ASCII capital counts; the keys are transliterated.
      {"Café Über Ärger naïve",
       {{"cafe", true, false},
        {"uber", false, false},
        {"arger", false, false},
        {"naiv", false, false}}},
      {"¿Cuántos libros leyó María en 2023?",
       {{"cuanto", true, false},
        {"libro", false, false},
        {"leyo", false, false},
        {"maria", true, false},
        {"en", false, false}}},
      {"서울 여행 Seoul", {{"서울", false, false}, {"여행", false, false}, {"seoul", true, false}}},
      // One stretch of Han, kana and Latin letters and a digit: one word.
      {"東京で会ったAliceは3月に", {{"東京 de 会 ttaaliceha3 月 ni", false, true}}},
      {"Q4\xff"
       "Bob\xc3",
       {{"q4", true, true}, {"bob", true, false}}},
      {"It Is THE Yesterday Today", {{"yesterday", true, false}, {"today", true, false}}},
      {"a I 42 -- ?", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connection_words(c.text), c.words);
    EXPECT_EQ(classify(c.text).connection_words, c.words);
  }
}

// The scorer and the segment routing read the term lists and surface forms from the
// classification: they are what the term preparation gives the text cut at 4096 bytes in the
// expansion language, and the surface forms of that text's own words, even when the preparation's
// caches answer for another text of the same key form.
TEST(ClassifyTest, LexicalTermsAreThePreparationOfTheCutText) {
  std::string english;
  while (english.size() < kMaxTermQueryBytes)
    english += "the running shoes and the blue car ";
  std::string chinese;
  while (chinese.size() < 2 * kMaxTermQueryBytes)
    chinese += "我昨天在北京买了一辆新的自行车";
  const std::string texts[] = {
      "Running shoes, 2 pairs!",
      "Running shoes",
      "running shoe!",  // the key form of the row above: its terms, its own surface forms
      "How many times did I go to the gym?",
      "¿Cuántos libros leyó María en 2023?",
      "Café Über Ärger naïve re-index",
      "Wie viele Bücher habe ich gelesen?",
      "我在哪里买的跑鞋",
      "東京で会ったAliceは3月に",
      "서울 여행 Seoul 몇 번",
      "Q4\xff"
      "Bob\xc3 deploy",
      english.substr(0, kMaxTermQueryBytes),
      english + chinese,  // the expansion's language is English, the text's Chinese
      "?! --",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 64));
    query_terms::PreparedQueryCaches fresh;
    const std::optional<query_terms::PreparedQueryTerms> want =
        query_terms::prepare_query_terms(text, fresh);
    const QueryClassification got = classify(text);
    EXPECT_EQ(got.lexical_terms, want);
    EXPECT_EQ(got.surface_forms, want ? query_terms::surface_forms(text, want->query_terms)
                                      : std::vector<query_terms::SurfaceForm>{});
  }
  // The rows' values as written out.
  const QueryClassification shoes = classify("Running shoes, 2 pairs!");
  ASSERT_TRUE(shoes.lexical_terms.has_value());
  EXPECT_EQ(shoes.lexical_terms->normalized_query, "run shoe pair");
  EXPECT_EQ(shoes.lexical_terms->query_terms, (std::vector<std::string>{"run", "shoe", "pair"}));
  EXPECT_EQ(shoes.surface_forms,
            (std::vector<query_terms::SurfaceForm>{{0, "running"}, {1, "shoes"}, {2, "pairs"}}));
  const QueryClassification shoe = classify("running shoe!");
  ASSERT_TRUE(shoe.lexical_terms.has_value());
  EXPECT_EQ(shoe.lexical_terms, classify("Running shoes").lexical_terms);
  EXPECT_EQ(shoe.surface_forms, (std::vector<query_terms::SurfaceForm>{{0, "running"}}));
  EXPECT_FALSE(classify("?! --").lexical_terms.has_value());
  EXPECT_TRUE(classify("?! --").surface_forms.empty());
  // Past the cut, the Chinese text decides nothing: the terms are those of the English head.
  const QueryClassification mixed = classify(english + chinese);
  ASSERT_TRUE(mixed.lexical_terms.has_value());
  query_terms::PreparedQueryCaches fresh;
  EXPECT_EQ(mixed.lexical_terms, query_terms::prepare_query_terms(
                                     english.substr(0, kMaxTermQueryBytes), Lang::En, fresh));
}

// The question-word tables hold each list a rule used, and nothing more.
TEST(QuestionWordsTest, EachRuleSeesItsOwnList) {
  const auto words_for = [](std::uint8_t use) {
    std::set<std::string_view> out;
    for (const auto table :
         {english_question_words(), spanish_question_words(), korean_question_words()}) {
      for (const QuestionWord& w : table) {
        if ((w.uses & use) != 0) out.insert(w.word);
      }
    }
    return out;
  };
  EXPECT_EQ(words_for(kInterrogative).size(), 47u);
  EXPECT_EQ(words_for(kAuxiliary).size(), 13u);
  EXPECT_EQ(words_for(kFocusStem).size(), 30u);
  EXPECT_EQ(words_for(kFocusAccented).size(), 12u);
  EXPECT_EQ(words_for(kAnalysisSpan),
            (std::set<std::string_view>{"how", "what", "when", "where", "which", "who", "why"}));

  struct Case {
    std::string_view word;
    std::uint8_t uses;
    bool expected;
  };
  const Case cases[] = {
      {"whose", kInterrogative, true},   {"whose", kFocusStem, false},
      {"whos", kFocusStem, true},        {"whos", kInterrogative, false},
      {"would", kAuxiliary, true},       {"would", kFocusStem, true},
      {"would", kInterrogative, false},  {"did", kAuxiliary, true},
      {"did", kFocusStem, false},        {"무엇을", kFocusStem, true},
      {"무엇을", kInterrogative, false}, {"cuándo", kFocusAccented, true},
      {"cuando", kFocusAccented, false}, {"cuando", kInterrogative, true},
      {"whom", kAnalysisSpan, false},    {"", kInterrogative | kAuxiliary | kFocusStem, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_question_word(c.word, c.uses), c.expected)
        << c.word << " uses " << static_cast<int>(c.uses);
  }
}

TEST(QuestionWordsTest, ChineseQuestionWordStartsEarliestThenLongest) {
  EXPECT_EQ(chinese_question_word("他为什么没来"), "为什么");
  EXPECT_EQ(chinese_question_word("什么样的书"), "什么样");
  EXPECT_EQ(chinese_question_word("你去哪里了吗"), "哪里");
  EXPECT_EQ(chinese_question_word("我去了"), std::nullopt);
}

TEST(QuestionRulesTest, TurnsAndQueriesReadQuestionsDifferently) {
  struct Case {
    std::string_view text;
    bool query_question;  // opening_interrogative
    bool turn_question;   // reads_as_question
  };
  const Case cases[] = {
      {"do it now", false, true},      // an auxiliary opens only a turn
      {"Where is it", true, true},     //
      {"(where) is it", true, false},  // the turn rule keeps punctuation
      {"It is done?", false, true},    // a turn ending with a question mark
      {"好了？", false, true},         // U+FF1F
      {"他为什么没来", true, true},    //
      {"what 北京大学", false, true},  // Han text: only a Chinese question word counts
      {"So?", false, true},            //
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opening_interrogative(c.text).has_value(), c.query_question) << c.text;
    EXPECT_EQ(reads_as_question(c.text), c.turn_question) << c.text;
  }
}

TEST(QuestionRulesTest, AnalysisQuestionWordIsTheBareFirstWord) {
  EXPECT_EQ(analysis_question_word("  how far is it"), "how");
  EXPECT_EQ(analysis_question_word("who? me"), std::nullopt);
  EXPECT_EQ(analysis_question_word("whom did you call"), std::nullopt);
  EXPECT_EQ(analysis_question_word(""), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::query::classification
