// Program body "recency_benchmark": the controlled freshness benchmark. Every topic has three
// conversation memories with the same text that differ only in age (fresh, warm, cold); the
// default pipeline indexes them, one query per topic asks for three hits, and the run passes when
// the fresh memory ranks first for every topic. A pass prints the report on standard output; a
// failure prints nothing there.
//
//   Counters counters;
//   count_query(counters, "aurora", index.query("conversation memory project aurora", 3));
//   KELVARIN_TRY_STATUS(check_fresh_first(counters));
//   std::string json = report(counters, 15);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/date.hpp"
#include "common/error.hpp"
#include "executables/program_result.hpp"
#include "index/model/search_results.hpp"
#include "records/source.hpp"

namespace kelvarin::evaluation::recency_benchmark {

// The topics, in query order.
inline constexpr std::array<std::string_view, 5> kTopics = {"aurora", "beacon", "comet", "delta",
                                                            "eclipse"};

struct AgeBucket {
  std::string_view label;
  int64_t age_days;
};

// The ages of a topic's memories, in build order.
inline constexpr std::array<AgeBucket, 3> kAgeBuckets = {
    {{"fresh", 7}, {"warm", 45}, {"cold", 180}}};

// The memory of `topic` in the bucket `label`, dated `age_days` before `today` at 12:00 UTC
// ("conversation-aurora-fresh", group "session-aurora-fresh", ...). Its text names the topic only,
// so the memories of one topic differ in their date alone. The date `age_days` before `today` must
// exist (it does for every clock reading and every age of the table).
records::source::SourceDocument document(std::string_view topic, std::string_view label,
                                         int64_t age_days, common::date::Date today);

// The fifteen memories: topic by topic, and within a topic bucket by bucket.
std::vector<records::source::SourceDocument> corpus(common::date::Date today);

// The bucket a hit's document id names by its ending: "fresh", "warm", "cold", else "unknown".
std::string_view bucket_of(std::string_view doc_id);

// What the queries found so far.
struct Counters {
  uint64_t fresh_first = 0;     // queries whose fresh memory ranked first
  uint64_t fresh_rank_sum = 0;  // ranks (from 1) of the fresh memory where it was returned
  uint64_t fresh_in_top3 = 0;   // queries that returned their fresh memory
  std::map<std::string, uint64_t> top_1_distribution;  // bucket of each first hit
  std::map<std::string, uint64_t> top_3_distribution;  // bucket of each hit at ranks 1 to 3
  float recency_sum = 0.0f;                            // recency scores of the first hits
};

// Counts the hits (best first, as the query returned them) of the query about `topic`.
void count_query(Counters& counters, std::string_view topic,
                 std::span<const index::model::SearchResult> results);

// The pass rule: the fresh memory first for every topic. Fails with "fresh conversation memory
// must rank first for every controlled query", caused by "fresh memory first for {} of {}
// queries".
Status check_fresh_first(const Counters& counters);

// The report as pretty JSON (keys in byte order, no final line end). Every mean divides by the
// number of topics, however many hits the queries returned.
std::string report(const Counters& counters, uint64_t document_count);

// Indexes `documents` with the default pipeline options, runs the query of every topic, applies the
// pass rule and returns the report. Fails with the index build's error or the pass rule's.
Result<std::string> evaluate(std::span<const records::source::SourceDocument> documents);

// Takes no arguments: the memories are dated from today's UTC date (common::clock).
ProgramResult main();

}  // namespace kelvarin::evaluation::recency_benchmark
