// Small document records for the memory index tests, and checks that two indexes hold the same
// tables.
#pragma once

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <string>
#include <vector>

#include "index/model/doc_rerank_cache.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/interval_tree.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/trie.hpp"
#include "records/document.hpp"

namespace kelvarin::index::testing {

// The line range is stored as given, with no check that start comes before end. Entities and terms
// default to empty lists. A chunk timestamp is not a parameter, so a test that needs one sets it
// on the returned value.
inline records::SectionChunk chunk(std::string id, std::string heading, std::string content,
                                   uint64_t start, uint64_t end,
                                   std::vector<std::string> entities = {},
                                   std::vector<std::string> terms = {}) {
  records::SectionChunk c;
  c.chunk_id = std::move(id);
  c.heading = std::move(heading);
  c.content = std::move(content);
  c.start_line = start;
  c.end_line = end;
  c.key_entities = std::move(entities);
  c.important_terms = std::move(terms);
  return c;
}

// The predicate is stored exactly as spelled, so variants in case or prefix reach the index build
// unchanged.
inline records::Claim claim(std::string subject, std::string predicate, std::string object,
                            float confidence) {
  records::Claim c;
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.object = std::move(object);
  c.confidence = confidence;
  return c;
}

// Fills only the fields that follow from the id and content, plus fixed provenance. Group, topic,
// type, timestamp, chunks and claims keep their defaults until the caller sets them.
inline records::DocRecord record(std::string id, std::string content) {
  records::DocRecord r;
  r.doc_id = std::move(id);
  // Reads r.doc_id because id has already been moved from; doc:beta gives notes/doc:beta.md.
  r.source = "notes/" + r.doc_id + ".md";
  r.content = std::move(content);
  // Counts bytes, newlines included, and must come after the content is set: "Jazz night\nat the
  // club\n" gives 23.
  r.doc_length = r.content.size();
  r.provenance.source = r.source;
  r.provenance.ner_provider = "heuristic";
  r.provenance.term_ranker = "yake";
  r.provenance.index_version = "v1-memory-hybrid";
  return r;
}

// The label is the same for every entity made here, place names such as Berlin included, so tests
// built on it cannot tell entities apart by label.
inline records::Tier1Entity entity(std::string text) {
  records::Tier1Entity e;
  e.text = std::move(text);
  e.label = "ORG";
  e.source = "test";
  return e;
}

// All terms get the same score, so a difference between two of them has to come from their text or
// from the documents that hold them.
inline records::RankedTerm term(std::string text) {
  records::RankedTerm t;
  t.term = std::move(text);
  t.score = 1.0f;
  t.source = "test";
  return t;
}

// A corpus that touches most of what the build does: chunked and chunkless records, filters and
// groups, topics and types differing in case, entities, important terms, claims.
inline std::vector<records::DocRecord> small_corpus() {
  std::vector<records::DocRecord> out;
  {
    auto r = record("doc:alpha", "Deploy the gateway to Berlin.\nThe gateway runs 3 workers.\n");
    // Given out of key order. The pair a=1 is also on doc:beta, while b=2 is on this record alone,
    // so one filter value covers two documents and the other covers one.
    r.filters = {{"b", "2"}, {"a", "1"}};
    r.group_id = "g1";
    r.probable_topic = "Music";
    r.doc_type_guess = "Note";
    r.headings = {"Deploy", "Workers"};
    // "!!" has no letter or digit, which exercises entity text made of punctuation alone; "?"
    // among the second chunk's terms does the same for terms.
    r.key_entities = {entity("Berlin"), entity("!!")};
    r.important_terms = {term("gateway")};
    // Each chunk holds one line of the content without its newline, and its line range matches
    // that line: 1 to 1, then 2 to 2. No single chunk therefore contains text that runs across the
    // line break.
    r.section_chunks = {
        chunk("chunk:a1", "Deploy", "Deploy the gateway to Berlin.", 1, 1, {"Berlin"}, {"gateway"}),
        chunk("chunk:a2", "Workers", "The gateway runs 3 workers.", 2, 2, {}, {"gateway", "?"})};
    // The first two claims share subject and predicate but differ in object and confidence, 0.3
    // against 0.7, so they meet wherever claims are grouped by those two fields. The third has a
    // very low confidence.
    r.top_claims = {claim("team", "participated_in", "launch", 0.3f),
                    claim("team", "participated_in", "review", 0.7f),
                    claim("alice", "deployed", "gateway", 0.05f)};
    out.push_back(std::move(r));
  }
  {
    auto r = record("doc:beta", "Jazz night\nat the club\n");
    // Differs from doc:alpha's topic only in case, as "note" does from "Note", so both documents
    // should land under one folded key.
    r.probable_topic = "MUSIC";
    r.doc_type_guess = "note";
    r.group_id = "g2";
    r.filters = {{"a", "1"}};
    // Berlin is also an entity of doc:alpha, which gives one entity postings from two documents.
    r.key_entities = {entity("Blue Note"), entity("Berlin")};
    r.important_terms = {term("jazz"), term("42")};
    // The same predicate in mixed case and with a prefix, at a high and a low confidence.
    r.top_claims = {claim("bob", "Participated_In", "jazz night", 0.9f),
                    claim("bob", "tovrin:participated_in", "jam", 0.05f)};
    out.push_back(std::move(r));
  }
  {
    // No content, chunks, topic or group: only headings are left to index, and the optional fields
    // stay unset.
    auto r = record("doc:gamma", "");
    r.headings = {"Empty page", "Second"};
    out.push_back(std::move(r));
  }
  return out;
}

// Every table a query reads, compared one by one so that a failure names the table.
inline void expect_same_tables(const model::MemoryIndex& a, const model::MemoryIndex& b) {
  EXPECT_EQ(a.entity_to_docs(), b.entity_to_docs());
  EXPECT_EQ(a.term_to_docs(), b.term_to_docs());
  EXPECT_EQ(a.claim_to_docs(), b.claim_to_docs());
  EXPECT_EQ(a.topic_to_docs(), b.topic_to_docs());
  EXPECT_EQ(a.doc_type_to_docs(), b.doc_type_to_docs());
  EXPECT_EQ(a.doc_id_to_u32(), b.doc_id_to_u32());
  EXPECT_EQ(a.doc_u32_to_id(), b.doc_u32_to_id());
  EXPECT_EQ(a.chunk_id_to_u32(), b.chunk_id_to_u32());
  EXPECT_EQ(a.chunks(), b.chunks());
  EXPECT_EQ(a.doc_to_chunks(), b.doc_to_chunks());
  EXPECT_EQ(a.term_lexicon(), b.term_lexicon());
  EXPECT_EQ(a.entity_lexicon(), b.entity_lexicon());
  EXPECT_EQ(a.term_postings_chunk(), b.term_postings_chunk());
  EXPECT_EQ(a.entity_postings_chunk(), b.entity_postings_chunk());
  EXPECT_EQ(a.chunk_terms(), b.chunk_terms());
  EXPECT_EQ(a.chunk_entities(), b.chunk_entities());
  EXPECT_EQ(a.unnumbered_ids(), b.unnumbered_ids());
  EXPECT_EQ(a.docs(), b.docs());
  EXPECT_EQ(a.filter_bitmaps(), b.filter_bitmaps());
  EXPECT_EQ(a.term_postings_doc(), b.term_postings_doc());
  EXPECT_EQ(a.entity_postings_doc(), b.entity_postings_doc());
  EXPECT_EQ(a.term_trie(), b.term_trie());
  EXPECT_EQ(a.entity_trie(), b.entity_trie());
  EXPECT_EQ(a.chunk_interval_trees(), b.chunk_interval_trees());
  // ASSERT stops this function on a size mismatch, since the loop below uses a's size to index
  // both caches. The tables after the loop are then not compared.
  ASSERT_EQ(a.rerank_cache().size(), b.rerank_cache().size());
  for (uint32_t n = 0; n < a.rerank_cache().size(); ++n) {
    // Compares the values behind the pointers, because two separate indexes hold them at different
    // addresses. Both lookups must give a non-null pointer for each number below the cache size.
    EXPECT_EQ(*a.doc_rerank(n), *b.doc_rerank(n)) << "rerank values of document " << n;
  }
  EXPECT_EQ(a.doc_entity_keys(), b.doc_entity_keys());
  EXPECT_EQ(a.doc_sources(), b.doc_sources());
  EXPECT_EQ(a.doc_group_ids(), b.doc_group_ids());
  EXPECT_EQ(a.doc_topics(), b.doc_topics());
  EXPECT_EQ(a.doc_types(), b.doc_types());
  EXPECT_EQ(a.doc_topic_tokens(), b.doc_topic_tokens());
  EXPECT_EQ(a.doc_type_tokens(), b.doc_type_tokens());
  EXPECT_EQ(a.doc_claim_tokens(), b.doc_claim_tokens());
  EXPECT_EQ(a.index_claim_tokens(), b.index_claim_tokens());
  EXPECT_EQ(a.text_rerank_ngram(), b.text_rerank_ngram());
  EXPECT_EQ(a.text_rerank_lcs(), b.text_rerank_lcs());
  // Checks only that both indexes have a lexical index or both lack one; its contents are not
  // compared.
  EXPECT_EQ(a.lexical() == nullptr, b.lexical() == nullptr);
}

}  // namespace kelvarin::index::testing
