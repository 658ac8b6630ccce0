/*
 * Builds indexes from small and large sets of records and checks their tables against values
 * written out by hand or against a second index made another way. The second index comes from
 * decoding the first one's core, from a build that reuses an earlier index, or from a build held
 * to one thread. Comparing goes through expect_same_tables and through to_bytes, where equal bytes
 * also prove equal order and numbering. The local helpers build and load skip the lexical part,
 * and a claim-token flag has to agree between the aggregate, the build and the load for their
 * claim tables to match. The last tests hand the load damaged cores and unusual files and check
 * which error comes back.
 */
#include "index/model/memory_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <thread>

#include "index/index_fixture.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/search_results.hpp"
#include "index/semantic.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::index {
namespace {

using model::ChunkMeta;
using model::DocPosting;
using model::LexicalBuild;
using model::MemoryIndex;
using model::TermPosting;
using query::DocBitmap;
using namespace testing;  // NOLINT

// Copies one row into a vector, because std::span has no equality operator and the tests compare a
// row with a literal list.
std::vector<DocPosting> postings(const model::FlatLists<DocPosting>& table, uint32_t row) {
  const std::span<const DocPosting> list = table[row];
  return {list.begin(), list.end()};
}

// Takes the records by value, so a test that passes an lvalue keeps its own unchanged copy for a
// later load or a second build. Without an aggregate the postings come from the records' chunks;
// with one they come from the aggregate.
MemoryIndex build(std::vector<records::DocRecord> records, bool claim_tokens = false,
                  std::optional<model::SemanticAggregate> aggregate = std::nullopt) {
  return MemoryIndex::from_records_internal(
      std::move(records),
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip},
      std::move(aggregate));
}

// Mirrors the options of build, so a core from a build loads under the same settings. The core is
// taken by value too: passing built.core() hands over a copy and leaves the built index intact.
Result<MemoryIndex> load(model::PersistedMemoryCore core, std::vector<records::DocRecord> records,
                         bool claim_tokens = false) {
  return MemoryIndex::load_from_core_with_options(
      std::move(core), std::move(records),
      {.index_claim_tokens = claim_tokens, .lexical_build = LexicalBuild::kSkip});
}

// Collects the per-document states first and sorts the pending postings once, after the last
// insert. The flag has to be the one given to the build that takes the aggregate.
model::SemanticAggregate aggregate_of(const std::vector<records::DocRecord>& records,
                                      bool claim_tokens) {
  model::SemanticAggregate agg;
  for (const auto& r : records) {
    agg.insert_doc_state(semantic::build_semantic_doc_state(r, claim_tokens));
  }
  agg.sort_pending_postings();
  return agg;
}

DocBitmap bitmap(std::initializer_list<uint32_t> values) {
  DocBitmap b;
  for (uint32_t v : values)
    b.add(v);
  return b;
}

// Hands out a reference into the index, so the index must outlive every use of the result.
const model::PersistedMemoryCore& core_of(const MemoryIndex& index) {
  return index.core();
}

// An index of no records must equal a default-constructed core, which is also what the load
// accepts when no records are given.
TEST(MemoryIndexBuildTest, NoRecordsGiveEmptyTables) {
  MemoryIndex index = build({});
  EXPECT_EQ(core_of(index), model::PersistedMemoryCore{});
  EXPECT_TRUE(index.docs().empty());
  EXPECT_TRUE(index.filter_bitmaps().empty());
  EXPECT_TRUE(index.term_postings_doc().empty());
  EXPECT_TRUE(index.chunk_interval_trees().empty());
  EXPECT_EQ(index.term_trie().size(), 0u);
  EXPECT_EQ(index.entity_trie().size(), 0u);
}

TEST(MemoryIndexBuildTest, SmallCorpusTables) {
  // Kept as a named constant and copied into the build, so the build's additions to the records
  // are visible only through index.docs().
  const auto records = small_corpus();
  MemoryIndex index = build(records);

  EXPECT_EQ(index.doc_u32_to_id(),
            (std::vector<std::string>{"doc:alpha", "doc:beta", "doc:gamma"}));
  const std::string beta_chunk =
      records::ids::stable_chunk_id("doc:beta", "(document)", "Jazz night\nat the club\n", 1, 2);
  const std::string gamma_chunk =
      records::ids::stable_chunk_id("doc:gamma", "Empty page", "", 1, 1);
  // A chunk's number is its position in this list, counted on across documents: doc:alpha owns 0
  // and 1, doc:beta owns 2 and doc:gamma owns 3. The first field of a row is the number of the
  // owning document.
  EXPECT_EQ(index.chunks(), (std::vector<ChunkMeta>{{0, "chunk:a1", 1, 1},
                                                    {0, "chunk:a2", 2, 2},
                                                    {1, beta_chunk, 1, 2},
                                                    {2, gamma_chunk, 1, 1}}));
  EXPECT_EQ(index.doc_to_chunks(), (std::vector<std::vector<uint32_t>>{{0, 1}, {2}, {3}}));
  EXPECT_EQ(index.chunk_id_to_u32().at(beta_chunk), 2u);

  // The added chunks stay in the records, with key forms and without empty keys.
  const auto& beta = index.docs().map().at("doc:beta").section_chunks;
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].heading, "(document)");
  EXPECT_EQ(beta[0].key_entities, (std::vector<std::string>{"blue note", "berlin"}));
  EXPECT_EQ(beta[0].important_terms, (std::vector<std::string>{"jazz"}));
  EXPECT_EQ(beta[0].content, "Jazz night\nat the club\n");
  EXPECT_EQ(index.docs().map().at("doc:gamma").section_chunks.at(0).heading, "Empty page");

  // Weights: important terms 0.8, content tokens 0.4, entities 0.9; nothing merged.
  const uint32_t gateway = index.term_lexicon().at("gateway");
  EXPECT_EQ(gateway, 0u);
  // The word is both an important term and a content word of chunks 0 and 1, so each chunk is
  // posted twice, at 0.8 and at 0.4, with the important term first.
  EXPECT_EQ(index.term_postings_chunk()[gateway],
            (std::vector<model::ChunkPosting>{{0, 0.8f}, {0, 0.4f}, {1, 0.8f}, {1, 0.4f}}));
  // The list by document keeps one entry for each chunk posting, sorted by falling weight, so the
  // two 0.8 entries come before the two 0.4 ones although the chunk postings alternate.
  EXPECT_EQ(
      index.with_ids(index.term_to_docs().at("gateway")),
      (std::vector<TermPosting>{
          {"doc:alpha", 0.8f}, {"doc:alpha", 0.8f}, {"doc:alpha", 0.4f}, {"doc:alpha", 0.4f}}));
  // Here the four postings do collapse into one for the document, which takes the highest weight,
  // 0.8, and not a sum.
  EXPECT_EQ(postings(index.term_postings_doc(), gateway), (std::vector<DocPosting>{{0, 0.8f}}));
  EXPECT_EQ(index.chunk_terms()[0].front(), gateway);

  const uint32_t berlin = index.entity_lexicon().at("berlin");
  EXPECT_EQ(index.entity_lexicon().size(), 2u);  // "berlin", "blue note"
  EXPECT_EQ(index.entity_postings_chunk()[berlin],
            (std::vector<model::ChunkPosting>{{0, 0.9f}, {2, 0.9f}}));
  EXPECT_EQ(index.with_ids(index.entity_to_docs().at("berlin")),
            (std::vector<TermPosting>{{"doc:alpha", 0.9f}, {"doc:beta", 0.9f}}));
  EXPECT_EQ(postings(index.entity_postings_doc(), berlin),
            (std::vector<DocPosting>{{0, 0.9f}, {1, 0.9f}}));
  // A row follows the order of the chunk's own key_entities, so chunk 2 has "blue note" before
  // "berlin". Chunks without entities keep an empty row, since rows are found by chunk number.
  EXPECT_EQ(index.chunk_entities(),
            (std::vector<std::vector<uint32_t>>{
                {berlin}, {}, {index.entity_lexicon().at("blue note"), berlin}, {}}));

  // Filters, groups, topics and types.
  EXPECT_EQ(index.filter_bitmaps().at("a").at("1"), bitmap({0, 1}));
  EXPECT_EQ(index.filter_bitmaps().at("b").at("2"), bitmap({0}));
  EXPECT_EQ(index.filter_bitmaps().at("group_id").at("g1"), bitmap({0}));
  EXPECT_EQ(index.filter_bitmaps().at("group_id").at("g2"), bitmap({1}));
  // The three keys are "a", "b" and "group_id"; groups share the one map with the ordinary
  // filters.
  EXPECT_EQ(index.filter_bitmaps().size(), 3u);
  EXPECT_EQ(index.topic_to_docs().size(), 1u);
  EXPECT_EQ(index.ids_of(index.topic_to_docs().at("music")),
            (std::vector<std::string>{"doc:alpha", "doc:beta"}));
  EXPECT_EQ(index.ids_of(index.doc_type_to_docs().at("note")),
            (std::vector<std::string>{"doc:alpha", "doc:beta"}));

  // Claims: floors, exact predicates, participation only without claim tokens.
  ASSERT_EQ(index.claim_to_docs().size(), 1u);
  // Entries are ordered by falling score and a document appears once for each of its claims, so
  // doc:alpha stands here twice.
  EXPECT_EQ(
      index.with_ids(index.claim_to_docs().at("__evidence:participated_in")),
      (std::vector<TermPosting>{{"doc:alpha", 0.7f}, {"doc:alpha", 0.3f}, {"doc:beta", 0.1f}}));
  // Without claim tokens the outer list still has one empty entry for each of the three documents,
  // so indexing it by document number stays valid.
  EXPECT_EQ(index.doc_claim_tokens(), (std::vector<std::vector<std::vector<std::string>>>(3)));

  // Per-document helpers.
  EXPECT_EQ(index.doc_entity_keys()[0].to_strings(), (std::vector<std::string>{"berlin"}));
  EXPECT_EQ(index.doc_entity_keys()[1].to_strings(),
            (std::vector<std::string>{"blue note", "berlin"}));
  EXPECT_EQ(index.doc_topic_tokens()[0].to_strings(), (std::vector<std::string>{"music"}));
  EXPECT_EQ(index.doc_type_tokens()[1].to_strings(), (std::vector<std::string>{"note"}));
  EXPECT_TRUE(index.doc_topic_tokens()[2].empty());
  EXPECT_EQ(index.rerank_cache().size(), 3u);
  // Documents are numbered 0 to 2, so 3 is the first number past the end and gives null instead of
  // a value.
  EXPECT_EQ(index.doc_rerank(3), nullptr);
  ASSERT_EQ(index.chunk_interval_trees().size(), 3u);
  ASSERT_NE(index.chunk_interval_trees()[0].root(), nullptr);
  // Trie and lexicon must agree on the number of a key, because either may be used to reach the
  // same posting row.
  EXPECT_EQ(index.term_trie().get("gateway"), gateway);
  EXPECT_EQ(index.entity_trie().get("blue note"), index.entity_lexicon().at("blue note"));
  EXPECT_EQ(index.lexical(), nullptr);
}

TEST(MemoryIndexBuildTest, ClaimTokensArePostedWhenAsked) {
  // The same corpus as above, now with claim tokens, so that the claim table holds token keys
  // beside the participation key.
  MemoryIndex index = build(small_corpus(), true);
  EXPECT_EQ(index.with_ids(index.claim_to_docs().at("launch")),
            (std::vector<TermPosting>{{"doc:alpha", 0.3f}}));
  EXPECT_EQ(index.with_ids(index.claim_to_docs().at("gateway")),
            (std::vector<TermPosting>{{"doc:alpha", 0.1f}}));
  // The case variant of the predicate still gives tokens, just no participation posting.
  EXPECT_EQ(index.with_ids(index.claim_to_docs().at("jam")),
            (std::vector<TermPosting>{{"doc:beta", 0.1f}}));
  // The lists are kept per claim and not merged per document: doc:alpha has three claims and
  // therefore three lists.
  ASSERT_EQ(index.doc_claim_tokens()[0].size(), 3u);
  EXPECT_EQ(index.doc_claim_tokens()[0][2],
            (std::vector<std::string>{"alic", "deploy", "gateway"}));
  EXPECT_TRUE(index.doc_claim_tokens()[2].empty());
}

TEST(MemoryIndexBuildTest, ChunklessRecordsGetOneChunk) {
  // One record and the single chunk expected for it. The start line is 1 in each case, so only the
  // end line is part of the table.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> headings;
    std::string heading;
    uint64_t end;
  };
  const std::vector<Case> cases = {
      {"two lines", "one\ntwo\n", {}, "(document)", 2},
      {"no final line feed", "one\r\ntwo", {}, "(document)", 2},
      {"empty", "", {}, "(document)", 1},
      {"two headings", "x\n", {"First", "Second"}, "First", 1},
  };
  for (const auto& c : cases) {
    auto r = record("doc:x", c.content);
    r.headings = c.headings;
    // Set on the record so that the check below can tell a copied timestamp from one left empty.
    r.timestamp = "2024-05-01";
    MemoryIndex index = build({r});
    const auto& chunks = index.docs().map().at("doc:x").section_chunks;
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    EXPECT_EQ(chunks[0].heading, c.heading) << c.name;
    EXPECT_EQ(chunks[0].start_line, 1u) << c.name;
    EXPECT_EQ(chunks[0].end_line, c.end) << c.name;
    EXPECT_EQ(chunks[0].timestamp, r.timestamp) << c.name;
    // The id is recomputed from the expected heading and range, so a wrong line count would show
    // here as well as in end_line.
    EXPECT_EQ(chunks[0].chunk_id,
              records::ids::stable_chunk_id("doc:x", c.heading, c.content, 1, c.end))
        << c.name;
    EXPECT_EQ(index.chunks(), (std::vector<ChunkMeta>{{0, chunks[0].chunk_id, 1, c.end}}))
        << c.name;
  }
}

// The earlier of two records with one id is dropped and numbering runs over what is left: from
// doc:a, doc:b, doc:a the index keeps doc:b as 0 and the second doc:a as 1.
TEST(MemoryIndexBuildTest, DuplicateIdsKeepTheLastRecordAtItsPosition) {
  auto first = record("doc:a", "first words");
  auto other = record("doc:b", "other words");
  auto last = record("doc:a", "last words");
  MemoryIndex index = build({first, other, last});
  EXPECT_EQ(index.doc_u32_to_id(), (std::vector<std::string>{"doc:b", "doc:a"}));
  EXPECT_EQ(index.doc_id_to_u32().at("doc:a"), 1u);
  EXPECT_EQ(index.docs().map().at("doc:a").content, "last words");
  EXPECT_EQ(index.chunks().size(), 2u);
  // The dropped record must leave no trace in the lexicon, so it has to be gone before terms are
  // numbered.
  EXPECT_FALSE(index.term_lexicon().contains("first"));
  EXPECT_EQ(index.with_ids(index.term_to_docs().at("last")),
            (std::vector<TermPosting>{{"doc:a", 0.4f}}));
}

TEST(MemoryIndexBuildTest, DocumentPostingsAreCappedAt500) {
  std::vector<records::DocRecord> records;
  // Three-digit padding makes the byte order of the ids the same as the order of the input, so
  // document number i is the record numbered i.
  for (int i = 0; i < 600; ++i)
    records.push_back(record(fmt::format("doc:{:03}", i), "shared"));
  MemoryIndex index = build(std::move(records));
  const uint32_t t = index.term_lexicon().at("shared");
  // The cap concerns the per-document postings table alone; the list by term still names all 600
  // documents.
  EXPECT_EQ(index.term_to_docs().at("shared").size(), 600u);
  ASSERT_EQ(index.term_postings_doc()[t].size(), 500u);
  // The weights are equal, 0.4 throughout, so the cut falls by document number: 0 to 499 stay and
  // 500 to 599 go.
  EXPECT_EQ(index.term_postings_doc()[t].front(), (DocPosting{0, 0.4f}));
  EXPECT_EQ(index.term_postings_doc()[t].back(), (DocPosting{499, 0.4f}));
}

TEST(MemoryIndexBuildTest, AggregateReplacesChunkPostingsAndMaps) {
  const auto records = small_corpus();
  // Both the aggregate and the build run without claim tokens, which leaves the participation list
  // as the one claim entry compared at the end.
  MemoryIndex index = build(records, false, aggregate_of(records, false));
  // Chunk rows in byte order of chunk ids per document; postings from important terms and
  // heading tokens, not from content.
  const std::string beta_chunk =
      records::ids::stable_chunk_id("doc:beta", "(document)", "Jazz night\nat the club\n", 1, 2);
  const std::string gamma_chunk =
      records::ids::stable_chunk_id("doc:gamma", "Empty page", "", 1, 1);
  EXPECT_EQ(index.chunks(), (std::vector<ChunkMeta>{{0, "chunk:a1", 1, 1},
                                                    {0, "chunk:a2", 2, 2},
                                                    {1, beta_chunk, 1, 2},
                                                    {2, gamma_chunk, 1, 1}}));
  EXPECT_FALSE(index.term_lexicon().contains("the"));  // a content word only
  // Terms are numbered in byte order of the aggregate's keys.
  std::vector<std::string> by_number(index.term_lexicon().size());
  // Turns the lexicon round to list keys by number. The write is in range only while the numbers
  // run from 0 to size minus 1 without gaps.
  for (const auto& [k, t] : index.term_lexicon())
    by_number[t] = k;
  EXPECT_TRUE(std::is_sorted(by_number.begin(), by_number.end()));
  // "document", "empty" and "page" come from the headings "(document)" and "Empty page", which a
  // build from the chunks' content would not have taken them from.
  EXPECT_EQ(by_number, (std::vector<std::string>{"deploy", "document", "empty", "gateway", "jazz",
                                                 "page", "workers"}));
  const uint32_t gateway = index.term_lexicon().at("gateway");
  // Compared with the plain build, the 0.4 entries for content are missing and the 0.8 entry of
  // each chunk remains.
  EXPECT_EQ(index.term_postings_chunk()[gateway],
            (std::vector<model::ChunkPosting>{{0, 0.8f}, {1, 0.8f}}));
  EXPECT_EQ(index.with_ids(index.term_to_docs().at("gateway")),
            (std::vector<TermPosting>{{"doc:alpha", 0.8f}, {"doc:alpha", 0.8f}}));
  // The weight of a heading token is 0.4, the same as that of a content token in the plain build.
  EXPECT_EQ(index.with_ids(index.term_to_docs().at("deploy")),
            (std::vector<TermPosting>{{"doc:alpha", 0.4f}}));
  EXPECT_EQ(index.ids_of(index.topic_to_docs().at("music")),
            (std::vector<std::string>{"doc:alpha", "doc:beta"}));
  EXPECT_EQ(index.claim_to_docs().at("__evidence:participated_in").size(), 3u);
}

// ---- load ----------------------------------------------------------------------------------

struct RoundTripCase {
  // Shown in failure messages through SCOPED_TRACE.
  const char* name;
  // Has to reach the aggregate, the build and the load alike; a load with the other value would
  // give different claim tables from the same core.
  bool claim_tokens;
  // Chooses between postings from an aggregate and postings from the chunks. The load has no such
  // switch, since it takes the postings from the core.
  bool with_aggregate;
};

// The four pairings of the two flags.
const std::vector<RoundTripCase> kRoundTrips = {
    {"plain", false, false},
    {"claim tokens", true, false},
    {"aggregate", false, true},
    {"aggregate with claim tokens", true, true},
};

// Unlike build, this switches text_rerank_ngram on, and the round-trip tests repeat that option in
// the load so that the two indexes are made under equal settings. Without an aggregate an empty
// optional is passed on.
MemoryIndex build_case(const RoundTripCase& c, const std::vector<records::DocRecord>& records) {
  std::optional<model::SemanticAggregate> agg;
  if (c.with_aggregate) agg = aggregate_of(records, c.claim_tokens);
  return MemoryIndex::from_records_internal(records,
                                            {.index_claim_tokens = c.claim_tokens,
                                             .text_rerank_ngram = true,
                                             .lexical_build = LexicalBuild::kSkip},
                                            std::move(agg));
}

TEST(MemoryIndexLoadTest, BytesRoundTripGivesTheSameIndex) {
  auto records = small_corpus();
  // Adds forty documents with participation claims of equal score, so the rebuilt claim list has
  // ties whose order must also match the built one.
  for (int i = 0; i < 40; ++i) {
    auto r =
        record(fmt::format("doc:n{}", i), fmt::format("note {} about jazz and three gateways", i));
    r.top_claims = {claim("me", "participated_in", "gig", 0.5f)};
    r.section_chunks = {chunk(fmt::format("chunk:n{}", i), "Note", r.content, 0, 5)};
    records.push_back(std::move(r));
  }
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    MemoryIndex built = build_case(c, records);
    auto bytes = built.to_bytes();
    ASSERT_TRUE(bytes.ok());
    auto decoded = model::PersistedMemoryCore::decode_core(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // The second part of the decoded pair is the number of bytes read. Equality with the buffer
    // size shows that nothing was left over, and it is checked before the first part is moved
    // away.
    EXPECT_EQ(decoded->second, bytes->size());
    auto loaded = MemoryIndex::load_from_core_with_options(std::move(decoded->first), records,
                                                           {.index_claim_tokens = c.claim_tokens,
                                                            .text_rerank_ngram = true,
                                                            .lexical_build = LexicalBuild::kSkip});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same_tables(built, *loaded);
    // The same tables give the same bytes.
    EXPECT_EQ(*loaded->to_bytes(), *bytes);
  }
}

TEST(MemoryIndexLoadTest, FileRoundTripGivesTheSameIndex) {
  kelvarin::testing::TempDir dir("core");
  const auto records = small_corpus();
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    MemoryIndex built = build_case(c, records);
    // The two directories do not exist before the first case, so the save has to create them.
    // Later cases write over the file of the case before.
    const std::string path = dir / "deep/er/core.bin";
    ASSERT_TRUE(built.save_binary_core(path).ok());
    auto loaded = MemoryIndex::load_with_binary_core(records, path,
                                                     {.index_claim_tokens = c.claim_tokens,
                                                      .text_rerank_ngram = true,
                                                      .lexical_build = LexicalBuild::kSkip});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same_tables(built, *loaded);
  }
}

// A corpus whose core spans many read pieces and whose chunk postings fill many blocks (built
// from the records; an aggregate's core is smaller): the load from the file still gives the
// built tables, in every way of building.
std::vector<records::DocRecord> large_corpus() {
  std::vector<records::DocRecord> records;
  const std::vector<std::string> words = {"jazz", "river",   "gateway", "violin", "berlin",
                                          "boat", "concert", "notes",   "alpha",  "omega"};
  // The texts depend on i and w alone, with no random source, so every call returns equal records
  // and tests can build from separate calls.
  for (int i = 0; i < 2500; ++i) {
    std::string text;
    for (int w = 0; w < 60; ++w) {
      // Picks words by a sum that repeats irregularly within a text: for i = 1 and w = 2 it is (7
      // + 4) % 10 = 1, "river". Every third word is followed by a numbered one, which spreads 900
      // further words, w0 to w899, over the corpus.
      text += words[(i * 7 + w * w) % words.size()];
      text += w % 3 == 0 ? fmt::format(" w{} ", (i + w) % 900) : " ";
    }
    // 7919 shares no factor with 2500, so the ids are all different but come out of byte order:
    // record 1 is doc:00419 and record 2 is doc:00838. An index that took byte order for input
    // order would number them differently.
    auto r = record(fmt::format("doc:{:05}", (i * 7919) % 2500), text);
    // Each record whose i is a multiple of 3 claims participation; the others use another
    // predicate, which gives no participation posting.
    r.top_claims = {claim("me", i % 3 ? "uses" : "participated_in", words[i % 10], 0.3f)};
    r.key_entities = {entity(words[i % 10])};
    r.filters = {{"user", fmt::format("u{}", i % 5)}};
    // Records 0, 9, 18 and so on are left without chunks, so the build makes one for each. Tests
    // that edit a chunk must choose an index that is not a multiple of 9.
    if (i % 9 != 0) {
      // The text is cut by bytes, so a word may be split between the two chunks. Sixty words of at
      // least four letters with a separator give at least 300 bytes, which keeps substr(200) in
      // range.
      r.section_chunks = {chunk(fmt::format("chunk:{}a", i), "One", text.substr(0, 200), 1, 2,
                                {words[i % 10]}, {words[(i + 1) % 10]}),
                          chunk(fmt::format("chunk:{}b", i), "Two", text.substr(200), 3, 4)};
    }
    records.push_back(std::move(r));
  }
  return records;
}

TEST(MemoryIndexLoadTest, LargeCorpusLoadsToTheSameIndex) {
  const std::vector<records::DocRecord> records = large_corpus();
  kelvarin::testing::TempDir dir("core");
  const std::string path = dir / "core.bin";
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    MemoryIndex built = build_case(c, records);
    ASSERT_TRUE(built.save_binary_core(path).ok());
    // 4 << 20 is 4,194,304 bytes. The check guards the purpose of the test: if the corpus shrank
    // below it, the load would no longer go through many pieces. The smaller cores of the
    // aggregate cases are left out.
    if (!c.with_aggregate) {
      EXPECT_GT(std::filesystem::file_size(path), uintmax_t{4} << 20);
    }
    auto loaded = MemoryIndex::load_with_binary_core(records, path,
                                                     {.index_claim_tokens = c.claim_tokens,
                                                      .text_rerank_ngram = true,
                                                      .lexical_build = LexicalBuild::kSkip});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same_tables(built, *loaded);
  }
}

// The tables are filled by several threads at once: what they hold, and in which order, is what
// one thread alone makes.
// A build that reuses an earlier index and copies the records it is pointed to builds what a
// fresh build of the same records does, whatever the edit; with an id given twice, the last
// record counts, as in a build from copies.
TEST(MemoryIndexBuildTest, ReusingFromPointedRecordsBuildsWhatAFreshBuildDoes) {
  const std::vector<records::DocRecord> base = large_corpus();
  // Shared by all the cases and const, so one case cannot affect what the next one reuses.
  const MemoryIndex earlier = build(base);
  struct Case {
    const char* name;
    // Edits the records and writes down the id of each record that was changed, added, removed or
    // replaced. An id left out would let the build take outdated rows from the earlier index.
    std::function<void(std::vector<records::DocRecord>&, std::set<std::string>&)> edit;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&) {}},
      {"one record's words changed",
       [](auto& records, auto& changed) {
         // Record 3 has chunks of its own, so the words have to be added to a chunk; the terms
         // come from there.
         records[3].section_chunks.at(0).content += " zeppelin gateway";
         records[3].section_chunks.at(0).important_terms.push_back("zeppelin");
         changed.insert(records[3].doc_id);
       }},
      {"a record removed and one added in front",
       [](auto& records, auto& changed) {
         // The id is noted before the erase, since afterwards records[1] is another record.
         changed.insert(records[1].doc_id);
         records.erase(records.begin() + 1);
         // The new record takes the place of the removed one in the count of documents, but it has
         // one chunk where the removed one had two. From the old record 2 on, document numbers
         // stay while chunk numbers fall by one, so reused rows must be renumbered and not copied
         // as they are.
         records.insert(records.begin(), record("doc:000-first", "fresh words first"));
         changed.insert("doc:000-first");
       }},
      {"an id given twice",
       [](auto& records, auto& changed) {
         // The replacement goes to the end, so the earlier copy drops out and each document after
         // it moves down by one number.
         records.push_back(record(records[2].doc_id, "replacing words"));
         changed.insert(records[2].doc_id);
       }},
  };
  for (const Case& c : cases) {
    std::vector<records::DocRecord> records = base;
    std::set<std::string> changed;
    c.edit(records, changed);
    // The pointers are taken after the edit, because inserting or erasing may move the elements.
    // From here on the vector must not change until the reusing build has returned.
    std::vector<const records::DocRecord*> members;
    for (const records::DocRecord& r : records)
      members.push_back(&r);
    // The options match those of the earlier index, which was also built without claim tokens and
    // without the lexical part.
    const MemoryIndex reused =
        MemoryIndex::from_records_reusing(std::span<const records::DocRecord* const>(members),
                                          {.lexical_build = LexicalBuild::kSkip}, earlier, changed);
    const MemoryIndex fresh = build(records);
    EXPECT_EQ(*reused.to_bytes(), *fresh.to_bytes()) << c.name;
    // The records are not part of the bytes, a load takes them separately, so the document store
    // is compared on its own.
    EXPECT_EQ(reused.docs().size(), fresh.docs().size()) << c.name;
    expect_same_tables(reused, fresh);
  }
}

// A build that reuses an earlier index over records held with their owners holds those records
// instead of copies (a record without chunks is copied to take the chunk the build makes for it)
// and builds what a fresh build of the same records does, whatever the edit: the same tables,
// bytes and answers, its records walked in the fresh build's map order, and still readable once
// the caller lets go of them. With an id given twice, the last record counts, from copies.
TEST(MemoryIndexBuildTest, ReusingSharedRecordsHoldsThemAndBuildsWhatAFreshBuildDoes) {
  const std::vector<records::DocRecord> base = large_corpus();
  const MemoryIndex earlier = build(base);
  struct Case {
    const char* name;
    std::function<void(std::vector<records::DocRecord>&, std::set<std::string>&)> edit;
    // False for the repeated id alone: that case makes the build copy the whole set.
    bool held;  // whether the records with chunks are held rather than copied
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&) {}, true},
      {"one record's words changed",
       [](auto& records, auto& changed) {
         records[3].section_chunks.at(0).content += " zeppelin gateway";
         records[3].section_chunks.at(0).important_terms.push_back("zeppelin");
         changed.insert(records[3].doc_id);
       },
       true},
      {"a record without chunks changed",
       [](auto& records, auto& changed) {
         // Record 9 has no chunks, so its content is edited directly; at(0) on its chunk list
         // would throw.
         records[9].content += " zeppelin";
         // A failed assertion leaves the lambda and not the test, so the case would go on with an
         // empty set of changed ids.
         ASSERT_TRUE(records[9].section_chunks.empty());
         changed.insert(records[9].doc_id);
       },
       true},
      {"a record removed and one added in front",
       [](auto& records, auto& changed) {
         changed.insert(records[1].doc_id);
         records.erase(records.begin() + 1);
         records.insert(records.begin(), record("doc:000-first", "fresh words first"));
         changed.insert("doc:000-first");
       },
       true},
      {"an id given twice",
       [](auto& records, auto& changed) {
         records.push_back(record(records[2].doc_id, "replacing words"));
         changed.insert(records[2].doc_id);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::DocRecord> records = base;
    std::set<std::string> changed;
    c.edit(records, changed);
    std::vector<std::shared_ptr<const records::DocRecord>> members;
    // Each record gets an owner of its own, separate from the vector, so the index can share
    // ownership one record at a time.
    for (const records::DocRecord& r : records)
      members.push_back(std::make_shared<const records::DocRecord>(r));
    // The span type is written out to choose the overload that takes owners; the other calls pass
    // plain pointers or the records themselves.
    const MemoryIndex reused = MemoryIndex::from_records_reusing(
        std::span<const std::shared_ptr<const records::DocRecord>>(members),
        {.lexical_build = LexicalBuild::kSkip}, earlier, changed);
    const MemoryIndex fresh = build(records);
    size_t held = 0;
    for (const std::shared_ptr<const records::DocRecord>& member : members) {
      const records::DocRecord* found = reused.docs().find(member->doc_id);
      ASSERT_NE(found, nullptr) << member->doc_id;
      // Equal addresses prove that the index holds the caller's object. A held record must already
      // have chunks, since a const record cannot take on the one the build makes.
      if (found == member.get()) {
        ++held;
        EXPECT_FALSE(member->section_chunks.empty()) << member->doc_id;
      } else if (c.held) {
        // A record that was not held must be one that came without chunks, and its copy has
        // exactly the one made for it. With a repeated id this is skipped, because copies are then
        // expected for records with chunks too.
        EXPECT_TRUE(member->section_chunks.empty()) << member->doc_id;
        EXPECT_EQ(found->section_chunks.size(), 1u) << member->doc_id;
      }
    }
    // Ties the count to the expectation in both directions: at least one record held in the
    // ordinary cases and none at all with a repeated id.
    EXPECT_EQ(held > 0, c.held);
    // Gives up the test's share of ownership. The walks, byte comparisons and queries below then
    // read records that live through the index alone, so this has to come before them.
    members.clear();
    // The reusing build is walked through entries() and the fresh one through map(), and the two
    // orders of ids must be the same.
    std::vector<std::string> walked, fresh_order;
    for (const auto& [id, record] : reused.docs().entries()) {
      EXPECT_EQ(id, record.doc_id);
      walked.push_back(id);
    }
    for (const auto& [id, record] : fresh.docs().map())
      fresh_order.push_back(id);
    EXPECT_EQ(walked, fresh_order);
    EXPECT_EQ(*reused.to_bytes(), *fresh.to_bytes());
    expect_same_tables(reused, fresh);
    // "zeppelin" and "fresh words" are aimed at particular edits. In the other cases they may find
    // little or nothing, and both indexes then have to agree on that.
    for (const char* text : {"jazz river gateway", "zeppelin", "fresh words", "w12 omega"}) {
      const std::vector<model::SearchResult> got = reused.query(text, 20);
      const std::vector<model::SearchResult> want = fresh.query(text, 20);
      ASSERT_EQ(got.size(), want.size()) << text;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].doc_id, want[i].doc_id) << text;
        // Scores are compared exactly and not within a tolerance, so the reused index has to reach
        // them from the same values.
        EXPECT_EQ(got[i].score, want[i].score) << text;
      }
    }
  }
}

// A build that reads unchanged chunks back from an earlier index takes their important terms,
// content tokens and entities as the earlier build keyed them, and posts them as a fresh build
// does: whatever the chunk's important terms and entities are, and however they repeat in its
// words.
TEST(MemoryIndexBuildTest, ReusingReadsBackEachChunksTermsAndEntities) {
  struct Case {
    const char* name;
    // These become the entities of the first chunk and the important terms of the second, so each
    // list is tried in both roles.
    std::vector<std::string> entities;
    std::vector<std::string> important;
    std::string content;
  };
  // Each case blurs where important terms end and content words begin in a stored row. In the
  // first, "river" is posted at 0.8 and again as the first word of the content; in the third, the
  // blank term yields no key, so the row has fewer important terms than the chunk lists.
  const std::vector<Case> cases = {
      {"an important term is also the first word", {"Harbor"}, {"river"}, "river boats river"},
      {"an important term given twice", {}, {"river", "river"}, "boats on the river"},
      {"an important term with no key", {"Berlin"}, {"  ", "river"}, "river boats"},
      {"no important terms", {"Berlin", "Berlin"}, {}, "river boats river"},
      {"only important terms", {"Harbor", "Berlin"}, {"river", "boats"}, ""},
      {"words that key differently", {"Émile Zola"}, {"Rivers", "BOATS"}, "Rivers and BOATS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::DocRecord> records;
    for (int i = 0; i < 6; ++i) {
      auto r = record(fmt::format("doc:{}", i), "filler words " + c.content);
      // The second chunk takes the two lists in the opposite order and starts its content with
      // another word, so a row read back for the wrong chunk of a record would show.
      r.section_chunks = {
          chunk(fmt::format("chunk:{}a", i), "One", c.content, 1, 2, c.entities, c.important),
          chunk(fmt::format("chunk:{}b", i), "Two", "filler " + c.content, 3, 4, c.important,
                c.entities)};
      records.push_back(std::move(r));
    }
    const MemoryIndex earlier = build(records);
    // Changed after the earlier index was built from a copy. Just record 2 is named as changed,
    // which leaves the ten chunks of the other five records to be read back.
    records[2].section_chunks.at(0).content += " zeppelin";
    const std::set<std::string> changed = {records[2].doc_id};
    const MemoryIndex reused = MemoryIndex::from_records_reusing(
        records, {.lexical_build = LexicalBuild::kSkip}, earlier, changed);
    const MemoryIndex fresh = build(records);
    EXPECT_EQ(*reused.to_bytes(), *fresh.to_bytes());
    expect_same_tables(reused, fresh);
  }
}

// Every term's chunk postings are the chunks' rows in chunk order, and within a chunk in the
// row's order, however many threads wrote them: for a fresh build, and for one that reads most
// chunks back from an earlier index, over enough postings to be written in several blocks.
TEST(MemoryIndexBuildTest, TermPostingsFollowTheChunkRowsInOrder) {
  const std::vector<records::DocRecord> base = large_corpus();
  const MemoryIndex earlier = build(base);
  std::vector<records::DocRecord> edited = base;
  // Record 5 has two chunks of its own. "violin" and "river" are known words and "zeppelin" is
  // new, so the edit lengthens existing rows and adds one.
  edited[5].section_chunks.at(1).content += " zeppelin violin river";
  const std::set<std::string> changed = {edited[5].doc_id};
  const MemoryIndex reused = MemoryIndex::from_records_reusing(
      edited, {.lexical_build = LexicalBuild::kSkip}, earlier, changed);
  for (const MemoryIndex* index : {&earlier, &reused}) {
    const auto& rows = index->chunk_terms();
    const auto& postings = index->term_postings_chunk();
    size_t total = 0;
    // The expected postings, made by walking the chunk rows in ascending order. A term that stands
    // twice in chunk 7 adds 7 twice, as the index itself does for an important term that is also
    // in the content.
    std::vector<std::vector<uint32_t>> want(postings.size());
    for (uint32_t m = 0; m < rows.size(); ++m) {
      for (const uint32_t t : rows[m]) {
        // Stops before a term number past the end could write outside the table.
        ASSERT_LT(t, want.size());
        want[t].push_back(m);
        ++total;
      }
    }
    // The limit is 196,608 postings. With fewer, the order check would still pass but would say
    // nothing about how blocks are joined.
    ASSERT_GT(total, size_t{3} * 65536) << "too few postings to be written in several blocks";
    for (size_t t = 0; t < postings.size(); ++t) {
      std::vector<uint32_t> got;
      for (const auto& [m, weight] : postings[t]) {
        got.push_back(m);
        // The two weights a plain build gives to terms, important ones and content words.
        EXPECT_TRUE(weight == 0.8f || weight == 0.4f) << "term " << t;
      }
      ASSERT_EQ(got, want[t]) << "term " << t;
    }
  }
}

// A build that reads chunks back from an earlier index numbers its terms, and makes its term
// lexicon and trie, as a fresh build does: when terms leave, arrive between others, are first
// seen earlier than before, or every number moves; from an earlier index built or loaded.
TEST(MemoryIndexBuildTest, ReusingNumbersTermsAsAFreshBuildDoes) {
  // Each record has words of its own next to "shared", which all four contain. Taking one record
  // away therefore removes some terms and leaves others in place with new numbers.
  const std::vector<records::DocRecord> base = {
      record("doc:a", "alpha lonely shared words"), record("doc:b", "beta shared middle words"),
      record("doc:c", "gamma shared éclair zulu"), record("doc:d", "delta omega solitary shared")};
  struct Case {
    const char* name;
    std::function<void(std::vector<records::DocRecord>&, std::set<std::string>&)> edit;
  };
  const std::vector<Case> cases = {
      {"the first record's own words leave",
       [](auto& records, auto& changed) {
         // "shared" was the third word of the first record and becomes its first, so the terms
         // that remain move up.
         records[0].content = "shared words";
         changed.insert(records[0].doc_id);
       }},
      {"new words arrive between the others",
       [](auto& records, auto& changed) {
         records[1].content += " aardvark émigré middling zzz";
         changed.insert(records[1].doc_id);
       }},
      {"later words are first seen earlier",
       [](auto& records, auto& changed) {
         // Both words already occur in later records. No term is added, but these two are now met
         // first in record 0 and change places with others.
         records[0].content += " solitary zulu";
         changed.insert(records[0].doc_id);
       }},
      {"the first record leaves",
       [](auto& records, auto& changed) {
         changed.insert(records[0].doc_id);
         records.erase(records.begin());
       }},
      {"every record changes",
       [](auto& records, auto& changed) {
         // Each id is named as changed, so no chunk of the earlier index can be read back and the
         // build has to manage without it.
         for (auto& r : records) {
           r.content += " common";
           changed.insert(r.doc_id);
         }
       }},
  };
  const MemoryIndex built = build(base);
  // Gives a second starting point that holds the same tables but got them from a core, in case a
  // loaded index keeps something the reuse needs in another state.
  auto loaded = load(built.core(), base);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The pointers refer to the two indexes above, which live until the end of the test.
  const std::pair<const char*, const MemoryIndex*> earlier_indexes[] = {{"built", &built},
                                                                        {"loaded", &*loaded}};
  for (const auto& [how, earlier] : earlier_indexes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + ": " + c.name);
      std::vector<records::DocRecord> records = base;
      std::set<std::string> changed;
      c.edit(records, changed);
      const MemoryIndex reused = MemoryIndex::from_records_reusing(
          records, {.lexical_build = LexicalBuild::kSkip}, *earlier, changed);
      const MemoryIndex fresh = build(records);
      EXPECT_EQ(*reused.to_bytes(), *fresh.to_bytes());
      expect_same_tables(reused, fresh);
    }
  }
}

TEST(MemoryIndexBuildTest, ManyThreadsBuildWhatOneThreadBuilds) {
  const std::vector<records::DocRecord> records = large_corpus();
  // An arena with one slot: parallel work started inside execute runs on the calling thread alone,
  // while the second build below uses the default number of threads.
  tbb::task_arena one_thread(1);
  const MemoryIndex alone = one_thread.execute([&] { return build(records, true); });
  const MemoryIndex shared = build(records, true);
  EXPECT_EQ(*alone.to_bytes(), *shared.to_bytes());
}

TEST(MemoryIndexLoadTest, TwoBuildsFromEqualRecordsWriteIdenticalFiles) {
  kelvarin::testing::TempDir dir("core");
  auto records = small_corpus();
  MemoryIndex a = build(records, true);
  MemoryIndex b = build(records, true, aggregate_of(records, true));
  MemoryIndex c = build(records, true);
  // Two separate builds are compared here, while the two files below come from one index, which
  // checks that saving twice does not alter what is written.
  EXPECT_EQ(*a.to_bytes(), *c.to_bytes());
  ASSERT_TRUE(a.save_binary_core(dir / "a.bin").ok());
  ASSERT_TRUE(a.save_binary_core(dir / "a2.bin").ok());
  std::ifstream fa(dir / "a.bin", std::ios::binary), fb(dir / "a2.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fa), {}),
            std::string(std::istreambuf_iterator<char>(fb), {}));
  EXPECT_NE(*a.to_bytes(), *b.to_bytes());  // an aggregate build is a different index
}

TEST(MemoryIndexLoadTest, ParticipationListIsRebuiltInScoreOrder) {
  auto a = record("doc:a", "x");
  // The scores are deliberately out of order within doc:a, and the 0.5 of doc:b falls between
  // them. The result 0.7, 0.5, 0.3 therefore needs a sort over all documents, not one per
  // document.
  a.top_claims = {claim("a", "participated_in", "p", 0.3f),
                  claim("a", "participated_in", "q", 0.7f)};
  auto b = record("doc:b", "y");
  // The predicate with a prefix counts as participation just as the bare one does.
  b.top_claims = {claim("b", "tovrin:participated_in", "p", 0.5f)};
  MemoryIndex built = build({a, b});
  const std::vector<TermPosting> expected = {{"doc:a", 0.7f}, {"doc:b", 0.5f}, {"doc:a", 0.3f}};
  EXPECT_EQ(built.with_ids(built.claim_to_docs().at("__evidence:participated_in")), expected);
  // Records handed over in another order still give the build's list.
  auto loaded = load(built.core(), {b, a});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->with_ids(loaded->claim_to_docs().at("__evidence:participated_in")), expected);
}

TEST(MemoryIndexLoadTest, EmptyDocTable) {
  // An empty core is refused as soon as there are records, since nothing in it could number them.
  auto refused = load(model::PersistedMemoryCore{}, {record("doc:a", "x")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid binary core: empty doc table");

  // The check comes before any other: a damaged empty core with records gives the same error.
  model::PersistedMemoryCore damaged;
  // The chunk names document 7 in a core without documents, which would be an error of its own if
  // the empty table were not looked at first.
  damaged.chunks.push_back({7, "chunk:x", 1, 1});
  auto first = load(damaged, {record("doc:a", "x")});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "invalid binary core: empty doc table");

  // With no records either, the empty core is a valid index, the same as one built from nothing.
  auto empty = load(model::PersistedMemoryCore{}, {});
  ASSERT_TRUE(empty.ok());
  expect_same_tables(*empty, build({}));
}

TEST(MemoryIndexLoadTest, DamagedCoresAreRefused) {
  const auto records = small_corpus();
  MemoryIndex built = build(records);
  struct Case {
    const char* name;
    std::function<void(model::PersistedMemoryCore&)> damage;
  };
  // The values sit just past what the small corpus has: documents are 0 to 2, so 3 is out of
  // range, and chunks are 0 to 3, so 4 is. The fourth case leaves one chunk without its row of
  // terms.
  const std::vector<Case> cases = {
      {"chunk row document", [](auto& c) { c.chunks[0].doc_index = 3; }},
      {"term posting chunk", [](auto& c) { c.term_postings_chunk[0][0].first = 99; }},
      {"doc_to_chunks", [](auto& c) { c.doc_to_chunks[1] = {4}; }},
      {"missing chunk list", [](auto& c) { c.chunk_terms.pop_back(); }},
      {"doc number", [](auto& c) { c.doc_id_to_u32["doc:beta"] = 3; }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so the damage of one does not add to that of the next.
    model::PersistedMemoryCore core = built.core();
    c.damage(core);
    // Through the file as well: the damaged bytes decode fine and are refused by the load.
    auto decoded = model::PersistedMemoryCore::decode_core(core.encode());
    ASSERT_TRUE(decoded.ok()) << c.name;
    auto loaded = load(std::move(decoded->first), records);
    ASSERT_FALSE(loaded.ok()) << c.name;
    // rfind with position 0 tests for a prefix. The rest of the message differs from case to case
    // and is not fixed here.
    EXPECT_EQ(loaded.error().message().rfind("invalid binary core: ", 0), 0u)
        << c.name << ": " << loaded.error().message();
  }
}

TEST(MemoryIndexLoadTest, DifferingRecordSetsLoadDegraded) {
  auto records = small_corpus();
  MemoryIndex built = build(records);

  // A record the core does not know: in docs, but without helpers, bitmaps or tokens.
  auto extra = record("doc:new", "fresh text");
  // The key "a" exists in the core's corpus but the value "9" does not, so any trace of this
  // record in the bitmaps would be easy to see.
  extra.filters = {{"a", "9"}};
  extra.top_claims = {claim("x", "participated_in", "y", 0.95f)};
  auto more = records;
  more.push_back(extra);
  auto loaded = load(built.core(), more);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->docs().contains("doc:new"));
  EXPECT_EQ(loaded->doc_u32_to_id().size(), 3u);
  // Bitmaps hold document numbers, and the extra record has none.
  EXPECT_FALSE(loaded->filter_bitmaps().at("a").contains("9"));
  // The participation list is made from the records at load time and so includes the unnumbered
  // one, which leads because 0.95 is above the highest built score of 0.7.
  EXPECT_EQ(loaded->with_ids(loaded->claim_to_docs().at("__evidence:participated_in")).front(),
            (TermPosting{"doc:new", 0.95f}));

  // A numbered document without its record keeps empty helpers.
  auto fewer = records;
  fewer.erase(fewer.begin() + 1);  // doc:beta
  auto partial = load(built.core(), fewer);
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  // Number 1 stays taken by doc:beta, so the other documents keep their numbers and the lists keep
  // their length.
  EXPECT_TRUE(partial->doc_entity_keys()[1].empty());
  EXPECT_TRUE(partial->doc_rerank(1)->tokens.empty());
  EXPECT_TRUE(partial->doc_rerank(1)->routing_text.empty());
  EXPECT_FALSE(partial->doc_rerank(1)->has_number);
  EXPECT_TRUE(partial->doc_topic_tokens()[1].empty());
  // "g2" belonged to doc:beta alone. With its record absent the value disappears from the map and
  // does not stay as an empty bitmap.
  EXPECT_EQ(partial->filter_bitmaps().at("group_id").count("g2"), 0u);
  EXPECT_EQ(partial->doc_entity_keys()[0].to_strings(), built.doc_entity_keys()[0].to_strings());
}

TEST(MemoryIndexLoadTest, RerankValuesAreMadeOnceOnFirstUseFromAnyThread) {
  const auto records = small_corpus();
  const MemoryIndex built = build(records);
  auto loaded = load(built.core(), records);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // A copy taken before any use makes its own values later.
  const MemoryIndex copy = *loaded;
  const uint32_t count = static_cast<uint32_t>(built.doc_u32_to_id().size());
  // Sized before the threads start and never resized afterwards. Each thread appends to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<const model::DocRerankValues*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // The thread's number is captured by value because the loop goes on changing t while the
    // thread runs.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < count; ++i) {
        // Odd threads walk backwards, so the two groups reach the documents in opposite orders and
        // meet on the way. With three documents an even thread asks for 0, 1, 2 and an odd one for
        // 2, 1, 0.
        const uint32_t n = t % 2 == 0 ? i : count - 1 - i;
        seen[t].push_back(loaded->doc_rerank(n));
      }
      // Puts the backward results back in ascending order, so that seen[t][n] belongs to document
      // n for every thread.
      if (t % 2 != 0) std::reverse(seen[t].begin(), seen[t].end());
    });
  }
  // Joining comes before any reading of seen; the checks below then need no locking of their own.
  for (auto& thread : threads)
    thread.join();
  for (uint32_t n = 0; n < count; ++n) {
    for (const auto& per_thread : seen)
      EXPECT_EQ(per_thread[n], seen[0][n]) << "one value per document, document " << n;
    ASSERT_NE(seen[0][n], nullptr);
    // The addresses were compared above; this compares the contents with those of the built index.
    EXPECT_EQ(*seen[0][n], *built.doc_rerank(n)) << "document " << n;
    EXPECT_EQ(*copy.doc_rerank(n), *built.doc_rerank(n)) << "copy, document " << n;
  }
  EXPECT_EQ(loaded->doc_rerank(count), nullptr);
  expect_same_tables(built, *loaded);
}

TEST(MemoryIndexLoadTest, RerankValuesFollowTheIdTableWhenNumberingDisagrees) {
  // The id table names doc:alpha 1 and doc:beta 0 while the number table lists them the other
  // way round: each number takes the values of the record the id table gives it.
  const auto records = small_corpus();
  const MemoryIndex built = build(records);
  model::PersistedMemoryCore core = built.core();
  // Both numbers stay within the range of documents, so the load accepts the core. A number of 3
  // would be refused.
  core.doc_id_to_u32["doc:alpha"] = 1;
  core.doc_id_to_u32["doc:beta"] = 0;
  auto loaded = load(std::move(core), records);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The values follow the swap: number 1 now holds what doc:alpha had as 0, number 0 what doc:beta
  // had as 1, and doc:gamma stays at 2.
  EXPECT_EQ(*loaded->doc_rerank(1), *built.doc_rerank(0));
  EXPECT_EQ(*loaded->doc_rerank(0), *built.doc_rerank(1));
  EXPECT_EQ(*loaded->doc_rerank(2), *built.doc_rerank(2));
}

TEST(MemoryIndexLoadTest, OptionsOfTheLoad) {
  const auto records = small_corpus();
  MemoryIndex built = build(records, true);
  // Makes sure the built index has more than the participation key, otherwise the load without
  // claim tokens would have nothing to leave out.
  ASSERT_GT(built.claim_to_docs().size(), 1u);

  // The same core loaded with the flag off: the token keys it was built with must not appear, and
  // the participation key remains.
  auto without = load(built.core(), records, false);
  ASSERT_TRUE(without.ok());
  ASSERT_EQ(without->claim_to_docs().size(), 1u);
  EXPECT_TRUE(without->claim_to_docs().contains("__evidence:participated_in"));
  EXPECT_EQ(without->doc_claim_tokens(), (std::vector<std::vector<std::vector<std::string>>>(3)));
  EXPECT_FALSE(without->text_rerank_ngram());
  EXPECT_FALSE(without->text_rerank_lcs());

  auto flags = MemoryIndex::load_from_core_with_options(built.core(), records,
                                                        {.index_claim_tokens = true,
                                                         .text_rerank_ngram = true,
                                                         .text_rerank_lcs = true,
                                                         .lexical_build = LexicalBuild::kSkip});
  ASSERT_TRUE(flags.ok());
  EXPECT_TRUE(flags->text_rerank_ngram());
  EXPECT_TRUE(flags->text_rerank_lcs());
  EXPECT_TRUE(flags->index_claim_tokens());
  // With the flag on, the loaded claim table equals the built one, token keys and participation
  // list together.
  EXPECT_EQ(flags->claim_to_docs(), built.claim_to_docs());
}

TEST(MemoryIndexFileTest, SaveAndLoadFailures) {
  kelvarin::testing::TempDir dir("core");
  MemoryIndex index = build(small_corpus());

  // Never through a symbolic link; the link's target is untouched.
  {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the link is made and the save is tried.
    std::ofstream(dir / "target") << "keep";
    std::filesystem::create_symlink(dir / "target", dir / "link");
    Status st = index.save_binary_core(dir / "link");
    ASSERT_FALSE(st.ok());
    // The error POSIX gives when a path is opened without following links and its last part is
    // one.
    EXPECT_EQ(st.error().os_error(), ELOOP);
    std::ifstream in(dir / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    auto loaded = MemoryIndex::load_with_binary_core({}, dir / "link");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().os_error(), ELOOP);
  }
  // A missing file is the operating system's error, unchanged.
  {
    auto loaded = MemoryIndex::load_with_binary_core({}, dir / "missing");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().os_error(), ENOENT);
    EXPECT_EQ(loaded.error().message(), std::strerror(ENOENT));
  }
  // A FIFO neither hangs the save nor the load.
  {
    // Opening a FIFO normally waits for the other end, and here nobody opens it, so a blocking
    // open would stop the test for good.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(index.save_binary_core(dir / "fifo").ok());
    auto loaded = MemoryIndex::load_with_binary_core({}, dir / "fifo");
    ASSERT_FALSE(loaded.ok());
    // With no writer the FIFO yields no bytes, so the decoder already fails on the first byte it
    // asks for.
    EXPECT_EQ(loaded.error().message(), "Unexpected end of input (need 1 more bytes)");
  }
  // A short file (a crash during the in-place write) fails with the end-of-input error.
  {
    auto bytes = *index.to_bytes();
    // Half of a valid core: the bytes that are there are correct, so the failure comes from the
    // missing rest.
    std::ofstream(dir / "short", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2);
    auto loaded = MemoryIndex::load_with_binary_core(small_corpus(), dir / "short");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message().rfind("Unexpected end of input", 0), 0u);
  }
  // A file with bytes after the core loads as if they were absent.
  {
    auto bytes = *index.to_bytes();
    // One extra byte is enough, since the decoder stops at the end of the core and knows how many
    // bytes it read.
    bytes.push_back(0xFF);
    std::ofstream(dir / "tail", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto loaded = MemoryIndex::load_with_binary_core(small_corpus(), dir / "tail",
                                                     {.lexical_build = LexicalBuild::kSkip});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    expect_same_tables(index, *loaded);
  }
  // Every table empty: sixteen zero bytes, refused when records are given.
  {
    MemoryIndex empty = build({});
    ASSERT_TRUE(empty.save_binary_core(dir / "empty.bin").ok());
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 16u);
    // The core itself decodes without error. The refusal comes from the load, with the same
    // message as for a core passed in memory.
    auto loaded = MemoryIndex::load_with_binary_core({record("doc:a", "x")}, dir / "empty.bin",
                                                     {.lexical_build = LexicalBuild::kSkip});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "invalid binary core: empty doc table");
  }
}

}  // namespace
}  // namespace kelvarin::index
