// The judge client against the fake judge program answering at once.
//
//   build/judge_bench [EVIDENCE_CALLS] [QUESTION_CALLS]     (default: 1000 and 10000)
//
// Runs analyze_evidence_signals_bulk on 32 texts (one request, each text answered with one
// grounded signal) and analyze_query_semantics on one question, and prints calls/s, the calling
// thread's CPU time per call (the client's work plus the system calls of the exchange) and the
// client's own time per call: building the request line and reading the reply, the exchange
// excluded. Target: the client's own share under 50 microseconds per 32-text call on one core.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/usage.hpp"
#include "text/quiset_query.hpp"

namespace {

using namespace kelvarin;  // NOLINT
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
  // This clock advances only while the calling thread runs, so time spent blocked waiting for the
  // helper is left out, as is the helper's own work.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall time from a steady clock, which changes to the system time do not disturb.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A reply for texts "evidence:0" .. "evidence:<n-1>", one signal each.
std::string evidence_reply(const std::vector<std::string>& texts) {
  // Only the number of texts matters here; the signal is the same for each. Reply lines are kept
  // in a file split by tabs and newlines, so the JSON has to stay on one line without either.
  std::string reply = R"({"text_results":[)";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) reply += ',';
    reply += fmt::format(
        R"({{"id":"evidence:{}","scope":null,"entities":[{{"text":"I","kind":"person"}}],)"
        R"("activity":[],"location":[],"evidence_signals":[{{"schema_version":1,)"
        R"("kind":"relation","predicate":"participated_in","subject":"I","object":"the race",)"
        R"("status":"completed","event_time":null,"evidence_text":"I ran the race",)"
        R"("start_byte":0,"end_byte":14,"polarity":"positive","confidence":0.82}}]}})",
        i);
  }
  return reply + "]}";
}

// The pieces join into a single line. Its id "q" is the key in the reply file and the id of the
// item built in main, and "Anna" occurs in the question asked.
const char* const kQuestionReply =
    R"({"text_results":[{"id":"q","scope":{"activity_phrase":"start painting",)"
    R"("temporal_words":[],"habitual":false,"where_phrase":""},"entities":[)"
    R"({"text":"Anna","kind":"person","closed_sets":[]},{"text":"when","kind":"thing"}],)"
    R"("activity":[{"category":"art","siblings":["drawing","sketching"],"hypernym":"art",)"
    R"("is_activity":true}],"location":[],"evidence_signals":[]}]})";

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: judge_bench [EVIDENCE_CALLS [QUESTION_CALLS]]\n"
      "  The judge client against the fake judge program: EVIDENCE_CALLS evidence calls of 32\n"
      "  texts (default 1000) and QUESTION_CALLS question calls (default 10000).\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const size_t evidence_calls = argc > 1 ? usage.count(argv[1], "EVIDENCE_CALLS", 1) : 1000;
  const size_t question_calls = argc > 2 ? usage.count(argv[2], "QUESTION_CALLS", 1) : 10000;

  std::vector<std::string> owned;
  for (size_t i = 0; i < 32; ++i)
    owned.push_back(fmt::format("I ran the race on day {} with the club, then we ate out.", i));
  // These are views into owned, so they are made once it is full and it must not change
  // afterwards.
  std::vector<std::string_view> texts(owned.begin(), owned.end());
  const std::string reply = evidence_reply(owned);
  const std::string question = "When did Anna start painting";

  // mkdtemp overwrites the six X characters in place, which is why the path is a writable string
  // and is read again only after the call.
  std::string dir = (std::filesystem::temp_directory_path() / "judge-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::filesystem::path replies = std::filesystem::path(dir) / "replies.txt";
  // The stream is a temporary, closed at the end of this statement, so the replies are fully on
  // disk before the helper starts. Each line is a key, a tab, then "reply " and the JSON.
  std::ofstream(replies) << "evidence:0\treply " << reply << "\nq\treply " << kQuestionReply
                         << "\n";
  ::setenv("FAKE_JUDGE_REPLIES", replies.c_str(), 1);
  ::unsetenv("FAKE_JUDGE_LOG");
  ::unsetenv("FAKE_JUDGE_MARKER");
  ::setenv("QUISET_BIN", KELVARIN_FAKE_JUDGE, 1);
  // Set, like the environment above, before the first call, because that call starts the helper.
  text::quiset_query::TOVRIN_ENABLED = true;

  // The first call starts the helper.
  if (text::quiset_query::analyze_evidence_signals_bulk(texts)[31].size() != 1) {
    // The check looks at the last of the 32 texts, so a reply that covers only the first ones is
    // caught before anything is timed.
    std::fprintf(stderr, "judge_bench: the fake judge gave no signals\n");
    return 1;
  }

  // The index rotates through the texts and each has one signal, so the printed total should equal
  // the number of calls.
  size_t signals = 0;
  double cpu = thread_cpu_seconds();
  auto start = Clock::now();
  for (size_t i = 0; i < evidence_calls; ++i)
    signals += text::quiset_query::analyze_evidence_signals_bulk(texts)[i % 32].size();
  double wall = seconds_since(start);
  // From here cpu holds the difference, not the starting reading. The question part sets it and
  // start anew.
  cpu = thread_cpu_seconds() - cpu;

  std::vector<text::quiset_query::JudgeRequestItem> items;
  for (size_t i = 0; i < texts.size(); ++i)
    items.push_back({"evidence:" + std::to_string(i), texts[i], false});
  size_t bytes = 0;
  // The same reply text is parsed directly and no helper is involved. A total of 0.04 s over 1000
  // calls prints as 40 us per call.
  auto own_start = Clock::now();
  for (size_t i = 0; i < evidence_calls; ++i) {
    bytes += text::quiset_query::judge_request_line(items, true).size();
    bytes += text::quiset_query::parse_reply_line(reply)->size();
  }
  const double own = seconds_since(own_start);
  fmt::print(
      "analyze_evidence_signals_bulk, 32 texts: {} calls, {:.0f} calls/s, thread CPU "
      "{:.1f} us/call, client's own {:.1f} us/call (target < 50), {} signals\n",
      evidence_calls, evidence_calls / wall, cpu / evidence_calls * 1e6, own / evidence_calls * 1e6,
      signals);

  size_t entities = 0;
  cpu = thread_cpu_seconds();
  start = Clock::now();
  for (size_t i = 0; i < question_calls; ++i)
    entities += text::quiset_query::analyze_query_semantics(question).first.size();
  wall = seconds_since(start);
  cpu = thread_cpu_seconds() - cpu;

  // A single item passed as a span of length one, so no vector is built inside the timed loop.
  const text::quiset_query::JudgeRequestItem item{"q", question, true};
  own_start = Clock::now();
  for (size_t i = 0; i < question_calls; ++i) {
    bytes += text::quiset_query::judge_request_line({&item, 1}, false).size();
    bytes += text::quiset_query::parse_reply_line(kQuestionReply)->size();
    // Adds 0 or 1, which puts the result to use. bytes still holds the evidence loop's total, so
    // the printed figure covers both loops.
    bytes += text::quiset_query::temporal_question_entity(question).has_value();
  }
  const double own_question = seconds_since(own_start);
  fmt::print(
      "analyze_query_semantics: {} calls, {:.0f} calls/s, thread CPU {:.1f} us/call, "
      "client's own {:.1f} us/call, {} entities ({} bytes)\n",
      question_calls, question_calls / wall, cpu / question_calls * 1e6,
      own_question / question_calls * 1e6, entities, bytes);

  // Done after the last call through the helper, whose replies live in this directory.
  std::filesystem::remove_all(dir);
  return 0;
}
