/*
 * Pins down query expansion from the key form of a word up to the lexicons built into the program.
 * The first tests turn text into key forms, and a random test compares the module's scanner with a
 * regex version kept here. The lexicon tests then follow the load path: gzip bytes become JSON,
 * JSON becomes entries, entries become a store of weighted links, and a query term is looked up
 * there by its key form. Small lexicons written in this file are packed by gzip_stored, so the
 * expected lists can be worked out by hand.
 */
#include "text/query_expansion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "text/porter_stemmer.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::text::query_expansion {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(QueryExpansionTest, NormalizeForIndex) {
  // A word starts at a letter and needs at least two characters, so "I" and "42" vanish and "3rd"
  // leaves "rd", while "mp3" and "x1" keep their digits. Han and Hangul runs pass through
  // unstemmed and are set apart from Latin words by a space. In the last row the invalid byte
  // breaks the word, and the single "x" left before it is too short to keep.
  const Case cases[] = {
      {"", ""},
      {"!!!", ""},
      {"I", ""},
      {"a", ""},
      {"42", ""},
      {"Running shoes, 2 pairs!", "run shoe pair"},
      {"Café", "cafe"},
      {"日本 trip", "日本 trip"},
      {"東京Tower", "東京 tower"},
      {"서울에서 running", "서울에서 run"},
      {"中文한국어", "中文한국어"},  // Han and Hangul together form one unchanged piece
      {"  中文  ", "中文"},
      {"3rd-party mp3 x1", "rd parti mp3 x1"},
      {"Привет, мир", "privet mir"},
      {"HELLO\tWorld", "hello world"},
      {"ab½cd", "ab cd"},
      {"x\xff"
       "yz",
       "yz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_for_index(c.text), c.expected) << c.text;
}

TEST(QueryExpansionTest, NormalizeLatinSegment) {
  const Case cases[] = {
      {"", ""},
      {" Running shoes, 2 pairs! ", "run shoe pair"},
      {"Generalizations", "general"},
      {"ÉCOLE naïve", "ecol naiv"},
      {"a b c", ""},
      {"2024abc", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_latin_segment(c.text), c.expected) << c.text;
}

// The key form as its definition reads, with the word pattern run by the regular expression
// engine; the scanner in the module must give the same text.
std::string reference_latin_segment(std::string_view run) {
  // Static, so the pattern is compiled once and not again for each of the 3000 random texts.
  static const common::regex::Regex word("[A-Za-z][A-Za-z0-9]{1,}");
  // Accents are removed before matching because the pattern knows only ASCII letters; without this
  // step "É" would split a word instead of becoming "e".
  const std::string lower = common::unicode::to_lower(common::unicode::transliterate_to_ascii(run));
  std::string out;
  for (const auto& span : word.find_all(lower)) {
    const std::string stem = text::porter_stemmer::stemmer().stem(span.in(lower));
    // An empty stem is skipped before the separator is added, so the result has no doubled or
    // leading space.
    if (stem.empty()) continue;
    if (!out.empty()) out += ' ';
    out += stem;
  }
  return out;
}

TEST(QueryExpansionTest, ScannerMatchesTheWordPattern) {
  static const char* const kPieces[] = {"a", "b", "Z", "Q",    "x", "0", "7",  " ",
                                        ",", "-", "é", "Ñ",    "ß", "Ω", "ж",  "²",
                                        "½", "Ⅻ", "ﬁ", "\xff", "İ", "ǅ", "ab", "Running"};
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may give other texts with another library, since the standard does not fix their algorithm.
  std::mt19937 rng(6);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 20);
  // Lengths run from 0 to 20 pieces, so the empty text is tested too. The assertion is fatal, so
  // the first mismatch ends the test and prints its text.
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int k = length(rng); k > 0; --k)
      text += kPieces[piece(rng)];
    ASSERT_EQ(normalize_latin_segment(text), reference_latin_segment(text)) << text;
  }
}

// ---- lexicons --------------------------------------------------------------------------------

// A gzip member holding `text` in stored (uncompressed) deflate blocks, so that the tests can make
// blobs without a compressor.
std::vector<std::uint8_t> gzip_stored(std::string_view text) {
  // CRC-32 computed bit by bit, starting from all ones and complemented at the end as gzip
  // requires. The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so
  // the polynomial is mixed in only for a set bit.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : text) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  std::vector<std::uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  std::size_t pos = 0;
  // The loop body runs once even for empty text, because a deflate stream needs a final block. A
  // stored block holds at most 65535 bytes, its length field being 16 bits wide, so 200000 bytes
  // take four blocks: three full ones and one of 3395.
  do {
    const std::size_t n = std::min<std::size_t>(65535, text.size() - pos);
    // Only the last block carries the final flag. The length follows in two bytes, low byte first,
    // and then its complement, which a decoder checks against it.
    out.push_back(pos + n == text.size() ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n & 0xff));
    out.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xff));
    out.insert(out.end(), text.begin() + pos, text.begin() + pos + n);
    pos += n;
  } while (pos < text.size());
  // The trailer is the checksum and then the uncompressed length, four bytes each with the low
  // byte first. The damage tests below rely on this eight-byte layout.
  for (const std::uint32_t word : {crc, static_cast<std::uint32_t>(text.size())}) {
    for (int k = 0; k < 4; ++k)
      out.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  }
  return out;
}

// First lexicon of the fixture store: file order 0.5 before 0.95 ("boat"), equal strengths
// ("car"), a RelatedTo link that the first lexicon never takes ("walk"), a headword whose stem is
// not its own stem's stem ("purchase": purchas, then purcha) and a given name.
constexpr const char* kFirst = R"([
  {"term": "car", "related": [{"term": "auto", "relation": "Synonym", "confidence": 0.95},
                              {"term": "automobile", "relation": "Synonym", "confidence": 0.95}]},
  {"term": "boat", "related": [{"term": "vessel", "relation": "Synonym", "confidence": 0.5},
                               {"term": "ship", "relation": "Synonym", "confidence": 0.95}]},
  {"term": "purchase", "related": [{"term": "buy", "relation": "Synonym", "confidence": 0.95}]},
  {"term": "big", "related": [{"term": "large", "relation": "Synonym", "confidence": 0.95}]},
  {"term": "walk", "related": [{"term": "stroll", "relation": "RelatedTo", "confidence": 0.95}]},
  {"term": "mark", "related": [{"term": "marker", "relation": "Synonym", "confidence": 0.95}]}
])";

// Second lexicon: array forms, keys in another order with an unknown key, SimilarTo and the
// RelatedTo threshold.
constexpr const char* kSecond = R"([
  {"related": [{"confidence": 0.5, "term": "machine", "relation": "Synonym", "note": [1, {"x": null}]},
               {"term": "railcar", "relation": "Synonym", "confidence": 0.866}], "term": "car"},
  {"term": "gamma", "related": [{"term": "delta", "relation": "SimilarTo", "confidence": 0.5}]},
  {"term": "walk", "related": [{"term": "walker", "relation": "RelatedTo", "confidence": 0.82}]},
  {"term": "talk", "related": [{"term": "talker", "relation": "RelatedTo", "confidence": 0.81}]},
  ["big", [["huge", "Synonym", 0.866], ["great", "Synonym", 0.707], ["vast", "Synonym", 0.5]]],
  ["large", [{"term": "ample", "relation": "Synonym", "confidence": 0.707},
             ["huge", "Synonym", 0.866]]]
])";

// The check is EXPECT because a fatal gtest assertion cannot be used in a function that returns a
// value. After a failed load the callers get an empty store, so their own checks fail instead of
// reading a missing value.
LexicalStore fixture_store() {
  auto store = LexicalStore::from_blobs(gzip_stored(kFirst), gzip_stored(kSecond));
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return store.ok() ? std::move(*store) : LexicalStore();
}

TEST(LexicalStoreTest, ExpandsFromTheFixtureLexicons) {
  const LexicalStore store = fixture_store();
  struct ExpansionCase {
    std::vector<std::string> terms;
    text::lang::Lang lang;
    std::vector<std::string> expected;
  };
  using text::lang::Lang;
  // Terms that are skipped do not use up the three places. For "big" and "large", the list of
  // "big" starts with "larg", a base term, so "huge", "great" and "vast" are taken. The list of
  // "large" then offers "big" and "huge", both already present, and adds only "ampl". For "big"
  // alone, "larg" takes a place and "vast" drops out.
  const ExpansionCase cases[] = {
      // equal strengths keep file order; 0.866 before 0.5; three per term
      {{"car"}, Lang::En, {"auto", "automobil", "railcar"}},
      {{"Cars"}, Lang::Auto, {"auto", "automobil", "railcar"}},
      {{"boat"}, Lang::En, {"ship", "vessel"}},  // 0.95 before 0.5
      // Synonym and SimilarTo link back, in key form
      {{"auto"}, Lang::En, {"car"}},
      {{"delta"}, Lang::En, {"gamma"}},
      {{"gamma"}, Lang::En, {"delta"}},
      // the link back names the key as it is, not stemmed again (purcha)
      {{"buy"}, Lang::En, {"purchas"}},
      // RelatedTo: 0.82 one way only, 0.81 dropped, never from the first lexicon
      {{"walk"}, Lang::En, {"walker"}},
      {{"walker"}, Lang::En, {}},
      {{"talk"}, Lang::En, {}},
      {{"stroll"}, Lang::En, {}},
      // no base term and no earlier expansion again
      {{"big"}, Lang::En, {"larg", "huge", "great"}},
      {{"big", "large"}, Lang::En, {"huge", "great", "vast", "ampl"}},
      {{"car", "auto"}, Lang::En, {"automobil", "railcar", "machin"}},
      // stopwords, names and words without an entry add nothing
      {{"the", "mark", "zebra", "", "!!"}, Lang::En, {}},
      // other languages expand nothing
      {{"car"}, Lang::Es, {}},
      {{"car"}, Lang::Zh, {}},
      {{"car"}, Lang::Ko, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_query_terms(&store, c.terms, c.lang), c.expected)
        << ::testing::PrintToString(c.terms) << " " << text::lang::debug_name(c.lang);
  }
  EXPECT_EQ(expand_query_terms(nullptr, {"car"}, text::lang::Lang::En), std::vector<std::string>{});
}

TEST(LexicalStoreTest, ListsKeepTermsAsWrittenWithTheirKeyForms) {
  const LexicalStore store = fixture_store();
  const auto car = store.related("car");
  // The list joins both lexicons and keeps all four links; the limit of three belongs to
  // expansion. "machine" stands before "railcar" in the second lexicon but comes last here,
  // because 0.5 sorts after 0.866.
  ASSERT_EQ(car.size(), 4u);
  EXPECT_EQ(car[1].term->text, "automobile");
  EXPECT_EQ(car[1].term->key, "automobil");
  EXPECT_EQ(car[1].relation, Relation::Synonym);
  EXPECT_FLOAT_EQ(car[1].confidence, 0.95f);
  EXPECT_EQ(car[3].term->text, "machine");
  EXPECT_TRUE(store.related("cars").empty());  // keys are key forms
  EXPECT_TRUE(store.related("").empty());
}

TEST(LexicalStoreTest, AddRelatedLinksBackOnlyForSynonymsAndSimilarTerms) {
  LexicalStore store;
  add_related(store, "run", {"sprint", Relation::Synonym, 0.5f});
  add_related(store, "run", {"jog", Relation::SimilarTo, 0.9f});
  add_related(store, "run", {"runner", Relation::RelatedTo, 0.99f});
  add_related(store, "run", {"Running", Relation::Synonym, 0.7f});  // its key is "run" itself
  add_related(store, "run", {"!!", Relation::Synonym, 0.7f});       // no key: no link back
  // Sorting follows the last add and puts the strongest link first: 0.99, 0.9, 0.7, 0.7, 0.5. The
  // two links of 0.7 keep the order in which they were added.
  store.sort_lists();
  std::vector<std::string> run;
  for (const auto& link : store.related("run"))
    run.emplace_back(link.term->text);
  EXPECT_EQ(run, (std::vector<std::string>{"runner", "jog", "Running", "!!", "sprint"}));
  ASSERT_EQ(store.related("sprint").size(), 1u);
  EXPECT_EQ(store.related("sprint")[0].term->text, "run");
  ASSERT_EQ(store.related("jog").size(), 1u);
  EXPECT_EQ(store.related("jog")[0].relation, Relation::SimilarTo);
  EXPECT_TRUE(store.related("runner").empty());
  // The size counts keys that have a list: "run", "sprint" and "jog". "runner" is only a target,
  // and "!!" has no key form to file a list under.
  EXPECT_EQ(store.size(), 3u);
}

TEST(ReadLexiconTest, ReadsObjectAndArrayForms) {
  const auto entries = read_lexicon(
      R"( [{"x": {"deep": [[]]}, "related": [["a b", "SimilarTo", 1]], "term": "w\u00e9"},)"
      R"( ["v", [{"term": "q\"", "relation": "RelatedTo", "confidence": 8.2e-1}]], ["e", []]] )");
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  const std::vector<Entry> expected = {
      {"wé", {{"a b", Relation::SimilarTo, 1.0f}}},
      {"v", {{"q\"", Relation::RelatedTo, 0.82f}}},
      {"e", {}},
  };
  EXPECT_EQ(*entries, expected);
  EXPECT_EQ(relation_name(Relation::SimilarTo), "SimilarTo");
}

TEST(ReadLexiconTest, RefusesMalformedLexicons) {
  struct Bad {
    const char* json;
    const char* message;
  };
  // Unknown fields are tolerated, but a repeated known field, a missing one or a wrong type
  // refuses the whole lexicon. In array form, too few elements give "invalid length" while one too
  // many gives "trailing characters".
  const Bad cases[] = {
      {R"([{"term": "a", "term": "b", "related": []}])", "duplicate field `term`"},
      {R"([{"term": "a"}])", "missing field `related`"},
      {R"([{"term": "a", "related": [{"term": "b", "relation": "Synonym"}]}])",
       "missing field `confidence`"},
      {R"([] x)", "trailing characters"},
      {R"([["a"]])", "invalid length 1, expected struct Entry with 2 elements"},
      {R"([["a", [], 3]])", "trailing characters"},
      {R"([["a", [["b", "Antonym", 0.5]]]])",
       "unknown variant `Antonym`, expected one of `Synonym`, `SimilarTo`, `RelatedTo`"},
      {R"([["a", [["b", "Synonym", "high"]]]])", "invalid type: string \"high\", expected f32"},
      {R"([["a", [["b", "Synonym", true]]]])", "invalid type: boolean `true`, expected f32"},
      {R"([{"term": 5, "related": []}])", "invalid type: integer `5`, expected a string"},
      {R"([3])", "invalid type: integer `3`, expected struct Entry"},
      {R"({"term": "a"})", "invalid type: map, expected a sequence"},
      {R"([["a", {}]])", "invalid type: map, expected a sequence"},
      {R"([["a", []],])", "trailing comma"},
      {R"([["a", []])", "EOF while parsing a list"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const auto entries = read_lexicon(c.json);
    ASSERT_FALSE(entries.ok()) << c.json;
    EXPECT_THAT(entries.error().to_string(), ::testing::StartsWith(c.message)) << c.json;
    EXPECT_THAT(entries.error().to_string(), ::testing::HasSubstr(" at line 1 column ")) << c.json;
  }
}

TEST(DecompressGzipTest, ReadsMembersAndRefusesDamage) {
  const std::vector<std::uint8_t> one = gzip_stored("hello ");
  const std::vector<std::uint8_t> two = gzip_stored("world");
  // A gzip file may hold several members in a row, and their contents are joined in order.
  std::vector<std::uint8_t> both = one;
  both.insert(both.end(), two.begin(), two.end());
  // The fallback "?" turns a failed decompression into a plain mismatch instead of a read of a
  // missing value.
  EXPECT_EQ(decompress_gzip(one).value_or("?"), "hello ");
  EXPECT_EQ(decompress_gzip(both).value_or("?"), "hello world");
  EXPECT_EQ(decompress_gzip(gzip_stored("")).value_or("?"), "");
  const std::string big(200000, 'x');  // several stored blocks
  EXPECT_EQ(decompress_gzip(gzip_stored(big)).value_or("?"), big);

  std::vector<std::uint8_t> bad_crc = one;
  // The trailer takes the last eight bytes with the checksum first, so the sixth byte from the end
  // is part of the checksum. The text itself stays intact, and only the comparison of checksums
  // can reject it.
  bad_crc[bad_crc.size() - 6] ^= 1;
  // Cuts into the length field at the very end, after all the text has been delivered, so a reader
  // that stops at the last block would miss it.
  const std::vector<std::uint8_t> truncated(one.begin(), one.end() - 3);
  std::vector<std::uint8_t> trailing = one;
  trailing.push_back('x');
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {}, {'[', ']'}, bad_crc, truncated, trailing};
  for (const auto& blob : damaged) {
    const auto text = decompress_gzip(blob);
    ASSERT_FALSE(text.ok()) << blob.size();
    EXPECT_THAT(text.error().to_string(), ::testing::StartsWith("gzip: "));
  }
}

TEST(LazyLexicalStoreTest, AFailedLoadWarnsOnceAndExpandsNothing) {
  const std::vector<std::uint8_t> good = gzip_stored(kFirst);
  std::vector<std::uint8_t> corrupt = good;
  // The gzip header takes 10 bytes and the block header 5, so index 20 is the sixth byte of the
  // text. The blob still unpacks, but its checksum no longer matches, and the error therefore
  // comes from gzip and not from the JSON reader.
  corrupt[20] ^= 0xff;
  struct Failure {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    const char* reason;
  };
  // The reason names the lexicon by its place, counted from 1, and then the cause. In "[] []" the
  // second list begins at column 4, where the reader expected the end.
  const Failure cases[] = {
      {good, gzip_stored(R"([{"term": "a", "term": "b", "related": []}])"),
       "lexicon 2: duplicate field `term` at line 1 column "},
      {gzip_stored(R"([{"related": []}])"), good, "lexicon 1: missing field `term` at line 1"},
      {good, gzip_stored("[] []"), "lexicon 2: trailing characters at line 1 column 4"},
      {corrupt, good, "lexicon 1: gzip: "},
  };
  for (const auto& c : cases) {
    // The store is built before stderr is captured, so the warning is seen only if loading waits
    // for the first get(). The loader refers to c and must not outlive this pass of the loop.
    const LazyLexicalStore lazy([&] { return LexicalStore::from_blobs(c.first, c.second); });
    ::testing::internal::CaptureStderr();
    // Three lookups and a single line break in the output show that a failed load is remembered
    // and neither retried nor reported again.
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(expand_query_terms(lazy.get(), {"car"}, text::lang::Lang::En).empty())
          << c.reason;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith(std::string("warning: query expansion lexicon "
                                                       "unavailable: ") +
                                           c.reason));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
  }

  const LazyLexicalStore lazy([&] { return LexicalStore::from_blobs(good, gzip_stored(kSecond)); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(expand_query_terms(lazy.get(), {"car"}, text::lang::Lang::En),
            (std::vector<std::string>{"auto", "automobil", "railcar"}));
  // Repeated calls must hand out the same store, not load a second one.
  EXPECT_EQ(lazy.get(), lazy.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ExpandableConceptTest, FunctionWordsLightVerbsAndNamesAreNotExpanded) {
  struct ConceptCase {
    std::string term;
    text::lang::Lang lang;
    bool expected;
  };
  using text::lang::Lang;
  // Terms are given as key forms, such as "receiv", since that is what the lists hold. The
  // language decides which lists apply: "donde" is refused for Spanish but accepted for English,
  // while "的" is refused for both Chinese and English.
  const ConceptCase cases[] = {
      {"mark", Lang::En, false},   {"sam", Lang::En, false},   {"doe", Lang::En, false},
      {"why", Lang::En, false},    {"car", Lang::En, true},    {"donde", Lang::Es, false},
      {"donde", Lang::En, true},   {"tener", Lang::Es, false}, {"tener", Lang::Auto, true},
      {"receiv", Lang::En, false}, {"的", Lang::Zh, false},    {"的", Lang::En, false},
      {"franc", Lang::En, false},  // also the currency: accepted
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_expandable_concept(c.term, c.lang), c.expected) << c.term;

  // Given names by their key forms as the stemmer makes them, the names whose older stems in the
  // list ("charle", "nanc", ...) do not match included.
  for (const char* name :
       {"Charles", "Kimberly", "Nancy", "Frances", "Michelle", "Diane", "Mark", "Samuel", "Nate"}) {
    // The key comes from the real normalizer, so a change in stemming that no longer matches the
    // name list fails here.
    const std::string key = normalize_for_index(name);
    EXPECT_FALSE(is_expandable_concept(key, text::lang::Lang::En)) << name << " -> " << key;
  }
}

// ---- the shipped lexicons ---------------------------------------------------------------------

TEST(ShippedLexiconsTest, EveryEntryObeysTheFormat) {
  const LexiconBlobs blobs = builtin_lexicon_blobs();
  const std::regex headword("[a-z]+");
  for (const auto& blob : {blobs.first, blobs.second}) {
    // The minimum sizes keep an empty or cut-down lexicon from passing merely because the loops
    // below have nothing to check.
    ASSERT_GT(blob.size(), 100000u);
    const auto text = decompress_gzip(blob);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    const auto entries = read_lexicon(*text);
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    EXPECT_GT(entries->size(), 30000u);
    // A fresh set for each lexicon: a headword must be unique within its lexicon but may appear in
    // both.
    std::set<std::string> seen;
    for (const Entry& entry : *entries) {
      ASSERT_TRUE(std::regex_match(entry.term, headword)) << entry.term;
      ASSERT_TRUE(seen.insert(entry.term).second) << "twice: " << entry.term;
      ASSERT_GE(entry.related.size(), 1u) << entry.term;
      ASSERT_LE(entry.related.size(), 12u) << entry.term;
      for (const Related& related : entry.related) {
        ASSERT_FALSE(related.term.empty()) << entry.term;
        ASSERT_GE(related.confidence, 0.0f) << entry.term;
        ASSERT_LE(related.confidence, 1.0f) << entry.term;
      }
    }
  }
}

TEST(ShippedLexiconsTest, LoadThroughTheProcessStore) {
  ::testing::internal::CaptureStderr();
  const LexicalStore* store = STORE.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The null check also covers a load that already failed, and warned, in an earlier test of the
  // same process, when nothing would be captured here.
  ASSERT_NE(store, nullptr);
  EXPECT_GT(store->size(), 50000u);
  const std::vector<std::string> car = expand_query_terms({"car"}, text::lang::Lang::En);
  // Only the two strongest terms are fixed, so weaker links of "car" can change with the lexicon
  // data.
  ASSERT_GE(car.size(), 2u);
  EXPECT_EQ(car[0], "auto");
  EXPECT_EQ(car[1], "automobil");
  EXPECT_EQ(expand_query_terms({"car"}, text::lang::Lang::Auto), car);
  EXPECT_TRUE(expand_query_terms({"car"}, text::lang::Lang::Es).empty());
  EXPECT_TRUE(expand_query_terms({"coche", "rojo"}, text::lang::Lang::Es).empty());
  EXPECT_TRUE(expand_query_terms({"the", "why", "mark"}, text::lang::Lang::En).empty());
}

}  // namespace
}  // namespace kelvarin::text::query_expansion
