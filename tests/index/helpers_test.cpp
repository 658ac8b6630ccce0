/*
 * Checks the text and posting helpers that the index and its routing are built on. They fall into
 * four groups: similarity ratios of token lists, keys and texts derived from records, document
 * postings derived from chunk postings, and the word and phrase tests of routing. The groups meet
 * in the routing text: build_doc_routing_text() keeps words as written apart from case, and the
 * phrase tests need that, while token comparison uses the normalized form from
 * build_doc_rerank_cache(). Most tests are tables of small inputs with exact results.
 */
#include "index/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::helpers {
namespace {

using Tokens = std::vector<std::string>;
using model::ChunkMeta;
using model::ChunkPosting;
using model::DocPosting;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- similarity of token lists ----------------------------------------------------------------

TEST(HelpersTest, TokenOverlapRatio) {
  struct Case {
    Tokens query, candidate;
    float want;
  };
  // The ratio is taken over the query tokens, repeats included: in a, a, b against a, two of three
  // are found. Repeats in the candidate change nothing. An empty side gives 0, so there is no
  // division by zero.
  const std::vector<Case> cases = {
      {{"a", "a", "b"}, {"a"}, 2.0f / 3.0f}, {{}, {"a"}, 0.0f},    {{"a"}, {}, 0.0f},
      {{"a", "b"}, {"b", "a", "a"}, 1.0f},   {{"x"}, {"a"}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(token_overlap_ratio(c.query, c.candidate), c.want)
        << ::testing::PrintToString(c.query) << " vs " << ::testing::PrintToString(c.candidate);
  }
}

TEST(HelpersTest, BuildNgrams) {
  const Tokens tokens = {"a", "b", "c"};
  EXPECT_EQ(build_ngrams(tokens, 2), (std::vector<Tokens>{{"a", "b"}, {"b", "c"}}));
  EXPECT_EQ(build_ngrams(tokens, 1), (std::vector<Tokens>{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(build_ngrams(tokens, 3), (std::vector<Tokens>{{"a", "b", "c"}}));
  // A window longer than the list, or of length zero, gives no n-grams at all rather than a
  // shortened or empty one.
  EXPECT_TRUE(build_ngrams(tokens, 4).empty());
  EXPECT_TRUE(build_ngrams(tokens, 0).empty());
}

TEST(HelpersTest, NgramOverlapRatio) {
  struct Case {
    Tokens query, candidate;
    size_t n;
    float want;
  };
  // The share of the query's n-grams found in the candidate. For a, b, c against b, c, d with n =
  // 2, "b c" is found and "a b" is not: 0.5. When either side is too short for one n-gram, or n is
  // 0, the ratio is 0.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"b", "c", "d"}, 2, 0.5f},
      {{"a"}, {"a", "b"}, 2, 0.0f},
      {{"a", "b"}, {"a"}, 2, 0.0f},
      {{"a", "b"}, {"a", "b"}, 0, 0.0f},
      {{"a", "b", "a", "b"}, {"a", "b"}, 2, 2.0f / 3.0f},  // repeated query bigrams count twice
      {{"ab", "c"}, {"a", "bc"}, 2, 0.0f},                 // token borders matter
      {{"a", "b", "c"}, {"c", "b", "a"}, 1, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(ngram_overlap_ratio(c.query, c.candidate, c.n), c.want)
        << ::testing::PrintToString(c.query) << " vs " << ::testing::PrintToString(c.candidate);
  }
}

TEST(HelpersTest, LcsRatio) {
  struct Case {
    Tokens query, candidate;
    float want;
  };
  // Length of the longest common subsequence divided by the query length. a, b, c, d against b, d,
  // x share b, d, so 2 / 4; gaps are allowed but order counts, so a reversed list of three keeps
  // only 1 / 3. Extra candidate tokens do not lower the ratio.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, {"b", "d", "x"}, 0.5f},
      {{}, {"a"}, 0.0f},
      {{"a"}, {}, 0.0f},
      {{"a", "b"}, {"a", "b"}, 1.0f},
      {{"a", "b", "c"}, {"c", "b", "a"}, 1.0f / 3.0f},
      {{"a"}, {"a", "a", "a"}, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(lcs_ratio(c.query, c.candidate), c.want)
        << ::testing::PrintToString(c.query) << " vs " << ::testing::PrintToString(c.candidate);
  }
}

// ---- keys of claims and entities --------------------------------------------------------------

TEST(HelpersTest, ClaimTokensAreSortedAndDistinct) {
  records::Claim claim;
  claim.subject = "Server cluster";
  claim.predicate = "deploy";
  claim.object = "cluster";
  claim.confidence = 0.7f;
  claim.event_time = "yesterday";  // not read
  // Subject, predicate and object are pooled, so the "cluster" found in both subject and object
  // appears once. The sorted order makes the result independent of which field a word came from.
  EXPECT_EQ(claim_tokens(claim), (Tokens{"cluster", "deploy", "server"}));

  records::Claim empty;
  // Punctuation alone gives no token, so a claim can have an empty token list.
  empty.subject = "!!";
  EXPECT_TRUE(claim_tokens(empty).empty());
}

TEST(HelpersTest, NormalizedEntityKeys) {
  auto entity = [](const char* text) {
    records::Tier1Entity e;
    e.text = text;
    return e;
  };
  const std::vector<records::Tier1Entity> entities = {entity("Servers"), entity("!!"),
                                                      entity("Cluster"), entity("servers"),
                                                      entity("I"),       entity("cluster")};
  // Keys are compared after normalization, so "Servers" and "servers" share one. The order is that
  // of first appearance and not alphabetical, unlike claim_tokens(). "!!" and "I" normalize to
  // nothing and are left out instead of giving an empty key.
  EXPECT_EQ(normalized_entity_keys(entities), (Tokens{"server", "cluster"}));
  EXPECT_TRUE(normalized_entity_keys({}).empty());
}

// ---- rerank text ------------------------------------------------------------------------------

TEST(HelpersTest, RerankTextOfEmptyRecordIsEmpty) {
  records::DocRecord record;
  // Absent parts leave no separators behind; otherwise an empty record would give a string of
  // spaces.
  EXPECT_EQ(candidate_rerank_text(record), "");
  const auto [text, tokens] = build_doc_rerank_cache(record);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(tokens.empty());
}

TEST(HelpersTest, RerankTextJoinsPartsInOrder) {
  records::DocRecord record;
  record.headings = {"Deploy", "Rollback"};
  record.probable_topic = "ops";
  record.doc_type_guess = "runbook";
  record.important_terms = {records::RankedTerm{"canary", 0.5f, "yake"},
                            records::RankedTerm{"blue green", 0.4f, "yake"}};
  records::Tier1Entity entity;
  entity.text = "Kubernetes";
  record.key_entities = {entity};
  record.temporal_terms = {"2024-05-01", "monday"};
  record.content = "Body text.";
  record.section_chunks = {records::SectionChunk{}};  // not read
  // The parts are joined by single spaces in a fixed order: headings, topic, type, important
  // terms, entities, temporal terms, content. The order in which the fields are set above does not
  // matter.
  EXPECT_EQ(
      candidate_rerank_text(record),
      "Deploy Rollback ops runbook canary blue green Kubernetes 2024-05-01 monday Body text.");

  const auto [text, tokens] = build_doc_rerank_cache(record);
  EXPECT_EQ(text, text::query_expansion::normalize_for_index(candidate_rerank_text(record)));
  // The tokens come from the normalized text and not from the raw one, so the two halves of the
  // cache always describe the same words.
  EXPECT_EQ(tokens, text::tokenizer::tokenize(text, false));
}

TEST(HelpersTest, RerankTextTakesTheFirst4096Characters) {
  records::DocRecord record;
  std::string content;
  for (int i = 0; i < 5000; ++i)
    content += "\xc3\xa9";  // two bytes each
  record.content = content;
  // The limit counts characters, not bytes: 4096 two-byte letters are 8192 bytes. A cut by bytes
  // would keep half as many, and with letters of other widths could split one.
  EXPECT_EQ(candidate_rerank_text(record), content.substr(0, 2 * 4096));

  record.content = std::string(4096, 'x');
  EXPECT_EQ(candidate_rerank_text(record), record.content);
  record.probable_topic = "topic";
  // The limit applies to the content alone. The topic is added in front without pushing out any of
  // the 4096 characters.
  EXPECT_EQ(candidate_rerank_text(record), "topic " + record.content);
}

TEST(HelpersTest, RoutingTextIsTheRerankPartsLowerCased) {
  records::DocRecord record;
  EXPECT_EQ(build_doc_routing_text(record), "");

  const std::string upper_e = "\xc3\x89";  // É
  const std::string lower_e = "\xc3\xa9";  // é
  record.headings = {"Chess Club"};
  record.probable_topic = "Hobbies";
  records::Tier1Entity entity;
  // Lower-casing has to reach beyond ASCII: the leading É must become é in the routing text.
  entity.text = upper_e + "COLE";
  record.key_entities = {entity};
  record.content = "I Attended the club's 2 nights.\nWe took part in A round.";
  // Nothing stemmed, transliterated or dropped: one-letter words, digits and punctuation stay.
  EXPECT_EQ(build_doc_routing_text(record),
            "chess club hobbies " + lower_e +
                "cole i attended the club's 2 nights.\nwe took part in a round.");

  // The routing text has the same limit of 4096 content characters, again not counting the parts
  // before it.
  record.content = std::string(5000, 'X');
  EXPECT_EQ(build_doc_routing_text(record),
            "chess club hobbies " + lower_e + "cole " + std::string(4096, 'x'));
}

// The phrase tests of routing look for words as written: they match the routing text of a page,
// where its key form (stemmed, one-letter words dropped) misses them.
TEST(HelpersTest, RoutingPhrasesMatchTheRoutingText) {
  using query::query_semantics::QueryRoutingIntent;
  struct Case {
    const char* content;
    bool participation;
    float penalty;           // Count, on the routing text
    float key_form_penalty;  // the same on the key form
  };
  const std::vector<Case> cases = {
      {"Yesterday I attended the chess club.", true, 0.0f, 0.0f},
      {"We participated in the relay.", true, 0.0f, 0.0f},
      {"I took part in a bake sale.", true, 0.0f, 0.0f},
      {"We competed in the regional final.", true, 0.0f, 0.0f},
      {"I joined the choir last week.", true, 0.0f, 0.0f},
      {"The club meets on Fridays.", false, 0.0f, 0.0f},
      // "table showing", "census", "resources"; the key form keeps only "census".
      {"A Table Showing Census Resources.", false, 0.35f * 3, 0.35f},
      // "research studies", "article", and "approximately" for Count.
      {"Research studies and articles, approximately ten.", false, 0.35f * 3, 0.0f},
  };
  for (const Case& c : cases) {
    records::DocRecord record;
    record.content = c.content;
    // Both forms come from the same record, so a difference in the results is due to normalization
    // alone.
    const std::string routing = build_doc_routing_text(record);
    EXPECT_EQ(has_participation_language(routing), c.participation) << c.content;
    EXPECT_FLOAT_EQ(routing_distractor_penalty(routing, QueryRoutingIntent::Count), c.penalty)
        << c.content;
    const std::string key_form = build_doc_rerank_cache(record).first;
    // Holds for every row, including those whose routing text does match, since a phrase such as
    // "i attended" does not outlive stemming and the loss of one-letter words.
    EXPECT_FALSE(has_participation_language(key_form)) << c.content;
    EXPECT_FLOAT_EQ(routing_distractor_penalty(key_form, QueryRoutingIntent::Count),
                    c.key_form_penalty)
        << c.content;
  }
}

TEST(HelpersTest, ContainsNumberLike) {
  struct Case {
    const char* text;
    bool want;
  };
  // Matches a digit at a word start or a whole word from a list of English and Spanish number
  // words. "one" inside "someone" does not count. The list is finite: "ten" and "twelve" are in
  // it, "thirteen" is not. Matching is case-sensitive, so text should be lower-cased first.
  const std::vector<Case> cases = {
      {"i ran 3 miles", true},
      {"costs 3.50 now", true},
      {"3.", true},
      {"version2", false},  // no word boundary before the digit
      {"abc123", false},
      {"we had twelve apples", true},
      {"Twelve", false},  // case-sensitive
      {"someone", false},
      {"twentyone", false},
      {"one", true},
      {"ten", true},
      {"thirteen", false},
      {"uno", true},
      {"unos", false},
      {"tres dias", true},
      {"catorce", true},
      {"quince", true},
      {"noventa", true},
      {"ciento", true},
      {"cien", true},
      {"mil", true},
      {"un mill\xc3\xb3n", true},
      {"millon", true},
      {"mill\xc3\xb3nes", false},  // Unicode word characters continue the word
      {"\xd9\xa3", true},          // Arabic-Indic digit three is a Unicode digit
      {"", false},
      {"no numbers here", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contains_number_like(c.text), c.want) << c.text;
}

// ---- document postings ------------------------------------------------------------------------

std::vector<ChunkMeta> rows(const std::vector<uint32_t>& doc_of_chunk) {
  std::vector<ChunkMeta> out;
  for (uint32_t d : doc_of_chunk)
    out.push_back(ChunkMeta{d, "chunk", 1, 1});
  return out;
}

TEST(HelpersTest, DeriveDocPostingsKeepsTheLargestWeightPerDocument) {
  // Chunks 0 and 1 belong to document 0, chunk 2 to document 1 and chunk 3 to document 2.
  const std::vector<ChunkMeta> chunks = rows({0, 0, 1, 2});
  const std::vector<std::vector<ChunkPosting>> postings = {
      {{0, 0.4f}, {1, 0.9f}},             // two chunks of document 0
      {{2, 0.3f}, {0, 0.5f}, {3, 0.7f}},  // three documents
      {},
      {{1, 0.2f}, {0, 0.8f}, {0, 0.1f}},  // the same chunk twice
  };
  // One output list per input list at the same position, so an empty input keeps its empty slot
  // and term numbers stay valid. Weights of one document are not added up: the largest wins, 0.9
  // over 0.4. Each list is then ordered by falling weight.
  const auto docs = derive_doc_postings(postings, chunks, 500);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0], (std::vector<DocPosting>{{0, 0.9f}}));
  EXPECT_EQ(docs[1], (std::vector<DocPosting>{{2, 0.7f}, {0, 0.5f}, {1, 0.3f}}));
  EXPECT_TRUE(docs[2].empty());
  EXPECT_EQ(docs[3], (std::vector<DocPosting>{{0, 0.8f}}));
}

TEST(HelpersTest, DeriveDocPostingsNaNLoses) {
  const std::vector<ChunkMeta> chunks = rows({0, 0, 1, 2});
  // NaN compares false with everything, so a plain maximum would depend on which weight came
  // first. The first two lists hold the same pair in both orders and must both end at 0.2.
  const std::vector<std::vector<ChunkPosting>> postings = {
      {{0, kNaN}, {1, 0.2f}, {2, 0.1f}},   // document 0 keeps 0.2
      {{1, 0.2f}, {0, kNaN}},              // in either order
      {{0, kNaN}, {2, -1.0f}, {3, kNaN}},  // documents with only NaN come last
  };
  const auto docs = derive_doc_postings(postings, chunks, 500);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], (std::vector<DocPosting>{{0, 0.2f}, {1, 0.1f}}));
  EXPECT_EQ(docs[1], (std::vector<DocPosting>{{0, 0.2f}}));
  ASSERT_EQ(docs[2].size(), 3u);
  // Even a negative weight ranks above NaN. The documents left with NaN follow in order of their
  // number, which keeps the result the same from run to run.
  EXPECT_EQ(docs[2][0], (DocPosting{1, -1.0f}));
  EXPECT_EQ(docs[2][1].doc, 0u);
  // A NaN is unequal to itself, so these two entries cannot be compared as whole postings like the
  // one above.
  EXPECT_TRUE(std::isnan(docs[2][1].weight));
  EXPECT_EQ(docs[2][2].doc, 2u);
  EXPECT_TRUE(std::isnan(docs[2][2].weight));
}

TEST(HelpersTest, DeriveDocPostingsCutsAtTheLimitWithTiesByDocumentNumber) {
  constexpr uint32_t kDocs = 600;
  std::vector<uint32_t> doc_of_chunk;
  for (uint32_t d = 0; d < kDocs; ++d)
    doc_of_chunk.push_back(d);
  const std::vector<ChunkMeta> chunks = rows(doc_of_chunk);

  std::vector<ChunkPosting> equal;  // every document the same weight, listed backwards
  // The decrement sits in the condition, so the loop runs from 599 down to 0 without letting the
  // unsigned counter wrap inside the body.
  for (uint32_t c = kDocs; c-- > 0;)
    equal.emplace_back(c, 0.5f);
  std::vector<ChunkPosting> mixed = equal;
  mixed.emplace_back(599, 0.9f);  // the last document becomes the heaviest
  const std::vector<std::vector<ChunkPosting>> postings = {equal, mixed};

  // The cut must come after the sorting. Listed backwards, the first 500 inputs would be documents
  // 599 to 100, but ties go to the lower number, so 0 to 499 remain. In the second list document
  // 599 rises to the front with 0.9 and 0 to 498 follow.
  const auto docs = derive_doc_postings(postings, chunks, 500);
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_EQ(docs[0].size(), 500u);
  for (uint32_t i = 0; i < 500; ++i)
    EXPECT_EQ(docs[0][i], (DocPosting{i, 0.5f})) << i;
  ASSERT_EQ(docs[1].size(), 500u);
  EXPECT_EQ(docs[1][0], (DocPosting{599, 0.9f}));
  for (uint32_t i = 1; i < 500; ++i)
    EXPECT_EQ(docs[1][i], (DocPosting{i - 1, 0.5f})) << i;

  EXPECT_TRUE(derive_doc_postings(postings, chunks, 0)[0].empty());
  // The limit is only an upper bound: the largest possible value returns all 600 documents.
  EXPECT_EQ(derive_doc_postings(postings, chunks, std::numeric_limits<uint64_t>::max())[0].size(),
            kDocs);
}

TEST(HelpersTest, DeriveDocPostingsIgnoresChunksWithoutRow) {
  const std::vector<ChunkMeta> chunks = rows({3});
  // Chunk 7 has no row in a table of one, so its document is unknown and its posting is dropped.
  // Its weight of 0.9 must not end up with document 3.
  const std::vector<std::vector<ChunkPosting>> postings = {{{7, 0.9f}, {0, 0.1f}}};
  EXPECT_EQ(derive_doc_postings(postings, chunks, 500),
            (std::vector<std::vector<DocPosting>>{{{3, 0.1f}}}));
  EXPECT_TRUE(derive_doc_postings({}, chunks, 500).empty());
}

// ---- routing ----------------------------------------------------------------------------------

TEST(HelpersTest, RoutingContentTerms) {
  Tokens many;
  // Twenty distinct made-up words, "aaax" to "tttx". They come back unchanged up to the sixteenth,
  // which shows the cap on the number of terms.
  for (char c = 'a'; c < 'a' + 20; ++c)
    many.push_back(std::string(3, c) + "x");
  Tokens first16(many.begin(), many.begin() + 16);
  EXPECT_EQ(routing_content_terms(many, text::lang::Lang::En), first16);

  const Tokens query = {"how", "many", "km", "the", "hiking", "trips", "hiking", "which", "para"};
  // Question words, "the" and "km" are dropped, and the second "hiking" is removed as a repeat.
  // "para" passes as an ordinary word in English but is dropped for Spanish, where the English
  // question words are dropped as well.
  EXPECT_EQ(routing_content_terms(query, text::lang::Lang::En),
            (Tokens{"hiking", "trips", "para"}));
  EXPECT_EQ(routing_content_terms(query, text::lang::Lang::Es), (Tokens{"hiking", "trips"}));
  EXPECT_TRUE(routing_content_terms({}, text::lang::Lang::En).empty());
}

TEST(HelpersTest, RoutingUnitTerms) {
  const Tokens query = {"miles", "mph", "euro", "Miles", "hours", "miles", "kilo"};
  // Filters the query in its own order. Repeats stay, unlike with the content terms, and matching
  // is case-sensitive, so "Miles" is lost. "mph" is not among the units.
  EXPECT_EQ(routing_unit_terms(query), (Tokens{"miles", "euro", "hours", "miles", "kilo"}));
}

TEST(HelpersTest, HasParticipationLanguage) {
  struct Case {
    const char* text;
    bool want;
  };
  // The phrase needs "i" or "we" in front: "they attended" is someone else's story. The tense
  // counts too, so "we attend" fails. This test ignores case, whereas the number and distractor
  // tests do not.
  const std::vector<Case> cases = {
      {"Yesterday We Attended the fair", true},
      {"I TOOK PART IN the race", true},
      {"we played in the band", true},
      {"they attended", false},
      {"we attend weekly", false},
      {"i joinedthe club", true},  // a substring test, no word boundaries
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_participation_language(c.text), c.want) << c.text;
}

TEST(HelpersTest, RoutingDistractorPenalty) {
  using query::query_semantics::QueryRoutingIntent;
  struct Case {
    const char* text;
    QueryRoutingIntent intent;
    float want;
  };
  // Each distinct phrase found costs 0.35 and the sum is capped at 1.4, which four phrases already
  // reach. Extra costs for Count fall under the same cap: four phrases plus 0.25 stay at 1.4.
  // "formula" and "approximately" share one extra of 0.35, so the two together give 0.7 and not
  // 1.05.
  const std::vector<Case> cases = {
      {"we ran the trail twice", QueryRoutingIntent::Count, 0.0f},
      {"a census survey", QueryRoutingIntent::Sum, 0.7f},
      {"fiction, fiction and more fiction", QueryRoutingIntent::Sum, 0.35f},  // once per phrase
      {"Fiction and a CENSUS", QueryRoutingIntent::Sum, 0.0f},                // case-sensitive
      // Five phrases would be 1.75: capped.
      {"fiction character census survey article", QueryRoutingIntent::Sequence, 1.4f},
      // Count adds 0.25 for "how many" with "here are" ...
      {"how many? here are the dates", QueryRoutingIntent::Count, 0.25f},
      {"how many? here are the dates", QueryRoutingIntent::Sum, 0.0f},
      {"how many alone", QueryRoutingIntent::Count, 0.0f},
      // ... with "here are some" also a distractor phrase ...
      {"how many: here are some resources", QueryRoutingIntent::Count, 0.35f * 2 + 0.25f},
      // ... and 0.35 for "formula" (itself a distractor phrase) or "approximately".
      {"the formula", QueryRoutingIntent::Count, 0.7f},
      {"the formula", QueryRoutingIntent::Sequence, 0.35f},
      {"approximately ten", QueryRoutingIntent::Count, 0.35f},
      {"formula approximately", QueryRoutingIntent::Count, 0.7f},
      {"fiction character census survey how many here are", QueryRoutingIntent::Count, 1.4f},
      {"", QueryRoutingIntent::Count, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(routing_distractor_penalty(c.text, c.intent), c.want)
        << c.text << " / " << query::query_semantics::debug_name(c.intent);
  }
}

}  // namespace
}  // namespace kelvarin::index::helpers
