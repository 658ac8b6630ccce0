#include "query/query_semantics/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin::query::query_semantics {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with a golden file; KELVARIN_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path =
      std::string(KELVARIN_FIXTURES_DIR) + "/query_semantics/analysis/" + name + ".json";
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

TEST(QueryAnalysisTest, MatchesGoldenAnalyses) {
  struct Case {
    const char* name;
    const char* query;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", " \t\u3000 "},
      {"count_hiking_last_week", "How many times did I go hiking last week?"},
      {"total_before_question_mark", "What is the total?"},
      {"total_cost", "what is the total cost"},
      {"count_in_bracketed_tail",
       "what about him? [previously asked: how many dogs does Bob have]"},
      {"leftmost_time_phrase", "When did we meet in the past 3 days and yesterday?"},
      {"session_anchor",
       "what about that? [previously asked: what did we do yesterday; temporal anchor: "
       "2024-05-01]"},
      {"question_word_phrase", "When did we move?"},
      {"who_with_question_mark", "Who? Bob said so"},
      {"who_is_bob", "who is Bob"},
      {"repeated_noun_phrase", "Is the garden near the gardens?"},
      {"single_stop_word", "the"},
      {"aggregate_in_total", "How many hours did I spend on the garden and the shed in total?"},
      {"temporal_order", "Which happened first, the wedding or the trip?"},
      {"participation_count", "I attended three weddings in the past two weeks"},
      {"acquisition", "What did I buy last friday?"},
      {"ongoing_now", "What am I reading now"},
      {"spanish", "¿Cuántos libros compré la semana pasada?"},
      {"chinese", "我上周买了多少本书？"},
      {"korean", "언제 부산에 갔어?"},
      // Lower-casing "İ" adds a byte: the phrase found in the lower-cased text is read back one
      // byte early from the text as written ...
      {"dotted_capital_i_inside", "What did İlker do yesterday?"},
      // ... or, where that range leaves the text, taken from the lower-cased text.
      {"dotted_capital_i_at_end", "İ yesterday"},
      {"dotted_capital_i_quantity", "İİ how many"},
  };
  for (const Case& c : cases)
    expect_golden(c.name, to_pretty_json(analyze_query(c.query)) + "\n");
}

TEST(QueryAnalysisTest, PhraseTagsOverrideTheTagsForPhrases) {
  const std::vector<POSTag> tags = {{"Bob", "NNP", 0.55}, {"runs", "VBZ", 0.55}};
  const std::vector<POSTag> phrase_tags = {{"Bob", "NNP", 0.55}, {"runs", "NNS", 0.55}};
  const QueryAnalysis a = build_query_analysis("Bob runs", tags, {}, phrase_tags);
  EXPECT_EQ(a.time_hint, QueryTimeHint::Present);  // from the tags
  ASSERT_FALSE(a.spans.empty());
  EXPECT_EQ(a.spans[0].kind, QuerySpanKind::NounPhrase);  // from the phrase tags
  EXPECT_EQ(a.spans[0].text, "Bob runs");
  EXPECT_EQ(a.subject_hint, "runs");
}

// A question word and the word that qualifies "how" ("how long") belong to the question: no
// entity, noun phrase, subject or object is made of them, and the text looked up leaves the
// qualifier out ("long" would match pages about long things, not the answer). "much" and "many"
// stay in that text: they make the count and sum questions. Elsewhere "long" is a word like any.
TEST(QueryAnalysisTest, QuestionPhrasesAreNoEntitiesAndNoTermsToLookUp) {
  struct Case {
    const char* query;
    QueryKind kind;
    const char* augmented;
    std::vector<std::string> question_words;  // in no span but the question word's and time's
  };
  const Case cases[] = {
      {"How long did Caroline stay in Sweden?",
       QueryKind::Other,
       "How did Caroline stay in Sweden? Caroline Sweden stay",
       {"how", "long"}},
      {"how far is the Lake Hotel from Oslo",
       QueryKind::Other,
       "how is the Lake Hotel from Oslo Lake Hotel Oslo is lake hotel",
       {"how", "far"}},
      // no entity: the subject falls back to the text's phrases, which leave "long" out too
      {"how long is my daily commute to work?",
       QueryKind::Other,
       "how is my daily commute to work? commute is work",
       {"how", "long"}},
      {"How often does Bob swim?",
       QueryKind::Other,
       "How does Bob swim? Bob swim",
       {"how", "often"}},
      {"How many books did Sarah read?",
       QueryKind::HowMany,
       "How many books did Sarah read? Sarah read",
       {"how", "many"}},
      {"What did Caroline pack for the long trip?",
       QueryKind::What,
       "What did Caroline pack for the long trip? Caroline Caroline pack long trip trip pack long",
       {"what"}},
  };
  for (const Case& c : cases) {
    const QueryAnalysis a = analyze_query(c.query);
    EXPECT_EQ(debug_name(a.kind), debug_name(c.kind)) << c.query;
    EXPECT_EQ(a.augmented_query, c.augmented) << c.query;
    for (const QuerySpan& span : a.spans) {
      if (span.kind == QuerySpanKind::QuestionWord || span.kind == QuerySpanKind::Temporal ||
          span.kind == QuerySpanKind::Quantity) {
        continue;
      }
      std::istringstream words(span.normalized);
      for (std::string word; words >> word;) {
        EXPECT_EQ(std::count(c.question_words.begin(), c.question_words.end(), word), 0)
            << c.query << ": " << debug_name(span.kind) << " span " << span.text;
      }
    }
  }
}

TEST(QueryAnalysisTest, TimePhraseCandidates) {
  struct Case {
    const char* text;
    std::vector<PhraseMatch> candidates;
    std::size_t kept;
  };
  const Case cases[] = {
      // The same range from two patterns: the earlier pattern's stays first.
      {"In the past 2 weeks", {{"In the past 2 weeks", 0, 19}, {"2 weeks", 12, 19}}, 2},
      {"Yesterday and yesterday", {{"Yesterday", 0, 9}, {"yesterday", 14, 23}}, 1},
      {"this week, last week", {{"this week", 0, 9}, {"last week", 11, 20}}, 2},
      {"İ yesterday", {{"yesterday", 4, 13}}, 1},
      {"Xİ yesterday!", {{"esterday!", 5, 14}}, 1},
      {"İ yesterday¿x", {{"yesterday", 4, 13}}, 1},  // the end falls inside "¿"
      {"İİ yesterday!", {{"yesterday", 7, 16}}, 1},
      {"İ yesterday now", {{"esterday ", 4, 13}}, 1},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    const std::vector<PhraseMatch> candidates = temporal_candidates(c.text);
    EXPECT_EQ(candidates, c.candidates) << c.text;
    EXPECT_EQ(dedup_phrase_matches(candidates).size(), c.kept) << c.text;
  }
}

// A fixed mix of 1,000 queries: questions of every kind, some with time phrases, tails and other
// scripts.
std::vector<std::string> thousand_queries() {
  const char* starts[] = {"How many",  "What did",  "When did",     "Who",
                          "Which one", "Where did", "How much",     "Did we both",
                          "¿Cuántos",  "언제",      "我们什么时候", "Is the"};
  const char* middles[] = {"books did I buy",
                           "we visit Paris and Rome",
                           "Alice meet NASA staff",
                           "I attended three races",
                           "the garden cost",
                           "I go hiking",
                           "tea or coffee",
                           "libros compré",
                           "부산에 갔어",
                           "去了北京",
                           "İlker read"};
  const char* ends[] = {"?",
                        " last week?",
                        " in the past 3 days",
                        " yesterday and today",
                        " in total?",
                        " [previously asked: what did we do; temporal anchor: 2024-05-01]",
                        " first",
                        " two weeks ago"};
  std::vector<std::string> queries;
  for (std::size_t i = 0; queries.size() < 1000; ++i) {
    queries.push_back(std::string(starts[i % std::size(starts)]) + " " +
                      middles[(i / 3) % std::size(middles)] + ends[(i / 7) % std::size(ends)]);
  }
  return queries;
}

TEST(QueryAnalysisTest, ThreadsGiveTheSerialAnalyses) {
  const std::vector<std::string> queries = thousand_queries();
  std::vector<std::string> serial;
  for (const std::string& q : queries)
    serial.push_back(to_pretty_json(analyze_query(q)));

  constexpr std::size_t kThreads = 8;
  std::vector<std::vector<std::string>> results(kThreads, std::vector<std::string>(queries.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks all queries from its own starting point, so they overlap in time.
      for (std::size_t k = 0; k < queries.size(); ++k) {
        const std::size_t i = (k + t * queries.size() / kThreads) % queries.size();
        results[t][i] = to_pretty_json(analyze_query(queries[i]));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < queries.size(); ++i)
      ASSERT_EQ(results[t][i], serial[i]) << "thread " << t << ": " << queries[i];
  }
}

}  // namespace
}  // namespace kelvarin::query::query_semantics
