// Turn-level metrics of the arms, their means, the paired comparisons and the A/B report.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json.hpp"
#include "evaluation/session_ab_benchmark.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {

namespace json = common::json;

namespace {

// Turns the raw runs of the arms into the final A/B report. make_pair_result scores one pair's
// ranked keys per arm through score_arms. build_report then averages those scores with
// aggregate_arm, over all pairs and again per category, and hands the per-pair differences between
// two arms to delta_summary. report_json writes the finished Report as pretty JSON and derives
// nothing but the pair count. Arms and metrics are addressed by index throughout, so the arrays
// here must keep the order of kArmNames and kComparedMetrics.
constexpr std::string_view kReportDataset =
    "LoCoMo (snap-research/locomo locomo10.json), pronominalized follow-up pairs, turn-level "
    "scoring";
constexpr std::string_view kReportCommit = "0.6.0";
constexpr std::uint64_t kReportTopK = 20;

// The compared metric `metric` (index into kComparedMetrics) of one arm's metrics.
double report_metric(const ArmMetrics& m, size_t metric) {
  // The case numbers have to follow the order of kComparedMetrics, because report_json labels each
  // delta with the name at the same index. Any index from 4 up reads ndcg_at_10, so a metric added
  // after it needs a case of its own.
  switch (metric) {
    case 0:
      return m.recall_at_5;
    case 1:
      return m.recall_at_10;
    case 2:
      return m.recall_any_at_10;
    case 3:
      return m.mrr;
    default:
      return m.ndcg_at_10;
  }
}

void write_arm_metrics(json::Writer& w, const ArmMetrics& m) {
  w.begin_object();
  w.field("recall_at_5", m.recall_at_5);
  w.field("recall_at_10", m.recall_at_10);
  w.field("recall_any_at_10", m.recall_any_at_10);
  w.field("mrr", m.mrr);
  w.field("ndcg_at_10", m.ndcg_at_10);
  w.field("latency_ms", m.latency_ms);
  w.end_object();
}

void write_arm_aggregate(json::Writer& w, const ArmAggregate& a) {
  w.begin_object();
  w.field("pairs", a.pairs);
  w.field("recall_at_5", a.recall_at_5);
  w.field("recall_at_10", a.recall_at_10);
  w.field("recall_any_at_10", a.recall_any_at_10);
  w.field("mrr", a.mrr);
  w.field("ndcg_at_10", a.ndcg_at_10);
  w.field("mean_latency_ms", a.mean_latency_ms);
  w.end_object();
}

void write_arms(json::Writer& w, const std::array<ArmAggregate, kArmCount>& arms) {
  w.begin_object();
  for (size_t arm = 0; arm < kArmCount; ++arm) {
    w.key(kArmNames[arm]);
    write_arm_aggregate(w, arms[arm]);
  }
  w.end_object();
}

void write_delta(json::Writer& w, const DeltaSummary& d) {
  w.begin_object();
  w.field("mean_delta", d.mean_delta);
  w.field("paired_t", d.paired_t);
  w.field("improved", d.improved);
  w.field("tied", d.tied);
  w.field("degraded", d.degraded);
  w.end_object();
}

// Indexed by arm, so the entries must keep the order of kArmNames. A second set of names is needed
// because a pair's object is flat: the key list and the metrics object of one arm are siblings and
// may not share a key.
constexpr std::array<std::string_view, kArmCount> kRetrievedKeys = {
    "retrieved_full",          "retrieved_followup_stateless", "retrieved_followup_session",
    "retrieved_session_prior", "retrieved_conv_rerank",        "retrieved_conv_rerank_prod"};

void write_pair_result(json::Writer& w, const PairResult& p) {
  w.begin_object();
  w.field("id", p.id);
  w.field("conversation", p.conversation);
  w.field("category", static_cast<std::uint64_t>(p.category));
  w.field("question_full", p.question_full);
  w.field("question_followup", p.question_followup);
  w.field("relevant_turns", p.relevant_turns);
  for (size_t arm = 0; arm < kArmCount; ++arm)
    w.field(kRetrievedKeys[arm], p.retrieved[arm]);
  for (size_t arm = 0; arm < kArmCount; ++arm) {
    w.key(kArmNames[arm]);
    write_arm_metrics(w, p.metrics[arm]);
  }
  w.end_object();
}

std::array<ArmAggregate, kArmCount> report_all_arms(std::span<const PairResult> pairs) {
  std::array<ArmAggregate, kArmCount> arms;
  for (size_t arm = 0; arm < kArmCount; ++arm)
    arms[arm] = aggregate_arm(pairs, arm);
  return arms;
}

}  // namespace

ArmMetrics score_arms(std::span<const std::string> keys, const RelevantSet& relevant,
                      double latency_ms) {
  ArmMetrics m;
  m.latency_ms = latency_ms;
  // Recall divides by the number of relevant turns, so a pair without any keeps the default
  // metrics and only its latency. It still counts as a pair in aggregate_arm.
  if (relevant.empty()) return m;
  m.recall_at_5 = bench_support::recall_at_k(keys, relevant, 5);
  m.recall_at_10 = bench_support::recall_at_k(keys, relevant, 10);
  m.recall_any_at_10 = bench_support::recall_any_at_k(keys, relevant, 10);
  m.mrr = bench_support::mrr(keys, relevant);
  m.ndcg_at_10 = bench_support::ndcg_at_10(keys, relevant);
  return m;
}

PairResult make_pair_result(const Pair& pair, const ArmRuns& runs) {
  PairResult r;
  r.id = pair_id(pair.conversation, pair.qi);
  r.conversation = pair.conversation;
  r.category = pair.category;
  r.question_full = pair.question_full;
  r.question_followup = pair.question_followup;
  r.relevant_turns = pair.relevant_turns;
  // One index picks the run, the key list and the metrics, which keeps each arm's scores next to
  // the keys they were computed from.
  for (size_t arm = 0; arm < kArmCount; ++arm) {
    r.retrieved[arm] = runs[arm].keys;
    r.metrics[arm] = score_arms(runs[arm].keys, pair.relevant, runs[arm].latency_ms);
  }
  return r;
}

ArmAggregate aggregate_arm(std::span<const PairResult> pairs, std::size_t arm) {
  ArmAggregate a;
  // Returning the default aggregate here avoids 0/0, which would put NaN into the report.
  if (pairs.empty()) return a;
  a.pairs = pairs.size();
  // The fields of the aggregate serve as running sums first and become means only after the
  // division below. Recalls of 1.0, 0.5, 0.0 and 0.0 sum to 1.5 and end as 0.375.
  for (const PairResult& p : pairs) {
    const ArmMetrics& m = p.metrics[arm];
    a.recall_at_5 += m.recall_at_5;
    a.recall_at_10 += m.recall_at_10;
    a.recall_any_at_10 += m.recall_any_at_10;
    a.mrr += m.mrr;
    a.ndcg_at_10 += m.ndcg_at_10;
    a.mean_latency_ms += m.latency_ms;
  }
  const auto n = static_cast<double>(pairs.size());
  a.recall_at_5 /= n;
  a.recall_at_10 /= n;
  a.recall_any_at_10 /= n;
  a.mrr /= n;
  a.ndcg_at_10 /= n;
  a.mean_latency_ms /= n;
  return a;
}

// Summarises paired differences: their mean, a count by sign, and the paired t statistic, which is
// the mean divided by its standard error. For the deltas 0.1 and 0.3 the mean is 0.2, the sample
// variance 0.02, the standard error sqrt(0.02 / 2) = 0.1, and so t is 2.0.
DeltaSummary delta_summary(std::span<const double> deltas) {
  DeltaSummary d;
  const size_t n = deltas.size();
  if (n == 0) return d;
  double sum = 0.0;
  for (const double x : deltas) {
    sum += x;
    if (x > 0.0) ++d.improved;
    if (x < 0.0) ++d.degraded;
  }
  // Found by subtraction, so the three counts add up to n. Deltas 0.5, 0, -0.5 and 0 give one
  // improved, one degraded and two tied.
  d.tied = n - d.improved - d.degraded;
  d.mean_delta = sum / static_cast<double>(n);
  // The sample variance divides by n - 1, so a single delta leaves paired_t at its default.
  if (n >= 2) {
    double squares = 0.0;
    for (const double x : deltas)
      squares += (x - d.mean_delta) * (x - d.mean_delta);
    const double variance = squares / static_cast<double>(n - 1);
    // Identical deltas have no spread, and dividing by a zero standard error would give infinity
    // or NaN. In that case t is reported as 0, even when the mean is not 0.
    d.paired_t =
        variance == 0.0 ? 0.0 : d.mean_delta / std::sqrt(variance / static_cast<double>(n));
  }
  return d;
}

// Takes the results by value because it sorts them and finally moves them into the report.
// Everything that reads them, the aggregates, the deltas and the category groups, has to run
// before that move.
Report build_report(std::vector<PairResult> results,
                    pipeline::config::Tier1NerProvider ner_provider, std::uint64_t conversations) {
  Report report;
  report.ner_provider = ner_provider;
  report.conversations = conversations;
  report.arms = report_all_arms(results);
  for (size_t c = 0; c < kComparisons.size(); ++c) {
    for (size_t metric = 0; metric < kComparedMetrics.size(); ++metric) {
      std::vector<double> deltas;
      deltas.reserve(results.size());
      for (const PairResult& p : results) {
        // The sign is y minus x, so a positive delta means that arm y scored higher than arm x on
        // the same pair.
        deltas.push_back(report_metric(p.metrics[kComparisons[c].y], metric) -
                         report_metric(p.metrics[kComparisons[c].x], metric));
      }
      report.comparisons[c][metric] = delta_summary(deltas);
    }
  }
  // Grouped by label: every category outside 1-5 shares "unknown".
  std::map<std::string, std::vector<PairResult>> groups;
  for (const PairResult& p : results)
    groups[std::string(locomo_dataset::category_label(p.category))].push_back(p);
  // Each group is averaged over its own pairs only, and a label without pairs gets no entry.
  for (const auto& [label, group] : groups)
    report.by_category[label] = report_all_arms(group);
  // The ids are compared as strings, so "10" sorts before "9". The fixed order makes the listing
  // independent of the order in which the pairs were run.
  std::stable_sort(results.begin(), results.end(),
                   [](const PairResult& a, const PairResult& b) { return a.id < b.id; });
  report.per_pair = std::move(results);
  return report;
}

std::string report_json(const Report& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("ner_provider", pipeline::config::tier1_ner_provider_name(report.ner_provider));
  w.field("dataset", kReportDataset);
  w.field("commit", kReportCommit);
  w.field("conversations", report.conversations);
  w.field("pairs", static_cast<std::uint64_t>(report.per_pair.size()));
  w.field("top_k", kReportTopK);
  w.key("arms");
  write_arms(w, report.arms);
  // Each comparison becomes a top-level key beside "arms", so its name must differ from the other
  // keys of the report.
  for (size_t c = 0; c < kComparisons.size(); ++c) {
    w.key(kComparisons[c].name).begin_object();
    for (size_t metric = 0; metric < kComparedMetrics.size(); ++metric) {
      w.key(kComparedMetrics[metric]);
      write_delta(w, report.comparisons[c][metric]);
    }
    w.end_object();
  }
  w.key("by_category").begin_object();
  for (const auto& [label, arms] : report.by_category) {
    w.key(label);
    write_arms(w, arms);
  }
  w.end_object();
  w.key("per_pair").begin_array();
  for (const PairResult& p : report.per_pair)
    write_pair_result(w, p);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace kelvarin::evaluation::session_ab_benchmark
