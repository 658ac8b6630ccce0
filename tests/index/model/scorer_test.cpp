// The multi-signal scorer: candidate collection from BM25 hits, entity, term and claim postings,
// filters, the routing seed's semantic signal and the timing line.
#include "index/model/scorer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "index/model/search_results.hpp"
#include "query/classification.hpp"

namespace kelvarin::index::model {
namespace {

using query::query_semantics::QueryEvidenceRelation;
using query::query_semantics::QueryEvidenceRequirements;
using query::query_semantics::QueryRoutingIntent;
using testing::entity;
using testing::record;
using testing::term;

// Chunk postings weigh a key entity 0.9 and an important term 0.8; one chunk per record.
constexpr float kEntityW = 0.9f;
constexpr float kTermW = 0.8f;

MemoryIndex scorer_index(bool claim_tokens = false) {
  std::vector<records::DocRecord> records;
  auto add = [&](std::string id, std::vector<std::string> entities,
                 std::vector<std::string> terms) {
    records::DocRecord r = record(std::move(id), "Plain words.");
    for (auto& e : entities)
      r.key_entities.push_back(entity(std::move(e)));
    for (auto& t : terms)
      r.important_terms.push_back(term(std::move(t)));
    records.push_back(std::move(r));
  };
  add("doc:ny", {"New York"}, {});
  add("doc:kafka", {"Kafka"}, {});
  add("doc:kafkaesque", {"Kafkaesque"}, {});
  add("doc:zeta", {"Zeta"}, {"zeta"});
  add("doc:plain", {}, {});
  records.back().top_claims = {testing::claim("user", "participated_in", "regatta", 0.6f)};
  return MemoryIndex::from_records_internal(
      std::move(records),
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip});
}

struct Request {
  const LexicalScores* lexical = nullptr;
  std::optional<QueryRoutingIntent> intent;
  QueryEvidenceRequirements evidence;
  const query::DocIdSet* ids = nullptr;
  const query::DocBitmap* bitmap = nullptr;
};

Request with_lexical(const LexicalScores* lexical, const query::DocIdSet* ids = nullptr,
                     const query::DocBitmap* bitmap = nullptr) {
  Request r;
  r.lexical = lexical;
  r.ids = ids;
  r.bitmap = bitmap;
  return r;
}

QueryOutput score(const MemoryIndex& index, std::string_view query, const Request& r = {}) {
  return index.score_candidates({.query = query,
                                 .pool = 20,
                                 .lexical_hits = r.lexical,
                                 .routing_intent = r.intent,
                                 .evidence_requirements = r.evidence,
                                 .allowed_doc_ids = r.ids,
                                 .allowed_bitmap = r.bitmap});
}

const SearchResult* find_hit(const QueryOutput& out, std::string_view id) {
  for (const SearchResult& hit : out.results) {
    if (hit.doc_id == id) return &hit;
  }
  return nullptr;
}

TEST(ScorerTest, FixtureHoldsTheExpectedKeysAndWeights) {
  const MemoryIndex index = scorer_index();
  // "Kafkaesque" keeps its stem: a second entry that starts with "kafk".
  EXPECT_EQ(std::count_if(index.entity_lexicon().begin(), index.entity_lexicon().end(),
                          [](const auto& entry) { return entry.first.starts_with("kafk"); }),
            2);
  for (const char* key : {"new york", "kafka", "zeta"}) {
    ASSERT_TRUE(index.entity_lexicon().contains(key)) << key;
    const auto& postings = index.entity_postings_doc()[index.entity_lexicon().at(key)];
    ASSERT_EQ(postings.size(), 1u) << key;
    EXPECT_EQ(postings[0].weight, kEntityW) << key;
  }
  ASSERT_TRUE(index.term_lexicon().contains("zeta"));
  EXPECT_EQ(index.term_postings_doc()[index.term_lexicon().at("zeta")][0].weight, kTermW);
}

TEST(ScorerTest, CollectionWeights) {
  const MemoryIndex index = scorer_index();
  const LexicalScores bm25_plain = {{"doc:plain", 2.5f}};
  const LexicalScores bm25_both = {{"doc:plain", 1.0f}, {"doc:zeta", 1.0f}};
  const query::DocIdSet only_plain = {"doc:plain"};
  query::DocBitmap only_zeta;
  only_zeta.add(index.doc_id_to_u32().at("doc:zeta"));

  struct Expected {
    std::string doc_id;
    float lexical = 0.0f;
    float entity = 0.0f;
    float term = 0.0f;
    std::vector<std::string> matched_entities;
    std::vector<std::string> matched_terms;
  };
  struct Case {
    std::string name;
    std::string query;
    Request request;
    std::vector<Expected> hits;  // in rank order; nothing else may come back
  };
  const std::vector<Case> cases = {
      // The whole query is an entity: 1.5 w, x1.25 because it is a known entity. Neither "new"
      // (3 bytes) nor "york" (no entry starts with it) matches anything.
      {"whole query entity",
       "new york",
       {},
       {{"doc:ny", 0, 1.5f * kEntityW * 1.25f, 0, {"new york"}, {}}}},
      {"three bytes: no prefix match", "kaf", {}, {}},
      // One prefix id at a quarter; "kafkaesque" shares the prefix and adds nothing.
      {"four bytes: one prefix id",
       "kafk",
       {},
       {{"doc:kafka", 0, 0.25f * (1.2f * kEntityW), 0, {"kafk"}, {}}}},
      // Whole query, the term as a known entity, and the term lexicon.
      {"entity and term lexicons",
       "zeta",
       {},
       {{"doc:zeta",
         0,
         1.5f * kEntityW * 1.25f + 1.0f * (1.2f * kEntityW) * 1.4f,
         1.0f * (0.8f * kTermW),
         {"zeta"},
         {"zeta"}}}},
      {"BM25 only: the raw score",
       "zorblat",
       with_lexical(&bm25_plain),
       {{"doc:plain", 2.5f, 0, 0, {}, {}}}},
      // The bitmap wins over the id set: only doc:zeta passes, doc:plain's BM25 hit is dropped.
      {"bitmap wins over ids",
       "zeta",
       with_lexical(&bm25_both, &only_plain, &only_zeta),
       {{"doc:zeta",
         1.0f,
         1.5f * kEntityW * 1.25f + 1.0f * (1.2f * kEntityW) * 1.4f,
         1.0f * (0.8f * kTermW),
         {"zeta"},
         {"zeta"}}}},
      {"id set alone filters",
       "zeta",
       with_lexical(&bm25_both, &only_plain),
       {{"doc:plain", 1.0f, 0, 0, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryOutput out = score(index, c.query, c.request);
    ASSERT_EQ(out.results.size(), c.hits.size());
    for (size_t i = 0; i < c.hits.size(); ++i) {
      const SearchResult& hit = out.results[i];
      const Expected& want = c.hits[i];
      EXPECT_EQ(hit.doc_id, want.doc_id);
      EXPECT_FLOAT_EQ(hit.score_breakdown.lexical_score, want.lexical);
      EXPECT_FLOAT_EQ(hit.score_breakdown.entity_score, want.entity);
      EXPECT_FLOAT_EQ(hit.score_breakdown.term_score, want.term);
      EXPECT_EQ(hit.score_breakdown.claim_score, 0.0f);
      EXPECT_EQ(hit.score_breakdown.semantic_score, 0.0f);  // no routing intent
      EXPECT_EQ(hit.matched_entities, want.matched_entities);
      EXPECT_EQ(hit.matched_terms, want.matched_terms);
    }
  }
}

TEST(ScorerTest, BmTwentyFiveOnlyHitKeepsItsScoreThroughThePasses) {
  const MemoryIndex index = scorer_index();
  const LexicalScores bm25 = {{"doc:plain", 2.5f}};
  const QueryOutput out = score(index, "zorblat", with_lexical(&bm25));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].score, 2.5f);
  EXPECT_EQ(out.results[0].score_breakdown, (ScoreBreakdown{2.5f}));
  EXPECT_EQ(out.diagnostics.lexical_hits, 1u);
  EXPECT_EQ(out.diagnostics.candidates, 1u);
}

TEST(ScorerTest, AllowListOfUnknownIdsLetsNothingThrough) {
  const MemoryIndex index = scorer_index(true);
  const LexicalScores bm25 = {{"doc:plain", 1.0f}, {"doc:zeta", 1.0f}};
  const query::DocIdSet unknown = {"doc:missing"};
  Request r = with_lexical(&bm25, &unknown);
  r.intent = QueryRoutingIntent::Count;
  r.evidence.relation = QueryEvidenceRelation::PersonalParticipation;
  const QueryOutput out = score(index, "zeta regatta", r);
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.diagnostics.candidates, 0u);
}

TEST(ScorerTest, RoutingIntentFeedsTheSemanticSignal) {
  const MemoryIndex index = scorer_index();
  const QueryOutput plain = score(index, "zeta");
  ASSERT_EQ(plain.results.size(), 1u);
  EXPECT_EQ(plain.results[0].score_breakdown.semantic_score, 0.0f);
  Request count;
  count.intent = QueryRoutingIntent::Count;
  const QueryOutput counted = score(index, "zeta", count);
  ASSERT_EQ(counted.results.size(), 1u);
  // A content term among the rerank tokens (0.24) and an entity key of the query (0.35).
  EXPECT_FLOAT_EQ(counted.results[0].score_breakdown.semantic_score, 0.24f + 0.35f);
}

TEST(ScorerTest, ClaimSignals) {
  // doc:plain's claim: user participated_in regatta, confidence 0.6.
  struct Case {
    std::string name;
    bool claim_tokens;
    std::optional<QueryEvidenceRelation> relation;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"no claim keys, no relation", false, std::nullopt, false},
      // The participation evidence list exists in every index: 0.7 w.
      {"participation evidence", false, QueryEvidenceRelation::PersonalParticipation, true},
      // The query term is a claim key (0.7 w), and the claim overlap pass adds 0.45 x r/k x c.
      {"claim key", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryIndex index = scorer_index(c.claim_tokens);
    Request r;
    r.evidence.relation = c.relation;
    const QueryOutput out = score(index, "regatta", r);
    const SearchResult* hit = find_hit(out, "doc:plain");
    if (!c.hit) {
      EXPECT_EQ(hit, nullptr);
      continue;
    }
    ASSERT_NE(hit, nullptr);
    float expected = 0.7f * 0.6f;
    if (c.claim_tokens) {
      const auto& tokens = index.doc_claim_tokens()[index.doc_id_to_u32().at("doc:plain")][0];
      ASSERT_EQ(std::count(tokens.begin(), tokens.end(), "regatta"), 1);
      expected += 0.45f * (1.0f / static_cast<float>(tokens.size())) * 0.6f;
    }
    EXPECT_FLOAT_EQ(hit->score_breakdown.claim_score, expected);
  }
}

// The index as built, and the same index opened from its query image (whose tables are read in
// place).
std::vector<std::pair<std::string, MemoryIndex>> built_and_opened(
    std::vector<records::DocRecord> records, bool claim_tokens = false) {
  std::vector<std::pair<std::string, MemoryIndex>> out;
  MemoryIndex built = MemoryIndex::from_records_internal(
      std::move(records),
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip});
  Result<std::vector<uint8_t>> bytes = encode_query_image(built, "sha256:test");
  EXPECT_TRUE(bytes.ok()) << bytes.error().to_string();
  Result<std::shared_ptr<const QueryImage>> image = QueryImage::from_bytes(std::move(*bytes));
  EXPECT_TRUE(image.ok()) << image.error().to_string();
  Result<MemoryIndex> opened = (*image)->index();
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  out.emplace_back("built", std::move(built));
  out.emplace_back("opened", std::move(opened).value());
  return out;
}

TEST(ScorerTest, StopwordQueryTermsReachNoPage) {
  // doc:lunch says "the" and "what" and carries "The" as a key entity (as a store written before
  // sentence-initial stopwords stopped being entities does) and "the" as a claim token.
  std::vector<records::DocRecord> records;
  records::DocRecord plan = record("doc:plan", "We plan a launch.");
  plan.important_terms = {term("plan")};
  records.push_back(std::move(plan));
  records::DocRecord lunch = record("doc:lunch", "What the team ate for lunch.");
  lunch.key_entities = {entity("The"), entity("Lunch")};
  lunch.top_claims = {testing::claim("team", "ate", "the lunch", 0.9f)};
  records.push_back(std::move(lunch));

  struct Case {
    std::string query;
    std::vector<std::string> hits;  // in rank order
  };
  const std::vector<Case> cases = {
      {"what is the plan", {"doc:plan"}},
      {"the", {}},  // also the whole query as an entity
      {"What?", {}},
      {"the lunch", {"doc:lunch"}},
  };
  for (auto& [name, index] : built_and_opened(records, true)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.query);
      const QueryOutput out = score(index, c.query);
      std::vector<std::string> ids;
      for (const SearchResult& hit : out.results)
        ids.push_back(hit.doc_id);
      EXPECT_EQ(ids, c.hits);
      for (const SearchResult& hit : out.results) {
        for (const auto* list : {&hit.matched_entities, &hit.matched_terms}) {
          for (const std::string& matched : *list) {
            EXPECT_NE(matched, "the");
            EXPECT_NE(matched, "what");
          }
        }
      }
    }
    // "lunch" reaches its page as entity, term and claim key; "the" adds to none of them, nor to
    // the claim overlap, which counts "lunch" alone among the claim's four tokens.
    const QueryOutput out = score(index, "the lunch");
    ASSERT_EQ(out.results.size(), 1u);
    const ScoreBreakdown& b = out.results[0].score_breakdown;
    EXPECT_FLOAT_EQ(b.entity_score, 1.2f * 0.9f * 1.4f);
    EXPECT_FLOAT_EQ(b.term_score, 0.8f * 0.4f);
    EXPECT_FLOAT_EQ(b.claim_score, 0.7f * 0.9f + 0.45f * (1.0f / 4.0f) * 0.9f);
  }
}

TEST(ScorerTest, InflectedQueryWordMeetsTheSameWordInAPage) {
  // Page words are posted as written, query terms are stems: "shoes" prepares to "shoe".
  const float content = 0.4f;    // a content token's posting weight
  const float important = 0.8f;  // an important term's
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pages;  // id, content
    std::vector<std::string> shoe_term_docs;                 // pages with the important term
    std::string query;
    std::vector<std::pair<std::string, float>> want;  // doc id, term score, in rank order
  };
  const std::vector<Case> cases = {
      // "shoe" has an exact entry, so no prefix look-up reaches "shoes": only the surface form.
      {"exact stem entry elsewhere",
       {{"doc:trail", "Trail running shoes for wet rock."}, {"doc:one", "Only one left."}},
       {"doc:one"},
       "shoes",
       {{"doc:one", 0.8f * important}, {"doc:trail", 0.8f * content}}},
      // Without an exact "shoe" the prefix look-up finds "shoes" at a quarter; the surface form
      // finds the same entry, which counts once, at full weight.
      {"prefix and surface reach one entry",
       {{"doc:trail", "Trail running shoes for wet rock."}},
       {},
       "shoes",
       {{"doc:trail", 0.8f * content}}},
      // Every word of the query: "running" and "shoes", each through its surface form.
      {"several words",
       {{"doc:trail", "Trail running shoes for wet rock."}, {"doc:run", "A run at dawn."}},
       {"doc:one"},
       "running shoes",
       {{"doc:trail", 2 * 0.8f * content},
        {"doc:one", 0.8f * important},
        {"doc:run", 0.8f * content}}},
  };
  for (const Case& c : cases) {
    std::vector<records::DocRecord> records;
    for (const auto& [id, text] : c.pages)
      records.push_back(record(id, text));
    for (const std::string& id : c.shoe_term_docs) {
      records::DocRecord r = record(id, "Only one left.");
      r.important_terms = {term("shoe")};
      bool replaced = false;
      for (records::DocRecord& existing : records) {
        if (existing.doc_id == id) {
          existing = r;
          replaced = true;
        }
      }
      if (!replaced) records.push_back(std::move(r));
    }
    for (auto& [name, index] : built_and_opened(records)) {
      SCOPED_TRACE(c.name + " (" + name + ")");
      const QueryOutput out = score(index, c.query);
      ASSERT_EQ(out.results.size(), c.want.size());
      for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(out.results[i].doc_id, c.want[i].first);
        EXPECT_FLOAT_EQ(out.results[i].score_breakdown.term_score, c.want[i].second);
        // The query string pushed is the query term, whatever form met the page.
        for (const std::string& matched : out.results[i].matched_terms)
          EXPECT_TRUE(matched == "shoe" || matched == "run") << matched;
      }
    }
  }
}

TEST(ScorerTest, EmptyOutputForNothingToPrepareOrNoDocuments) {
  const MemoryIndex index = scorer_index();
  const MemoryIndex empty =
      MemoryIndex::from_records_internal({}, {.lexical_build = LexicalBuild::kSkip});
  EXPECT_EQ(score(index, ""), QueryOutput{});
  EXPECT_EQ(score(index, "?!"), QueryOutput{});
  EXPECT_EQ(score(empty, "zeta"), QueryOutput{});
}

// The scorer looks up the classification's term lists and surface forms, never the text: a request
// classified by the caller answers as one the scorer classifies itself, and a classification made
// by hand answers by its own terms whatever the text says.
TEST(ScorerTest, ReadsTheTermsOfItsClassification) {
  std::vector<records::DocRecord> records = {
      record("doc:trail", "Trail running shoes for wet rock."), record("doc:ny", "Plain words.")};
  records.back().key_entities = {entity("New York")};
  records.push_back(record("doc:zeta", "Plain words."));
  records.back().important_terms = {term("zeta"), term("shoe")};
  const auto classified = [](std::string_view text) {
    return query::classification::classify(text);
  };
  const auto results = [](const QueryOutput& out) {
    std::vector<std::pair<std::string, ScoreBreakdown>> got;
    for (const SearchResult& hit : out.results)
      got.emplace_back(hit.doc_id, hit.score_breakdown);
    return got;
  };
  // Without its surface forms "shoes" meets only the term entry "shoe".
  query::classification::QueryClassification without_surfaces = classified("shoes");
  without_surfaces.surface_forms.clear();
  struct Case {
    std::string_view name;
    std::string_view text;
    query::classification::QueryClassification classification;
    std::string_view answers_as;  // the text whose own classification answers alike
    size_t hits;
  };
  const Case cases[] = {
      {"classified by the caller", "New York", classified("New York"), "New York", 1},
      {"inflected words", "running shoes", classified("running shoes"), "running shoes", 2},
      {"another text's terms", "New York", classified("zeta"), "zeta", 1},
      {"no terms", "zeta", classified("?!"), "?!", 0},
      {"no surface forms", "shoes", without_surfaces, "shoe", 1},
  };
  for (auto& [name, index] : built_and_opened(records)) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " (" + name + ")");
      const QueryOutput got = index.score_candidates(
          {.query = c.text, .pool = 20, .classification = &c.classification});
      const QueryOutput want = index.score_candidates({.query = c.answers_as, .pool = 20});
      EXPECT_EQ(got.results.size(), c.hits);
      EXPECT_EQ(results(got), results(want));
      EXPECT_EQ(got.diagnostics.query_terms, want.diagnostics.query_terms);
      EXPECT_EQ(got.diagnostics.expanded_terms, want.diagnostics.expanded_terms);
    }
  }
}

TEST(ScorerTest, TimingLineHasTheSixteenFieldsInOrder) {
  QueryTimings t;
  t.rerank_ms = 1.23456;
  t.parse_ms = 0.5;
  t.group_sort_ms = 2.0;
  EXPECT_EQ(index_timing_line(t, 0.25, 7),
            "index_timing total=1.235 parse=0.500 sparse_setup=0.250 sparse=0.000 lexical=0.000 "
            "posting=0.000 accumulate=0.000 metadata=0.000 rank=0.000 graph=0.000 "
            "entity_graph=0.000 sequence=0.000 evidence=0.000 group_build=0.000 group_sort=2.000 "
            "candidates=7");
}

TEST(ScorerTest, TimingsAndDiagnostics) {
  const MemoryIndex index = scorer_index();
  const LexicalScores bm25 = {{"doc:plain", 1.0f}, {"doc:unknown", 3.0f}};
  const QueryOutput out = score(index, "zeta", with_lexical(&bm25));
  EXPECT_EQ(out.diagnostics.query_terms, 1u);
  EXPECT_EQ(out.diagnostics.lexical_hits, 2u);
  EXPECT_EQ(out.diagnostics.candidates, 2u);
  EXPECT_EQ(out.diagnostics.snapshot_generation, 0u);
  EXPECT_FALSE(out.diagnostics.shard_completeness.has_value());
  EXPECT_TRUE(out.diagnostics.evidence_groups.empty());
  const QueryTimings& t = out.timings;
  EXPECT_EQ(t.total_ms, t.rerank_ms);
  EXPECT_EQ(t.snapshot_query_ms, t.rerank_ms);
  EXPECT_EQ(t.refresh_ms, 0.0);
  EXPECT_EQ(t.lexical_bm25_ms, 0.0);
  EXPECT_GE(t.total_ms, t.sparse_scoring_ms);
}

}  // namespace
}  // namespace kelvarin::index::model
