// Speed of the session A/B benchmark's local conversational rerank: one ranking of 470 candidates
// (ten sessions of 47 turns, the size of a LoCoMo conversation's ten best sessions), and the whole
// weight tuning (the baseline, five folds and the full data over the 324-entry grid) on 170 pairs
// of such candidates, which reranks stored candidates only.
//
//   build/session_ab_bench
//
// Targets: the ranking under 50 us median; the tuning within 10 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "evaluation/session_ab_benchmark.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin::evaluation::session_ab_benchmark;
using kelvarin::bench::Rng;
using Clock = std::chrono::steady_clock;

constexpr size_t kSessions = 10;
constexpr size_t kTurnsPerSession = 47;
constexpr size_t kPairs = 170;

double median_us(size_t calls, const std::function<void()>& call) {
  std::vector<double> micros;
  micros.reserve(calls);
  for (size_t i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// Normalised fields as conv_candidates leaves them: a fifth of the turns were hits.
TunePair make_tune_pair(Rng& rng) {
  TunePair pair;
  for (size_t s = 0; s < kSessions; ++s) {
    const auto sess = static_cast<float>(rng.uniform());
    for (size_t t = 0; t < kTurnsPerSession; ++t) {
      ConvCand c;
      c.key = turn_key(s + 1, t);
      c.base = rng.below(5) == 0 ? static_cast<float>(rng.uniform()) : 0.0f;
      c.sess = sess;
      c.ctx = static_cast<float>(rng.below(5)) / 4.0f;
      c.spk = static_cast<float>(rng.below(2));
      c.q = rng.below(4) == 0 ? 1.0f : 0.0f;
      pair.candidates.push_back(std::move(c));
    }
  }
  for (size_t i = 0; i < 2; ++i)
    pair.relevant.insert(turn_key(rng.below(kSessions) + 1, rng.below(kTurnsPerSession)));
  pair.wh_question = rng.below(2) == 0;
  return pair;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: session_ab_bench\n"
      "  The session A/B benchmark's conversational rerank and its whole weight tuning over\n"
      "  generated candidates.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  Rng rng(75);
  std::vector<TunePair> pairs;
  for (size_t i = 0; i < kPairs; ++i)
    pairs.push_back(make_tune_pair(rng));

  size_t sink = 0;
  const double rank_us = median_us(2000, [&] {
    sink += rank_conv_cands(pairs[sink % kPairs].candidates, kConvRerankWeights, true).size();
  });
  std::printf("rank_conv_cands over %zu candidates: median %.1f us (target < 50 us)\n",
              kSessions * kTurnsPerSession, rank_us);

  const auto start = Clock::now();
  const TuneReport report = run_tune(pairs);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "tuning over %zu pairs (%llu grid entries x 6 evaluations + baseline): %.2f s "
      "(target < 10 s); best recall@10 %.3f  (sink %zu)\n",
      kPairs, static_cast<unsigned long long>(report.grid_size), seconds,
      report.full_data_best_recall_at_10, sink);
  return 0;
}
