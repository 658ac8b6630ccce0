// Recall: the hit built from a search result and its record, the request lines of the recall
// server, the walk that finds a project's memory stores, and the server's line protocol over a
// small project.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "index/model/search_results.hpp"
#include "integrations/recall.hpp"
#include "memory_api/workspace.hpp"
#include "records/document.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::recall {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using nlohmann::json;

records::SectionChunk rc_chunk(std::string id, std::string content, std::uint64_t start_line) {
  records::SectionChunk chunk;
  chunk.chunk_id = std::move(id);
  chunk.heading = "Notes";
  chunk.content = std::move(content);
  chunk.start_line = start_line;
  return chunk;
}

TEST(RecallTest, HitFromARecord) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> filters;
    std::string content;
    std::vector<records::SectionChunk> chunks;
    float score;
    std::string expected;  // the hit's compact JSON
  };
  const std::vector<Case> cases = {
      {"document without chunks: its content from line 1, no chunk id, no origin",
       {{"branch", "main"}},
       "The heron nests.\nBy the mill.\n",
       {},
       0.1f,
       R"({"score":0.1,"doc_id":"d1","source":"pages/d1.md","record_id":"d1","kind":"document",)"
       R"("chunk":{"text":"The heron nests.\nBy the mill.","start_line":1,"end_line":2},)"
       R"("branch":"main"})"},
      {"a session id makes a memory, which shows the store's address",
       {{"session_id", "s1"}, {"revision", "r7"}},
       "heron",
       {},
       1.0f,
       R"({"score":1.0,"doc_id":".kelvarin/memory","source":".kelvarin/memory","record_id":"d1",)"
       R"("origin":"pages/d1.md","kind":"memory","chunk":{"text":"heron","start_line":1,)"
       R"("end_line":1},"session_id":"s1","revision":"r7"})"},
      {"a document type alone makes a memory too",
       {{"document_type", "decision"}},
       "",
       {},
       std::numeric_limits<float>::max(),
       R"({"score":3.4028235e38,"doc_id":".kelvarin/memory","source":".kelvarin/memory",)"
       R"("record_id":"d1","origin":"pages/d1.md","kind":"memory",)"
       R"("chunk":{"text":"","start_line":null,"end_line":null},"document_type":"decision"})"},
      {"the last of the equally best chunks",
       {},
       "",
       {rc_chunk("c1", "A heron.", 3), rc_chunk("c2", "An otter.", 5),
        rc_chunk("c3", "Another heron.", 9)},
       2.5f,
       R"({"score":2.5,"doc_id":"d1","source":"pages/d1.md","record_id":"d1","kind":"document",)"
       R"("chunk":{"text":"Another heron.","chunk_id":"c3","start_line":9,"end_line":9}})"},
      {"no chunk matches: the last chunk; its line 0 counts as 1",
       {},
       "",
       {rc_chunk("c1", "An otter.", 3), rc_chunk("c2", "A badger.\nA vole.", 0)},
       2.5f,
       R"({"score":2.5,"doc_id":"d1","source":"pages/d1.md","record_id":"d1","kind":"document",)"
       R"("chunk":{"text":"A badger.\nA vole.","chunk_id":"c2","start_line":1,"end_line":2}})"},
  };
  for (const Case& c : cases) {
    index::model::SearchResult result;
    result.doc_id = "d1";
    result.source = "ignored";
    result.score = c.score;
    records::DocRecord record;
    record.doc_id = "d1";
    record.source = "pages/d1.md";
    record.content = c.content;
    record.filters = c.filters;
    record.section_chunks = c.chunks;
    EXPECT_EQ(common::json::to_text(hit_from(result, record, "heron")), c.expected) << c.name;
  }
}

TEST(RecallTest, HitFromCopiesTheRelationFieldsAndCutsLongTexts) {
  index::model::SearchResult result;
  result.doc_id = "d1";
  result.score = 3.0f;
  result.semantic_status = facts::semantic_relations::SemanticStatus::Superseded;
  result.superseded_by = "d2";
  result.relation_confidence = 0.75f;
  result.relation_evidence = {"moved to Friday"};
  result.matched_terms = {"otter"};
  records::DocRecord record;
  record.source = "notes.md";
  record.timestamp = "2026-01-02";
  std::string filler;
  for (int i = 0; i < 200; ++i)
    filler += "filler line number " + std::to_string(i) + "\n";
  // A recorder header first, then a long text whose only match, a matched term, is far down.
  record.content = "Memory type: note\n" + filler + "the otter swims\n" + filler;

  const RecallHit hit = hit_from(result, record, "unrelated");
  const json written = json::parse(common::json::to_text(hit));
  EXPECT_EQ(written["semantic_status"], "superseded");
  EXPECT_EQ(written["superseded_by"], "d2");
  EXPECT_EQ(written["relation_confidence"], 0.75);
  EXPECT_EQ(written["relation_evidence"], json::array({"moved to Friday"}));
  EXPECT_EQ(written["timestamp"], "2026-01-02");
  EXPECT_EQ(written["chunk"]["truncated"], true);
  const std::string text = written["chunk"]["text"];
  EXPECT_NE(text.find("the otter swims"), std::string::npos);
  EXPECT_LE(text.size(), kWindowBudget);
  // Lines count in the whole content: the header is line 1, the match line 202.
  EXPECT_LE(written["chunk"]["start_line"].get<int>(), 202);
  EXPECT_GE(written["chunk"]["end_line"].get<int>(), 202);
}

TEST(RecallTest, ServerRequestLines) {
  struct Case {
    std::string line;
    std::string expected;  // "query|count|source", or the error
  };
  const std::vector<Case> cases = {
      {R"({"query":"x"})", "x|20|documents"},
      {R"({"query":"x","session_provider":"codex"})", "x|20|codex"},
      {R"({"source":"claude","result_count":3,"other":[1,2],"query":"y"})", "y|3|claude"},
      {R"({"query":"x","result_count":18446744073709551615})", "x|18446744073709551615|documents"},
      {R"(["x"])", "x|20|documents"},
      {R"(["x",5,"codex"])", "x|5|codex"},
      {R"({"query":"x","source":"a","session_provider":"b"})",
       "duplicate field `session_provider` at line 1 column 44"},
      {R"({"query":"x","source":"a","source":"b"})",
       "duplicate field `source` at line 1 column 34"},
      {R"({"result_count":1})", "missing field `query` at line 1 column 18"},
      {R"({"query":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"query":"x","result_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"query":"x"} {})", "trailing characters at line 1 column 15"},
      {R"(["x",5,"codex",1])", "trailing characters at line 1 column 16"},
      {R"("x")",
       "invalid type: string \"x\", expected struct RecallServerRequest at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto request = common::json::from_text<RecallServerRequest>(c.line);
    const std::string got =
        request.ok()
            ? request->query + "|" + std::to_string(request->result_count) + "|" + request->source
            : request.error().to_string();
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

// A memory of session s1 whose `branch` filter tells the stores apart.
records::source::SourceDocument rc_memory(const std::string& id, const std::string& branch) {
  records::source::SourceDocument document;
  document.doc_id = id;
  document.source = "memory://u1/s1/" + id;
  document.content = "The heron nests by the old mill.";
  document.doc_length = document.content.size();
  document.group_id = "s1";
  document.filters = {{"session_id", "s1"}, {"branch", branch}};
  return document;
}

void rc_write_store(const fs::path& dir, const std::string& branch) {
  auto service =
      services::MemoryService::at_path(dir, memory_api::workspace::segmented_store_options());
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  service->upsert(rc_memory("m1", branch));
  ASSERT_TRUE(service->flush().ok());
}

void rc_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> rc_branches(const std::vector<services::MemoryService>& stores) {
  std::vector<std::string> branches;
  for (const services::MemoryService& store : stores) {
    const records::DocRecord* record = store.store().record_by_id("m1");
    branches.push_back(record == nullptr ? "?" : record->filters.at("branch"));
  }
  return branches;
}

TEST(RecallTest, MemoryStoresAreFoundInNameOrderWithinFiveLevels) {
  TempDir project("recall-walk");
  const fs::path root = project.path();
  rc_write_store(root / ".kelvarin" / "memory", "root");
  rc_write_store(root / "b" / ".kelvarin" / "memory", "b");
  rc_write_store(root / "a" / "x" / "y" / ".kelvarin" / "memory", "depth 5");
  rc_write_store(root / "a" / "x" / "y" / "z" / ".kelvarin" / "memory", "depth 6");
  for (const char* skipped : {"node_modules", "target", "build", "dist", "vendor", ".git"})
    rc_write_store(root / "c" / skipped / ".kelvarin" / "memory", skipped);
  // A folder "memory" elsewhere is no store, and a link to a store is not followed.
  fs::create_directories(root / "d" / "memory");
  fs::create_directory_symlink(root / "b", root / "e");

  auto stores = open_memory_stores(root);
  ASSERT_TRUE(stores.ok()) << stores.error().to_string();
  EXPECT_EQ(rc_branches(*stores), (std::vector<std::string>{"root", "depth 5", "b"}));

  // A root named like a skipped folder finds nothing at all; neither does a missing root.
  auto inside_build = open_memory_stores(root / "c" / "build");
  ASSERT_TRUE(inside_build.ok());
  EXPECT_TRUE(inside_build->empty());
  auto missing = open_memory_stores(root / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// What the server wrote for `input`, and how it ended.
struct RcServed {
  Status status;
  std::vector<std::string> lines;
};

RcServed rc_serve(const fs::path& root, const std::string& input) {
  std::string in_text = input;
  std::FILE* in = ::fmemopen(in_text.data(), in_text.size(), "r");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = ::open_memstream(&out_data, &out_size);
  RcServed served;
  const CorpusWalkLimits limits{{}, 5'000'000, 50'000, 20, 100'000'000};
  served.status = run_recall_server(root, limits, in, out);
  std::fclose(in);
  std::fclose(out);
  std::istringstream lines(std::string(out_data, out_size));
  std::free(out_data);
  for (std::string line; std::getline(lines, line);)
    served.lines.push_back(line);
  return served;
}

std::vector<std::string> rc_hit_branches(const json& answer) {
  std::vector<std::string> branches;
  for (const json& hit : answer["results"])
    branches.push_back(hit.value("branch", "-"));
  return branches;
}

TEST(RecallTest, TheServerAnswersEachRequestLineAndStopsAtABadOne) {
  TempDir project("recall-serve");
  const fs::path root = project.path();
  rc_write(root / "guide.md", "# Guide\n\nThe heron nests by the mill.\n");
  rc_write(root / "other.md", "# Other\n\nNothing about birds.\n");
  rc_write_store(root / ".kelvarin" / "memory", "root");
  rc_write_store(root / "nested" / ".kelvarin" / "memory", "nested");
  rc_write_store(root / "node_modules" / "pkg" / ".kelvarin" / "memory", "hidden");

  const RcServed served =
      rc_serve(root,
               "\n"
               "  \t \n"
               R"({"query":"heron"})"
               "\n"
               R"({"query":"heron","source":"Claude"})"
               "\n"
               R"({"query":"heron","session_provider":"codex"})"
               "\n"
               R"({"query":"heron","source":"claude","result_count":1})"
               "\n"
               R"({"query":"heron","source":"codex","result_count":18446744073709551615})"
               "\n"
               R"({"query":"heron","result_count":0})"
               "\n"
               R"({"query":"heron","source":"codex","session_provider":"codex"})"
               "\n"
               R"({"query":"never answered"})"
               "\n");
  ASSERT_FALSE(served.status.ok());
  EXPECT_EQ(served.status.error().to_string(),
            "duplicate field `session_provider` at line 1 column 52");
  ASSERT_EQ(served.lines.size(), 7u);
  EXPECT_EQ(served.lines[0], R"({"ready":true})");

  std::vector<json> answers;
  for (std::size_t i = 1; i < served.lines.size(); ++i)
    answers.push_back(json::parse(served.lines[i]));
  for (const json& answer : answers) {
    EXPECT_EQ(answer["query"], "heron");
    EXPECT_EQ(answer["root"], root.string());
    EXPECT_TRUE(answer["elapsed_ms"].is_number_unsigned());
  }
  // The document index: the page, not the memories; "Claude" is no provider name.
  for (const json& answer : {answers[0], answers[1]}) {
    ASSERT_EQ(answer["results"].size(), 1u) << answer;
    EXPECT_EQ(answer["results"][0]["doc_id"], "guide.md");
    EXPECT_EQ(answer["results"][0]["kind"], "document");
    EXPECT_EQ(answer["results"][0]["chunk"]["text"], "The heron nests by the mill.");
  }
  // The memory stores: equal scores keep store order; node_modules is not searched.
  EXPECT_EQ(rc_hit_branches(answers[2]), (std::vector<std::string>{"root", "nested"}));
  EXPECT_EQ(answers[2]["results"][0]["score"], answers[2]["results"][1]["score"]);
  EXPECT_EQ(answers[2]["results"][0]["doc_id"], ".kelvarin/memory");
  EXPECT_EQ(answers[2]["results"][0]["origin"], "memory://u1/s1/m1");
  EXPECT_EQ(rc_hit_branches(answers[3]), (std::vector<std::string>{"root"}));
  EXPECT_EQ(rc_hit_branches(answers[4]), (std::vector<std::string>{"root", "nested"}));
  EXPECT_EQ(answers[5]["results"], json::array());
}

TEST(RecallTest, TheServerNeedsItsDocumentIndexBeforeItIsReady) {
  TempDir project("recall-serve-fail");
  rc_write(project.path() / "file", "not a folder");
  const RcServed served = rc_serve(project.path() / "file", R"({"query":"x"})"
                                                            "\n");
  EXPECT_FALSE(served.status.ok());
  EXPECT_TRUE(served.lines.empty());
}

}  // namespace
}  // namespace kelvarin::integrations::recall
