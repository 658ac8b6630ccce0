// A segment rebuilt from its previous build, against a fresh build of the same records: the same
// tables, query image, full-text directory (name, commit and segment bytes) and answers, over a
// table of edit sequences.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fulltext/footer.hpp"
#include "index/index_fixture.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/query_image.hpp"
#include "index/model/search_results.hpp"
#include "segment_fixture.hpp"
#include "segments/model/segment.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::segments::model {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using records::DocRecord;
using records::RecordMap;
using testing::values;

constexpr const char* kWords[] = {"gateway", "berlin",   "jazz",   "glacier", "budget",
                                  "kitchen", "openings", "tomato", "deploy",  "workers",
                                  "review",  "launch",   "quartz", "harbor",  "lantern"};
constexpr const char* kPeople[] = {"Alice", "Bruno", "Chiara", "Dmitri", "Elena"};

// A page with `chunks` sections whose words depend on its id and its version.
DocRecord page(const std::string& id, int version, size_t chunks) {
  const size_t seed = std::hash<std::string>()(id) + static_cast<size_t>(version) * 7919;
  DocRecord r = testing::record(id);
  r.content_hash = fmt::format("hash-{}-v{}", id, version);
  r.probable_topic = kWords[seed % 5];
  r.group_id = std::nullopt;
  r.key_entities = {testing::entity(kPeople[seed % 5], "PERSON", 0.9f)};
  r.important_terms = {testing::term(kWords[(seed / 3) % 15], 0.7f)};
  r.temporal_terms = {"yesterday"};
  r.timestamp = fmt::format("2024-05-{:02}T10:00:00Z", 1 + seed % 28);
  r.key_phrases = {{kWords[(seed / 5) % 15], "semantic_tag"}};
  r.filters = {{"kind", seed % 2 == 0 ? "note" : "page"}};
  r.top_claims = {index::testing::claim(kPeople[seed % 5], "participated_in",
                                        kWords[(seed / 7) % 15], 0.1f * (1 + seed % 9))};
  r.content.clear();
  for (size_t c = 0; c < chunks; ++c) {
    std::string text;
    for (size_t w = 0; w < 6 + (seed + c) % 9; ++w) {
      if (!text.empty()) text += ' ';
      text += kWords[(seed / (w + 1) + c * 3 + w * w) % 15];
    }
    r.section_chunks.push_back(index::testing::chunk(
        fmt::format("chunk:{}-{}", id, c), fmt::format("Section {}", kWords[(seed + c) % 15]), text,
        c + 1, c + 1, {kPeople[(seed + c) % 5]}, {kWords[(seed + c) % 15]}));
    r.content += text + "\n";
  }
  r.doc_length = r.content.size();
  return r;
}

RecordMap base_records() {
  RecordMap records;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("doc-{:03}", i * 10);
    records.insert_or_assign(id, page(id, 0, 1 + i % 4));
  }
  // One without sections (a synthetic chunk) and one holding a word no other page has.
  DocRecord bare = testing::record("doc-205", "a bare page without sections");
  records.insert_or_assign(bare.doc_id, bare);
  DocRecord rare = page("doc-215", 0, 2);
  rare.section_chunks[1].content = "zeppelin";
  records.insert_or_assign(rare.doc_id, rare);
  return records;
}

// Every file of a full-text directory, the random names of segment files replaced by their
// place in the commit: two builds of the same documents then read the same.
std::map<std::string, std::string> directory_files(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace(entry.path().filename().string(),
                  std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::map<std::string, std::string> named;
  int place = 0;
  std::string commit = files.at("fulltext.commit");
  for (auto& [name, bytes] : files) {
    if (!name.starts_with("seg-")) {
      if (name != "fulltext.commit") named.emplace(name, bytes);
      continue;
    }
    const std::string stem = name.substr(0, name.size() - 4);  // without ".kfs"
    const std::string stand_in = fmt::format("segment {}", place++);
    for (size_t at; (at = commit.find(stem)) != std::string::npos;)
      commit.replace(at, stem.size(), stand_in);
    named.emplace(stand_in, bytes);
  }
  // The commit's checksum covers the names: only its text before the footer is compared.
  named.emplace("fulltext.commit", commit.substr(0, commit.size() - fulltext::kFooterSize));
  return named;
}

const std::vector<std::string> kQueries = {
    "gateway berlin", "jazz glacier budget", "zeppelin", "Alice review", "kitchen openings",
    "bare page",      "lantern harbor",      "quartz",   "launch"};

void expect_same_segment(const MemoryIndexSegment& got, const MemoryIndexSegment& want,
                         const std::optional<std::string>& got_root,
                         const std::optional<std::string>& want_root) {
  EXPECT_EQ(got.segment_id, want.segment_id);
  EXPECT_EQ(got.doc_ids, want.doc_ids);
  index::testing::expect_same_tables(*got.index, *want.index);
  ASSERT_NE(got.index->lexical(), nullptr);
  ASSERT_NE(want.index->lexical(), nullptr);
  const std::string fingerprint = want.index->lexical()->reader.commit_metadata();
  EXPECT_EQ(got.index->lexical()->reader.commit_metadata(), fingerprint);
  EXPECT_EQ(segment_lexical_directory_name(got), segment_lexical_directory_name(want));
  auto got_image = index::model::encode_query_image(*got.index, fingerprint);
  auto want_image = index::model::encode_query_image(*want.index, fingerprint);
  ASSERT_TRUE(got_image.ok() && want_image.ok());
  EXPECT_TRUE(*got_image == *want_image);
  if (got_root && want_root) {
    const std::string name = segment_lexical_directory_name(want);
    EXPECT_EQ(directory_files(fs::path(*got_root) / name),
              directory_files(fs::path(*want_root) / name));
  }
  for (const std::string& query : kQueries) {
    EXPECT_EQ(got.index->query(query, 10), want.index->query(query, 10)) << query;
    auto got_scores = got.index->lexical_bm25_with_doc_filter(query, 50, nullptr, nullptr);
    auto want_scores = want.index->lexical_bm25_with_doc_filter(query, 50, nullptr, nullptr);
    ASSERT_TRUE(got_scores.ok() && want_scores.ok()) << query;
    EXPECT_EQ(*got_scores, *want_scores) << query;
  }
}

// One edit: documents removed, and documents added or replaced.
struct Step {
  std::vector<std::string> removed;
  std::vector<DocRecord> put;
};

// Applies the step to `records`; the ids it removed or put.
std::set<std::string> apply(const Step& step, RecordMap& records) {
  std::set<std::string> changed;
  for (const std::string& id : step.removed) {
    records.erase(id);
    changed.insert(id);
  }
  for (const DocRecord& record : step.put) {
    records.insert_or_assign(record.doc_id, record);
    changed.insert(record.doc_id);
  }
  return changed;
}

// How a test rebuilds the segment after a step: from the previous segment, the records after the
// step, the ids it changed and the root the rebuild writes to.
using Rebuild = std::function<MemoryIndexSegment(
    const MemoryIndexSegment& previous, const RecordMap& records,
    const std::set<std::string>& changed, const std::optional<std::string>& root)>;

// Applies `steps` one after another to `records`, in memory and on disk, rebuilding the segment
// `segment_id` after each with `rebuild`: every rebuild must be the segment a fresh build of the
// same records gives.
void expect_rebuilds_as_fresh(const std::string& segment_id, const RecordMap& base,
                              const std::vector<Step>& steps, const Rebuild& rebuild) {
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    // The rebuilds and the fresh builds write to roots of their own, so that neither finds the
    // other's directory.
    TempDir tmp("segment-rebuild");
    std::optional<std::string> rebuilt_root;
    std::optional<std::string> fresh_root;
    if (on_disk) {
      rebuilt_root = tmp / "rebuilt";
      fresh_root = tmp / "fresh";
    }
    RecordMap records = base;
    MemoryIndexSegment previous =
        build_memory_index_segment_with_lexical_root(segment_id, values(records), rebuilt_root);
    for (size_t s = 0; s < steps.size(); ++s) {
      SCOPED_TRACE(fmt::format("step {}", s));
      const std::set<std::string> changed = apply(steps[s], records);
      MemoryIndexSegment rebuilt = rebuild(previous, records, changed, rebuilt_root);
      const MemoryIndexSegment fresh =
          build_memory_index_segment_with_lexical_root(segment_id, values(records), fresh_root);
      expect_same_segment(rebuilt, fresh, rebuilt_root, fresh_root);
      previous = std::move(rebuilt);
    }
  }
}

TEST(SegmentRebuildTest, EditSequencesGiveTheSegmentOfAFreshBuild) {
  DocRecord longer = page("doc-100", 1, 5);   // a replaced page with more sections
  DocRecord shorter = page("doc-030", 2, 1);  // and one with fewer
  DocRecord without_rare = page("doc-215", 1, 2);
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {{}}},
      {"one added between", {{{}, {page("doc-125", 0, 3)}}}},
      {"added before all and after all", {{{}, {page("a-first", 0, 2), page("zz-last", 0, 1)}}}},
      {"one replaced with more sections", {{{}, {longer}}}},
      {"one replaced with fewer sections", {{{}, {shorter}}}},
      {"replaced by the same record", {{{}, {base_records().at("doc-050")}}}},
      {"the only holder of a word replaced", {{{}, {without_rare}}}},
      {"one removed", {{{"doc-150"}, {}}}},
      {"the last removed", {{{"doc-390"}, {}}}},
      {"the first removed", {{{"doc-000"}, {}}}},
      {"the page without sections removed and replaced",
       {{{"doc-205"}, {}}, {{}, {testing::record("doc-205", "back again")}}}},
      {"a sequence of edits",
       {{{"doc-010"}, {page("doc-011", 0, 2)}},
        {{}, {page("doc-011", 1, 4), page("doc-400", 0, 1)}},
        {{"doc-400", "doc-000"}, {page("doc-001", 0, 3)}},
        {{}, {page("doc-390", 3, 2), page("doc-215", 2, 1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rebuilds_as_fresh(
        "ungrouped", base_records(), c.steps,
        [](const MemoryIndexSegment& previous, const RecordMap& records,
           const std::set<std::string>& changed, const std::optional<std::string>& root) {
          return rebuild_memory_index_segment_with_lexical_root(previous, values(records), changed,
                                                                root);
        });
  }
}

TEST(SegmentRebuildTest, APreviousLoadedFromItsCoreServesAndKeepsItsOwnValues) {
  // A loaded index makes its rerank values on demand: the rebuild asks for them as a query
  // would, and leaves the loaded index answering as before.
  TempDir tmp("segment-rebuild-core");
  RecordMap records = base_records();
  const MemoryIndexSegment built =
      build_memory_index_segment_with_lexical_root("ungrouped", values(records), std::nullopt);
  const std::string core = tmp / "core.bin";
  ASSERT_TRUE(built.index->save_binary_core(core).ok());
  auto loaded = index::model::MemoryIndex::load_with_binary_core(values(records), core);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  MemoryIndexSegment previous = built;
  previous.index = std::make_shared<const index::model::MemoryIndex>(std::move(loaded).value());

  records.erase("doc-070");
  records.insert_or_assign("doc-071", page("doc-071", 0, 2));
  const MemoryIndexSegment rebuilt = rebuild_memory_index_segment_with_lexical_root(
      previous, values(records), {"doc-070", "doc-071"}, std::nullopt);
  const MemoryIndexSegment fresh =
      build_memory_index_segment_with_lexical_root("ungrouped", values(records), std::nullopt);
  expect_same_segment(rebuilt, fresh, std::nullopt, std::nullopt);
  index::testing::expect_same_tables(*previous.index, *built.index);
}

TEST(SegmentRebuildTest, APreviousWithoutAnIndexIsBuiltAfresh) {
  const RecordMap records = base_records();
  MemoryIndexSegment previous;
  previous.segment_id = "ungrouped";
  const MemoryIndexSegment rebuilt =
      rebuild_memory_index_segment_with_lexical_root(previous, values(records), {}, std::nullopt);
  const MemoryIndexSegment fresh =
      build_memory_index_segment_with_lexical_root("ungrouped", values(records), std::nullopt);
  expect_same_segment(rebuilt, fresh, std::nullopt, std::nullopt);
}

// A capture's message: no sections (the build makes its chunk), stamped with the time it was
// stored.
DocRecord message(const std::string& id, std::string content, std::string timestamp) {
  DocRecord r = testing::record(id, std::move(content));
  r.timestamp = std::move(timestamp);
  r.filters = {{"speaker", "user"}};
  return r;
}

// The store's records as a rebuild holds them: with their entries.
std::vector<std::shared_ptr<const DocRecord>> members_of(const RecordMap& records) {
  std::vector<std::shared_ptr<const DocRecord>> members;
  for (const auto& [id, record] : records)
    members.push_back(records.shared_value(id));
  return members;
}

// Thirty capture messages of one day.
RecordMap messages() {
  RecordMap records;
  for (int i = 0; i < 30; ++i) {
    const std::string id = fmt::format("msg-{:03}", i);
    records.insert_or_assign(
        id, message(id,
                    fmt::format("{} {} asked about the {} {}", kPeople[i % 5], kWords[i % 15],
                                kWords[(i * 7) % 15], kWords[(i * 11) % 15]),
                    "2024-05-02T10:00:00Z"));
  }
  return records;
}

RecordMap messages_and_pages() {
  RecordMap records = messages();
  for (const auto& [id, record] : base_records())
    records.insert_or_assign(id, record);
  return records;
}

TEST(SegmentRebuildTest, ARebuildFromStoredRecordsGivesTheSegmentOfAFreshBuild) {
  // Rebuilt from the store's records (the full-text index made while they are copied), a segment
  // of records without chunks, or with some, and of records stored again with only fields the
  // full-text index does not read changed, equals a fresh build.
  DocRecord restamped =
      message("msg-004", messages().at("msg-004").content, "2024-05-02T18:30:00Z");
  DocRecord refiltered = messages().at("msg-011");
  refiltered.filters = {{"speaker", "assistant"}};
  DocRecord redated = message("msg-020", messages().at("msg-020").content, "2024-06-09T08:00:00Z");
  DocRecord reworded =
      message("msg-007", "the zeppelin lantern at the harbor", "2024-05-02T10:00:00Z");
  DocRecord page_restamped = base_records().at("doc-120");
  page_restamped.timestamp = "2024-05-28T23:00:00Z";
  for (records::SectionChunk& chunk : page_restamped.section_chunks)
    chunk.timestamp = page_restamped.timestamp;
  struct Case {
    std::string name;
    RecordMap (*base)();
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"messages: nothing changed", &messages, {{}}},
      {"messages: one stored again as it was", &messages, {{{}, {messages().at("msg-002")}}}},
      {"messages: one stored again at another time of the day", &messages, {{{}, {restamped}}}},
      {"messages: one with other filters", &messages, {{{}, {refiltered}}}},
      {"messages: one stored again on another day", &messages, {{{}, {redated}}}},
      {"messages: one reworded, one added, one removed",
       &messages,
       {{{"msg-029"}, {reworded, message("msg-100", "a new question", "2024-05-03T09:00:00Z")}}}},
      {"messages: restamped twice",
       &messages,
       {{{}, {restamped}}, {{}, {messages().at("msg-004")}}}},
      {"messages and pages: a page restamped, a message restamped",
       &messages_and_pages,
       {{{}, {page_restamped, restamped}}}},
      {"messages and pages: a page replaced, the bare page removed",
       &messages_and_pages,
       {{{"doc-205"}, {page("doc-100", 1, 5)}}, {{}, {redated}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rebuilds_as_fresh(
        "captured", c.base(), c.steps,
        [](const MemoryIndexSegment& previous, const RecordMap& records,
           const std::set<std::string>& changed, const std::optional<std::string>& root) {
          MemoryIndexSegment rebuilt = rebuild_memory_index_segment_from_records(
              previous, members_of(records), changed, root);
          // On disk, a directory not there before is written when asked, not by the rebuild;
          // then it holds what a build there writes (compared by the caller).
          const index::model::LexicalIndex& lexical = *rebuilt.index->lexical();
          if (root && lexical.deferred) {
            const fs::path directory = fs::path(*root) / segment_lexical_directory_name(rebuilt);
            EXPECT_EQ(index::model::lexical_index_directory(lexical), directory.string());
            EXPECT_FALSE(fs::exists(directory));
            EXPECT_TRUE(index::model::write_deferred_lexical_directory(lexical).ok());
            EXPECT_TRUE(fs::is_directory(directory));
            EXPECT_TRUE(index::model::write_deferred_lexical_directory(lexical).ok());
          }
          if (!root) EXPECT_EQ(lexical.deferred, nullptr);
          return rebuilt;
        });
  }
}

}  // namespace
}  // namespace kelvarin::segments::model
