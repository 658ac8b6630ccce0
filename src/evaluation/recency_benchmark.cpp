/*
 * Measures whether retrieval prefers the newest of several memories that share the same text.
 * corpus builds one document per topic and age bucket, evaluate indexes them and queries each
 * topic once, and count_query adds each result list to shared Counters. The labels tie the steps
 * together: document puts them at the end of each id, and count_query and bucket_of read them back
 * from there. The report is produced only after check_fresh_first passes, so a ranking failure
 * yields an error instead of JSON.
 */
#include "evaluation/recency_benchmark.hpp"

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "engine/support.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::evaluation::recency_benchmark {

namespace {

using records::source::SourceDocument;

constexpr std::string_view kNote =
    "Controlled retrieval benchmark; each topic has identical fresh, warm, and cold conversation "
    "memories.";

// Only labels that were counted appear, in the map's sorted order; a bucket that never occurred
// has no key rather than a zero.
void write_distribution(common::json::Writer& w, const std::map<std::string, uint64_t>& counts) {
  w.begin_object();
  for (const auto& [label, count] : counts)
    w.key(label).u64(count);
  w.end_object();
}

// A mean over every topic, whether or not its query returned anything.
double per_topic(double sum) {
  return sum / static_cast<double>(kTopics.size());
}

}  // namespace

// The content depends on the topic alone, so a topic's memories cannot be told apart by their
// text. Age counts backwards from today: an age of 40 gives the date 40 days earlier, at noon UTC.
// The resulting date must exist in the calendar, because it is dereferenced below.
SourceDocument document(std::string_view topic, std::string_view label, int64_t age_days,
                        common::date::Date today) {
  const std::optional<common::date::Date> day = today.plus_days(-age_days);
  assert(day && "the memory's date lies inside the calendar");
  SourceDocument doc;
  doc.doc_id = fmt::format("conversation-{}-{}", topic, label);
  doc.source = fmt::format("conversation://{}/{}", topic, label);
  doc.content = fmt::format(
      "Conversation memory about project {}. The team decided to keep the {} rollout plan and "
      "review it with the team.",
      topic, topic);
  doc.concept_ = std::string(topic);
  doc.group_id = fmt::format("session-{}-{}", topic, label);
  doc.headings = {"Conversation memory"};
  doc.timestamp = fmt::format("{}T12:00:00Z", day->to_string());
  doc.author_agent = "recency-benchmark";
  doc.doc_length = 0;
  return doc;
}

std::vector<SourceDocument> corpus(common::date::Date today) {
  std::vector<SourceDocument> documents;
  documents.reserve(kTopics.size() * kAgeBuckets.size());
  for (std::string_view topic : kTopics) {
    for (const AgeBucket& bucket : kAgeBuckets)
      documents.push_back(document(topic, bucket.label, bucket.age_days, today));
  }
  return documents;
}

// Reads the label back from the end of an id made by document, so conversation-x-warm gives warm.
// A label added to the age buckets needs a branch here, or it is counted as unknown.
std::string_view bucket_of(std::string_view doc_id) {
  if (doc_id.size() > 4 && doc_id.ends_with("fresh")) return "fresh";
  if (doc_id.ends_with("warm")) return "warm";
  if (doc_id.ends_with("cold")) return "cold";
  return "unknown";
}

// Adds one query's results to the totals. If the fresh memory comes second, the rank sum grows by
// 2 and the top-three count by 1, while fresh_first stays as it was. If it is missing, none of the
// three changes.
void count_query(Counters& counters, std::string_view topic,
                 std::span<const index::model::SearchResult> results) {
  const std::string expected = fmt::format("conversation-{}-fresh", topic);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].doc_id != expected) continue;
    const uint64_t rank = i + 1;
    if (rank == 1) ++counters.fresh_first;
    counters.fresh_rank_sum += rank;
    // Counted at whatever rank the match was found, so this relies on the caller asking for no
    // more than three results.
    ++counters.fresh_in_top3;
    break;
  }
  // front must not be called on an empty list; a query without results adds nothing to the
  // distribution or the recency sum.
  if (!results.empty()) {
    ++counters.top_1_distribution[std::string(bucket_of(results.front().doc_id))];
    counters.recency_sum += results.front().score_breakdown.recency_score;
  }
  for (size_t i = 0; i < results.size() && i < 3; ++i)
    ++counters.top_3_distribution[std::string(bucket_of(results[i].doc_id))];
}

// Demands every topic, with no tolerance: a single query that ranks another memory first, or
// returns nothing, fails the benchmark.
Status check_fresh_first(const Counters& counters) {
  if (counters.fresh_first == kTopics.size()) return ok_status();
  return Error::format("fresh memory first for {} of {} queries", counters.fresh_first,
                       kTopics.size())
      .context("fresh conversation memory must rank first for every controlled query");
}

// Keys appear in the order of these calls, which is alphabetical within each object. When reached
// through evaluate, the share at rank 1 and the mean rank are both 1, since the check has already
// passed; the recency mean and the top-three distribution can still vary.
std::string report(const Counters& counters, uint64_t document_count) {
  std::string out;
  common::json::Writer w(out, common::json::Style::kPretty);
  w.begin_object();
  w.key("age_buckets_days").begin_object();
  // These ranges are fixed text, not derived from kAgeBuckets, so the two have to be kept in step
  // by hand.
  w.field("cold", "91+").field("fresh", "0-30").field("warm", "31-90");
  w.end_object();
  w.field("benchmark", "conversation-recency");
  w.key("document_count").u64(document_count);
  w.key("metrics").begin_object();
  w.key("latest_memory_at_1").f64(per_topic(static_cast<double>(counters.fresh_first)));
  w.key("latest_memory_at_3").f64(per_topic(static_cast<double>(counters.fresh_in_top3)));
  w.key("mean_latest_memory_rank").f64(per_topic(static_cast<double>(counters.fresh_rank_sum)));
  w.key("mean_top_1_recency_score").f64(per_topic(static_cast<double>(counters.recency_sum)));
  w.key("top_1_freshness_distribution");
  write_distribution(w, counters.top_1_distribution);
  w.key("top_3_freshness_distribution");
  write_distribution(w, counters.top_3_distribution);
  w.end_object();
  w.field("note", kNote);
  w.key("query_count").u64(kTopics.size());
  w.end_object();
  return out;
}

Result<std::string> evaluate(std::span<const SourceDocument> documents) {
  KELVARIN_ASSIGN_OR_RETURN(
      index::model::MemoryIndex index,
      pipeline::build::build_query_snapshot(documents, pipeline::config::PipelineOptions{}));
  Counters counters;
  for (std::string_view topic : kTopics) {
    const std::vector<index::model::SearchResult> results =
        index.query(fmt::format("conversation memory project {}", topic), 3);
    count_query(counters, topic, results);
  }
  KELVARIN_TRY_STATUS(check_fresh_first(counters));
  return report(counters, documents.size());
}

ProgramResult main() {
  // Today is read once, so all memories are aged from the same day even if the run crosses
  // midnight.
  const std::vector<SourceDocument> documents = corpus(common::date::today_utc());
  KELVARIN_ASSIGN_OR_RETURN(std::string json, evaluate(documents));
  json += '\n';
  KELVARIN_TRY_STATUS(engine::support::print(json));
  return 0;
}

}  // namespace kelvarin::evaluation::recency_benchmark
