/*
 * Checks how a record becomes per-document search state and how a SemanticAggregate merges, orders
 * and removes such states. build_semantic_doc_state turns a record into chunks and weighted
 * postings, insert_doc_state adds them to the shared maps and marks the touched keys as pending,
 * and sort_pending_postings then puts those lists in order. remove_doc takes one document out
 * again through the reverse index in doc_keys. A seeded random run compares that removal with a
 * plain scan of the posting lists.
 */
#include "index/model/semantic_aggregate.hpp"
#include "index/semantic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "index/index_fixture.hpp"
#include "records/ids.hpp"

namespace kelvarin::index {
namespace {

using model::ChunkIdPosting;
using model::SemanticAggregate;
using model::TermPosting;
using semantic::build_semantic_doc_state;
using testing::chunk;
using testing::record;
using namespace testing;  // NOLINT

// Inserts in the order given, which decides the order of postings with equal weight. Claim tokens
// are off, and the lists are left unsorted with their keys pending, so a test that needs sorted
// lists must sort them itself.
SemanticAggregate aggregate_of(const std::vector<records::DocRecord>& records) {
  SemanticAggregate agg;
  for (const auto& r : records)
    agg.insert_doc_state(build_semantic_doc_state(r, false));
  return agg;
}

// The thirteen maps and sets, all empty.
bool all_empty(const SemanticAggregate& a) {
  // Pending keys are not looked at, because a removal can leave a key pending after its list is
  // gone.
  return a.chunk_to_doc.empty() && a.doc_chunk_ids.empty() && a.chunk_lines.empty() &&
         a.term_chunk_postings.empty() && a.entity_chunk_postings.empty() &&
         a.entity_to_docs.empty() && a.term_to_docs.empty() && a.claim_to_docs.empty() &&
         a.topic_to_docs.empty() && a.doc_type_to_docs.empty() && a.doc_keys.empty();
}

TEST(SemanticDocStateTest, ChunklessRecordGetsASyntheticChunk) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> headings;
    std::string heading;
    uint64_t end;
  };
  // The end line counts lines of content: "a\nb\nc" gives 3, a final newline opens no further
  // line, so "a\n" gives 1, and empty content still gives 1. The heading is the record's first
  // one, or "(document)" if it has none.
  const std::vector<Case> cases = {
      {"three lines", "a\nb\nc", {}, "(document)", 3},
      {"empty content", "", {}, "(document)", 1},
      {"first heading", "a\n", {"Intro", "Later"}, "Intro", 1},
  };
  for (const auto& c : cases) {
    auto r = record("doc:x", c.content);
    r.headings = c.headings;
    // One usable and one useless value each: "Berlin" is lower-cased and "Gateways" is reduced to
    // "gateway", while "!!" and "7" must be dropped.
    r.key_entities = {entity("Berlin"), entity("!!")};
    r.important_terms = {term("Gateways"), term("7")};
    auto state = build_semantic_doc_state(r, false);
    // The id is computed again from the same inputs, so the test pins what goes into it (document,
    // heading, content and line range) without spelling out the result.
    const std::string id = records::ids::stable_chunk_id("doc:x", c.heading, c.content, 1, c.end);
    ASSERT_EQ(state.chunk_ids, std::vector<std::string>{id}) << c.name;
    const auto& chunk = state.chunk_states.at(id);
    EXPECT_EQ(chunk.heading, c.heading) << c.name;
    EXPECT_EQ(chunk.start_line, 1u) << c.name;
    EXPECT_EQ(chunk.end_line, c.end) << c.name;
    EXPECT_EQ(chunk.key_entities, std::vector<std::string>{"berlin"}) << c.name;
    EXPECT_EQ(chunk.important_terms, std::vector<std::string>{"gateway"}) << c.name;
    // The synthetic chunk lives only in the state; the record keeps its empty chunk list.
    EXPECT_TRUE(r.section_chunks.empty());
  }
}

TEST(SemanticDocStateTest, PostingsAndWeights) {
  auto r = record("doc:x", "text");
  r.probable_topic = "Travel";
  r.doc_type_guess = "NOTE";
  // "chunk:1" appears twice on purpose. The id list keeps both occurrences, while the map holds
  // one state per id and the later chunk replaces the earlier.
  r.section_chunks = {chunk("chunk:1", "Gateway setup", "a", 1, 1, {"Berlin"}, {"gateway", "?"}),
                      chunk("chunk:2", "Other", "b", 2, 2, {}, {"gateway"}),
                      chunk("chunk:1", "Replaced", "c", 3, 4, {}, {})};
  // Three spellings of one predicate: bare, prefixed and upper-case. The first confidence, 0.05,
  // lies below the 0.1 at which it is posted.
  r.top_claims = {claim("me", "participated_in", "trip", 0.05f),
                  claim("me", "tovrin:participated_in", "hike", 0.7f),
                  claim("me", "PARTICIPATED_IN", "race", 0.9f)};
  auto state = build_semantic_doc_state(r, false);
  EXPECT_EQ(state.chunk_ids, (std::vector<std::string>{"chunk:1", "chunk:2", "chunk:1"}));
  EXPECT_EQ(state.chunk_states.size(), 2u);
  EXPECT_EQ(state.chunk_states.at("chunk:1").heading, "Replaced");
  EXPECT_EQ(state.topic, "travel");
  EXPECT_EQ(state.doc_type, "note");
  // Two important-term postings and one heading-token posting, highest first.
  EXPECT_EQ(state.term_postings.at("gateway"),
            (std::vector<TermPosting>{{"doc:x", 0.8f}, {"doc:x", 0.8f}, {"doc:x", 0.4f}}));
  // "?" normalises to nothing, and must leave neither its raw text nor an empty string as a key.
  EXPECT_FALSE(state.term_postings.contains("?"));
  EXPECT_FALSE(state.term_postings.contains(""));
  EXPECT_EQ(state.entity_postings.at("berlin"),
            (std::vector<model::EntityPosting>{{"doc:x", 0.9f}}));
  // Participation is posted even without claim tokens, for both predicates only.
  EXPECT_EQ(state.claim_postings.size(), 1u);
  // The upper-case claim is missing although its 0.9 is the highest, so predicates are matched
  // with regard to case. The 0.05 claim is raised to 0.1, and the list is ordered by weight, not
  // by claim order.
  EXPECT_EQ(state.claim_postings.at("__evidence:participated_in"),
            (std::vector<TermPosting>{{"doc:x", 0.7f}, {"doc:x", 0.1f}}));

  // With claim tokens on, words of the claim become keys too, whatever the predicate: "race" is
  // posted here although its claim gave no participation evidence. The lower bound of 0.1 holds
  // for these postings as well.
  auto with_tokens = build_semantic_doc_state(r, true);
  EXPECT_EQ(with_tokens.claim_postings.at("race"), (std::vector<TermPosting>{{"doc:x", 0.9f}}));
  EXPECT_EQ(with_tokens.claim_postings.at("trip"), (std::vector<TermPosting>{{"doc:x", 0.1f}}));
}

TEST(SemanticAggregateTest, InsertAndSort) {
  auto a = record("doc:a", "x");
  a.section_chunks = {chunk("chunk:a", "h", "x", 1, 1, {}, {"jazz"})};
  auto b = record("doc:b", "y");
  b.section_chunks = {chunk("chunk:b", "h", "y", 1, 1, {}, {"jazz"})};
  SemanticAggregate agg = aggregate_of({a, b});
  EXPECT_TRUE(agg.pending_term_keys.contains("jazz"));
  agg.sort_pending_postings();
  EXPECT_TRUE(agg.pending_term_keys.empty());
  // Equal weights stay in insertion order. The same term is held twice, by document here and by
  // chunk in the next check, and one sort has to serve both.
  EXPECT_EQ(agg.term_to_docs.at("jazz"),
            (std::vector<TermPosting>{{"doc:a", 0.8f}, {"doc:b", 0.8f}}));
  EXPECT_EQ(agg.term_chunk_postings.at("jazz"),
            (std::vector<ChunkIdPosting>{{"chunk:a", 0.8f}, {"chunk:b", 0.8f}}));
  EXPECT_EQ(agg.chunk_lines.at("chunk:b"), (std::pair<uint64_t, uint64_t>{1, 1}));

  // A later, heavier posting sorts first; equal ones keep their order.
  model::SemanticDocState c;
  // A state made by hand, with one term posting and no chunks, so it reaches the document list for
  // "jazz" without touching the chunk list.
  c.doc_id = "doc:c";
  c.term_postings["jazz"] = {{"doc:c", 0.9f}};
  agg.insert_doc_state(c);
  agg.sort_pending_postings();
  EXPECT_EQ(agg.term_to_docs.at("jazz"),
            (std::vector<TermPosting>{{"doc:c", 0.9f}, {"doc:a", 0.8f}, {"doc:b", 0.8f}}));

  // Nothing pending: nothing changes.
  SemanticAggregate before = agg;
  agg.sort_pending_postings();
  EXPECT_EQ(agg, before);
}

TEST(SemanticAggregateTest, Removal) {
  auto a = record("doc:a", "x");
  // The two topics differ only in case, so both documents share the key "music" and a removal has
  // to edit a shared list.
  a.probable_topic = "Music";
  // Heading words are posted as terms too, so "solo" is a key that only this chunk holds, while
  // "jazz" is shared with the other document.
  a.section_chunks = {chunk("chunk:a", "Solo", "x", 1, 2, {"Berlin"}, {"jazz"})};
  auto b = record("doc:b", "y");
  b.probable_topic = "MUSIC";
  b.section_chunks = {chunk("chunk:b", "Band", "y", 1, 1, {}, {"jazz"})};
  SemanticAggregate agg = aggregate_of({a, b});
  EXPECT_EQ(agg.topic_to_docs.at("music"), (std::vector<std::string>{"doc:a", "doc:b"}));

  // Unknown ids change nothing.
  SemanticAggregate before = agg;
  agg.remove_doc("doc:zzz");
  EXPECT_EQ(agg, before);

  agg.remove_doc("doc:a");
  // The rule for the checks below: a shared list loses just the removed document's entries, and a
  // key whose list becomes empty goes away with it.
  EXPECT_FALSE(agg.chunk_to_doc.contains("chunk:a"));
  EXPECT_FALSE(agg.chunk_lines.contains("chunk:a"));
  EXPECT_FALSE(agg.doc_chunk_ids.contains("doc:a"));
  EXPECT_EQ(agg.term_chunk_postings.at("jazz"), (std::vector<ChunkIdPosting>{{"chunk:b", 0.8f}}));
  EXPECT_FALSE(agg.term_chunk_postings.contains("solo"));  // its only posting is gone
  EXPECT_FALSE(agg.entity_chunk_postings.contains("berlin"));
  EXPECT_FALSE(agg.entity_to_docs.contains("berlin"));
  EXPECT_EQ(agg.term_to_docs.at("jazz"), (std::vector<TermPosting>{{"doc:b", 0.8f}}));
  EXPECT_EQ(agg.topic_to_docs.at("music"), (std::vector<std::string>{"doc:b"}));

  // A pending key whose list was erased is skipped by the next sort.
  EXPECT_TRUE(agg.pending_entity_keys.contains("berlin"));
  // The sort must look a pending key up without creating it; an inserting look-up would bring
  // "berlin" back with an empty list.
  agg.sort_pending_postings();
  EXPECT_FALSE(agg.entity_to_docs.contains("berlin"));

  agg.remove_doc("doc:b");
  EXPECT_TRUE(all_empty(agg));
}

// The removal as a scan of every list, to check that the reverse index finds the same entries.
void remove_by_scanning(SemanticAggregate& agg, const std::string& doc_id) {
  auto it = agg.doc_chunk_ids.find(doc_id);
  // Chunk ids serve as the test for presence. That works for records without chunks too, since
  // they get a synthetic one.
  if (it == agg.doc_chunk_ids.end()) return;
  // Copied because the erase on the next line destroys the list the iterator points to.
  const std::vector<std::string> chunk_ids = it->second;
  agg.doc_chunk_ids.erase(it);
  agg.doc_keys.erase(doc_id);
  // Drops matching entries from every list of one map and erases keys left with nothing. The
  // iterator moves on through erase's return value, as the erased one is no longer valid.
  auto scan = [](auto& map, auto drop) {
    for (auto e = map.begin(); e != map.end();) {
      std::erase_if(e->second, drop);
      e = e->second.empty() ? map.erase(e) : std::next(e);
    }
  };
  for (const auto& chunk_id : chunk_ids) {
    agg.chunk_to_doc.erase(chunk_id);
    agg.chunk_lines.erase(chunk_id);
    auto is_chunk = [&](const ChunkIdPosting& p) { return p.first == chunk_id; };
    scan(agg.term_chunk_postings, is_chunk);
    scan(agg.entity_chunk_postings, is_chunk);
  }
  // Generic because entity and term postings are different types that both carry a doc_id; topic
  // and type lists hold bare ids and need the other predicate.
  auto is_doc = [&](const auto& p) { return p.doc_id == doc_id; };
  scan(agg.entity_to_docs, is_doc);
  scan(agg.term_to_docs, is_doc);
  scan(agg.claim_to_docs, is_doc);
  auto is_id = [&](const std::string& d) { return d == doc_id; };
  scan(agg.topic_to_docs, is_id);
  scan(agg.doc_type_to_docs, is_id);
}

TEST(SemanticAggregateTest, RemovalMatchesAScanOfEveryList) {
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"jazz", "berlin", "gateway", "music", "deploy", "river"};
  // The version goes into the chunk ids, so a document inserted again at step 41 gets
  // "chunk:3-41-0" instead of its earlier ids, and a leftover of the old version would stand out.
  auto random_record = [&](int i, int version) {
    auto r = record(fmt::format("doc:{}", i), "content");
    if (rng() % 2) r.probable_topic = words[rng() % words.size()];
    if (rng() % 2) r.doc_type_guess = rng() % 2 ? "Note" : "note";
    // Zero chunks is a wanted outcome, as it takes the synthetic chunk path. With six words to
    // draw from, documents share keys and one document often posts the same key several times.
    const int chunks = static_cast<int>(rng() % 3);
    for (int c = 0; c < chunks; ++c) {
      std::vector<std::string> terms, entities;
      for (int k = 0; k < 3; ++k)
        terms.push_back(words[rng() % words.size()]);
      entities.push_back(words[rng() % words.size()]);
      r.section_chunks.push_back(chunk(fmt::format("chunk:{}-{}-{}", i, version, c),
                                       words[rng() % words.size()] + " notes", "x", c + 1, c + 1,
                                       entities, terms));
    }
    if (rng() % 2) r.top_claims.push_back(claim("me", "participated_in", words[rng() % 6], 0.5f));
    return r;
  };
  SemanticAggregate fast, slow;
  for (int step = 0; step < 300; ++step) {
    // Twelve ids over 300 steps come back often, so most removals meet a stored document, while
    // others meet an id that is absent and must change nothing.
    const int i = static_cast<int>(rng() % 12);
    const std::string id = fmt::format("doc:{}", i);
    fast.remove_doc(id);
    remove_by_scanning(slow, id);
    ASSERT_EQ(fast, slow) << "step " << step;
    if (rng() % 4 != 0) {
      // Built once and given to both aggregates; a second random_record call would draw new
      // numbers and produce a different record.
      auto state = build_semantic_doc_state(random_record(i, step), true);
      fast.insert_doc_state(state);
      slow.insert_doc_state(state);
      slow.doc_keys = fast.doc_keys;  // the reference keeps no reverse index of its own
    }
    // Sorting only now and then lets removals meet both sorted and unsorted lists. Both sides sort
    // in the same step because list order counts in the comparison.
    if (rng() % 5 == 0) {
      fast.sort_pending_postings();
      slow.sort_pending_postings();
    }
  }
  // Removing an absent document does nothing, so the loop need not know which of the twelve are
  // still stored.
  for (int i = 0; i < 12; ++i)
    fast.remove_doc(fmt::format("doc:{}", i));
  EXPECT_TRUE(all_empty(fast));
}

}  // namespace
}  // namespace kelvarin::index
