// Speed of temporal text: what record assembly runs over every document (the Chinese time
// expressions and the four mention patterns) as MB/s (10^6 bytes per second of input) on one core,
// and the latency of resolving a query's time expression.
//
//   build/temporal_bench
//
// The corpora are 10 MB each of generated English and Chinese prose in documents of a few
// kilobytes, with time expressions sprinkled in; the queries are 1,000 generated ones, half of
// which reach the phrase step. Everything comes from fixed seeds, so every run measures the same
// input. Throughput is the best of several passes; latencies are percentiles over every call of
// several passes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"
#include "text/temporal/chinese_korean.hpp"
#include "text/temporal/mentions.hpp"
#include "text/temporal/patterns.hpp"
#include "text/temporal/resolve.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using text::temporal::Date;

constexpr size_t kCorpusBytes = 10'000'000;

// ---- deterministic generation -------------------------------------------------------------------

std::vector<std::string> english_vocabulary(Rng& rng) {
  static constexpr std::string_view kCommon[] = {
      "the", "of",    "and",  "to",   "in",    "is",     "that",  "for",  "it",    "as",
      "was", "with",  "be",   "by",   "on",    "not",    "this",  "are",  "or",    "from",
      "at",  "but",   "have", "an",   "had",   "they",   "you",   "were", "their", "one",
      "all", "we",    "can",  "has",  "there", "been",   "if",    "more", "when",  "will",
      "a",   "two",   "ten",  "day",  "week",  "month",  "year",  "ago",  "last",  "next",
      "may", "march", "then", "time", "after", "before", "since", "date", "team",  "build"};
  static constexpr std::string_view kSyllables[] = {
      "con", "ver", "sta", "tion", "pro", "gra", "ment", "der", "lan", "mor", "ex",  "tri",
      "bal", "cor", "dis", "fen",  "gal", "hor", "im",   "jun", "kel", "lor", "mis", "nor"};
  std::vector<std::string> words(std::begin(kCommon), std::end(kCommon));
  while (words.size() < 20000) {
    std::string w;
    for (size_t i = 0, n = 1 + rng.below(3); i < n; ++i)
      w += kSyllables[rng.below(std::size(kSyllables))];
    words.push_back(std::move(w));
  }
  return words;
}

// English prose in documents of 1-8 KB; about one sentence in eight carries a time expression.
std::vector<std::string> english_documents(size_t bytes) {
  static constexpr std::string_view kTemporal[] = {
      "3 days ago",     "two weeks ago", "on 2024-03-05", "since march 5",
      "on monday",      "last friday",   "in 2 months",   "2023-11-30",
      "by december 12", "every sunday",  "ten years ago", "mayo 3",
  };
  Rng rng(0x7E3F0001);
  const std::vector<std::string> vocabulary = english_vocabulary(rng);
  std::vector<std::string> docs;
  size_t total = 0;
  while (total < bytes) {
    std::string doc;
    const size_t target = 1000 + rng.below(7000);
    while (doc.size() < target) {
      for (size_t i = 0, n = 6 + rng.below(18); i < n; ++i) {
        std::string word = vocabulary[rng.zipf(vocabulary.size())];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        doc += word;
        if (rng.below(100) < 3) doc += " " + std::to_string(rng.below(3000));
        doc += i + 1 < n ? " " : ". ";
      }
      if (rng.below(8) == 0) {
        doc += "It was ";
        doc += kTemporal[rng.below(std::size(kTemporal))];
        doc += ". ";
      }
      if (rng.below(6) == 0) doc += "\n\n";
    }
    total += doc.size();
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Chinese prose in documents of 1-8 KB, with numerals, some Latin words and digits, and about
// one sentence in six carrying a time expression.
std::vector<std::string> chinese_documents(size_t bytes) {
  // The commonest characters first (Zipf), among them the ones the patterns look for: 年, 月,
  // 日, 天, 周, 前, 后 and the numerals.
  static constexpr std::u32string_view kHan =
      U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
      U"过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都"
      U"两"
      U"体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新"
      U"线"
      U"内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通"
      U"并"
      U"提周模型索引记忆检查文档搜索结果";
  static constexpr std::string_view kTemporal[] = {
      "三天前", "2024年3月5日", "上周三", "昨天", "下个月", "两个星期后", "3月5号",
      "去年",   "星期五",       "5天后",  "今天", "明年",   "上上周",     "二〇二三年十月",
  };
  static constexpr std::string_view kLatin[] = {"API", "index", "query", "JSON", "v2", "2024"};
  Rng rng(0x7E3F0002);
  std::vector<std::string> docs;
  size_t total = 0;
  while (total < bytes) {
    std::string doc;
    const size_t target = 1000 + rng.below(7000);
    while (doc.size() < target) {
      for (size_t i = 0, n = 8 + rng.below(30); i < n; ++i) {
        common::unicode::append_utf8(doc, kHan[rng.zipf(kHan.size())]);
        if (rng.below(20) == 0) doc += kLatin[rng.below(std::size(kLatin))];
      }
      if (rng.below(6) == 0) doc += kTemporal[rng.below(std::size(kTemporal))];
      doc += "。";
      if (rng.below(8) == 0) doc += '\n';
    }
    total += doc.size();
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Queries: half with an expression one of the rule families recognises, half that reach the
// phrase step (with or without a phrase it reads).
std::vector<std::string> queries(size_t count) {
  static constexpr std::string_view kRuled[] = {
      "what did we decide yesterday about the cache",
      "昨天我们讨论了什么",
      "上周三的会议记录",
      "3天前提交的代码",
      "지난주 회의 내용",
      "어제 배포한 버전",
      "¿qué hicimos hace dos días con el índice?",
      "la semana pasada cambiamos el esquema",
      "el lunes pasado revisamos la API",
      "errors we saw two weeks ago in production",
      "what is planned for next month",
      "notes from last friday's retro",
      "anything due in 3 days",
      "deployments 5 de mayo de 2023",
  };
  static constexpr std::string_view kFallback[] = {
      "what changed in the memory index on friday",
      "the bug report from march 5th",
      "who fixed the flaky test 15 days ago",
      "release notes for the 3rd of may",
      "what happened on 2024-03-05 with the build",
      "plans for the migration in a week",
      "how does the segment router pick candidates for a long query with many terms",
      "explain the scoring of entity matches",
      "where is the lock file written",
      "summary of the design discussion about tokenizers and stemming rules",
  };
  Rng rng(0x7E3F0003);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (i % 2 == 0)
      out.emplace_back(kRuled[rng.below(std::size(kRuled))]);
    else
      out.emplace_back(kFallback[rng.below(std::size(kFallback))]);
  }
  return out;
}

// ---- measuring -------------------------------------------------------------------------------

// Best-of-`passes` throughput over the documents, in 10^6 bytes per second.
double throughput(const std::vector<std::string>& docs,
                  const std::function<size_t(std::string_view)>& run, int passes, size_t& sink) {
  size_t bytes = 0;
  for (const auto& d : docs)
    bytes += d.size();
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& d : docs)
      sink += run(d);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bytes) / 1e6 / elapsed.count());
  }
  return best;
}

// The four mention patterns as record assembly runs them.
size_t mention_matches(std::string_view text) {
  return text::temporal::temporal_marker_matches(text).size() +
         text::temporal::iso_date_matches(text).size() +
         text::temporal::month_day_matches(text).size() +
         text::temporal::weekday_mention_matches(text).size();
}

// The same, each pattern scanning the whole text, for comparison.
size_t mention_scans(std::string_view text) {
  size_t n = 0;
  for (const auto* re :
       {&text::temporal::temporal_markers(), &text::temporal::iso_date_mentions(),
        &text::temporal::month_day_mentions(), &text::temporal::standalone_weekday_mentions()})
    n += re->captures_all(text).size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: temporal_bench\n"
      "  Temporal text over 10 MB each of generated English and Chinese prose, and the\n"
      "  latency of resolving a query's time expression.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  const Date today = *Date::from_ymd(2024, 3, 6);
  const std::vector<std::string> english = english_documents(kCorpusBytes);
  const std::vector<std::string> chinese = chinese_documents(kCorpusBytes);
  std::printf(
      "corpora: %zu English and %zu Chinese documents, 10 MB each (generated, fixed seed)\n",
      english.size(), chinese.size());

  struct Measurement {
    const char* name;
    std::function<size_t(std::string_view)> run;
  };
  const Measurement measurements[] = {
      {"hits + mentions",
       [&](std::string_view d) {
         return text::temporal::chinese_temporal_hits(d, today).size() + mention_matches(d);
       }},
      {"  chinese_temporal_hits",
       [&](std::string_view d) { return text::temporal::chinese_temporal_hits(d, today).size(); }},
      {"  four mention patterns", [](std::string_view d) { return mention_matches(d); }},
      {"  (whole-text scans)", [](std::string_view d) { return mention_scans(d); }},
  };
  size_t sink = 0;
  for (const auto& [corpus_name, docs] :
       {std::pair<const char*, const std::vector<std::string>*>{"English", &english},
        {"Chinese", &chinese}}) {
    for (const auto& m : measurements) {
      const double mbps = throughput(*docs, m.run, 5, sink);
      std::printf("%-8s %-28s %8.1f MB/s\n", corpus_name, m.name, mbps);
    }
  }

  // Resolution latency.
  const std::vector<std::string> qs = queries(1000);
  size_t fallback = 0;
  for (const auto& q : qs) {
    const bool earlier = !text::temporal::chinese_temporal_hits(q, today).empty() ||
                         text::temporal::resolve_korean_temporal_target(q, today) ||
                         text::temporal::resolve_spanish_temporal_target(q, today) ||
                         text::temporal::resolve_english_temporal_target(q, today);
    if (!earlier) ++fallback;
  }
  constexpr int kWarmPasses = 3;
  constexpr int kPasses = 20;
  std::vector<double> micros;
  micros.reserve(qs.size() * kPasses);
  for (int pass = 0; pass < kWarmPasses + kPasses; ++pass) {
    for (const auto& q : qs) {
      const auto start = std::chrono::steady_clock::now();
      const auto date = text::temporal::resolve_temporal_target(q, "2024-03-06");
      const std::chrono::duration<double, std::micro> elapsed =
          std::chrono::steady_clock::now() - start;
      sink += date ? 1 : 0;
      if (pass >= kWarmPasses) micros.push_back(elapsed.count());
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto percentile = [&](double p) {
    return micros[static_cast<size_t>(p * static_cast<double>(micros.size() - 1))];
  };
  std::printf(
      "resolve_temporal_target: %zu queries (%zu reach the phrase step) x %d passes: p50 %.1f us, "
      "p99 %.1f us, max %.1f us\n",
      qs.size(), fallback, kPasses, percentile(0.50), percentile(0.99), micros.back());
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
