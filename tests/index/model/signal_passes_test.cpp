// The candidate signal passes: metadata (topic, type, claim overlap, recency), the ranked list,
// graph links, shared entities and the sequence rerank, and when each runs.
#include "index/model/signal_passes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"

namespace kelvarin::index::model {
namespace {

using common::date::Date;
using query::query_semantics::QueryRoutingIntent;
using testing::claim;
using testing::entity;
using testing::record;

// A fixed day instead of the clock, so the ages derived from it and the recency values expected
// below come out the same on each run.
const Date kToday = *Date::parse("2024-06-15");

// Negative offsets lie in the past: -30 gives 2024-05-16. The result of plus_days is dereferenced
// unchecked, so offsets must stay within the dates it can represent.
std::string days_from_today(int64_t days) {
  return kToday.plus_days(days)->to_string();
}

// Builds one corpus in which each document carries the field that one signal reads, so a score can
// be traced to a single cause. The tests name these documents by id and rely on their links, dates
// and entities, so a change to one record can shift expectations in several tests.
MemoryIndex pass_index() {
  std::vector<records::DocRecord> records;
  {
    records::DocRecord r = record("doc:topic", "Opening lines.");
    // Two mentions in different case: the lower-case query term "chess" has to match both for the
    // 0.7 expected in the table.
    r.probable_topic = "Chess chess";
    r.doc_type_guess = "runbook";
    records.push_back(std::move(r));
  }
  {
    records::DocRecord r = record("doc:claim", "Alice plays.");
    // The confidence lies below the 0.1 floor on purpose, so the claim cases show the floor at
    // work and not the raw value.
    r.top_claims = {claim("alice", "plays", "violin concerto", 0.05f)};
    records.push_back(std::move(r));
  }
  for (const auto& [id, days] : std::vector<std::pair<std::string, int64_t>>{
           {"doc:today", 0}, {"doc:month", -30}, {"doc:sixty", -60}, {"doc:tomorrow", 1}}) {
    records::DocRecord r = record(id, "A dated note.");
    r.timestamp = days_from_today(days);
    records.push_back(std::move(r));
  }
  {
    // The first chunk timestamp that reads as a date wins over the record's own.
    records::DocRecord r = record("doc:chunk-date", "Two sections.");
    r.timestamp = days_from_today(0);
    r.section_chunks = {testing::chunk("chunk:1", "A", "a", 1, 1),
                        testing::chunk("chunk:2", "B", "b", 2, 2)};
    // An unreadable date must be skipped without ending the search. The record's own date would
    // score 0.25 and the second chunk's 0.0625, so the expected value shows which of them was
    // used.
    r.section_chunks[0].timestamp = "not a date";
    r.section_chunks[1].timestamp = days_from_today(-60);
    records.push_back(std::move(r));
  }
  for (int i = 1; i <= 5; ++i) {
    records::DocRecord r = record("doc:seed" + std::to_string(i), "Seed.");
    // The same three links from each seed cover three situations: a target that is a weak
    // candidate, a document that is no candidate, and a seed that is itself linked to. For seed1
    // the last one is a link to itself.
    r.doc_links = {"doc:target", "doc:outsider", "doc:seed1"};
    r.key_entities = {entity("Orbit")};
    records.push_back(std::move(r));
  }
  {
    records::DocRecord r = record("doc:target", "Target.");
    // Only "Orbit" is shared with the seeds. The second entity begins with the same word, so
    // matching by word or by prefix instead of by whole entity would show up in the score.
    r.key_entities = {entity("Orbit"), entity("Orbit Two")};
    records.push_back(std::move(r));
  }
  records.push_back(record("doc:outsider", "Zorblat waits."));
  // Claim tokens have to be requested here, since the claim signal stays at 0 without them. The
  // lexical build is skipped because these tests fill the candidate map by hand.
  return MemoryIndex::from_records_internal(
      std::move(records), {.index_claim_tokens = true, .lexical_build = LexicalBuild::kSkip});
}

// Uses at(), which throws on an unknown id, so a misspelt document name stops the test instead of
// quietly scoring some other document.
uint32_t number(const MemoryIndex& index, const std::string& id) {
  return index.doc_id_to_u32().at(id);
}

TEST(MetadataPassTest, Table) {
  const MemoryIndex index = pass_index();
  // The tokens are read back from the index and reused as query terms, so the cases hold whatever
  // form the tokenizer gives the words. The first [0] after the document number picks its only
  // claim.
  const std::vector<std::string>& claim_tokens =
      index.doc_claim_tokens()[number(index, "doc:claim")][0];
  // Four is the divisor behind the 0.5 and 0.25 overlaps below. The assertion also stops the test
  // before the cases index into a shorter list.
  ASSERT_EQ(claim_tokens.size(), 4u);

  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> query_terms;
    bool recency;
    CandidateState expected;  // only the sums; lists stay empty
  };
  // The candidate starts with all signals at zero, so its expected total is just the sum of the
  // four parts.
  auto sums = [](float topic, float doc_type, float claim, float recency) {
    CandidateState s;
    s.topic = topic;
    s.doc_type = doc_type;
    s.claim = claim;
    s.recency = recency;
    s.total = topic + doc_type + claim + recency;
    return s;
  };
  // Worked values: two of four claim tokens give 0.0225 + 0.015 = 0.0375, while one gives 0.01125
  // without the second term. Recency starts at 0.25 and halves per 30 days, so 60 days give
  // 0.0625; a date in the future counts as today rather than scoring higher.
  const std::vector<Case> cases = {
      // The topic mentions the query term twice: 0.35 x 2.
      {"topic twice", "doc:topic", {"chess"}, false, sums(0.7f, 0, 0, 0)},
      {"topic and type", "doc:topic", {"chess", "runbook"}, false, sums(0.7f, 0.25f, 0, 0)},
      // Confidence 0.05 counts as 0.1; two of four tokens: 0.45 x 0.5 x 0.1 + 0.15 x 0.1.
      {"claim overlap",
       "doc:claim",
       {claim_tokens[0], claim_tokens[1]},
       false,
       sums(0, 0, 0.45f * 0.5f * 0.1f + 0.15f * 0.1f, 0)},
      {"one claim token",
       "doc:claim",
       {claim_tokens[2]},
       false,
       sums(0, 0, 0.45f * 0.25f * 0.1f, 0)},
      {"recency today", "doc:today", {"x"}, true, sums(0, 0, 0, 0.25f)},
      {"recency 30 days", "doc:month", {"x"}, true, sums(0, 0, 0, 0.125f)},
      {"recency 60 days", "doc:sixty", {"x"}, true, sums(0, 0, 0, 0.0625f)},
      {"recency tomorrow", "doc:tomorrow", {"x"}, true, sums(0, 0, 0, 0.25f)},
      {"first chunk date", "doc:chunk-date", {"x"}, true, sums(0, 0, 0, 0.0625f)},
      {"recency off", "doc:today", {"x"}, false, sums(0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateMap candidates;
    // Indexing the map inserts a zeroed state. The pass fills in states that are already there, so
    // without this line nothing would be scored.
    candidates[number(index, c.doc)];
    const TextSet terms(c.query_terms.begin(), c.query_terms.end());
    metadata_pass(index, candidates, terms, c.recency, kToday);
    // Confirms that the pass added no candidate of its own, and that begin() below points at the
    // one document under test.
    ASSERT_EQ(candidates.size(), 1u);
    const CandidateState& got = candidates.begin()->second;
    EXPECT_FLOAT_EQ(got.topic, c.expected.topic);
    EXPECT_FLOAT_EQ(got.doc_type, c.expected.doc_type);
    EXPECT_FLOAT_EQ(got.claim, c.expected.claim);
    EXPECT_FLOAT_EQ(got.recency, c.expected.recency);
    // Checked apart from the parts, because the pass must also add each signal to the running
    // total that later ranking reads.
    EXPECT_FLOAT_EQ(got.total, c.expected.total);
  }
}

// The same claim as in the corpus, but indexed without asking for claim tokens. The query words do
// occur in the claim, so a zero here comes from the missing tokens and not from a missing match.
TEST(MetadataPassTest, ClaimOverlapNeedsClaimTokens) {
  std::vector<records::DocRecord> records = {record("doc:claim", "Alice plays.")};
  records[0].top_claims = {claim("alice", "plays", "violin concerto", 0.05f)};
  const MemoryIndex index = MemoryIndex::from_records_internal(
      std::move(records), {.lexical_build = LexicalBuild::kSkip});
  CandidateMap candidates;
  candidates[0];
  metadata_pass(index, candidates, TextSet{"alice", "violin"}, false, kToday);
  EXPECT_EQ(candidates[0].claim, 0.0f);
}

// Seeds seed1..seed5 (total 100 each) link to doc:target, doc:outsider and doc:seed1.
CandidateMap graph_candidates(const MemoryIndex& index) {
  CandidateMap candidates;
  for (int i = 1; i <= 5; ++i) {
    CandidateState& s = candidates[number(index, "doc:seed" + std::to_string(i))];
    s.total = 100.0f;
    s.lexical = 100.0f;
  }
  // The target scores far below the seeds, so it ranks last and the boosts it receives stand out.
  // doc:outsider is left out on purpose, to show that a link alone does not bring a document in.
  CandidateState& target = candidates[number(index, "doc:target")];
  target.total = 0.1f;
  target.lexical = 0.1f;
  return candidates;
}

TEST(GraphPassesTest, LinkCapAndNoNewCandidates) {
  const MemoryIndex index = pass_index();
  CandidateMap candidates = graph_candidates(index);
  const std::vector<RankedCandidate> ranked = rank_candidates(index, candidates);
  ASSERT_EQ(ranked.size(), 6u);
  // All five seeds tie at 100, so seed1 comes first by document id.
  EXPECT_EQ(ranked[0], (RankedCandidate{number(index, "doc:seed1"), 100.0f}));
  EXPECT_EQ(ranked[5], (RankedCandidate{number(index, "doc:target"), 0.1f}));

  // Both graph passes receive the list ranked before either ran, so the 0.6 added to totals here
  // does not reorder the list that the entity pass is given.
  graph_link_pass(index, candidates, ranked);
  const float strength = 0.22f * (100.0f / 101.0f);
  // Five links of 0.2178 each, capped at 0.6 in all.
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:target")].graph_link, 0.6f);
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:seed1")].graph_link, 0.6f);  // a seed, linked too
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:target")].total, 0.1f + 0.6f);
  EXPECT_EQ(candidates.count(number(index, "doc:outsider")), 0u);  // links make no candidates
  // Guards the test's own numbers: three links give about 0.653, already over the cap, so the five
  // links (about 1.089) do exercise it.
  EXPECT_GT(strength * 3, 0.6f);

  entity_graph_pass(index, candidates, ranked);
  // "orbit" is a seed entity; "orbit two" is not.
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:target")].entity_graph, 0.08f);
  // Five seeds hold "orbit", yet the boost is a single 0.08, not one per seed, and a seed receives
  // it as well.
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:seed2")].entity_graph, 0.08f);
  EXPECT_EQ(candidates.size(), 6u);
}

TEST(GraphPassesTest, WhichPassesRun) {
  struct Case {
    std::optional<QueryRoutingIntent> intent;
    bool temporal;
    std::vector<std::string> terms;
    bool graph;
    bool sequence;
  };
  // Graph passes depend on the intent alone and are off for Count and Sum. The sequence rerank
  // needs at least one query term, and then either no routing intent or a temporal query.
  const std::vector<Case> cases = {
      {std::nullopt, false, {"a"}, true, true},
      {QueryRoutingIntent::Sequence, false, {"a"}, true, false},
      {QueryRoutingIntent::Sequence, true, {"a"}, true, true},
      {QueryRoutingIntent::Count, false, {"a"}, false, false},
      {QueryRoutingIntent::Count, true, {"a"}, false, true},
      {QueryRoutingIntent::Sum, false, {"a"}, false, false},
      {QueryRoutingIntent::Sum, true, {"a"}, false, true},
      {std::nullopt, false, {}, true, false},  // no query terms: no sequence rerank
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(graph_passes_run(cases[i].intent), cases[i].graph);
    EXPECT_EQ(sequence_rerank_runs(cases[i].intent, cases[i].temporal, cases[i].terms),
              cases[i].sequence);
  }
}

TEST(GraphPassesTest, NoGraphForCountOrSum) {
  const MemoryIndex index = pass_index();
  for (const QueryRoutingIntent intent : {QueryRoutingIntent::Count, QueryRoutingIntent::Sum}) {
    // Rebuilt for each intent because the passes write into the map. These candidates do gain link
    // and entity scores when the graph passes are called directly, so the zeros below mean the
    // passes were skipped.
    CandidateMap candidates = graph_candidates(index);
    ScorerQuery q;
    q.routing_intent = intent;
    q.query_terms = {"zzz"};
    const SignalPassTimings timings = run_signal_passes(index, candidates, q);
    EXPECT_EQ(timings.graph_ms, 0.0);
    EXPECT_EQ(timings.entity_graph_ms, 0.0);
    for (const auto& [doc, state] : candidates) {
      EXPECT_EQ(state.graph_link, 0.0f);
      EXPECT_EQ(state.entity_graph, 0.0f);
    }
  }
}

TEST(SequenceRerankTest, TokenOverlapOfTheFirstThirty) {
  const MemoryIndex index = pass_index();
  CandidateMap candidates;
  candidates[number(index, "doc:outsider")].total = 1.0f;
  const std::vector<RankedCandidate> ranked = rank_candidates(index, candidates);
  // One match out of two query tokens gives 0.5, and 0.08 x 0.5 = 0.04. The divisor is the length
  // of the query.
  const std::vector<std::string> query = {"zorblat", "qqq"};
  sequence_rerank_pass(index, candidates, ranked, query);
  // One of two query tokens among the document's rerank tokens.
  EXPECT_FLOAT_EQ(candidates[number(index, "doc:outsider")].sequence_rerank, 0.08f * 0.5f);
}

// NaN compares false with every number, so sorting on a plain comparison would break the strict
// weak ordering std::sort requires. NaN totals therefore form a group of their own behind even
// -2.0, ordered by id; seed3 is inserted before seed1 to show that insertion order plays no part.
TEST(RankCandidatesTest, NanTotalsGoLastAndTiesByDocId) {
  const MemoryIndex index = pass_index();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CandidateMap candidates;
  candidates[number(index, "doc:seed3")].total = nan;
  candidates[number(index, "doc:seed1")].total = nan;
  candidates[number(index, "doc:seed2")].total = 1.0f;
  candidates[number(index, "doc:target")].total = 1.0f;
  candidates[number(index, "doc:today")].total = -2.0f;
  std::vector<std::string> order;
  for (const RankedCandidate& r : rank_candidates(index, candidates))
    order.push_back(index.doc_u32_to_id()[r.doc]);
  EXPECT_EQ(order, (std::vector<std::string>{"doc:seed2", "doc:target", "doc:today", "doc:seed1",
                                             "doc:seed3"}));
}

}  // namespace
}  // namespace kelvarin::index::model
