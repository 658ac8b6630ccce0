/*
 * Checks how seed_routing_candidates() scores documents for a query and writes the result into a
 * CandidateMap. Each test builds a small in-memory index from records, passes document numbers,
 * query tokens, entity keys and an intent, and compares the semantic scores. The expected values
 * are spelled out as sums of the scorer's weights, so a changed weight fails here. The score is
 * added to whatever the map already holds, which is why tests that compare plain scores begin with
 * an empty map.
 */
#include "index/helpers/routing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::helpers {
namespace {

using model::CandidateMap;
using model::CandidateState;
using model::MemoryIndex;
using query::query_semantics::QueryRoutingIntent;
using records::DocRecord;
using testing::record;
using Tokens = std::vector<std::string>;

// Builds the index without its lexical part, which none of these tests look at. Document numbers
// follow the order of the records, so the nth record is document n in the expectations.
MemoryIndex build(std::vector<DocRecord> records) {
  return MemoryIndex::from_records_internal(std::move(records),
                                            {.lexical_build = model::LexicalBuild::kSkip});
}

DocRecord doc(std::string id, std::string content, std::optional<std::string> timestamp = {},
              std::vector<std::string> temporal_terms = {}) {
  DocRecord r = record(std::move(id), std::move(content));
  r.timestamp = std::move(timestamp);
  r.temporal_terms = std::move(temporal_terms);
  return r;
}

// The query tokens as the scorer has them: the tokens of the query's key form.
Tokens query_tokens(std::string_view text) {
  // Index text goes through the same normalization, so "tomatoes" in a query can meet "tomato" in
  // a document. Raw words would miss such matches.
  return text::tokenizer::tokenize(text::query_expansion::normalize_for_index(text), false);
}

// Seeds every document of the index and returns the semantic seed of each (none when unseeded).
std::vector<std::optional<float>> seeds(const MemoryIndex& index, const Tokens& query,
                                        QueryRoutingIntent intent,
                                        const model::TextSet& entity_keys = {}) {
  CandidateMap candidates;
  std::vector<uint32_t> numbers;
  // Passes every number, so a document missing from the result was turned down by the scorer and
  // not merely left out of the call.
  for (uint32_t n = 0; n < index.doc_u32_to_id().size(); ++n)
    numbers.push_back(n);
  seed_routing_candidates(index, candidates, numbers, query, entity_keys, intent,
                          text::lang::Lang::En);
  std::vector<std::optional<float>> out(index.doc_u32_to_id().size());
  for (const auto& [n, state] : candidates) {
    // The map started empty, so the seed is the only contribution and the total must equal it.
    EXPECT_EQ(state.total, state.semantic) << n;
    // at() throws if the scorer ever creates an entry for a number outside the index.
    out.at(n) = state.semantic;
  }
  return out;
}

// The same five documents are scored under three intents. Count gives 0.24 for each distinct
// matching term, 0.05 for a date and 0.04 for temporal terms. Repeated words count once, so
// document 0 gets 0.48. Sum and Sequence give 0.2 per term but first require evidence of their
// own.
TEST(SeedRoutingCandidatesTest, ScoresByIntent) {
  DocRecord dated_by_chunk = doc("d3", "tomato notes");
  dated_by_chunk.section_chunks = {testing::chunk("chunk:d3", "(document)", "tomato notes", 1, 1)};
  // The record itself has no timestamp, so document 3 shows that a chunk's date is enough.
  dated_by_chunk.section_chunks[0].timestamp = "2024-06-02T08:00:00Z";
  const MemoryIndex index = build({
      // 0: two content terms; undated, no number, no unit, no temporal terms
      doc("d0", "garden tomato garden tomato harvest"),
      // 1: one content term, a number word and a unit; dated by its timestamp
      doc("d1", "we picked three pounds", "2024-05-01"),
      // 2: nothing of the query, but temporal terms
      doc("d2", "unrelated words only", std::nullopt, {"date monday"}),
      // 3: one content term; dated only through its chunk
      dated_by_chunk,
      // 4: one content term; an unparsable timestamp counts as undated
      doc("d4", "tomato again", "last spring"),
  });
  const Tokens query = query_tokens("How many pounds of tomatoes did the garden give?");

  struct Case {
    QueryRoutingIntent intent;
    std::vector<std::optional<float>> want;
  };
  // Under Sum, document 1 adds 0.52 for its number, unit and date together, 0.72 in all. Under
  // Sequence a date gives 0.28, as document 3 shows, and temporal terms alone 0.14. The extra 0.08
  // of document 1 goes with the number or unit that document 3 lacks.
  const std::vector<Case> cases = {
      {QueryRoutingIntent::Count,
       {0.24f * 2, 0.24f * 1 + 0.05f, 0.04f, 0.24f * 1 + 0.05f, 0.24f * 1}},
      // Sum seeds only a document with a number or a unit, however many terms the others match.
      {QueryRoutingIntent::Sum,
       {std::nullopt, 0.2f * 1 + 0.3f + 0.18f + 0.04f, std::nullopt, std::nullopt, std::nullopt}},
      // Sequence needs a date or temporal terms.
      {QueryRoutingIntent::Sequence,
       {std::nullopt, 0.2f * 1 + 0.28f + 0.08f, 0.14f, 0.2f * 1 + 0.28f, std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto got = seeds(index, query, c.intent);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t n = 0; n < got.size(); ++n) {
      // Whether a document is seeded at all is checked before the score, because an entry with
      // score zero is not the same as no entry.
      ASSERT_EQ(got[n].has_value(), c.want[n].has_value())
          << "intent " << static_cast<int>(c.intent) << " doc " << n;
      if (got[n]) {
        EXPECT_FLOAT_EQ(*got[n], *c.want[n]) << static_cast<int>(c.intent) << " " << n;
      }
    }
  }
}

TEST(SeedRoutingCandidatesTest, CountSeedsEveryDocumentWithTemporalTerms) {
  const MemoryIndex index = build({
      doc("d0", "alpha", std::nullopt, {"date friday"}),
      doc("d1", "beta gamma", "2023-01-01", {"month june"}),
      doc("d2", "delta"),
  });
  // "zzz" matches no document, so what is left is the score for dates and temporal terms. Document
  // 2 has neither and gets no entry.
  const auto got = seeds(index, {"zzz"}, QueryRoutingIntent::Count);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_FLOAT_EQ(*got[0], 0.04f);
  EXPECT_FLOAT_EQ(*got[1], 0.05f + 0.04f);
  EXPECT_FALSE(got[2].has_value());
}

TEST(SeedRoutingCandidatesTest, EntityKeysCountAsKeyHits) {
  DocRecord r = doc("d0", "met at the studio");
  r.key_entities = {testing::entity("Maria Lopez"), testing::entity("Studio Nine")};
  const MemoryIndex index = build({r});
  ASSERT_EQ(index.doc_entity_keys()[0].size(), 2u);
  // The key is read back from the index, so the test does not depend on how entity names are
  // normalized. One of the document's two keys matches and the unrelated key adds nothing, which
  // leaves 0.35 for a single hit.
  const model::TextSet keys = {std::string(index.doc_entity_keys()[0][0]), "someone else"};
  const auto got = seeds(index, {"zzz"}, QueryRoutingIntent::Count, keys);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_FLOAT_EQ(*got[0], 0.35f);
}

TEST(SeedRoutingCandidatesTest, CapsTheSeedAndAddsToAnExistingCandidate) {
  const MemoryIndex index = build({doc("d0", "apple banana cherry grape melon", "2024-01-01")});
  const Tokens query = query_tokens("apple banana cherry grape melon");
  CandidateMap candidates;
  CandidateState existing;
  existing.matched_terms = {"apple"};
  existing.total = 1.0f;
  existing.term = 1.0f;
  // An entry as an earlier scoring step could leave it. The seed has to add to it and not replace
  // it.
  candidates[0] = existing;
  const std::vector<uint32_t> numbers = {0};
  seed_routing_candidates(index, candidates, numbers, query, {}, QueryRoutingIntent::Count,
                          text::lang::Lang::En);
  ASSERT_EQ(candidates.size(), 1u);
  const CandidateState& state = candidates.at(0);
  EXPECT_FLOAT_EQ(state.semantic, 0.85f);  // 0.24 x 5 + 0.05 is above the cap
  // The existing 1.0 plus the capped seed of 0.85. The term score and matched_terms stay as they
  // were, although four more query terms occur in the document.
  EXPECT_FLOAT_EQ(state.total, 1.85f);
  EXPECT_FLOAT_EQ(state.term, 1.0f);
  EXPECT_EQ(state.matched_terms, Tokens{"apple"});
}

TEST(SeedRoutingCandidatesTest, SkipsWhatItCannotRead) {
  const MemoryIndex index = build(
      {doc("d0", "apple", std::nullopt, {"date monday"}), doc("d1", "")});  // no rerank tokens
  ASSERT_TRUE(index.doc_rerank(1)->tokens.empty());
  const Tokens apple = query_tokens("apple");
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    size_t seeded;
  };
  // The index has documents 0 and 1, so 2 and 4000000000 are out of range and must be skipped
  // without creating an entry.
  const std::vector<Case> cases = {
      {"no numbers", {}, 0},
      {"empty rerank tokens", {1}, 0},
      {"numbers outside the index", {2, 4000000000u}, 0},
      {"only listed documents", {0}, 1},
      {"repeats add twice to one entry", {0, 0}, 1},
  };
  for (const Case& c : cases) {
    CandidateMap candidates;
    seed_routing_candidates(index, candidates, c.numbers, apple, {}, QueryRoutingIntent::Count,
                            text::lang::Lang::En);
    EXPECT_EQ(candidates.size(), c.seeded) << c.name;
  }
  CandidateMap candidates;
  const std::vector<uint32_t> twice = {0, 0};
  seed_routing_candidates(index, candidates, twice, apple, {}, QueryRoutingIntent::Count,
                          text::lang::Lang::En);
  // Numbers are not de-duplicated: each mention adds 0.24 for "apple" and 0.04 for the temporal
  // terms, so two give 0.56. A caller that wants one seed per document has to pass distinct
  // numbers.
  EXPECT_FLOAT_EQ(candidates.at(0).semantic, 2 * (0.24f + 0.04f));

  // In an index without documents even number 0 is out of range.
  const MemoryIndex empty = build({});
  CandidateMap none;
  const std::vector<uint32_t> zero = {0};
  seed_routing_candidates(empty, none, zero, apple, {}, QueryRoutingIntent::Count,
                          text::lang::Lang::En);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kelvarin::index::helpers
