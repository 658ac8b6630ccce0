// Speed of conversational recall: one turn recorded and read back in the persistent mode (lock,
// re-read, atomic write with fsync, then the re-read of get), and the conversational rerank of
// 200 hits in 10 sessions of 20 turns against an in-memory document source.
//
//   build/conversation_bench [folder]
//
// The state files go to a fresh folder under the given one (default: the system's temporary
// folder), which should be on the local disk being measured. Prints the median and p99 per call.
// Targets: observe plus get under 5 ms median; the rerank under 1 ms median.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "index/conversational_rerank.hpp"
#include "query/classification.hpp"
#include "query/conversation_state.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using Clock = std::chrono::steady_clock;

struct Summary {
  double median_us;
  double p99_us;
};

// Times each call on its own and passes it its number, so a call can vary its input. calls must be
// at least 1, since the lookup below needs an element to read.
Summary measure(size_t calls, const std::function<void(size_t)>& call) {
  std::vector<double> micros;
  micros.reserve(calls);
  for (size_t i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the element at p times the count, rounded down and held to the last index: of 500 sorted
  // times the median is element 250 and p99 element 495, counting from 0.
  auto at = [&](double p) {
    return micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };
  return {at(0.50), at(0.99)};
}

// Serves documents from two maps filled beforehand, so the rerank is timed without any storage
// behind it. Lookups return copies.
class MemorySource final : public index::conversational_rerank::RerankDocSource {
 public:
  std::map<std::string, index::conversational_rerank::RerankDocView, std::less<>> docs;
  std::map<std::string, std::vector<std::string>, std::less<>> groups;

  std::optional<index::conversational_rerank::RerankDocView> rerank_doc(
      std::string_view doc_id) const override {
    auto it = docs.find(doc_id);
    if (it == docs.end()) return std::nullopt;
    return it->second;
  }
  // The filters are ignored; an unknown group gives an empty list, and members come in the order
  // they were added.
  std::vector<std::string> group_member_ids(
      std::string_view group_key, const std::map<std::string, std::string>&) const override {
    auto it = groups.find(group_key);
    return it == groups.end() ? std::vector<std::string>() : it->second;
  }
};

void bench_observe_get(const std::string& parent) {
  // mkdtemp overwrites the X's in place, so this string holds the real folder name afterwards, for
  // opening the store and for the removal at the end.
  std::string pattern = (std::filesystem::path(parent) / "kelvarin-conversation-XXXXXX").string();
  // A failure ends only this part; main goes on to the rerank.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  auto store = query::conversation_state::ConversationStateStore::open_under(pattern);
  const std::vector<std::string> docs = {"doc:memory:v2:a", "doc:memory:v2:b", "doc:memory:v2:c",
                                         "doc:memory:v2:d", "doc:memory:v2:e"};
  const std::vector<std::string> entities = {"Alice", "Bob", "the lake house"};
  // A fixed start that grows by one per call, so the turns are in time order whatever the clock
  // says.
  const uint64_t now = 1'700'000'000'000;
  size_t sink = 0;
  // Every call uses the same user and session, so one conversation is updated 500 times; observe
  // comes first so that get reads back the turn just recorded.
  const Summary s = measure(500, [&](size_t i) {
    store.observe("alice", "s1", "what did alice say about the lake house " + std::to_string(i),
                  docs, entities, std::string("2024-05-01"), now + i);
    const auto* state = store.get("alice", "s1", now + i);
    // Adding to a printed sum keeps the result in use; a null state adds nothing.
    sink += state ? state->turn_count : 0;
  });
  std::printf("observe + get (persistent, fsync): median %.1f us, p99 %.1f us  (sink %zu)\n",
              s.median_us, s.p99_us, sink);
  std::filesystem::remove_all(pattern);
}

void bench_rerank() {
  static constexpr const char* kWords[] = {
      "telescope", "lake",  "house",  "dinner", "meeting", "project", "deadline", "garden",
      "weekend",   "train", "ticket", "photo",  "concert", "recipe",  "birthday", "camera"};
  static constexpr const char* kSpeakers[] = {"Alice", "Bob", "Carol", "Dave"};
  Rng rng(33);
  MemorySource source;
  std::vector<index::model::SearchResult> hits;
  for (int g = 0; g < 10; ++g) {
    const std::string group = "session-" + std::to_string(g);
    for (int t = 0; t < 20; ++t) {
      const std::string id = group + ":turn-" + std::to_string(t);
      const char* speaker = kSpeakers[rng.below(std::size(kSpeakers))];
      std::string content = std::string(speaker) + ":";
      for (int w = 0; w < 20; ++w)
        content += std::string(" ") + kWords[rng.below(std::size(kWords))];
      if (rng.below(4) == 0) content += "?";
      // Sessions lie a day apart and turns a minute apart: turn 5 of session-2 gets
      // 2024-05-03T10:05:00Z, 20 characters that fit the buffer with the closing zero.
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2024-05-%02dT10:%02d:00Z", g + 1, t);
      source.docs[id] = {content, std::string(stamp), std::string(speaker)};
      source.groups[group].push_back(id);
      index::model::SearchResult hit;
      hit.doc_id = id;
      hit.group_id = group;
      // Scores are random and hits stay in turn order, so the input is not sorted by score.
      hit.score = static_cast<float>(rng.uniform() * 10.0);
      hits.push_back(std::move(hit));
    }
  }
  const std::vector<std::string> entities = {"Alice", "lake house"};
  size_t sink = 0;
  // The query is classified inside the timed call, so the figure includes that too. hits is passed
  // without a move because all 2000 calls reuse it.
  const Summary s = measure(2000, [&](size_t) {
    auto ranked = index::conversational_rerank::conversational_rerank(
        hits, source, query::classification::classify("and what did she say about the telescope?"),
        entities, {}, nullptr);
    sink += ranked.size();
  });
  std::printf("rerank of 200 hits in 10 groups of 20: median %.1f us, p99 %.1f us  (sink %zu)\n",
              s.median_us, s.p99_us, sink);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: conversation_bench [FOLDER]\n"
      "  Conversational recall: one turn recorded and read back with its state files in a fresh\n"
      "  folder under FOLDER (default: the system's temporary folder), and the conversational\n"
      "  rerank of 200 hits.\n");
  // Help is answered before the argument is taken as a folder name.
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const std::string parent = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  bench_observe_get(parent);
  bench_rerank();
  return 0;
}
