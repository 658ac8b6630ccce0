// Speed of structured fact answers: building a relation index from 2,000 conversation turns and
// 20,000 generated relations, then answering 1,000 generated questions of all five kinds (place
// and general windows, shared, directed, place-seeking, activity-seeking) with the judge off.
//
//   build/fact_relations_bench
//
// Prints the build time (median of several builds) and the median and p99 time per question.
// Targets: build under 50 ms; query_structured under 1 ms median on one core. Everything comes
// from fixed seeds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/fact_question.hpp"
#include "segments/relations/structured.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;
using namespace kelvarin::segments::relations;
using bench::Rng;
using Clock = std::chrono::steady_clock;

// At 20 turns per session these make 100 sessions, and each turn gets 10 relations on average.
constexpr size_t kTurns = 2'000;
constexpr size_t kRelations = 20'000;
constexpr size_t kQuestions = 1'000;

const std::vector<std::string> kPeople = {
    "Nadia", "Tomas", "Ann",  "Bob",  "Carla", "Dmitri", "Elena", "Farid", "Grace", "Hiro",
    "Ines",  "Jonas", "Kira", "Liam", "Mira",  "Noor",   "Omar",  "Priya", "Quinn", "Rosa"};
const std::vector<std::string> kPredicates = {"go_to",   "visit",   "live_in",    "make",  "build",
                                              "paint",   "cook",    "read",       "enjoy", "like",
                                              "work_on", "stay_in", "should_try", "buy"};
const std::vector<std::string> kObjects = {
    "Paris", "beach",  "park",    "museum",   "bread",    "sunset", "guitar",  "garden",
    "Rome",  "lake",   "concert", "festival", "novel",    "recipe", "shoes",   "mountain",
    "Oslo",  "market", "library", "pottery",  "painting", "bike",   "camping", "hiking"};
// The generators pick a month with a literal below(12), so the list must keep at least twelve
// entries.
const std::vector<std::string> kMonths = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};

std::vector<RelationTurn> make_turns(Rng& rng) {
  std::vector<RelationTurn> turns;
  for (size_t i = 0; i < kTurns; ++i) {
    const std::string& speaker = kPeople[rng.below(kPeople.size())];
    // Turn 47 becomes turn 7 of session-2 with the id doc-47. The braces evaluate left to right,
    // which fixes the order of the draws for object, day and month. Days stop at 28 so that the
    // date exists in every month.
    turns.push_back({speaker, "We talked about " + kObjects[rng.below(kObjects.size())],
                     "session-" + std::to_string(i / 20), i % 20, "doc-" + std::to_string(i),
                     std::to_string(1 + rng.below(28)) + " " + kMonths[rng.below(12)] + ", 2023"});
  }
  return turns;
}

std::vector<RawRelation> make_relations(Rng& rng, const std::vector<RelationTurn>& turns) {
  std::vector<RawRelation> relations;
  relations.reserve(kRelations);
  for (size_t i = 0; i < kRelations; ++i) {
    // Session, turn index, document and date are all copied from one generated turn, so every
    // relation points at a turn that the index is also given. The subject is drawn separately and
    // need not be that turn's speaker.
    const RelationTurn& turn = turns[rng.below(turns.size())];
    RawRelation r;
    // People and objects follow a skewed draw while predicates are even, so some subjects and
    // objects gather far more relations than others.
    r.subject = kPeople[rng.zipf(kPeople.size())];
    r.predicate = kPredicates[rng.below(kPredicates.size())];
    r.object = kObjects[rng.zipf(kObjects.size())];
    r.is_place = rng.below(3) == 0;
    // A third of the relations are places. Of the rest, one in five is an event, which makes 2/15
    // events and 8/15 things overall. The second draw happens only for relations that are not
    // places.
    r.object_kind = r.is_place ? "place" : (rng.below(5) == 0 ? "event" : "thing");
    r.is_activity = rng.below(4) != 0;
    r.session_id = turn.session_id;
    r.turn_idx = turn.turn_idx;
    r.doc_id = turn.doc_id;
    r.session_date = turn.session_date;
    r.evidence = "I remember the " + r.object + " and the " + kObjects[rng.below(kObjects.size())];
    // Maps the uniform draw onto a range starting at 0.3: a draw of 0.5 gives 0.65.
    r.confidence = static_cast<float>(0.3 + 0.7 * rng.uniform());
    relations.push_back(std::move(r));
  }
  return relations;
}

std::vector<std::string> make_questions(Rng& rng) {
  std::vector<std::string> questions;
  for (size_t i = 0; i < kQuestions; ++i) {
    // All four parts are drawn for every question, even those its kind leaves out. The two people
    // are drawn independently and can be the same.
    const std::string& a = kPeople[rng.below(kPeople.size())];
    const std::string& b = kPeople[rng.below(kPeople.size())];
    const std::string& month = kMonths[rng.below(12)];
    const std::string& object = kObjects[rng.below(kObjects.size())];
    // Cycling on the index gives each case exactly 200 of the 1,000 questions. The first case
    // splits further, by an even draw, into a place and a general question about a month.
    switch (i % 5) {
      case 0:
        questions.push_back(rng.below(2) == 0 ? "Where did " + a + " go in " + month + " 2023?"
                                              : "Which " + object + " did " + a + " enjoy in " +
                                                    month + " 2023?");
        break;
      case 1:
        questions.push_back("Which city have " + a + " and " + b + " both visited?");
        break;
      case 2:
        questions.push_back("What did " + a + " tell " + b + " about the " + object + "?");
        break;
      case 3:
        questions.push_back("Where did " + a + " go " + object + "?");
        break;
      default:
        questions.push_back("What does " + a + " do?");
        break;
    }
  }
  return questions;
}

// Converts to a floating-point count, so a span of 250 microseconds comes out as 0.25 instead of
// being cut to zero.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: fact_relations_bench\n"
      "  Builds a relation index from generated conversation turns and relations, then times\n"
      "  structured fact answers to 1,000 generated questions.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  // One generator runs through the three calls below, so their order is part of the data set:
  // swapping them, or adding a draw to the first, changes what the later ones produce.
  Rng rng(35);
  const std::vector<RelationTurn> turns = make_turns(rng);
  const std::vector<RawRelation> relations = make_relations(rng, turns);
  const std::vector<std::string> questions = make_questions(rng);

  std::vector<double> builds;
  RelationIndex index;
  // Each run builds from the same unchanged input, and the index of the last run serves the
  // questions. The timed span includes assigning over the previous index. Seven is odd, so the
  // sorted middle element is the exact median.
  for (int run = 0; run < 7; ++run) {
    const auto start = Clock::now();
    index = RelationIndex::build(turns, relations);
    builds.push_back(ms(Clock::now() - start));
  }
  std::sort(builds.begin(), builds.end());

  std::vector<double> times;
  size_t answered = 0;
  for (const std::string& question : questions) {
    // The search hands down its plan's classification; the plan is made before the answer.
    const auto classification = kelvarin::query::classification::classify(question);
    // The clock starts after classification, so a sample covers turning the question into a fact
    // question and, if that succeeds, querying the index. A question that yields no fact question
    // skips the query but still adds its short time to the samples.
    const auto start = Clock::now();
    const auto fact = kelvarin::query::fact_question::fact_question(question);
    const auto hits = fact ? query_structured(index, *fact, classification) : std::nullopt;
    times.push_back(ms(Clock::now() - start));
    if (hits) ++answered;
  }
  std::sort(times.begin(), times.end());

  fmt::print("relation index: {} turns, {} relations, {} subjects, {} entries\n", turns.size(),
             relations.size(), index.subjects().size(), index.relations().size());
  fmt::print("build: {:.3f} ms (median of {}; target < 50 ms)\n", builds[builds.size() / 2],
             builds.size());
  // Both figures index the sorted times: with 1,000 samples the median is element 500 and p99 is
  // element 990. Multiplying by 99 before dividing by 100 matters in integer arithmetic, since 99
  // / 100 alone would be 0.
  fmt::print(
      "query_structured: median {:.4f} ms, p99 {:.4f} ms over {} questions, {} answered "
      "(target: median < 1 ms)\n",
      times[times.size() / 2], times[times.size() * 99 / 100], times.size(), answered);
  return 0;
}
