// A user's search over a large segmented store: whatever segments the rest of the corpus puts
// first for a word, the user's own memories holding it are found, and nobody else's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/store/open_options.hpp"
#include "records/memory_api/search.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/memory_service_fixture.hpp"

namespace kelvarin::services::scale_search_testing {
namespace {

namespace memory_api = records::memory_api;
using records::source::SourceDocument;

constexpr size_t kUsers = 50;
constexpr size_t kSessionsPerUser = 20;
constexpr size_t kMemoriesPerSession = 20;  // 50 x 20 x 20 = 20,000 memories
constexpr size_t kVocabulary = 40;
constexpr size_t kWordsPerUser = 20;
constexpr uint64_t kTopK = 10;

// Edit distance with swaps of neighbours, as the fuzzy clauses count it.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Made-up words that no stemmer changes, that no other word of the corpus is a prefix of and
// that no fuzzy clause confuses with another.
std::vector<std::string> vocabulary() {
  static constexpr std::string_view kConsonants = "bdfgmnrtv";
  static constexpr std::string_view kVowels = "aiou";
  static constexpr std::string_view kEndings = "kpxz";
  const std::vector<std::string> filler = {"note", "session", "plans", "talked", "about", "and"};
  std::vector<std::string> words;
  // Every consonant-vowel-consonant-vowel-ending word, in mixed-radix order.
  const size_t combinations =
      kConsonants.size() * kVowels.size() * kConsonants.size() * kVowels.size() * kEndings.size();
  for (size_t n = 0; n < combinations && words.size() < kVocabulary; ++n) {
    size_t rest = n;
    const auto digit = [&rest](std::string_view letters) {
      const char letter = letters[rest % letters.size()];
      rest /= letters.size();
      return letter;
    };
    std::string word;
    word += digit(kConsonants);
    word += digit(kVowels);
    word += digit(kConsonants);
    word += digit(kVowels);
    word += digit(kEndings);
    const auto close = [&](const std::string& other) { return edit_distance(word, other) < 3; };
    if (std::none_of(words.begin(), words.end(), close) &&
        std::none_of(filler.begin(), filler.end(), close)) {
      words.push_back(std::move(word));
    }
  }
  return words;
}

struct Corpus {
  std::vector<SourceDocument> documents;
  // (user, word) to the ids of the user's memories holding the word, by session.
  std::map<std::pair<size_t, std::string>, std::map<std::string, std::set<std::string>>> holders;
};

std::string user_name(size_t user) {
  return fmt::format("user-{:02}", user);
}

// Every user writes 20 sessions of 20 memories. Each of a user's 20 words (out of 40 shared by
// all users, so that every word sits in some 70 segments) is written into 1 to 3 memories of 1
// to 3 of the user's sessions.
Corpus corpus() {
  const std::vector<std::string> words = vocabulary();
  // (user, session, memory) to the words written into it.
  std::map<std::array<size_t, 3>, std::vector<std::string>> placed;
  for (size_t user = 0; user < kUsers; ++user) {
    for (size_t k = 0; k < kWordsPerUser; ++k) {
      const std::string& word = words[(user + k) % kVocabulary];
      const size_t sessions = 1 + (user + k) % 3;
      for (size_t j = 0; j < sessions; ++j) {
        const size_t session = (k + 7 * j) % kSessionsPerUser;
        const size_t memories = 1 + (user + k + j) % 3;
        for (size_t i = 0; i < memories; ++i) {
          const size_t memory = (3 * k + 5 * j + 7 * i) % kMemoriesPerSession;
          placed[{user, session, memory}].push_back(word);
        }
      }
    }
  }
  Corpus out;
  out.documents.reserve(kUsers * kSessionsPerUser * kMemoriesPerSession);
  for (size_t user = 0; user < kUsers; ++user) {
    for (size_t session = 0; session < kSessionsPerUser; ++session) {
      const std::string session_id = fmt::format("s-{:02}-{:02}", user, session);
      for (size_t memory = 0; memory < kMemoriesPerSession; ++memory) {
        std::string text =
            fmt::format("note {} of session {}: we talked about plans", memory, session);
        std::string doc_id = fmt::format("m-{:02}-{:02}-{:02}", user, session, memory);
        const auto found = placed.find({user, session, memory});
        if (found != placed.end()) {
          for (const std::string& word : found->second) {
            text += " and " + word;
            out.holders[{user, word}][session_id].insert(doc_id);
          }
        }
        out.documents.push_back(testing::memory_document(std::move(doc_id), user_name(user),
                                                         session_id, std::move(text)));
      }
    }
  }
  return out;
}

// Every user's search for each of their words returns their memories holding it: all of them, two
// at most from one session (a word sits in at most 3 sessions, so fewer than top_k are due), and
// no other memory.
void expect_every_user_finds_their_words(const MemoryService& service, const Corpus& corpus,
                                         std::string_view path) {
  size_t searches = 0;
  for (const auto& [key, sessions] : corpus.holders) {
    const auto& [user, word] = key;
    memory_api::SearchRequest request;
    request.query = word;
    request.user_id = user_name(user);
    request.top_k = kTopK;
    auto found = service.reads().search_cached(request);
    ASSERT_TRUE(found.ok()) << path << ": " << found.error().to_string();
    ++searches;

    size_t due = 0;
    std::set<std::string> holding;
    for (const auto& [session, ids] : sessions) {
      due += std::min<size_t>(ids.size(), 2);
      holding.insert(ids.begin(), ids.end());
    }
    due = std::min<size_t>(due, kTopK);
    const std::string name = fmt::format("{}: {} searching {}", path, request.user_id, word);
    std::map<std::string, size_t> per_session;
    for (const memory_api::SearchMemory& hit : *found) {
      EXPECT_EQ(hit.user_id, request.user_id) << name << " got " << hit.id;
      EXPECT_TRUE(holding.contains(hit.id)) << name << " got " << hit.id;
      if (hit.session_id) ++per_session[*hit.session_id];
    }
    for (const auto& [session, count] : per_session)
      EXPECT_LE(count, 2u) << name << " in " << session;
    EXPECT_EQ(found->size(), due) << name;
  }
  EXPECT_EQ(searches, kUsers * kWordsPerUser) << path;
}

TEST(MemoryScaleSearchTest, EveryUserFindsTheirMemoriesAmongThousands) {
  const Corpus seeded = corpus();
  ASSERT_EQ(seeded.documents.size(), 20'000u);
  // Seeded through the store as the other service tests seed: adding 20,000 requests one by one
  // through the service would only slow the test down.
  MemoryService service =
      testing::memory_service_of(seeded.documents, pipeline::store::segmented_store_options());
  expect_every_user_finds_their_words(service, seeded, "user filter");

  // Once a memory can expire, every search keeps to the allow-list of the user's visible
  // memories: the same memories must come back through it.
  SourceDocument expiring = seeded.documents.front();
  expiring.doc_id = "m-expiring";
  expiring.group_id = "s-expiring";
  expiring.content = "user: a reminder that lapses";
  expiring.filters["request_id"] = "req-m-expiring";
  expiring.filters["expires_at_ms"] = "99999999999999";
  service.upsert(std::move(expiring));
  const Status flushed = service.flush();
  ASSERT_TRUE(flushed.ok()) << flushed.error().to_string();
  expect_every_user_finds_their_words(service, seeded, "allow-list");
}

// What a user's search may see is worked out per published snapshot: a memory in a new session
// is found once published, with and without an allow-list.
TEST(MemoryScaleSearchTest, ANewSessionIsSearchedOncePublished) {
  MemoryService service = testing::memory_service_of(
      {testing::memory_document("a1", "alice", "s1", "kayak trip on the lake"),
       testing::memory_document("a2", "alice", "s2", "notes about the kitchen"),
       testing::memory_document("b1", "bob", "s3", "kayak paddles for sale")},
      pipeline::store::segmented_store_options());
  memory_api::SearchRequest request;
  request.query = "kayak";
  request.user_id = "alice";
  request.top_k = 10;
  const auto found_ids = [&] {
    auto found = service.reads().search_cached(request);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::set<std::string> ids;
    if (found.ok()) {
      for (const memory_api::SearchMemory& hit : *found)
        ids.insert(hit.id);
    }
    return ids;
  };
  EXPECT_EQ(found_ids(), (std::set<std::string>{"a1"}));

  service.upsert(testing::memory_document("a3", "alice", "s4", "a second kayak outing"));
  ASSERT_TRUE(service.flush().ok());
  EXPECT_EQ(found_ids(), (std::set<std::string>{"a1", "a3"}));

  // An expiring memory puts every search on the allow-list path.
  SourceDocument expiring =
      testing::memory_document("a4", "alice", "s5", "kayak rental until friday");
  expiring.filters["expires_at_ms"] = "99999999999999";
  service.upsert(std::move(expiring));
  ASSERT_TRUE(service.flush().ok());
  EXPECT_EQ(found_ids(), (std::set<std::string>{"a1", "a3", "a4"}));
}

}  // namespace
}  // namespace kelvarin::services::scale_search_testing
