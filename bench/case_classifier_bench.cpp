// The case classifier and the query console over generated data.
//
//   build/case_classifier_bench [BANK [CASES]]   (default: 2000 300)
//
// Classifier: a bank of BANK decisions over 5 label sets (five families of situations with a
// rubric each) goes into a memory service with the classifier's store options in one add_batch
// ("ingest"); then CASES test cases are classified one by one exactly as the program does (one
// search of depth 30, neighbour selection, weights and vote), timed per case. Targets on a
// 2-core machine: ingest under 20 s, per-case p50 under 25 ms.
//
// Console: a 50-session haystack (8 turns a session) is stored as the console stores it, then
// 20 questions are answered as the console answers each query: the prepared query, the service
// search of 10 and the two direct index runs (200 and 10) with their diagnostics. Target: every
// query within 1 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "evaluation/kopbench_cases.hpp"
#include "evaluation/query_console.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/query_plan.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/figures.hpp"
#include "support/usage.hpp"

namespace {

namespace kop = kelvarin::evaluation::kopbench_cases;
namespace repl = kelvarin::evaluation::query_console;
namespace memory_api = kelvarin::records::memory_api;
using kelvarin::bench::quantile;
using kelvarin::bench::seconds_since;
using Clock = std::chrono::steady_clock;

// A template that make_decision fills in. The order of labels and words carries meaning: a word's
// position, taken modulo the number of labels, picks the decided label, so reordering either list
// changes the generated answers.
struct Family {
  const char* name;
  const char* qtype;
  const char* instructions;
  std::vector<std::string> labels;
  std::vector<const char*> words;  // situation vocabulary; the label follows the first word drawn
};

const std::vector<Family>& families() {
  static const std::vector<Family> kFamilies = {
      {"deploy",
       "approve",
       "Approve the production rollout?",
       {"no", "yes"},
       {"failing", "passing", "flaky", "green", "canary", "rollback", "latency", "errors"}},
      {"support",
       "severity",
       "Rate the ticket severity.",
       {"low", "medium", "high"},
       {"outage", "typo", "login", "checkout", "colour", "crash", "slow", "billing"}},
      {"planning",
       "points",
       "Estimate story points.",
       {"1", "3", "5", "8"},
       {"export", "sso", "audit", "search", "import", "report", "api", "theme"}},
      {"hiring",
       "advance",
       "Advance the candidate?",
       {"reject", "hold", "advance"},
       {"senior", "junior", "referral", "portfolio", "gap", "remote", "relocate", "certified"}},
      {"security",
       "triage",
       "Classify the finding.",
       {"ignore", "fix-later", "fix-now"},
       {"injection", "xss", "outdated", "header", "secret", "token", "cors", "debug"}},
  };
  return kFamilies;
}

// Generates decision n by taking the families in turn (7 wraps round to planning), drawing six
// words and deriving the label from the first. Since that word alone settles the label, decisions
// of one family that share it agree. The result depends on n and on how far rng has advanced.
kop::Decision make_decision(std::mt19937_64& rng, std::size_t n, const std::string& prefix) {
  const Family& f = families()[n % families().size()];
  std::uniform_int_distribution<std::size_t> word(0, f.words.size() - 1);
  std::string situation;
  const std::size_t first = word(rng);
  // Each word gets its position as a suffix, so a support case may begin "colour0 login1 slow2".
  // The first pass reuses the word already drawn and takes nothing from rng.
  for (int i = 0; i < 6; ++i)
    situation += fmt::format("{}{} ", f.words[i == 0 ? first : word(rng)], i);
  kop::Decision d;
  d.id = fmt::format("{}-{}", prefix, n);
  d.family = f.name;
  d.qtype = f.qtype;
  d.options = f.labels;
  // With three support labels, colour at index 4 gives 4 % 3 = 1, medium. Eight words over three
  // labels do not divide evenly: low and medium get three words each, high gets two.
  d.decided = f.labels[first % f.labels.size()];
  d.situation = situation;
  d.rubric = fmt::format("{} [option0: {}]", f.instructions, f.words[first]);
  return d;
}

void bench_classifier(std::size_t bank_size, std::size_t cases) {
  // One fixed-seed generator serves the bank first and then the cases, so a run repeats its data
  // for the same sizes, but another bank size also changes the cases.
  std::mt19937_64 rng(42);
  std::vector<kop::Decision> bank;
  for (std::size_t i = 0; i < bank_size; ++i)
    bank.push_back(make_decision(rng, i, "bank"));
  std::vector<kop::Decision> tests;
  for (std::size_t i = 0; i < cases; ++i)
    tests.push_back(make_decision(rng, i, "case"));
  const kop::BankIndex index = kop::bank_index(bank);

  auto service = kelvarin::services::MemoryService::new_(
      kelvarin::pipeline::store::IndexStore::new_(kop::store_options()));
  std::vector<std::string> repeated;
  // Made before the clock starts, so the ingest figure covers add_batch alone.
  const auto requests = kop::bank_requests(bank, "kopbench", repeated);
  const auto ingest_start = Clock::now();
  auto added = service.add_batch(requests);
  const double ingest_s = seconds_since(ingest_start);
  kelvarin::bench::check(added, "add_batch");

  std::vector<double> per_case_ms;
  std::size_t covered = 0;
  for (const kop::Decision& t : tests) {
    const auto start = Clock::now();
    memory_api::SearchRequest request;
    request.query = kop::query_text(t, false);
    // The same name as given to bank_requests above; the two must stay equal for the search to
    // reach the bank.
    request.user_id = "kopbench";
    request.top_k = 30;
    auto hits = service.search(request);
    kelvarin::bench::check(hits, "search");
    const auto neighbours = kop::select_neighbours(t, *hits, index, 10);
    const auto prediction = kop::vote(t, neighbours, kop::vote_weights(neighbours), 3);
    per_case_ms.push_back(seconds_since(start) * 1000.0);
    // Counts cases that got a prediction, whatever its label. It is not compared with t.decided,
    // so covered says nothing about accuracy.
    if (prediction) ++covered;
  }
  const double p50 = quantile(per_case_ms, 0.5);
  std::printf("classifier: bank %zu decisions, %zu cases (%zu covered), %d usable cores\n",
              bank_size, cases, covered, kelvarin::bench::usable_cores());
  std::printf("  ingest            %8.2f s   (target < 20 s: %s)\n", ingest_s,
              kelvarin::bench::verdict(ingest_s < 20.0));
  std::printf("  per case p50      %8.2f ms  (target < 25 ms: %s)\n", p50,
              kelvarin::bench::verdict(p50 < 25.0));
  std::printf("  per case p90/max  %8.2f / %.2f ms\n", quantile(per_case_ms, 0.9),
              quantile(per_case_ms, 1.0));
}

void bench_console() {
  static const char* kTopics[] = {"commute", "sourdough", "marathon", "guitar", "garden",
                                  "budget",  "vacation",  "laptop",   "yoga",   "painting"};
  // A generator of its own keeps the haystack the same whatever BANK and CASES are.
  std::mt19937_64 rng(7);
  // Inclusive range, tied to the ten entries of kTopics; with a shorter list the index would run
  // past its end.
  std::uniform_int_distribution<int> topic(0, 9);
  repl::Entry entry;
  entry.question_id = "bench";
  entry.question = "How long is my commute?";
  entry.question_date = "2023/05/30 (Tue) 23:40";
  for (int s = 0; s < 50; ++s) {
    entry.haystack_session_ids.push_back(fmt::format("session_{}", s));
    // Days wrap after 28 so that the day stays valid: session 27 falls on day 28 and session 28 on
    // day 01 again.
    entry.haystack_dates.push_back(fmt::format("2023/05/{:02} (Sat) 10:00", 1 + s % 28));
    std::vector<repl::Turn> turns;
    for (int t = 0; t < 8; ++t) {
      const char* a = kTopics[topic(rng)];
      const char* b = kTopics[topic(rng)];
      // Even turns are the user's, so a session opens with the user and closes with the assistant.
      // The minutes depend on the session alone: all eight turns of session_3 say 13.
      turns.push_back({t % 2 == 0 ? "user" : "assistant",
                       fmt::format("Last week I talked about my {} and my {} plans; the {} took "
                                   "about {} minutes on day {}.",
                                   a, b, a, 10 + s, t)});
    }
    entry.haystack_sessions.push_back(std::move(turns));
  }
  entry.answer_session_ids = {"session_3"};
  auto service = kelvarin::services::MemoryService::new_(
      kelvarin::pipeline::store::IndexStore::new_(kelvarin::pipeline::config::PipelineOptions{}));
  const auto store_start = Clock::now();
  kelvarin::bench::check(service.add_batch(repl::add_requests(entry)), "add_batch");
  const double store_s = seconds_since(store_start);

  // The direct index runs below are given no user_id, so the user reaches them as a filter; its
  // value matches request.user_id.
  const std::map<std::string, std::string> filters = {{"memory_user_id", "benchmark-user"}};
  std::vector<double> query_ms;
  // Ten topics over twenty rounds, so each question is asked twice: rounds 3 and 13 both ask about
  // the guitar.
  for (int q = 0; q < 20; ++q) {
    const std::string text = fmt::format("how long did my {} take last week?",
                                         kTopics[static_cast<std::size_t>(q % 10)]);
    const auto start = Clock::now();
    // Prepared once and shared by both index runs. Its date equals request.reference_date, so the
    // service search and the index runs get the same day for "last week".
    const auto prepared = kelvarin::query::query_plan::PreparedQuery::new_at(text, "2023/05/30");
    memory_api::SearchRequest request;
    request.query = text;
    request.user_id = "benchmark-user";
    request.top_k = 10;
    request.filters = filters;
    request.reference_date = "2023/05/30";
    kelvarin::bench::check(service.search(request), "search");
    const auto& store = service.store();
    // Collects the diagnostics of both runs and is then dropped; the cost of building that text
    // counts, that of a terminal does not.
    std::string out;
    for (const std::uint64_t limit : {200u, 10u}) {
      auto run = kelvarin::pipeline::persistence::execute_prepared_on_snapshot_parts(
          {store.options(), store.document_map(), store.relation_store(), store.snapshot().get()},
          {.prepared = prepared, .top_k = limit, .filters = filters});
      kelvarin::bench::check(run, "index run");
      repl::print_evidence_diagnostics(out, run->results.size(), 0, run->timings, run->diagnostics,
                                       entry.answer_session_ids);
      repl::print_answer_index_presence(out, run->results, entry.answer_session_ids, "index");
    }
    query_ms.push_back(seconds_since(start) * 1000.0);
  }
  // The target holds for every query, so the largest time is judged, not the median.
  const double worst = quantile(query_ms, 1.0);
  std::printf("console: 50 sessions stored in %.2f s\n", store_s);
  std::printf("  query p50 %.2f ms, max %.2f ms  (target every query < 1 s: %s)\n",
              quantile(query_ms, 0.5), worst, kelvarin::bench::verdict(worst < 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: case_classifier_bench [BANK [CASES]]\n"
      "  The case classifier over a bank of BANK generated decisions (default 2000), classifying\n"
      "  CASES test cases (default 300), then the query console over a generated haystack.\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const std::size_t bank = argc > 1 ? usage.count(argv[1], "BANK", 1) : 2000;
  const std::size_t cases = argc > 2 ? usage.count(argv[2], "CASES", 1) : 300;
  bench_classifier(bank, cases);
  bench_console();
  // Missed targets are printed but do not change the exit status.
  return 0;
}
