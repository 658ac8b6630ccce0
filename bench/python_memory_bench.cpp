// The C++ side of the Python module's overhead figure: 1,000 in-memory adds of one message each,
// then 100 searches, called directly on an in-memory MemoryService. bench/python_memory_bench.py
// makes the same calls through `kelvarin.Memory()` and runs this program to compare the two.
//
//   build/python_memory_bench           prints "cpp add_seconds=... search_seconds=..."
//
// The contents and queries are generated the same way in both programs.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/config.hpp"
#include "services/memory_service.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::records::memory_api::AddRequest;
using kelvarin::records::memory_api::Message;
using kelvarin::records::memory_api::SearchRequest;

constexpr int kAdds = 1000;
constexpr int kSearches = 100;
// The team, topic and day lists hold 10, 13 and 5 words. Because 5 divides 10, the day follows
// from the team, so the wording after the note number repeats every 130 notes.
const std::vector<std::string> kTeams = {"platform", "search", "billing", "mobile", "data",
                                         "infra",    "design", "support", "growth", "security"};
const std::vector<std::string> kTopics = {"release", "migration", "outage", "roadmap", "budget",
                                          "hiring",  "review",    "launch", "audit",   "backlog",
                                          "cache",   "index",     "schema"};
const std::vector<std::string> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};

// Picks each word by index modulo its list's length. For 17 that gives team 7, topic 4 and day 2:
// "note 17: the support team moved the budget meeting to Wednesday".
std::string pmb_content(int i) {
  return "note " + std::to_string(i) + ": the " + kTeams[i % kTeams.size()] + " team moved the " +
         kTopics[i % kTopics.size()] + " meeting to " + kDays[i % kDays.size()];
}

std::string pmb_query(int i) {
  // The strides 7 and 3 share no factor with 10 and 13, so team and topic pairs repeat only after
  // 130 queries and all 100 searches differ. Query 4 is "growth schema", the pair in note 38.
  return kTeams[(i * 7) % kTeams.size()] + " " + kTopics[(i * 3) % kTopics.size()];
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: python_memory_bench\n"
      "  1,000 in-memory adds and 100 searches called directly on a memory service; prints\n"
      "  \"cpp add_seconds=... search_seconds=...\" for bench/python_memory_bench.py.\n");
  // Must come before the argument count check, which would otherwise reject a help flag as well.
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  auto service = kelvarin::services::MemoryService::in_memory(
      kelvarin::pipeline::config::PipelineOptions::defaults());
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.error().to_string().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  // Started after the service is built, so set-up time stays out of the add figure.
  const auto add_start = Clock::now();
  for (int i = 0; i < kAdds; ++i) {
    Message message;
    message.role = "user";
    message.content = pmb_content(i);
    // Each add has its own request id, r0 to r999, under one user and session. Building the
    // request is part of the timed work.
    AddRequest request{.request_id = "r" + std::to_string(i),
                       .messages = {message},
                       .user_id = "u1",
                       .session_id = "s1"};
    // A failed add ends the run before the result line, so no figure covers partial work.
    if (auto added = service->add(request); !added.ok()) {
      std::fprintf(stderr, "%s\n", added.error().to_string().c_str());
      return 1;
    }
  }
  // One reading ends the add phase and starts the search phase.
  const auto search_start = Clock::now();
  std::size_t hits = 0;
  for (int i = 0; i < kSearches; ++i) {
    SearchRequest request;
    request.query = pmb_query(i);
    // Must match the user the notes were added under.
    request.user_id = "u1";
    request.top_k = 10;
    auto found = service->search(request);
    if (!found.ok()) {
      std::fprintf(stderr, "%s\n", found.error().to_string().c_str());
      return 1;
    }
    hits += found->size();
  }
  const auto end = Clock::now();
  const std::chrono::duration<double> add_seconds = search_start - add_start;
  const std::chrono::duration<double> search_seconds = end - search_start;
  std::printf("cpp add_seconds=%.4f search_seconds=%.4f hits=%zu\n", add_seconds.count(),
              search_seconds.count(), hits);
  return 0;
}
