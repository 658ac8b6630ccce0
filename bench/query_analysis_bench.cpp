// Latency of the front of every search: a query text to its prepared query (analysis, anchor
// date, windows) on one core, and where the time goes.
//
//   build/query_analysis_bench
//
// 1,000 generated queries from a fixed seed: mostly English, some Spanish, Chinese and Korean, a
// third with a time phrase. After one warm-up pass (lexicons, patterns, rules), every call of five
// passes is timed; p50 and p99 are over all of them. The shares time the main parts on their own
// over the same queries, as a fraction of the whole: the word tagger, the time-phrase patterns,
// question focus, and the key form of the query and of every span text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_plan.hpp"
#include "query/query_semantics/analysis.hpp"
#include "query/query_semantics/pos_tagger.hpp"
#include "query/question_focus.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"
#include "text/query_expansion.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 5;

template <std::size_t N>
std::string_view pick(Rng& rng, const std::string_view (&items)[N]) {
  return items[rng.below(N)];
}

std::vector<std::string> queries() {
  static constexpr std::string_view kEnglishStarts[] = {
      "How many", "How much",  "What did",     "When did",    "Where did",
      "Who",      "Which one", "Why did",      "Did we both", "Can you",
      "Tell me",  "What is",   "How long did", "Is there",    "Which happened first,"};
  static constexpr std::string_view kEnglishMiddles[] = {
      "books did I buy",
      "I spend on the garden and the shed",
      "Alice say about the NASA launch",
      "we visit Paris and Rome",
      "I attended three concerts",
      "the team decide about the database schema",
      "my sister's wedding cost",
      "I go hiking with Bob",
      "tea or coffee should I choose",
      "the deployment pipeline break",
      "we move to the new office",
      "Dr. Jane Smith recommend for the migraine",
      "I read about GPT-4 and the benchmark results",
      "the wedding or the trip",
  };
  static constexpr std::string_view kTimes[] = {
      "yesterday",   "last week",   "in the past 3 days",   "two weeks ago",
      "last friday", "this month",  "a couple of days ago", "over the past year",
      "today",       "next weekend"};
  static constexpr std::string_view kEndings[] = {"?", "", " in total?", " first?", "!"};
  static constexpr std::string_view kSpanish[] = {
      "¿Cuántos libros compré la semana pasada?", "¿Qué dijo Ana sobre el proyecto?",
      "¿Dónde comimos ayer?", "¿Cuál prefieres, té o café?", "¿Por qué se canceló la reunión?"};
  static constexpr std::string_view kChinese[] = {"我上周买了多少本书？", "他为什么没来",
                                                  "你喜欢什么呢？", "我们什么时候去的北京",
                                                  "谁负责数据库迁移"};
  static constexpr std::string_view kKorean[] = {"언제 부산에 갔어?", "누가 회의에 왔어?",
                                                 "어디서 만났어?", "얼마나 걸렸어?",
                                                 "왜 배포가 실패했어?"};

  Rng rng(0x51E7A001);
  std::vector<std::string> out;
  out.reserve(1000);
  while (out.size() < 1000) {
    const std::size_t kind = rng.below(100);
    if (kind < 7) {
      out.emplace_back(pick(rng, kSpanish));
    } else if (kind < 14) {
      out.emplace_back(pick(rng, kChinese));
    } else if (kind < 20) {
      out.emplace_back(pick(rng, kKorean));
    } else {
      std::string q(pick(rng, kEnglishStarts));
      q += ' ';
      q += pick(rng, kEnglishMiddles);
      if (rng.below(100) < 42) {  // with the other scripts' share, about a third are temporal
        q += ' ';
        q += pick(rng, kTimes);
      }
      q += pick(rng, kEndings);
      out.push_back(std::move(q));
    }
  }
  return out;
}

// Total seconds of `f` over every query, best of the passes.
template <typename F>
double best_total(const std::vector<std::string>& qs, F&& f) {
  double best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = Clock::now();
    for (const std::string& q : qs)
      f(q);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

volatile std::size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: query_analysis_bench\n"
      "  Latency of a query text to its prepared query over 1,000 generated queries, and\n"
      "  where the time goes.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  const std::vector<std::string> qs = queries();
  std::size_t temporal = 0;
  for (const std::string& q : qs) {
    const query::query_plan::PreparedQuery p =
        query::query_plan::PreparedQuery::new_(q);  // warm-up
    temporal += p.analysis().temporal.has_value();
  }

  std::vector<double> micros;
  micros.reserve(qs.size() * kPasses);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& q : qs) {
      const auto start = Clock::now();
      const query::query_plan::PreparedQuery p = query::query_plan::PreparedQuery::new_(q);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      g_sink = g_sink + p.analysis().spans.size();
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto percentile = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };

  // The key-form work of one analysis: the query and every span text.
  std::vector<std::vector<std::string>> span_texts;
  for (const std::string& q : qs) {
    std::vector<std::string> texts = {q};
    for (const auto& span : query::query_semantics::analyze_query(q).spans)
      texts.push_back(span.text);
    span_texts.push_back(std::move(texts));
  }

  const double whole = best_total(qs, [](const std::string& q) {
    g_sink = g_sink + query::query_plan::PreparedQuery::new_(q).analysis().spans.size();
  });
  const double tagger = best_total(qs, [](const std::string& q) {
    g_sink = g_sink + query::query_semantics::heuristic_pos_tags(q).size();
  });
  const double patterns = best_total(qs, [](const std::string& q) {
    g_sink = g_sink + query::query_semantics::temporal_candidates(q).size();
  });
  const double focus = best_total(qs, [](const std::string& q) {
    g_sink = g_sink + query::question_focus::identify_focus(q).focus_terms.size();
  });
  std::size_t next = 0;
  const double normalisation = best_total(qs, [&](const std::string&) {
    for (const std::string& text : span_texts[next])
      g_sink = g_sink + text::query_expansion::normalize_for_index(text).size();
    next = (next + 1) % span_texts.size();
  });

  std::printf(
      "PreparedQuery::new_: %zu queries (%zu temporal) x %d passes: p50 %.1f us, p99 %.1f us, "
      "max %.1f us, mean %.1f us\n",
      qs.size(), temporal, kPasses, percentile(0.50), percentile(0.99), micros.back(),
      whole / qs.size() * 1e6);
  std::printf(
      "share of the whole: tagger %.1f%%, time-phrase patterns %.1f%%, focus %.1f%%, "
      "normalisation %.1f%%\n",
      100 * tagger / whole, 100 * patterns / whole, 100 * focus / whole,
      100 * normalisation / whole);
  return 0;
}
