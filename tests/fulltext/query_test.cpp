// Matching and scoring of the query kinds, the parser and stored-value read-back.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "fulltext/error.hpp"
#include "fulltext/query.hpp"
#include "fulltext/segment.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using testing::TestDoc;

// Drops the scores so that a case states only which documents must match; the set also makes the
// comparison independent of hit order.
std::set<std::string> ids_of(const std::map<std::string, float>& hits) {
  std::set<std::string> out;
  for (const auto& [id, score] : hits)
    out.insert(id);
  return out;
}

// Four small documents separate matching from scoring. "often" repeats "music" four times yet must
// score the same as "once", so neither term frequency nor document length may reach a fuzzy score:
// what remains is a constant 1 multiplied by the boost of 5.
TEST(Fuzzy, MatchesWithinOneEditAndScoresItsBoost) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(s, {{"once", "", "music"},
                                             {"often", "", "music music music music"},
                                             {"other", "", "musical mu"},
                                             {"none", "", "rock"}});
  Searcher searcher = index.reader()->searcher();
  struct Case {
    std::string word;
    std::set<std::string> want;
  };
  // The last two words find nothing by distance: "mxsxc" needs two substitutions to become
  // "music", and the empty word is two insertions away from "mu", the shortest term indexed.
  // "musical" is two insertions from "music", which keeps "other" out of the first five cases.
  const std::vector<Case> cases = {
      {"musik", {"once", "often"}},   // substitution
      {"msuic", {"once", "often"}},   // neighbours swapped
      {"musc", {"once", "often"}},    // deletion in the word
      {"musics", {"once", "often"}},  // insertion in the word
      {"music", {"once", "often"}},   // the word itself
      {"mu", {"other"}},              // whole terms only: "music" is 3 edits away
      {"musicale", {"other"}},        // "musical"
      {"mxsxc", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto hits = testing::search_ids(searcher, Query::boost(Query::fuzzy(s.body, c.word), 5.0f));
    EXPECT_EQ(ids_of(hits), c.want) << c.word;
    // The comparison is exact, without a float tolerance, because a constant score times the boost
    // involves no rounding.
    for (const auto& [id, score] : hits)
      EXPECT_EQ(score, 5.0f) << c.word << " " << id;
  }
}

// Checks the dictionary directly, below the query layer: terms go through a SegmentBuilder, the
// finished bytes are opened again by a SegmentReader, and the lookups run on what was read back.
TEST(TermDictionary, EditDistanceOneEnumeration) {
  // A dictionary of one field, built through a real segment.
  SchemaBuilder b;
  Field f =
      b.add_text_field("f", TextOptions{true, "raw", IndexRecordOption::kBasic, false, false});
  Schema schema = *b.build();
  SegmentBuilder builder(schema, {std::make_shared<RawAnalyzer>()});
  // The terms are distinct and the raw analyzer keeps each text whole, so the term count must
  // equal the size of this list. The "\xff" entries are not valid UTF-8, so the enumeration also
  // has to cope with bytes that decode to no code point.
  const std::vector<std::string> terms = {"a",    "ab",   "abc",  "abd",  "acb",     "b",
                                          "ba",   "bac",  "café", "cafe", "cafés",   "xyz",
                                          "abcd", "zabc", "abz",  "\xff", "\xff\xff"};
  for (const auto& t : terms) {
    Document d;
    d.add_text(f, t);
    ASSERT_TRUE(builder.add(d).ok());
  }
  auto reader = SegmentReader::open(SegmentData::from_bytes(builder.finish()), schema);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  // A reference into the opened segment, so `reader` has to outlive every use of `dict` below.
  const TermDictionary& dict = (*reader)->field(f).dictionary;
  ASSERT_EQ(dict.num_terms(), terms.size());

  struct Case {
    std::string word;
    std::set<std::string> want;
  };
  // Swapping neighbours counts as one edit, which is why "abc" reaches "acb" and "bac" and "cfae"
  // reaches "cafe", but not "café", which would need a second edit. The empty word reaches just
  // the one-character terms, and an invalid byte counts as one character: "\xff" becomes "a" by
  // one substitution and "\xff\xff" by one insertion.
  const std::vector<Case> cases = {
      {"abc", {"ab", "abc", "abd", "acb", "bac", "abcd", "zabc", "abz"}},
      {"ab", {"a", "ab", "abc", "abd", "acb", "b", "ba", "abz"}},
      {"", {"a", "b", "\xff"}},
      {"caf\xc3\xa9", {"café", "cafe", "cafés"}},  // one code point substituted, not two bytes
      {"cfae", {"cafe"}},
      {"qqqq", {}},
      {"\xff", {"a", "b", "\xff", "\xff\xff"}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> ords;
    dict.edit_distance_one(c.word, ords);
    std::set<std::string> got;
    for (uint32_t o : ords)
      got.insert(std::string(dict.term(o)));
    EXPECT_EQ(got, c.want) << c.word;
    // Collecting into a set loses the order, so the ordinals themselves are checked to be
    // ascending.
    EXPECT_TRUE(std::is_sorted(ords.begin(), ords.end()));
  }

  // The range is half open, [lo, hi), and contiguous because terms with a common prefix are
  // neighbours in sorted order. Comparing vectors checks that order too: "abcd" comes between
  // "abc" and "abd".
  auto [lo, hi] = dict.prefix_range("ab");
  std::vector<std::string> prefixed;
  for (uint32_t o = lo; o < hi; ++o)
    prefixed.emplace_back(dict.term(o));
  EXPECT_EQ(prefixed, (std::vector<std::string>{"ab", "abc", "abcd", "abd", "abz"}));
  // A lookup needs the whole term: "caf" is a prefix of three terms but not a term itself.
  EXPECT_EQ(dict.find("cafe").has_value(), true);
  EXPECT_EQ(dict.find("caf").has_value(), false);
}

// Shared by the phrase and the parser tests. The expected BM25 score below has the document count
// and every body length written into it, so adding or changing a document here means recomputing
// it.
const std::vector<TestDoc> kPhraseDocs = {
    {"p0", "", "a b a b c"},           {"p1", "", "b a c"},   {"p2", "", "cafe au lait"},
    {"p3", "", "caf\xc3\xa9 au lait"}, {"p4", "", "au cafe"},
};

TEST(Phrase, MatchesConsecutivePositionsAndScoresPhraseFrequency) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(s, kPhraseDocs);
  Searcher searcher = index.reader()->searcher();
  struct Case {
    std::string name;
    Query query;
    std::set<std::string> want;
  };
  // In the "gap" case the slots ask for "b" at some position and "c" exactly two later. p1, "b a
  // c", has them at 0 and 2; in p0, "a b a b c", "c" is at 4 while "b" is at 1 and 3, so neither
  // pair fits. p4 fails the alternatives case because its "au" comes before "cafe".
  const std::vector<Case> cases = {
      {"two words", Query::phrase(s.body, std::vector<std::string>{"a", "b"}), {"p0"}},
      {"reverse order", Query::phrase(s.body, std::vector<std::string>{"b", "a"}), {"p0", "p1"}},
      {"three words", Query::phrase(s.body, std::vector<std::string>{"a", "b", "c"}), {"p0"}},
      {"gap", Query::phrase(s.body, {PhraseSlot{0, {"b"}}, PhraseSlot{2, {"c"}}}), {"p1"}},
      {"alternatives at a place",
       Query::phrase(s.body, {PhraseSlot{0, {"caf\xc3\xa9", "cafe"}}, PhraseSlot{1, {"au"}}}),
       {"p2", "p3"}},
      {"a missing word", Query::phrase(s.body, std::vector<std::string>{"a", "zzz"}), {}},
      {"no places", Query::phrase(s.body, std::vector<PhraseSlot>{}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(testing::search_ids(searcher, c.query)), c.want) << c.name;
  }

  // "a b" occurs twice in p0: BM25 with tf = 2 and idf = idf(a) + idf(b), both in 2 of 5 docs.
  auto hits =
      testing::search_ids(searcher, Query::phrase(s.body, std::vector<std::string>{"a", "b"}));
  // With k1 = 1.2 and b = 0.75: idf = 2 * ln(2.4), about 1.751; the average length is 17 / 5 = 3.4
  // and p0 has 5 tokens, so the frequency part is 4.4 / 3.624, about 1.214, and the score about
  // 2.126.
  const double idf = 2 * std::log(1.0 + (5 - 2 + 0.5) / (2 + 0.5));
  const double total_tokens = 5 + 3 + 3 + 4 + 2;  // p3 counts café and cafe: both are tokens
  const double want = idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 5 / (total_tokens / 5)));
  ASSERT_EQ(hits.size(), 1u);
  // The tolerance is relative, since the index scores in float and the expected value is computed
  // in double. The size check comes first because operator[] would insert a zero for a missing id.
  EXPECT_NEAR(hits["p0"], want, 1e-5 * want);

  // A phrase needs positions.
  SchemaBuilder b;
  Field f = b.add_text_field(
      "f", TextOptions{true, "simple", IndexRecordOption::kWithFreqs, true, false});
  Index plain = Index::create_in_ram(*b.build());
  // Nothing was added before this commit, so the refusal below must come from the field's options
  // and not from reading postings.
  ASSERT_TRUE(plain.writer(1000)->commit().ok());
  auto refused =
      plain.reader()->searcher().search(Query::phrase(f, std::vector<std::string>{"a", "b"}), 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_kind(refused.error()), ErrorKind::kInvalidArgument);
}

TEST(Phrase, ValuesOfOneFieldDoNotFormPhrasesAcrossTheirBoundary) {
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);
  // A newly created index does not know the "default" analyzer, which the Errors test relies on,
  // so the analyzers are registered before text is added.
  testing::register_test_analyzers(index);
  auto writer = index.writer(1 << 20);
  Document d;
  d.add_text(s.id, "multi");
  d.add_text(s.body, "red apple");
  d.add_text(s.body, "green pear");
  ASSERT_TRUE(writer->add_document(d).ok());
  ASSERT_TRUE(writer->commit().ok());
  Searcher searcher = index.reader()->searcher();
  // "apple" ends one value and "green" starts the next, so positions that simply ran on would make
  // them a phrase. The token total of 4 shows that whatever keeps the values apart is not counted
  // as tokens.
  EXPECT_EQ(*searcher.count(Query::phrase(s.body, std::vector<std::string>{"apple", "green"})), 0u);
  EXPECT_EQ(*searcher.count(Query::phrase(s.body, std::vector<std::string>{"green", "pear"})), 1u);
  EXPECT_EQ(*searcher.total_num_tokens(s.body), 4u);
}

TEST(Boolean, TermSetShouldAndMust) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(
      s, {{"a", "", "apple pie"}, {"b", "", "banana pie"}, {"c", "", "cherry"}, {"d", "", "pie"}});
  Searcher searcher = index.reader()->searcher();
  // A document that did not match reads as 0, because operator[] on the returned map inserts a
  // default value.
  auto score_of = [&](const Query& q, const std::string& id) {
    return testing::search_ids(searcher, q)[id];
  };
  const Query pie = Query::term(s.body, "pie");
  // "a" is listed twice and "zz" exists nowhere: a repeated term must not raise the score, and an
  // unknown one must not fail the search.
  const Query filter = Query::term_set(s.id, {"b", "a", "a", "zz"});
  const Query filtered = Query::boolean({{Occur::kMust, pie}, {Occur::kMust, filter}});

  struct Case {
    std::string name;
    Query query;
    std::set<std::string> want;
  };
  // Once a kMust clause is present, kShould clauses only add to scores: "b" and "d" match without
  // "apple", and "pie" cannot rescue a query whose required "kiwi" is absent.
  const std::vector<Case> cases = {
      {"term set", filter, {"a", "b"}},
      {"empty term set", Query::term_set(s.id, {}), {}},
      {"must and must", filtered, {"a", "b"}},
      {"should only",
       Query::boolean({{Occur::kShould, Query::term(s.body, "cherry")},
                       {Occur::kShould, Query::term(s.body, "apple")}}),
       {"a", "c"}},
      {"must with should",
       Query::boolean({{Occur::kMust, pie}, {Occur::kShould, Query::term(s.body, "apple")}}),
       {"a", "b", "d"}},
      {"must that matches nothing",
       Query::boolean({{Occur::kMust, Query::term(s.body, "kiwi")}, {Occur::kShould, pie}}),
       {}},
      {"no clauses", Query::boolean({}), {}},
      {"empty", Query::empty(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(testing::search_ids(searcher, c.query)), c.want) << c.name;
  }

  // A term set scores a constant 1, and as a required clause it adds that to the total. The sums
  // are compared with EXPECT_FLOAT_EQ because adding floats may round; the bare constant is
  // compared exactly.
  for (const auto& id : {"a", "b"}) {
    EXPECT_EQ(testing::search_ids(searcher, filter)[id], 1.0f);
    EXPECT_FLOAT_EQ(score_of(filtered, id), score_of(pie, id) + 1.0f) << id;
  }
  EXPECT_FLOAT_EQ(score_of(Query::boolean({{Occur::kMust, pie},
                                           {Occur::kShould, Query::term(s.body, "apple")}}),
                           "a"),
                  score_of(pie, "a") + score_of(Query::term(s.body, "apple"), "a"));
}

TEST(Parser, AlternativesAtOnePositionAndPhrasesForSeveralPositions) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(s, kPhraseDocs);
  Searcher searcher = index.reader()->searcher();
  QueryParser parser(s.schema, {s.body}, index.analyzers());
  struct Case {
    std::string text;
    std::string parsed;
    std::set<std::string> want;
  };
  // The analyzer gives "café" two tokens at one position, which become alternatives, while
  // "café-au" covers two positions and becomes a phrase, losing p4 where the order is reversed.
  // Repeated spaces add no empty clause, and text that yields no tokens parses to the empty query
  // instead of an error.
  const std::vector<Case> cases = {
      {"caf\xc3\xa9", "(body:caf\xc3\xa9 body:cafe)", {"p2", "p3", "p4"}},
      {"cafe", "body:cafe", {"p2", "p3", "p4"}},
      {"caf\xc3\xa9-au", "body:\"caf\xc3\xa9|cafe au\"", {"p2", "p3"}},
      {"lait  c", "(body:lait body:c)", {"p0", "p1", "p2", "p3"}},
      {"", "<empty>", {}},
      {" -- ", "<empty>", {}},
  };
  for (const auto& c : cases) {
    auto q = parser.parse(c.text);
    ASSERT_TRUE(q.ok()) << c.text;
    EXPECT_EQ(q->to_string(s.schema), c.parsed) << c.text;
    EXPECT_EQ(ids_of(testing::search_ids(searcher, *q)), c.want) << c.text;
  }

  // "café" matches a document holding only "cafe" with the same score as the query "cafe".
  auto accented = testing::search_ids(searcher, *parser.parse("caf\xc3\xa9"));
  auto plain = testing::search_ids(searcher, *parser.parse("cafe"));
  EXPECT_EQ(accented["p2"], plain["p2"]);

  QueryParser both(s.schema, {s.title, s.body}, index.analyzers());
  both.set_field_boost(s.title, 2.5f);
  both.set_conjunction_by_default(true);
  // Each word becomes one required group holding an alternative per field, so a document may have
  // "x" in the title and "y" in the body. The boost attaches to the title terms alone.
  EXPECT_EQ(both.parse("x y")->to_string(s.schema),
            "(+(title:x^2.5 body:x) +(title:y^2.5 body:y))");
}

TEST(Parser, Errors) {
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);  // "default" not registered
  // Building the parser reports nothing; the unknown analyzer surfaces as an error from parse().
  QueryParser missing(s.schema, {s.body}, index.analyzers());
  auto r = missing.parse("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_kind(r.error()), ErrorKind::kInvalidArgument);

  // The raw id field needs no phrase; a two-position word in a field without positions does.
  SchemaBuilder b;
  Field f = b.add_text_field(
      "f", TextOptions{true, "simple", IndexRecordOption::kWithFreqs, true, false});
  // A default-constructed registry already resolves "simple", as parsing "one" succeeds. So
  // "one-two" can fail only for the phrase it needs, and it does so at parse time, before any
  // search.
  QueryParser no_positions(*b.build(), {f}, AnalyzerRegistry());
  EXPECT_TRUE(no_positions.parse("one").ok());
  auto phrase = no_positions.parse("one-two");
  ASSERT_FALSE(phrase.ok());
  EXPECT_EQ(error_kind(phrase.error()), ErrorKind::kInvalidArgument);
}

TEST(StoredFields, ReadBackEveryStoredValue) {
  SchemaBuilder b;
  Field id =
      b.add_text_field("id", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  Field tags =
      b.add_text_field("tags", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  // The last option is false here, so this text can be searched but is not kept for reading back.
  Field body = b.add_text_field(
      "body", TextOptions{true, "simple", IndexRecordOption::kWithFreqsAndPositions, true, false});
  Field note =
      b.add_text_field("note", TextOptions{false, "", IndexRecordOption::kBasic, false, true});
  Index index = Index::create_in_ram(*b.build());
  // The budget is ample for two tiny documents, so both land in one segment, in the order added;
  // the fixed addresses {0, 0} and {0, 1} below depend on that.
  auto writer = index.writer(1 << 20);
  Document d0;
  d0.add_text(id, "first");
  d0.add_text(tags, "x");
  d0.add_text(tags, "");
  d0.add_text(tags, "y z");
  d0.add_text(body, "not stored");
  d0.add_text(note, "only stored \xe2\x9c\x93");
  Document d1;
  d1.add_text(body, "no stored values");
  ASSERT_TRUE(writer->add_document(d0).ok());
  ASSERT_TRUE(writer->add_document(d1).ok());
  ASSERT_TRUE(writer->commit().ok());
  Searcher searcher = index.reader()->searcher();

  auto got0 = searcher.doc(DocAddress{0, 0});
  ASSERT_TRUE(got0.ok());
  EXPECT_EQ(*got0->first(id), "first");
  // Several values of a field come back in the order they were added, and the empty one keeps its
  // place although it is not indexed as a term.
  EXPECT_EQ(got0->all(tags), (std::vector<std::string_view>{"x", "", "y z"}));
  // A field without stored values gives a null pointer, so check the result of first() before
  // dereferencing it wherever a value may be absent.
  EXPECT_EQ(got0->first(body), nullptr);
  EXPECT_EQ(*got0->first(note), "only stored \xe2\x9c\x93");
  auto got1 = searcher.doc(DocAddress{0, 1});
  ASSERT_TRUE(got1.ok());
  // A document with nothing stored still has its own entry and reads back empty, unlike the next
  // two addresses, which fail: one is past the last document, the other past the last segment.
  EXPECT_TRUE(got1->values().empty());
  EXPECT_FALSE(searcher.doc(DocAddress{0, 2}).ok());
  EXPECT_FALSE(searcher.doc(DocAddress{1, 0}).ok());
  // The "y z" value of a raw field is one term; the empty value none.
  EXPECT_EQ(*searcher.count(Query::term(tags, "y z")), 1u);
  EXPECT_EQ(*searcher.count(Query::term(tags, "")), 0u);
}

}  // namespace
}  // namespace kelvarin::fulltext
