// The record content hash: golden digests from tests/fixtures/hash/doc_record_content_hash.py
// (an independent encoder of the same byte stream, run by hand) and the properties the store
// relies on to tell a stale record from a current one.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "pipeline/build.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::pipeline::build {
namespace {

// Sets the judge switch for a scope.
class JudgeSwitch {
 public:
  explicit JudgeSwitch(bool on) : was_(text::quiset_query::TOVRIN_ENABLED.exchange(on)) {}
  ~JudgeSwitch() { text::quiset_query::TOVRIN_ENABLED = was_; }

 private:
  bool was_;
};

records::source::SourceDocument minimal_document() {
  records::source::SourceDocument d;
  d.doc_id = "d";
  d.source = "s";
  return d;
}

records::source::SourceDocument full_document() {
  records::source::SourceDocument d;
  d.doc_id = "doc:1";
  d.source = "notes/plan.md";
  d.content = "# Plan\nShip it.\n";
  d.concept_ = "Plan";
  d.headings = {"Plan", ""};
  d.links = {"a.md", "b.md"};
  d.timestamp = "2024-05-04T10:00:00Z";
  d.doc_length = 17;
  d.author_agent = "agent";
  d.group_id = "team";
  d.filters = {
      {"b", "2"}, {"B", "1"}, {"turn_id", "t9"}, {"kelvarin_recorded_at", "2024-05-04T10:00:01Z"}};
  d.key_phrases = {{"Plan", "noun_phrase"}, {"ship", "semantic_tag"}};
  d.key_phrase_extraction_hash = "not hashed";
  return d;
}

config::PipelineOptions full_options() {
  config::PipelineOptions o;
  o.tier1_ner_provider = config::Tier1NerProvider::Spacy;
  o.lang = text::lang::Lang::Ko;
  o.tier1_term_ranker = config::Tier1TermRankerKind::Rake;
  o.chunk_strategy = config::ChunkStrategy::Hybrid;
  o.chunk_lines = 12;
  o.chunk_overlap = 3;
  o.chunk_target_tokens = 100;
  o.chunk_max_tokens = 200;
  o.conservative_claims = true;
  // Not part of the hash.
  o.text_rerank_ngram = true;
  o.key_phrase_extraction = false;
  return o;
}

records::source::SourceDocument unicode_document() {
  records::source::SourceDocument d;
  d.doc_id = "doc:\xc3\xbc";
  d.source = "\xe6\x97\xa5\xe8\xa8\x98.md";
  d.content = "\xc4\xb0stanbul \xf0\x9f\x9a\x80\n";
  d.concept_ = "\xe6\x97\xa5\xe8\xa8\x98";
  d.timestamp = "";
  d.doc_length = std::numeric_limits<uint64_t>::max();
  return d;
}

config::PipelineOptions unicode_options() {
  config::PipelineOptions o;
  o.chunk_strategy = config::ChunkStrategy::Line;
  o.tier1_term_ranker = config::Tier1TermRankerKind::Textrank;
  return o;
}

TEST(DocRecordContentHashTest, GoldenDigests) {
  struct Case {
    std::string name;
    records::source::SourceDocument document;
    config::PipelineOptions options;
    bool judge;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"minimal", minimal_document(), config::PipelineOptions{}, false,
       "db4c6f488de081141cb362ab4bba3c8ad70b6efafe9913d570c70f9fe0ed4f3d"},
      {"full", full_document(), full_options(), false,
       "3a4b23025ab87fb29833db1086d9977c04df0380bb55dd61078e29e610f9a0aa"},
      {"unicode, empty timestamp, judge on", unicode_document(), unicode_options(), true,
       "4a3db6e93d54830efb8f81cb4379eb50e403af41b4d380adaa57f947dcd1b92f"},
  };
  for (const Case& c : cases) {
    JudgeSwitch judge(c.judge);
    EXPECT_EQ(doc_record_content_hash(c.document, c.options), c.digest) << c.name;
  }
}

TEST(DocRecordContentHashTest, WhatChangesTheHash) {
  JudgeSwitch off(false);
  const records::source::SourceDocument base_document = full_document();
  const config::PipelineOptions base_options;
  const std::string base = doc_record_content_hash(base_document, base_options);
  struct Case {
    std::string name;
    std::function<void(records::source::SourceDocument&, config::PipelineOptions&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"recorded-at filter",
       [](auto& d, auto&) { d.filters["kelvarin_recorded_at"] = "2030-01-01"; }, false},
      {"recorded-at filter removed",
       [](auto& d, auto&) { d.filters.erase("kelvarin_recorded_at"); }, false},
      {"key-phrase extraction hash", [](auto& d, auto&) { d.key_phrase_extraction_hash = "x"; },
       false},
      {"index location",
       [](auto&, auto& o) { o.index_location = config::IndexLocation::explicit_dir("/x"); }, false},
      {"another filter", [](auto& d, auto&) { d.filters["turn_id"] = "t10"; }, true},
      {"a new filter", [](auto& d, auto&) { d.filters["a"] = ""; }, true},
      {"key-phrase kind", [](auto& d, auto&) { d.key_phrases[0].kind = "entity"; }, true},
      {"timestamp absent", [](auto& d, auto&) { d.timestamp.reset(); }, true},
      {"one heading fewer", [](auto& d, auto&) { d.headings = {"Plan"}; }, true},
      {"chunk_lines", [](auto&, auto& o) { o.chunk_lines = 41; }, true},
      {"term ranker",
       [](auto&, auto& o) { o.tier1_term_ranker = config::Tier1TermRankerKind::Cvalue; }, true},
      {"chunk strategy", [](auto&, auto& o) { o.chunk_strategy = config::ChunkStrategy::Line; },
       true},
      {"NER provider",
       [](auto&, auto& o) { o.tier1_ner_provider = config::Tier1NerProvider::Spacy; }, true},
      {"conservative claims", [](auto&, auto& o) { o.conservative_claims = true; }, true},
  };
  for (const Case& c : cases) {
    records::source::SourceDocument d = base_document;
    config::PipelineOptions o = base_options;
    c.change(d, o);
    EXPECT_EQ(doc_record_content_hash(d, o) != base, c.changes) << c.name;
  }

  // An absent and an empty timestamp differ (byte 0 against byte 1 and a zero length).
  records::source::SourceDocument absent = minimal_document();
  records::source::SourceDocument empty = minimal_document();
  empty.timestamp = "";
  EXPECT_NE(doc_record_content_hash(absent, base_options),
            doc_record_content_hash(empty, base_options));

  // The judge switch has its own byte.
  JudgeSwitch on(true);
  EXPECT_NE(doc_record_content_hash(base_document, base_options), base);
}

TEST(DocRecordContentHashTest, Encoders) {
  auto digest_of = [](const std::function<void(common::hash::Sha256&)>& write) {
    common::hash::Sha256 hasher;
    write(hasher);
    return hasher.finish_hex();
  };
  EXPECT_EQ(digest_of([](auto& h) { hash_len_prefixed(h, "ab"); }),
            common::hash::sha256_hex(std::string("\x02\0\0\0\0\0\0\0ab", 10)));
  EXPECT_EQ(digest_of([](auto& h) { hash_opt_str(h, std::nullopt); }),
            common::hash::sha256_hex(std::string("\0", 1)));
  EXPECT_EQ(digest_of([](auto& h) { hash_opt_str(h, std::string()); }),
            common::hash::sha256_hex(std::string("\x01\0\0\0\0\0\0\0\0", 9)));
}

TEST(ExtractionIdentityTest, Table) {
  struct Case {
    std::string name;
    std::function<void(config::PipelineOptions&)> change;
    std::pair<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, {"heuristic", "yake-style"}},
      {"spaCy",
       [](auto& o) { o.tier1_ner_provider = config::Tier1NerProvider::Spacy; },
       {"spacy:en_core_web_sm:Auto", "yake-style"}},
      {"spaCy, configured model and language",
       [](auto& o) {
         o.tier1_ner_provider = config::Tier1NerProvider::Spacy;
         o.spacy_model = "xx_ent_wiki_sm";
         o.lang = text::lang::Lang::Es;
         o.tier1_term_ranker = config::Tier1TermRankerKind::Cvalue;
       },
       {"spacy:xx_ent_wiki_sm:Es", "cvalue-style"}},
      {"heuristic ignores the model",
       [](auto& o) {
         o.spacy_model = "xx_ent_wiki_sm";
         o.tier1_term_ranker = config::Tier1TermRankerKind::Textrank;
       },
       {"heuristic", "textrank-style"}},
  };
  for (const Case& c : cases) {
    config::PipelineOptions o;
    c.change(o);
    EXPECT_EQ(extraction_identity(o), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::build
