// Grid search of the local conversational rerank's weights over candidates collected once per
// pair, with 5-fold cross-validation.
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/json.hpp"
#include "evaluation/session_ab_benchmark.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {

namespace json = common::json;

namespace {

// Picks rerank weights by exhaustive search and estimates how well the choice carries over to
// unseen pairs. collect_tune_pair does the searching once per pair and stores the candidates; from
// then on the work is pure scoring in memory. run_tune scores the baseline, lets best_tune_weights
// walk the grid on each fold's training pairs, checks the winner on the held-out pairs, and
// repeats the search on all pairs. eval_tune_weights is the one scoring function behind all of
// these, so their numbers are comparable. tune_report_json renders the result.
constexpr std::uint64_t kTuneSearchTopK = 20;
constexpr std::uint64_t kTuneWideTopK = 200;
constexpr size_t kTuneFolds = 5;
// The result fields and JSON keys say recall_at_10, so a change of this cut has to rename them
// too.
constexpr size_t kTuneRecallCut = 10;

void write_tune_weights(json::Writer& w, const TuneWeights& t) {
  w.begin_object();
  w.field("w_base", t.w_base);
  w.field("w_sess", t.w_sess);
  w.field("w_ctx", t.w_ctx);
  w.field("w_spk", t.w_spk);
  w.field("w_q", t.w_q);
  w.end_object();
}

// The pointers refer into the caller's span, which must outlive them. They let the folds regroup
// the pairs without copying their candidate lists.
std::vector<const TunePair*> tune_pointers(std::span<const TunePair> pairs) {
  std::vector<const TunePair*> out;
  out.reserve(pairs.size());
  for (const TunePair& p : pairs)
    out.push_back(&p);
  return out;
}

}  // namespace

Result<TunePair> collect_tune_pair(services::MemoryService& local, const ConversationIndex& index,
                                   const Pair& pair) {
  // Both searches below run under this one id, built from the conversation and the question index,
  // so the follow-up is asked in the session that has already seen the full question.
  const std::string session = pair_session_id("abq-tune", pair.conversation, pair.qi);
  // Must run before the follow-up search. Only its failure matters here; the hits are dropped.
  KELVARIN_TRY_STATUS(
      search_turn_hits(local, index.doc_turns, pair.question_full, session, kTuneSearchTopK));
  // Asks for the wider 200 hits, because every weight combination is later scored on this one
  // stored list.
  KELVARIN_ASSIGN_OR_RETURN(
      const TimedHits hits,
      search_turn_hits(local, index.doc_turns, pair.question_followup, session, kTuneWideTopK));
  ConvCandidates candidates =
      conv_candidates(hits.hits, index.turn_texts, pair.question_followup, pair.target_speaker);
  TunePair out;
  out.candidates = std::move(candidates.candidates);
  out.relevant = pair.relevant;
  out.wh_question = candidates.wh_question;
  return out;
}

// The full product of the value lists, 3 * 3 * 4 * 3 * 3 = 324 combinations, with w_q changing
// fastest. The order matters: best_tune_weights keeps the earlier entry on a tie, so reordering a
// list can change the reported winner.
std::vector<TuneWeights> tune_grid() {
  static constexpr float kBase[] = {0.25f, 0.5f, 1.0f};
  static constexpr float kSess[] = {0.25f, 0.5f, 1.0f};
  static constexpr float kCtx[] = {1.0f, 1.5f, 2.0f, 2.5f};
  static constexpr float kSpk[] = {0.4f, 0.8f, 1.2f};
  static constexpr float kQ[] = {0.25f, 0.5f, 1.0f};
  std::vector<TuneWeights> grid;
  for (const float base : kBase)
    for (const float sess : kSess)
      for (const float ctx : kCtx)
        for (const float spk : kSpk)
          for (const float q : kQ)
            grid.push_back(TuneWeights{base, sess, ctx, spk, q});
  return grid;
}

// Ranks each pair's candidates with the given weights and averages recall and reciprocal rank over
// the pairs. A pair without relevant turns adds 0 to both sums but still counts in the divisor.
TuneScore eval_tune_weights(std::span<const TunePair* const> pairs, const TuneWeights& weights) {
  double recall = 0.0;
  double mrr = 0.0;
  for (const TunePair* pair : pairs) {
    const std::vector<std::string> ranked =
        rank_conv_cands(pair->candidates, weights, pair->wh_question);
    if (!pair->relevant.empty()) {
      size_t found = 0;
      // A ranking shorter than the cut is read to its end. With 3 relevant turns, of which 2 are
      // in the first ten, the pair adds 2/3.
      for (size_t i = 0; i < ranked.size() && i < kTuneRecallCut; ++i) {
        if (pair->relevant.contains(ranked[i])) ++found;
      }
      recall += static_cast<double>(found) / static_cast<double>(pair->relevant.size());
    }
    // Unlike recall, this looks through the whole ranking and stops at the first relevant turn. A
    // first match at position 12 adds 1/12 although it adds nothing to recall.
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (pair->relevant.contains(ranked[i])) {
        mrr += 1.0 / static_cast<double>(i + 1);
        break;
      }
    }
  }
  // Dividing by 1 makes an empty set score 0 instead of NaN.
  const double n = pairs.empty() ? 1.0 : static_cast<double>(pairs.size());
  return TuneScore{recall / n, mrr / n};
}

TuneChoice best_tune_weights(std::span<const TunePair* const> pairs,
                             std::span<const TuneWeights> grid) {
  TuneChoice best;
  for (size_t i = 0; i < grid.size(); ++i) {
    const TuneScore score = eval_tune_weights(pairs, grid[i]);
    // Recall decides, and the reciprocal rank only breaks exact ties in recall.
    const bool better =
        score.recall_at_10 > best.score.recall_at_10 ||
        (score.recall_at_10 == best.score.recall_at_10 && score.mrr > best.score.mrr);
    // The first entry is taken unconditionally, so that a grid scoring 0 everywhere still yields
    // weights from the grid and not the default ones.
    if (i == 0 || better) best = TuneChoice{grid[i], score};
  }
  return best;
}

// Costs 1 baseline evaluation, 5 * (324 + 1) for the folds and 324 for the full data, 1950 passes
// over pair sets in all. Each grid value added multiplies that.
TuneReport run_tune(std::span<const TunePair> pairs) {
  const std::vector<TuneWeights> grid = tune_grid();
  const std::vector<const TunePair*> all = tune_pointers(pairs);
  TuneReport report;
  report.pairs = pairs.size();
  report.grid_size = grid.size();
  const TuneScore baseline = eval_tune_weights(all, kBaselineWeights);
  report.baseline_full_recall_at_10 = baseline.recall_at_10;
  report.baseline_full_mrr = baseline.mrr;
  double test_recall_sum = 0.0;
  double test_mrr_sum = 0.0;
  for (size_t fold = 0; fold < kTuneFolds; ++fold) {
    std::vector<const TunePair*> train;
    std::vector<const TunePair*> test;
    // Pairs are dealt out by index, so the split is the same on each run with the same input
    // order. With 12 pairs, fold 0 tests 0, 5 and 10, fold 1 tests 1, 6 and 11, and the other
    // folds test two pairs each.
    for (size_t i = 0; i < all.size(); ++i)
      (i % kTuneFolds == fold ? test : train).push_back(all[i]);
    const TuneChoice best = best_tune_weights(train, grid);
    // The weights were chosen without these pairs, which is what makes the score an estimate for
    // unseen data.
    const TuneScore tested = eval_tune_weights(test, best.weights);
    TuneFoldReport f;
    f.fold = fold;
    f.test_pairs = test.size();
    f.best_weights = best.weights;
    f.train_recall_at_10 = best.score.recall_at_10;
    f.train_mrr = best.score.mrr;
    f.test_recall_at_10 = tested.recall_at_10;
    f.test_mrr = tested.mrr;
    test_recall_sum += tested.recall_at_10;
    test_mrr_sum += tested.mrr;
    report.folds.push_back(f);
  }
  // Each fold weighs the same whatever its size, and a fold without test pairs contributes 0.
  report.cv_mean_test_recall_at_10 = test_recall_sum / static_cast<double>(kTuneFolds);
  report.cv_mean_test_mrr = test_mrr_sum / static_cast<double>(kTuneFolds);
  // These weights are picked and scored on the same pairs, so their scores tend to be more
  // favourable than the cross-validated means.
  const TuneChoice full = best_tune_weights(all, grid);
  report.full_data_best_weights = full.weights;
  report.full_data_best_recall_at_10 = full.score.recall_at_10;
  report.full_data_best_mrr = full.score.mrr;
  return report;
}

Result<std::string> tune_report_json(const TuneReport& report) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.field("mode", "tune");
  w.field("pairs", report.pairs);
  w.field("grid_size", report.grid_size);
  w.key("baseline_weights");
  write_tune_weights(w, report.baseline_weights);
  w.field("baseline_full_recall_at_10", report.baseline_full_recall_at_10);
  w.field("baseline_full_mrr", report.baseline_full_mrr);
  w.key("folds").begin_array();
  for (const TuneFoldReport& f : report.folds) {
    w.begin_object();
    w.field("fold", f.fold);
    w.field("test_pairs", f.test_pairs);
    w.key("best_weights");
    write_tune_weights(w, f.best_weights);
    w.field("train_recall_at_10", f.train_recall_at_10);
    w.field("train_mrr", f.train_mrr);
    w.field("test_recall_at_10", f.test_recall_at_10);
    w.field("test_mrr", f.test_mrr);
    w.end_object();
  }
  w.end_array();
  w.field("cv_mean_test_recall_at_10", report.cv_mean_test_recall_at_10);
  w.field("cv_mean_test_mrr", report.cv_mean_test_mrr);
  w.key("full_data_best_weights");
  write_tune_weights(w, report.full_data_best_weights);
  w.field("full_data_best_recall_at_10", report.full_data_best_recall_at_10);
  w.field("full_data_best_mrr", report.full_data_best_mrr);
  w.end_object();
  // The writer cannot put a value that is not finite into JSON.
  for (const double v : {report.baseline_full_recall_at_10, report.baseline_full_mrr,
                         report.cv_mean_test_recall_at_10, report.cv_mean_test_mrr,
                         report.full_data_best_recall_at_10, report.full_data_best_mrr}) {
    if (!std::isfinite(v)) return Error("failed to serialize tune report");
  }
  return out;
}

}  // namespace kelvarin::evaluation::session_ab_benchmark
