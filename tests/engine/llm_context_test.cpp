/*
 * Checks how build_llm_context_output scores, selects and copies chunks for a query, and how its
 * output is written as JSON. The small builders chunk, doc and hit make records and search hits by
 * hand, and index_of turns the records into an index, so no corpus is read from disk. The table
 * from cases covers scoring and selection, and one test runs each row through the builder. The
 * remaining tests cover copied fields, the length limit on the text, key order in written JSON and
 * the JSON tree.
 */
#include "engine/llm_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "index/aggregate.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "records/document.hpp"

namespace kelvarin::engine::llm_context {
namespace {

using cli::LlmChunkStrategy;
using index::model::MemoryIndex;
using index::model::SearchResult;
using records::DocRecord;
using records::SectionChunk;

SectionChunk chunk(std::string id, std::string heading, std::string content,
                   std::vector<std::string> key_entities = {}) {
  SectionChunk c;
  c.chunk_id = std::move(id);
  c.heading = std::move(heading);
  c.content = std::move(content);
  c.start_line = 1;
  c.end_line = 3;
  c.key_entities = std::move(key_entities);
  return c;
}

// The document text is joined from its chunks, so a case states its content once. The source is
// the id plus ".md", and the key entities share one label.
DocRecord doc(std::string id, std::vector<SectionChunk> chunks, std::vector<std::string> links = {},
              std::vector<std::string> entities = {}) {
  DocRecord r;
  r.doc_id = id;
  r.source = id + ".md";
  // The chunks are read here and moved into the record further down, so this loop has to come
  // first; the length is also taken from the finished content.
  for (const auto& c : chunks)
    r.content += c.content + "\n";
  r.doc_length = r.content.size();
  r.section_chunks = std::move(chunks);
  r.doc_links = std::move(links);
  for (auto& text : entities) {
    records::Tier1Entity e;
    e.text = std::move(text);
    e.label = "ORG";
    r.key_entities.push_back(std::move(e));
  }
  return r;
}

// The default score of 1.0 adds 0.25 to a chunk that has evidence. Most cases pass 0.0 so that the
// expected number shows the matches alone.
SearchResult hit(std::string id, std::vector<std::string> entities, std::vector<std::string> terms,
                 float score = 1.0f) {
  SearchResult h;
  h.doc_id = id;
  h.source = id + ".md";
  h.score = score;
  h.matched_entities = std::move(entities);
  h.matched_terms = std::move(terms);
  return h;
}

MemoryIndex index_of(std::vector<DocRecord> records) {
  return MemoryIndex::from_records_internal(std::move(records));
}

struct Expected {
  std::string doc_id;
  std::string chunk_id;
  float score;
};

// Rows use designated initializers, which must follow the order of these fields. A row that leaves
// out strategy and n gets All and 10.
struct Case {
  std::string name;
  std::vector<DocRecord> records;
  std::vector<SearchResult> hits;
  LlmChunkStrategy strategy = LlmChunkStrategy::All;
  std::size_t n = 10;
  std::vector<Expected> chunks;
  // The breakdown of the first selected chunk, when the case is about it.
  std::optional<ChunkScoreBreakdown> first_breakdown = std::nullopt;
};

// The expected scores follow one sum: 2.0 for a matched entity, 1.0 for a matched term, 0.4 for
// the entity in the heading, 0.15 for a link to a top document and 0.1 for a shared key entity,
// the last two capped at 0.6. A quarter of a positive hit score is added on top and has no field
// in the breakdown.
std::vector<Case> cases() {
  std::vector<Case> out;
  // "Art" is found inside "START", so matching works on substrings and not on whole words.
  out.push_back({.name = "a term matches inside a word, ignoring case",
                 .records = {doc("A", {chunk("a1", "Intro", "We START here.")})},
                 .hits = {hit("A", {}, {"Art"}, 0.0f)},
                 .chunks = {{"A", "a1", 1.0f}},
                 .first_breakdown = ChunkScoreBreakdown{0.0f, 1.0f, 0.0f, 0.0f, 0.0f}});
  // The text searched for entities includes the heading, so one name there earns both parts: 2.0 +
  // 0.4 = 2.4.
  out.push_back({.name = "an entity only in the heading counts in the text and the heading",
                 .records = {doc("A", {chunk("a1", "Kelvarin setup", "nothing relevant")})},
                 .hits = {hit("A", {"KELVARIN"}, {}, 0.0f)},
                 .chunks = {{"A", "a1", 2.4f}},
                 .first_breakdown = ChunkScoreBreakdown{2.0f, 0.0f, 0.4f, 0.0f, 0.0f}});
  // A blank entry would be found in every text. Counting it would raise the score above the 1.0
  // that "words" earns.
  out.push_back({.name = "an empty matched term adds nothing",
                 .records = {doc("A", {chunk("a1", "H", "plain words")})},
                 .hits = {hit("A", {""}, {"", "words"}, 0.0f)},
                 .chunks = {{"A", "a1", 1.0f}},
                 .first_breakdown = ChunkScoreBreakdown{0.0f, 1.0f, 0.0f, 0.0f, 0.0f}});

  // Links: A links to top documents; B to E are hits whose chunks match nothing.
  auto link_case = [](std::string name, std::vector<std::string> links, float expected) {
    std::vector<DocRecord> records = {doc("A", {chunk("a1", "H", "x")}, std::move(links))};
    std::vector<SearchResult> hits = {hit("A", {}, {}, 0.0f)};
    // These four hits make B to E top documents next to A. Their term "absent" matches nothing, so
    // their own chunks have no evidence and A's chunk is the one result.
    for (std::string id : {"B", "C", "D", "E"}) {
      records.push_back(doc(id, {chunk(id + "1", "H", "y")}));
      hits.push_back(hit(id, {}, {"absent"}, 0.0f));
    }
    return Case{.name = std::move(name),
                .records = std::move(records),
                .hits = std::move(hits),
                .chunks = {{"A", "a1", expected}},
                .first_breakdown = ChunkScoreBreakdown{0.0f, 0.0f, 0.0f, expected, 0.0f}};
  };
  // Three links to top documents give 3 x 0.15 = 0.45, and "nowhere" is not among the hits, so it
  // adds nothing. A link alone is enough evidence for a chunk to be chosen.
  out.push_back(link_case("three links", {"B", "C", "D", "nowhere"}, 0.45f));
  out.push_back(link_case("four links reach the cap", {"B", "C", "D", "E"}, 0.6f));
  // Four different targets already give 4 x 0.15 = 0.6, so the repeated "B" cannot raise the
  // result.
  out.push_back(link_case("five links stay at the cap", {"B", "B", "C", "D", "E"}, 0.6f));

  // Shared key entities with the top documents' records.
  auto graph_case = [](std::string name, std::vector<std::string> chunk_entities, float expected) {
    // A is the single hit, so the chunk is compared with the key entities of its own document's
    // record; a top document counts for itself.
    return Case{.name = std::move(name),
                .records = {doc("A", {chunk("a1", "H", "x", std::move(chunk_entities))}, {},
                                {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Eta"})},
                .hits = {hit("A", {}, {}, 0.0f)},
                .chunks = {{"A", "a1", expected}},
                .first_breakdown = ChunkScoreBreakdown{0.0f, 0.0f, 0.0f, 0.0f, expected}};
  };
  // "alpha" and "BETA" match without regard to case and "unknown" is in no record, which gives 2 x
  // 0.1 = 0.2.
  out.push_back(graph_case("two shared entities", {"alpha", "BETA", "unknown"}, 0.2f));
  out.push_back(graph_case("six shared entities reach the cap",
                           {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}, 0.6f));
  // Seven matches would give 0.7, so this row shows the cap, while six reach 0.6 exactly.
  out.push_back(graph_case("seven shared entities stay at the cap",
                           {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"}, 0.6f));

  // A quarter of -3.0 would pull the score down to 0.25; the negative part is dropped and the
  // term's 1.0 remains.
  out.push_back({.name = "a negative hit score adds nothing",
                 .records = {doc("A", {chunk("a1", "H", "deploy notes")})},
                 .hits = {hit("A", {}, {"deploy"}, -3.0f)},
                 .chunks = {{"A", "a1", 1.0f}}});
  // 1.0 for the term plus 4.0 / 4 gives 2.0.
  out.push_back({.name = "a positive hit score adds a quarter",
                 .records = {doc("A", {chunk("a1", "H", "deploy notes")})},
                 .hits = {hit("A", {}, {"deploy"}, 4.0f)},
                 .chunks = {{"A", "a1", 2.0f}}});
  // Added to the sum, NaN would make the whole score NaN, and comparisons with NaN give no usable
  // order for the ranking.
  out.push_back({.name = "a hit score that is not a number adds nothing",
                 .records = {doc("A", {chunk("a1", "H", "deploy notes")})},
                 .hits = {hit("A", {}, {"deploy"}, std::numeric_limits<float>::quiet_NaN())},
                 .chunks = {{"A", "a1", 1.0f}}});
  // The hit score would be worth 25.0 here, but it counts as a bonus and not as evidence, so the
  // chunk is left out.
  out.push_back({.name = "a chunk without evidence is never chosen, whatever the hit score",
                 .records = {doc("A", {chunk("a1", "H", "deploy notes")})},
                 .hits = {hit("A", {"nothing"}, {"absent"}, 100.0f)},
                 .chunks = {}});

  // Four documents with two chunks each; A's second chunk beats every other document's best.
  std::vector<DocRecord> four = {
      doc("A", {chunk("a1", "H", "alpha beta gamma"), chunk("a2", "H", "alpha beta")}),
      doc("B", {chunk("b1", "H", "alpha"), chunk("b2", "H", "nothing")}),
      doc("C", {chunk("c1", "H", "alpha"), chunk("c2", "H", "alpha")}),
      doc("D", {chunk("d1", "H", "alpha beta gamma"), chunk("d2", "H", "x")})};
  // With hit scores of 0.0 a chunk's score is its number of matched terms: a1 and d1 get 3, a2
  // gets 2, b1, c1 and c2 get 1, and b2 and d2 get nothing and can never be chosen.
  std::vector<SearchResult> four_hits = {hit("A", {}, {"alpha", "beta", "gamma"}, 0.0f),
                                         hit("B", {}, {"alpha", "beta", "gamma"}, 0.0f),
                                         hit("C", {}, {"alpha", "beta", "gamma"}, 0.0f),
                                         hit("D", {}, {"alpha", "beta", "gamma"}, 0.0f)};
  // Documents are taken in hit order, so d1 is left out although its 3.0 beats both b1 and c1.
  out.push_back({.name = "by-doc with n 3 gives one chunk of each of the first three documents",
                 .records = four,
                 .hits = four_hits,
                 .strategy = LlmChunkStrategy::ByDoc,
                 .n = 3,
                 .chunks = {{"A", "a1", 3.0f}, {"B", "b1", 1.0f}, {"C", "c1", 1.0f}}});
  // Six chunks have evidence, so n = 6 returns them all. The discount affects the order alone: a2
  // is still reported with its full 2.0.
  out.push_back({.name = "by-doc fills up with the rest, emitted documents discounted",
                 .records = four,
                 .hits = four_hits,
                 .strategy = LlmChunkStrategy::ByDoc,
                 .n = 6,
                 .chunks = {{"A", "a1", 3.0f},
                            {"B", "b1", 1.0f},
                            {"C", "c1", 1.0f},
                            {"D", "d1", 3.0f},
                            {"A", "a2", 2.0f},
                            {"C", "c2", 1.0f}}});
  // No document is favoured here, so A fills two of the three places. The tie between a1 and d1 at
  // 3.0 goes to the earlier hit.
  out.push_back({.name = "all ranks every candidate by score",
                 .records = four,
                 .hits = four_hits,
                 .n = 3,
                 .chunks = {{"A", "a1", 3.0f}, {"D", "d1", 3.0f}, {"A", "a2", 2.0f}}});
  // B is the first hit although A comes first in the records, so a tie is settled by the hits and
  // not by the index.
  out.push_back(
      {.name = "all keeps hit order among equal scores",
       .records = {doc("A", {chunk("a1", "H", "alpha")}), doc("B", {chunk("b1", "H", "alpha")})},
       .hits = {hit("B", {}, {"alpha"}, 0.0f), hit("A", {}, {"alpha"}, 0.0f)},
       .chunks = {{"B", "b1", 1.0f}, {"A", "a1", 1.0f}}});

  // Hits A, B, "missing" (no record), D, E, F: F is the sixth hit, so neither A's link to F nor
  // F's key entity counts; B and "missing" are top documents, record or not.
  {
    std::vector<DocRecord> records = {
        doc("A", {chunk("a1", "H", "x", {"zeta", "beta"})}, {"F", "B", "missing"}),
        doc("B", {chunk("b1", "H", "y")}, {}, {"Beta"}), doc("D", {chunk("d1", "H", "y")}),
        doc("E", {chunk("e1", "H", "y")}), doc("F", {chunk("f1", "H", "y")}, {}, {"Zeta"})};
    std::vector<SearchResult> hits = {hit("A", {}, {}), hit("B", {}, {}), hit("missing", {}, {}),
                                      hit("D", {}, {}), hit("E", {}, {}), hit("F", {}, {})};
    // The links to B and "missing" give 2 x 0.15 = 0.3, "beta" from B's record gives 0.1, and the
    // default hit score of 1.0 gives 0.25, together 0.65. Counting F as well would add 0.15 for
    // the link and 0.1 for "zeta".
    out.push_back({.name = "a sixth hit is never a top document",
                   .records = std::move(records),
                   .hits = std::move(hits),
                   .chunks = {{"A", "a1", 0.3f + 0.1f + 0.25f}},
                   .first_breakdown = ChunkScoreBreakdown{0.0f, 0.0f, 0.0f, 0.3f, 0.1f}});
  }
  out.push_back({.name = "no hits",
                 .records = {doc("A", {chunk("a1", "H", "alpha")})},
                 .hits = {},
                 .chunks = {}});
  // The hit for "ghost" has no record to take chunks from, and the hits after it are still
  // processed.
  out.push_back({.name = "a hit without a record is skipped",
                 .records = {doc("A", {chunk("a1", "H", "alpha")})},
                 .hits = {hit("ghost", {}, {"alpha"}), hit("A", {}, {"alpha"}, 0.0f)},
                 .chunks = {{"A", "a1", 1.0f}}});
  return out;
}

TEST(LlmContextTest, RanksAndSelectsChunks) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    MemoryIndex index = index_of(c.records);
    LlmContextOutput out =
        build_llm_context_output(index, "the query", "/corpus", 42, c.hits, c.strategy, c.n);
    EXPECT_EQ(out.mode, "llm_context");
    EXPECT_EQ(out.query, "the query");
    EXPECT_EQ(out.corpus_path, "/corpus");
    EXPECT_EQ(out.elapsed_ms, 42u);
    // The builder takes this time itself, so the test can check no more than that it was set.
    EXPECT_GT(out.generated_at_unix, 0u);
    EXPECT_EQ(out.prompt_policy, kPromptPolicy);
    EXPECT_EQ(out.chunk_result_count, out.top_chunks.size());
    // A wrong count ends the test here, before the loop could index past the end of the selected
    // chunks.
    ASSERT_EQ(out.top_chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out.top_chunks[i].doc_id, c.chunks[i].doc_id);
      EXPECT_EQ(out.top_chunks[i].chunk_id, c.chunks[i].chunk_id);
      // Scores are sums of parts such as 0.3 + 0.1 + 0.25, which floats cannot hold exactly, so
      // the comparison allows a few units of rounding.
      EXPECT_FLOAT_EQ(out.top_chunks[i].score, c.chunks[i].score);
    }
    if (c.first_breakdown && !out.top_chunks.empty()) {
      const auto& got = out.top_chunks[0].score_breakdown;
      EXPECT_FLOAT_EQ(got.entity_overlap, c.first_breakdown->entity_overlap);
      EXPECT_FLOAT_EQ(got.term_overlap, c.first_breakdown->term_overlap);
      EXPECT_FLOAT_EQ(got.heading_overlap, c.first_breakdown->heading_overlap);
      EXPECT_FLOAT_EQ(got.chunk_link_score, c.first_breakdown->chunk_link_score);
      EXPECT_FLOAT_EQ(got.entity_graph_score, c.first_breakdown->entity_graph_score);
    }
  }
}

// Blank entries add nothing to a score, yet the matched lists are copied from the hit as they are,
// blanks included.
TEST(LlmContextTest, CopiesTheHitAndRecordFields) {
  MemoryIndex index = index_of({doc("A", {chunk("a1", "Setup", "Install it")})});
  std::vector<SearchResult> hits = {hit("A", {"Setup", ""}, {"", "install"}, 0.0f)};
  LlmContextOutput out =
      build_llm_context_output(index, "q", "p", 0, hits, LlmChunkStrategy::All, 5);
  ASSERT_EQ(out.top_chunks.size(), 1u);
  const LlmContextChunk& c = out.top_chunks[0];
  EXPECT_EQ(c.source, "A.md");
  EXPECT_EQ(c.heading, "Setup");
  EXPECT_EQ(c.start_line, 1u);
  EXPECT_EQ(c.end_line, 3u);
  EXPECT_EQ(c.matched_entities, (std::vector<std::string>{"Setup", ""}));
  EXPECT_EQ(c.matched_terms, (std::vector<std::string>{"", "install"}));
  EXPECT_EQ(c.text, "Install it");
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i)
    s += unit;
  return s;
}

// The limit counts characters, not bytes. "key " and 1,496 letters make 1,500 characters, and the
// cut leaves 4 + 1,196 = 1,200. Each "é" takes two bytes in UTF-8, so a byte limit would cut much
// earlier. The word "key" gives the chunk the evidence it needs to be selected.
TEST(LlmContextTest, CutsTheTextToTwelveHundredCharacters) {
  struct TextCase {
    std::string name;
    std::string content;
    std::string expected;
  };
  std::vector<TextCase> text_cases = {
      {"1,500 characters are cut to 1,200", "key " + repeat("é", 1496), "key " + repeat("é", 1196)},
      {"exactly 1,200 characters stay whole", "key " + repeat("é", 1196),
       "key " + repeat("é", 1196)},
      {"a short text stays whole", "key text", "key text"},
  };
  for (const auto& c : text_cases) {
    SCOPED_TRACE(c.name);
    MemoryIndex index = index_of({doc("A", {chunk("a1", "H", c.content)})});
    std::vector<SearchResult> hits = {hit("A", {}, {"key"}, 0.0f)};
    LlmContextOutput out =
        build_llm_context_output(index, "q", "p", 0, hits, LlmChunkStrategy::All, 5);
    ASSERT_EQ(out.top_chunks.size(), 1u);
    EXPECT_EQ(out.top_chunks[0].text, c.expected);
  }
}

TEST(LlmContextTest, WritesTheFieldsInOrder) {
  // mode and prompt_policy are not set here, so the expected text also fixes their default values.
  LlmContextOutput out;
  out.query = "q";
  out.corpus_path = "p";
  out.generated_at_unix = 7;
  out.elapsed_ms = 3;
  LlmContextChunk c;
  c.doc_id = "A";
  c.source = "A.md";
  c.chunk_id = "a1";
  c.heading = "H";
  c.start_line = 1;
  c.end_line = 2;
  c.matched_terms = {"t"};
  c.score = 1.5f;
  c.score_breakdown.term_overlap = 1.0f;
  c.text = "t";
  out.top_chunks = {c};
  out.chunk_result_count = 1;
  std::string text;
  common::json::Writer w(text);
  write_json(w, out);
  EXPECT_EQ(text,
            "{\"mode\":\"llm_context\",\"query\":\"q\",\"generated_at_unix\":7,\"corpus_path\":"
            "\"p\",\"elapsed_ms\":3,\"chunk_result_count\":1,\"top_chunks\":[{\"doc_id\":\"A\","
            "\"source\":\"A.md\",\"chunk_id\":\"a1\",\"heading\":\"H\",\"start_line\":1,"
            "\"end_line\":2,\"matched_entities\":[],\"matched_terms\":[\"t\"],\"score\":1.5,"
            "\"score_breakdown\":{\"entity_overlap\":0.0,\"term_overlap\":1.0,"
            "\"heading_overlap\":0.0,\"chunk_link_score\":0.0,\"entity_graph_score\":0.0},"
            "\"text\":\"t\"}],\"prompt_policy\":\"Use only provided evidence. Every claim must "
            "cite source+chunk_id+line range; no citation means unknown.\"}");
}

// The plain query's answer: its six keys in order, the nested records in their own forms, and
// "aggregation" always present.
TEST(LlmContextTest, QueryOutputWritesTheFieldsInOrder) {
  index::AggregateOutput count;
  count.intent = "count";
  count.answer_text = "1";
  struct Case {
    std::optional<index::AggregateOutput> aggregation;
    std::string aggregation_text;
  };
  // An absent aggregation is written as null, so a reader finds the key in both cases.
  const std::vector<Case> cases = {{std::nullopt, "null"}, {count, common::json::to_text(count)}};
  for (const Case& c : cases) {
    QueryOutput out;
    out.query = "how many";
    // The largest 64-bit value has more digits than a double can hold, so this shows that the
    // number is written as an integer.
    out.elapsed_ms = std::numeric_limits<std::uint64_t>::max();
    out.analysis.original_query = "how many";
    out.results = {hit("A", {"e"}, {"t"}, 0.5f)};
    out.result_count = 1;
    out.aggregation = c.aggregation;
    // The nested records are written by their own serializers on both sides, so this comparison
    // fixes the outer keys and their order, not the nested forms.
    EXPECT_EQ(common::json::to_text(out),
              "{\"query\":\"how many\",\"elapsed_ms\":18446744073709551615,\"result_count\":1,"
              "\"analysis\":" +
                  common::json::to_text(out.analysis) + ",\"results\":[" +
                  common::json::to_text(out.results[0]) +
                  "],\"aggregation\":" + c.aggregation_text + "}")
        << c.aggregation_text;
  }
}

// nlohmann::json keeps object keys sorted by name, so the tree starts with "chunk_result_count",
// while the text writer starts with "mode".
TEST(LlmContextTest, TreeListsKeysByName) {
  MemoryIndex index = index_of({doc("A", {chunk("a1", "H", "alpha")})});
  std::vector<SearchResult> hits = {hit("A", {}, {"alpha"}, 0.4f)};
  LlmContextOutput out =
      build_llm_context_output(index, "q", "p", 9, hits, LlmChunkStrategy::All, 5);
  out.generated_at_unix = 7;
  nlohmann::json tree = to_json_tree(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_result_count", "corpus_path", "elapsed_ms",
                                            "generated_at_unix", "mode", "prompt_policy", "query",
                                            "top_chunks"}));
  ASSERT_EQ(tree["top_chunks"].size(), 1u);
  EXPECT_EQ(tree["top_chunks"][0].begin().key(), "chunk_id");
  EXPECT_EQ(tree["top_chunks"][0]["text"], "alpha");
  // The term gives 1.0 and a quarter of 0.4 gives 0.1. The float 1.1 widened to double is about
  // 1.10000002 and would not equal 1.1, so the tree must hold the short decimal value.
  EXPECT_EQ(tree["top_chunks"][0]["score"].get<double>(), 1.1);
  EXPECT_EQ(tree["elapsed_ms"], 9u);
}

}  // namespace
}  // namespace kelvarin::engine::llm_context
