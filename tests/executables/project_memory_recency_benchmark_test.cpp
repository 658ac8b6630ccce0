/*
 * Tests the benchmark that sorts a project memory's records by age and counts how fresh the top
 * search hits are. The tests follow the path of the data: parse_args() gives either Args or a
 * ParseExit, load_records() reads the file, evaluate() fills a Tally and report() turns that into
 * JSON. The smaller steps, such as age_bucket(), age_table() and count_query(), are checked alone
 * with a fixed date. Then run() is driven under a fixed clock, and last the built program is
 * started as a process with the real clock, where only results that hold on any day are compared.
 */
#include "evaluation/project_memory_recency_benchmark.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "e2e/program.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::project_memory_recency_benchmark {
namespace {

using common::date::Date;
using index::model::SearchResult;
using kelvarin::testing::ProgramRun;
using kelvarin::testing::TempDir;
using records::DocRecord;
using records::source::SourceDocument;

// 2026-03-15 12:00 UTC, the day the fixture's dates are counted from.
constexpr int64_t kFixtureNoon = 1773576000;
// 2026-03-15 23:59:59 UTC: the same day to its end.
constexpr int64_t kFixtureLate = 1773619199;

const std::string kFixture =
    std::string(KELVARIN_FIXTURES_DIR) + "/datasets/project_memory_records.json";

// For literals that are known to parse, since the result is dereferenced directly.
Date date(const char* text) {
  return *Date::parse(text);
}

// KELVARIN_PROGRAMS_DIR has to come from the build, and the program must be built before the
// process tests run.
std::string program() {
  return std::string(KELVARIN_PROGRAMS_DIR) + "/project_memory_recency_benchmark";
}

// Binary mode keeps bytes such as \xe9 and \xff as given. The stream is closed on return, so the
// file is complete for the next reader.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets only the two fields these tests use from a hit; the rest keep their defaults.
SearchResult hit(std::string doc_id, float recency_score = 0.0f) {
  SearchResult result;
  result.doc_id = std::move(doc_id);
  result.score_breakdown.recency_score = recency_score;
  return result;
}

// A record with just an id and a date, enough for the age table but not a complete record as the
// file reader demands.
DocRecord record(std::string doc_id, std::optional<std::string> timestamp) {
  DocRecord r;
  r.doc_id = std::move(doc_id);
  r.timestamp = std::move(timestamp);
  return r;
}

// ---- command line ------------------------------------------------------------------------------

TEST(ProjectMemoryRecencyArgsTest, RecordsPath) {
  // The first element of argv is the program's name, as in main().
  struct Case {
    std::vector<std::string> argv;
    std::string records;
  };
  // In the last case "--" directly follows the option, so it is taken as the option's value and
  // not as the end of the options.
  const std::vector<Case> cases = {
      {{"project_memory_recency_benchmark"}, ".kelvarin/memory/semantic/records.json"},
      {{"project_memory_recency_benchmark", "--records", "r.json"}, "r.json"},
      {{"project_memory_recency_benchmark", "--records=/tmp/my records.json"},
       "/tmp/my records.json"},
      {{"project_memory_recency_benchmark", "--records", "--"}, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const auto parsed = parse_args(c.argv);
    // Must hold before std::get, which throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    EXPECT_EQ(std::get<Args>(parsed).records, c.records);
  }
}

TEST(ProjectMemoryRecencyArgsTest, Help) {
  // Compared in full, so a change to the wording or the spacing of the columns shows here. The
  // usage line says "kelvarin" although argv[0] is "p" below.
  const std::string help =
      "Evaluate freshness on a persisted Kelvarin project memory corpus\n"
      "\n"
      "Usage: kelvarin [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help             Print help\n"
      "  --records RECORDS     Path to semantic/records.json produced by IndexStore\n";
  // Help wins over whatever else the command line holds.
  for (const std::vector<std::string>& argv : {
           // In the third command line the unknown option comes before --help and would be a usage
           // error by itself.
           std::vector<std::string>{"p", "--help"},
           std::vector<std::string>{"p", "-h"},
           std::vector<std::string>{"p", "--unknown", "--help"},
           std::vector<std::string>{"p", "--records", "r.json", "-h"},
       }) {
    SCOPED_TRACE(argv.back());
    const auto parsed = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    EXPECT_EQ(std::get<ParseExit>(parsed).status, 0);
    EXPECT_EQ(std::get<ParseExit>(parsed).out, help);
    EXPECT_EQ(std::get<ParseExit>(parsed).err, "");
  }
}

// Usage errors end with status 2 and write nothing to standard output; the process tests below
// expect status 1 when the work itself fails.
TEST(ProjectMemoryRecencyArgsTest, UsageErrors) {
  // A repeated --records is refused; neither value wins silently. A bare path is refused too,
  // since the file is only taken through the option.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"p", "--records"}, "--records: 1 required RECORDS missing"},
      {{"p", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"p", "records.json"}, "The following argument was not expected: records.json"},
      {{"p", "--records", "a", "--records", "b"}, "--records: At Most 1 required but received 2"},
  };
  for (const auto& [argv, message] : cases) {
    SCOPED_TRACE(message);
    const auto parsed = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    EXPECT_EQ(std::get<ParseExit>(parsed).status, 2);
    EXPECT_EQ(std::get<ParseExit>(parsed).out, "");
    EXPECT_EQ(std::get<ParseExit>(parsed).err,
              message + "\nRun with --help for more information.\n");
  }
}

// ---- records file ------------------------------------------------------------------------------

// The minimal record the reader takes: the keys it requires.
constexpr std::string_view kRecord =
    R"({"doc_id": "a", "source": "s", "doc_length": 0, "headings": [], "key_entities": [],
"important_terms": [], "section_chunks": [], "top_claims": [],
"provenance": {"source": "s", "ner_provider": "n", "term_ranker": "t", "index_version": "v"}})";

TEST(ProjectMemoryRecencyRecordsTest, ReadsOnlyTheRecords) {
  // The other top-level keys hold values of odd types on purpose: an array as layout_version and
  // an object with a made-up key as chunk_lifecycle. They are skipped, so their form does not
  // matter.
  const Result<PersistedRecords> file =
      parse_records(R"({"schema_version": 7, "layout_version": ["anything"], "records": [)" +
                    std::string(kRecord) + R"(], "chunk_lifecycle": {"not": "read"}})");
  ASSERT_TRUE(file.ok()) << file.error().report();
  ASSERT_EQ(file->records.size(), 1u);
  EXPECT_EQ(file->records[0].doc_id, "a");
  EXPECT_EQ(file->records[0].content, "");  // the record reader's default
  EXPECT_EQ(file->records[0].timestamp, std::nullopt);
}

// parse_records() adds no context of its own, so message() is the JSON reader's text.
TEST(ProjectMemoryRecencyRecordsTest, ReaderErrors) {
  // The column names the last byte taken. `{"schema_version": 1}` is 21 bytes long, and the
  // missing field is reported at its closing brace, column 21. The repeated key ends at column 25.
  // "[]" gets a message about length because a record may also be given as an array of its fields,
  // here one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema_version": 1})", "missing field `records` at line 1 column 21"},
      {"{}", "missing field `records` at line 1 column 2"},
      {"[]",
       "invalid length 0, expected struct PersistedRecords with 1 element at line 1 column 2"},
      {R"("records")",
       "invalid type: string \"records\", expected struct PersistedRecords at line 1 "
       "column 9"},
      {R"({"records": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"records": [], "records": []})", "duplicate field `records` at line 1 column 25"},
      {R"({"records": []} x)", "trailing characters at line 1 column 17"},
      {R"({"records": [{"doc_id": "a"}]})", "missing field `source` at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const Result<PersistedRecords> file = parse_records(std::string(text));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), message);
  }
}

// A reading fault carries no path: the report is just "Error: " and the reason.
TEST(ProjectMemoryRecencyRecordsTest, FileErrors) {
  TempDir dir("projrec");
  // Apart from the byte \xe9 this would be a readable file, so the failure can only come from the
  // encoding.
  write_file(dir.path() / "latin1.json", "{\"records\": [], \"x\": \"\xe9\"}");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "missing.json", "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {dir / "latin1.json", "stream did not contain valid UTF-8"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const Result<PersistedRecords> file = load_records(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().report(), "Error: " + message + "\n");
  }
}

// ---- ages --------------------------------------------------------------------------------------

TEST(ProjectMemoryRecencyAgeTest, BucketOfATimestamp) {
  const Date today = date("2026-03-15");
  // Ages are whole calendar days before today: 2026-02-13 is 30 days back and still fresh,
  // 2026-02-12 is 31 and warm; 2025-12-15 is 90 and warm, 2025-12-14 is 91 and cold. A date after
  // today counts as fresh. In UTC the two timestamps with an offset would fall on 15 and 14
  // December and swap their buckets. Text that names no real date, such as 30 February, gives
  // "unknown" and not an error.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"2026-03-16T09:00:00Z", "fresh"},  // tomorrow
      {"2027-01-01", "fresh"},
      {"2026-03-15", "fresh"},
      {"2026-02-13", "fresh"},  // 30 days
      {"2026-02-12", "warm"},   // 31 days
      {"2025-12-15", "warm"},   // 90 days
      {"2025-12-14", "cold"},   // 91 days
      {"1999-01-01T00:00:00Z", "cold"},
      // The date as written at the timestamp's own offset, not the UTC date.
      {"2025-12-14T23:30:00-05:00", "cold"},
      {"2025-12-15T01:00:00+09:00", "warm"},
      {"  2026-02-12T10:00:00.25  ", "warm"},
      {"1773576000", "fresh"},  // seconds since the epoch: 2026-03-15
      {std::nullopt, "unknown"},
      {"", "unknown"},
      {"last Tuesday", "unknown"},
      {"2026-02-30", "unknown"},
      {"15/03/2026", "unknown"},
  };
  for (const auto& [timestamp, bucket] : cases) {
    SCOPED_TRACE(timestamp.value_or("<none>"));
    EXPECT_EQ(age_bucket(timestamp, today), bucket);
  }
}

// Of records that share an id the later one counts, also when it has no timestamp.
TEST(ProjectMemoryRecencyAgeTest, TheLaterRecordOfAnIdWins) {
  // The id "c" ends without a date although an earlier record had one: the last record replaces
  // the whole value and does not merge with it.
  const std::vector<DocRecord> records = {record("b", "2020-01-01"), record("a", std::nullopt),
                                          record("b", "2026-03-10"), record("a", "2026-03-01"),
                                          record("c", "2026-03-01"), record("c", std::nullopt)};
  const AgeTable expected = {{"a", "2026-03-01"}, {"b", "2026-03-10"}, {"c", std::nullopt}};
  EXPECT_EQ(age_table(records), expected);

  Tally tally;
  count_corpus(tally, expected, date("2026-03-15"));
  // Counts ids, not records: six records share three ids. On 15 March "a" is 14 days old and "b"
  // is 5, so both are fresh, and "c" has no date.
  EXPECT_EQ(tally.record_count, 3u);
  // Buckets without a member are left out of a distribution; there is no zero entry for "warm" or
  // "cold".
  EXPECT_EQ(tally.corpus, (Distribution{{"fresh", 2}, {"unknown", 1}}));
}

// Rebuilds the document that is searched from a stored record. Two values change their field:
// probable_topic becomes concept_ and doc_links becomes links.
TEST(ProjectMemoryRecencyAgeTest, SourceDocumentOfARecord) {
  DocRecord r;
  r.doc_id = "notes/a.md";
  r.source = "kelvarin://memory/notes/a.md";
  r.content = "Memory hooks.";
  r.timestamp = "2026-03-01";
  r.doc_length = 13;
  r.author_agent = "codex";
  r.group_id = "session-1";
  r.filters = {{"kind", "note"}};
  // The underscore in concept_ is needed because concept is a keyword since C++20.
  r.probable_topic = "hooks";
  r.doc_type_guess = "reference";
  r.headings = {"Notes"};
  r.doc_links = {"notes/b.md"};
  r.temporal_terms = {"march"};
  r.key_phrases = {{"memory hooks", "noun_phrase"}};
  r.key_phrase_extraction_hash = "abc";
  r.content_hash = "def";
  r.semantic_tags = {"hooks"};
  records::Claim claim;
  claim.subject = "hooks";
  claim.predicate = "are";
  claim.object = "memory";
  r.top_claims = {claim};

  // Nothing is set here for the claims, tags, key phrases, hashes, temporal terms or guessed type
  // of the record, so the conversion must not bring them over.
  SourceDocument expected;
  expected.doc_id = "notes/a.md";
  expected.source = "kelvarin://memory/notes/a.md";
  expected.content = "Memory hooks.";
  expected.concept_ = "hooks";
  expected.group_id = "session-1";
  expected.headings = {"Notes"};
  expected.links = {"notes/b.md"};
  expected.timestamp = "2026-03-01";
  expected.doc_length = 13;
  expected.author_agent = "codex";
  expected.filters = {{"kind", "note"}};
  // The record is passed without a move because it is used again below; the last call may consume
  // it.
  EXPECT_EQ(source_document(r), expected);

  // A record without a topic gives an empty concept_.
  r.probable_topic.reset();
  expected.concept_ = "";
  EXPECT_EQ(source_document(std::move(r)), expected);
}

// ---- counting and report -----------------------------------------------------------------------

TEST(ProjectMemoryRecencyCountTest, CountsTheHitsOfOneQuery) {
  const AgeTable ages = {{"cold.md", "2025-01-01"},
                         {"fresh.md", "2026-03-14"},
                         {"undated.md", std::nullopt},
                         {"warm.md", "2026-01-20"}};
  const Date today = date("2026-03-15");
  Tally tally;
  // A query without hits adds no row and no counts, so the rows and the top-1 counts can be fewer
  // than the queries.
  count_query(tally, "memory", std::vector<SearchResult>{}, ages, today);
  EXPECT_TRUE(tally.queries.empty());
  EXPECT_TRUE(tally.top_1.empty());
  EXPECT_TRUE(tally.top_5.empty());

  // The row describes the first hit only. The top-5 counts go by hits and not by distinct
  // documents, so warm.md, listed twice, counts twice.
  count_query(tally, "hooks",
              std::vector<SearchResult>{hit("warm.md", 0.25f), hit("fresh.md"), hit("warm.md")},
              ages, today);
  EXPECT_EQ(tally.queries, (std::vector<QueryRow>{{"hooks", "warm.md", "warm", 0.25f}}));
  EXPECT_EQ(tally.top_1, (Distribution{{"warm", 1}}));
  EXPECT_EQ(tally.top_5, (Distribution{{"fresh", 1}, {"warm", 2}}));

  // An id the age table does not know is "unknown", like a record without a timestamp.
  count_query(tally, "skills",
              std::vector<SearchResult>{hit("gone.md"), hit("undated.md"), hit("cold.md"),
                                        hit("fresh.md"), hit("warm.md")},
              ages, today);
  EXPECT_EQ(tally.queries.back(), (QueryRow{"skills", "gone.md", "unknown", 0.0f}));
  EXPECT_EQ(tally.top_1, (Distribution{{"unknown", 1}, {"warm", 1}}));
  // The counts add up over the queries: three hits before and five now make eight. warm grows from
  // 2 to 3 and fresh from 1 to 2, while gone.md and undated.md both go to "unknown".
  EXPECT_EQ(tally.top_5, (Distribution{{"cold", 1}, {"fresh", 2}, {"unknown", 2}, {"warm", 3}}));
}

TEST(ProjectMemoryRecencyReportTest, KeysInByteOrder) {
  Tally tally;
  tally.record_count = 3;
  tally.corpus = {{"fresh", 2}, {"unknown", 1}};
  tally.top_1 = {{"fresh", 1}, {"unknown", 1}};
  tally.top_5 = {{"fresh", 3}, {"unknown", 1}};
  // The rows are out of alphabetical order on purpose: object keys are sorted, but the list of
  // queries keeps the order of the tally.
  tally.queries = {{"memory", "a.md", "fresh", 0.5f},
                   {"Codex", "b \"quoted\".md", "unknown", 0.1f}};
  const Result<std::string> text = report(tally, "dir/records.json");
  ASSERT_TRUE(text.ok()) << text.error().report();
  // query_count is 8 although the tally has two rows, so it does not count rows. The score 0.1f
  // must appear as 0.1; widened to a double first, it would print as 0.10000000149011612. The
  // quotes in the document id are escaped.
  EXPECT_EQ(*text, R"({
  "age_buckets": {
    "cold": "91+ days",
    "fresh": "0-30 days",
    "warm": "31-90 days"
  },
  "benchmark": "kelvarin-project-memory-recency",
  "corpus_freshness_distribution": {
    "fresh": 2,
    "unknown": 1
  },
  "note": "This evaluates the current persisted project memory corpus. It measures freshness distribution, not semantic answer correctness.",
  "queries": [
    {
      "query": "memory",
      "top_1_bucket": "fresh",
      "top_1_doc_id": "a.md",
      "top_1_recency_score": 0.5
    },
    {
      "query": "Codex",
      "top_1_bucket": "unknown",
      "top_1_doc_id": "b \"quoted\".md",
      "top_1_recency_score": 0.1
    }
  ],
  "query_count": 8,
  "record_count": 3,
  "records_path": "dir/records.json",
  "retrieved_top_1_freshness_distribution": {
    "fresh": 1,
    "unknown": 1
  },
  "retrieved_top_5_freshness_distribution": {
    "fresh": 3,
    "unknown": 1
  }
})");
}

TEST(ProjectMemoryRecencyReportTest, EmptyTally) {
  const Result<std::string> text = report(Tally{}, "r.json");
  ASSERT_TRUE(text.ok()) << text.error().report();
  const nlohmann::json json = nlohmann::json::parse(*text);
  // Parsing the report and writing it again must give the same text, which fixes the indent of two
  // spaces and the sorted keys.
  EXPECT_EQ(*text, json.dump(2));
  // Empty counts must be written as {} and empty rows as [], not as null, so that readers of the
  // report need no special case.
  EXPECT_EQ(json["corpus_freshness_distribution"], nlohmann::json::object());
  EXPECT_EQ(json["queries"], nlohmann::json::array());
  EXPECT_EQ(json["query_count"], 8);
  EXPECT_EQ(json["record_count"], 0);
}

// JSON text has to be UTF-8, so a path with other bytes makes the whole report fail instead of
// being altered.
TEST(ProjectMemoryRecencyReportTest, PathThatIsNotUtf8) {
  const Result<std::string> text = report(Tally{}, "dir/\xff/records.json");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().report(), "Error: path contains invalid UTF-8 characters\n");
}

// ---- whole runs with the clock fixed -----------------------------------------------------------

class ProjectMemoryRecencyRunTest : public ::testing::Test {
 protected:
  // Must be declared before use_: members are built in this order and destroyed in reverse, so the
  // clock exists for as long as the override refers to it.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(kFixtureNoon)};
  // Lasts as long as the fixture object, which GoogleTest makes anew for each test, so the fixed
  // time does not leak into other tests.
  common::clock::ScopedClockOverride use_{clock_};
};

// The hand-made records file: dated tomorrow, 31 and 91 days ago, without and with an unreadable
// timestamp, and one id twice (its later record dated five days ago).
TEST_F(ProjectMemoryRecencyRunTest, HandMadeRecords) {
  // The expected bucket for each id on the fixture's day. The ids are unique here, so
  // notes/repeated.md stands once, with the bucket of its later record.
  const std::map<std::string, std::string> bucket_of = {
      {"notes/garbled.md", "unknown"}, {"notes/ninety-one.md", "cold"},
      {"notes/repeated.md", "fresh"},  {"notes/thirty-one.md", "warm"},
      {"notes/tomorrow.md", "fresh"},  {"notes/undated.md", "unknown"}};
  // Noon and the last second of the day must give the same buckets, because ages go by date and
  // not by elapsed hours.
  for (const int64_t now : {kFixtureNoon, kFixtureLate}) {
    clock_.set(common::clock::from_unix_seconds(now));
    SCOPED_TRACE(now);
    const Result<std::string> text = run(Args{kFixture});
    ASSERT_TRUE(text.ok()) << text.error().report();
    const nlohmann::json json = nlohmann::json::parse(*text);
    EXPECT_EQ(json["benchmark"], "kelvarin-project-memory-recency");
    EXPECT_EQ(json["records_path"], kFixture);
    EXPECT_EQ(json["record_count"], 6);
    EXPECT_EQ(json["query_count"], 8);
    // A JSON initializer whose elements are all pairs that start with a string becomes an object,
    // so this compares by bucket name.
    EXPECT_EQ(json["corpus_freshness_distribution"],
              nlohmann::json({{"cold", 1}, {"fresh", 2}, {"unknown", 2}, {"warm", 1}}));

    // Every query finds its word in the fixture; each row's bucket is its document's.
    const nlohmann::json& rows = json["queries"];
    ASSERT_EQ(rows.size(), kQueries.size());
    // Counted again from the rows, so the distribution in the report is checked against the rows
    // beside it.
    std::map<std::string, uint64_t> top_1;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string doc_id = rows[i]["top_1_doc_id"];
      EXPECT_EQ(rows[i]["query"], kQueries[i]);
      // Checked before bucket_of.at(), which would throw for an id that is not in the map.
      ASSERT_TRUE(bucket_of.contains(doc_id)) << doc_id;
      EXPECT_EQ(rows[i]["top_1_bucket"], bucket_of.at(doc_id)) << doc_id;
      EXPECT_TRUE(rows[i]["top_1_recency_score"].is_number());
      ++top_1[bucket_of.at(doc_id)];
    }
    EXPECT_EQ(json["retrieved_top_1_freshness_distribution"], nlohmann::json(top_1));
    uint64_t top_5 = 0;
    for (const auto& [label, count] : json["retrieved_top_5_freshness_distribution"].items()) {
      EXPECT_TRUE(label == "cold" || label == "fresh" || label == "unknown" || label == "warm");
      top_5 += count.get<uint64_t>();
    }
    // Each row stands for a query with at least one hit, and a query adds at most kTopK hits,
    // which gives both bounds.
    EXPECT_GE(top_5, rows.size());
    EXPECT_LE(top_5, rows.size() * kTopK);
  }
}

// The query words pick their notes; an undated note's recency score is 0.
TEST_F(ProjectMemoryRecencyRunTest, FirstHitsOfTheHandMadeRecords) {
  Result<PersistedRecords> file = load_records(kFixture);
  ASSERT_TRUE(file.ok()) << file.error().report();
  // Loading keeps all seven records; the repeated id is merged later, which is why the report
  // above says six.
  ASSERT_EQ(file->records.size(), 7u);
  const Result<Tally> tally = evaluate(std::move(file->records), common::date::today_utc());
  ASSERT_TRUE(tally.ok()) << tally.error().report();
  std::map<std::string, std::string> first;
  for (const QueryRow& row : tally->queries) {
    first[row.query] = row.top_1_doc_id;
    if (row.top_1_bucket == "unknown") {
      EXPECT_EQ(row.top_1_recency_score, 0.0f) << row.query;
    }
  }
  // Only four queries are tied to a document. The others are left open, so that a change in
  // ranking between similar notes does not fail this test.
  const std::map<std::string, std::string> expected = {{"AGY", "notes/thirty-one.md"},
                                                       {"installation", "notes/thirty-one.md"},
                                                       {"temporal", "notes/ninety-one.md"},
                                                       {"hooks", "notes/tomorrow.md"}};
  // operator[] adds an empty string for a query without a row, so a missing row shows up as a
  // plain mismatch.
  for (const auto& [query, doc_id] : expected)
    EXPECT_EQ(first[query], doc_id) << query;
}

// An empty store's records: no rows, still eight queries.
TEST_F(ProjectMemoryRecencyRunTest, EmptyRecords) {
  const Result<Tally> tally = evaluate({}, common::date::today_utc());
  ASSERT_TRUE(tally.ok()) << tally.error().report();
  EXPECT_EQ(tally->record_count, 0u);
  EXPECT_TRUE(tally->corpus.empty());
  EXPECT_TRUE(tally->queries.empty());
  EXPECT_TRUE(tally->top_5.empty());
}

// The records file as the file-backed store writes it, under a project's .kelvarin/memory.
std::vector<SourceDocument> project_notes(Date today) {
  struct Note {
    const char* id;
    const char* content;
    std::optional<int64_t> age_days;
  };
  // One note for each bucket: 2, 45 and 200 days old and one without a date. The ages lie well
  // inside their buckets, so if midnight passes between writing the notes and a run by the real
  // clock, 3, 46 and 201 days still give the same buckets.
  const Note notes[] = {
      {"memory/fresh.md", "Memory hooks install the Codex skills.", 2},
      {"memory/warm.md", "The temporal benchmark compares memory recall.", 45},
      {"memory/cold.md", "AGY installation notes for the memory service.", 200},
      {"memory/undated.md", "Skills for hooks and benchmark runs.", std::nullopt},
  };
  std::vector<SourceDocument> docs;
  for (const Note& note : notes) {
    SourceDocument d;
    d.doc_id = note.id;
    d.source = std::string("kelvarin://") + note.id;
    d.content = note.content;
    // Read from d.content, so it must come after the line that sets it. The length is in bytes.
    d.doc_length = d.content.size();
    d.concept_ = note.id;
    // For 2026-03-15 and an age of 2 this gives "2026-03-13T10:00:00Z". A note without an age
    // keeps an unset timestamp.
    if (note.age_days) d.timestamp = today.plus_days(-*note.age_days)->to_string() + "T10:00:00Z";
    docs.push_back(std::move(d));
  }
  return docs;
}

// Puts the notes in the store and has it write its files below the project folder. The assertions
// here end only this function, so a caller goes on after a failure and then fails when it reads
// the records.
void persist_project_memory(const std::filesystem::path& project, Date today) {
  Result<pipeline::store::IndexStore> store =
      pipeline::store::IndexStore::at_path(project / ".kelvarin/memory", {});
  ASSERT_TRUE(store.ok()) << store.error().report();
  // The notes are a temporary list that lives until the loop ends, so each one can be moved into
  // the store.
  for (SourceDocument& d : project_notes(today))
    store->upsert(std::move(d));
  const Status persisted = store->refresh_internal(true);
  ASSERT_TRUE(persisted.ok()) << persisted.error().report();
  // Ties the store's file layout to the benchmark's default path: if either changed alone, the run
  // without --records would not find the file.
  ASSERT_TRUE(std::filesystem::is_regular_file(project / kDefaultRecordsPath));
}

const std::map<std::string, std::string> kNoteBuckets = {{"memory/cold.md", "cold"},
                                                         {"memory/fresh.md", "fresh"},
                                                         {"memory/undated.md", "unknown"},
                                                         {"memory/warm.md", "warm"}};

// Shared by the run inside the test and the run as a process, so both must give the same counts
// and buckets.
void expect_project_report(const nlohmann::json& json) {
  EXPECT_EQ(json["record_count"], 4);
  EXPECT_EQ(json["query_count"], 8);
  EXPECT_EQ(json["corpus_freshness_distribution"],
            nlohmann::json({{"cold", 1}, {"fresh", 1}, {"unknown", 1}, {"warm", 1}}));
  EXPECT_EQ(json["queries"].size(), kQueries.size());
  for (const nlohmann::json& row : json["queries"]) {
    const std::string doc_id = row["top_1_doc_id"];
    // This helper returns void because a fatal assertion leaves with a plain return. It guards the
    // at() below.
    ASSERT_TRUE(kNoteBuckets.contains(doc_id)) << doc_id;
    EXPECT_EQ(row["top_1_bucket"], kNoteBuckets.at(doc_id)) << doc_id;
  }
}

TEST_F(ProjectMemoryRecencyRunTest, RecordsWrittenByTheStore) {
  TempDir project("projrec");
  persist_project_memory(project.path(), common::date::today_utc());
  const std::string path = (project.path() / kDefaultRecordsPath).string();
  const Result<std::string> text = run(Args{path});
  ASSERT_TRUE(text.ok()) << text.error().report();
  const nlohmann::json json = nlohmann::json::parse(*text);
  EXPECT_EQ(json["records_path"], path);
  expect_project_report(json);
}

// ---- the program -------------------------------------------------------------------------------

// Run by the real clock from the project's folder, with the default records path.
TEST(ProjectMemoryRecencyProgramTest, ReportsTheProjectMemory) {
  TempDir project("projrec");
  persist_project_memory(project.path(), common::date::today_utc());
  const ProgramRun run = kelvarin::testing::run_program(program(), {}, nullptr, project.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The report itself ends with the closing brace, and the program adds one line break.
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  const nlohmann::json json = nlohmann::json::parse(run.out);
  // The path is printed as it was given, not made absolute.
  EXPECT_EQ(json["records_path"], kDefaultRecordsPath);
  expect_project_report(json);
}

TEST(ProjectMemoryRecencyProgramTest, HandMadeRecords) {
  const ProgramRun run = kelvarin::testing::run_program(program(), {"--records", kFixture});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Only counts are compared here. The fixture has fixed dates and the program uses the real
  // clock, so its buckets change as time passes.
  const nlohmann::json json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["record_count"], 6);
  EXPECT_EQ(json["query_count"], 8);
  EXPECT_EQ(json["queries"].size(), kQueries.size());
}

TEST(ProjectMemoryRecencyProgramTest, FailuresPrintNoReport) {
  TempDir dir("projrec");
  write_file(dir.path() / "versions.json", "{\"schema_version\": 1,\n \"layout_version\": \"v\"}");
  // This file exists and holds valid records, so the failure comes from its name when the report
  // is made.
  write_file(dir.path() / "records-\xff.json", R"({"records": []})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 goes with a failed run and an "Error: " line, status 2 with a wrong command line and
  // the hint about --help.
  const std::vector<Case> cases = {
      {{"--records", dir / "versions.json"},
       1,
       "Error: missing field `records` at line 2 column 23\n"},
      {{"--records", dir / "missing.json"}, 1, "Error: No such file or directory\n"},
      {{"--records", dir / "records-\xff.json"},
       1,
       "Error: path contains invalid UTF-8 characters\n"},
      {{"--unknown"},
       2,
       "The following argument was not expected: --unknown\n"
       "Run with --help for more information.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = kelvarin::testing::run_program(program(), c.args, nullptr, dir.path());
    EXPECT_EQ(run.status, c.status);
    // Standard output stays empty on failure, so a caller that redirects it to a file does not
    // take a partial report for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Without --records and without a project memory in the working folder.
  const ProgramRun run = kelvarin::testing::run_program(program(), {}, nullptr, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: No such file or directory\n");
}

TEST(ProjectMemoryRecencyProgramTest, Help) {
  const ProgramRun run = kelvarin::testing::run_program(program(), {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Only the beginning is compared; the full help text is checked through parse_args() above.
  EXPECT_TRUE(run.out.starts_with(
      "Evaluate freshness on a persisted Kelvarin project memory corpus\n\nUsage: kelvarin "))
      << run.out;
}

}  // namespace
}  // namespace kelvarin::evaluation::project_memory_recency_benchmark
