// The memory service's write and read paths over stores of generated memories.
//
//   build/memory_service_bench [MEMORIES...]   (default: 10000 100000)
//
// For each size, once in memory and once file-backed (a store directory under the temporary
// folder), a store in the resident's segmented layout is filled with that many memories of 10
// users (requests of 2 messages, 20 requests to a session), then timed:
//   - add_batch: 1,000 requests of 2 messages through the service (documents, one flush,
//     receipts, audit lines), per message, beside the store work it rests on: the same number of
//     prepared documents upserted and published with one refresh ("store");
//   - add: one request of 2 messages, beside one refresh of 2 upserted documents plus two fsyncs
//     of a file in the store directory (file-backed only; in memory, beside the refresh alone);
//   - get: the p50 of 1,000 lookups of random memories;
//   - list: the p50 of 20 pages of 100 of one user's memories.
//   - search (in memory only): search_cached of 3-word queries of random users, top_k 10, p50 and
//     p99 over 1,000 queries, beside the same queries without a user (unfiltered), in 3 rounds
//     side by side; again (3 rounds, the user's search) once 1,000 memories are superseded and
//     1,000 more can expire (the search then keeps to an allow-list of the user's visible
//     memories, checked against one built afresh); and a session's follow-up questions (a fetch of
//     200, reranked), with and without hidden memories.
// Targets: add_batch within 1.5x of the store work per message; get p50 under 50 µs; a list page
// under 20 ms at 100,000; a file-backed add within 2x of its refresh plus two fsyncs; search p50
// under 1.5 ms and p99 under 8 ms; a user's search p50 within 1.2x of the unfiltered one, and with
// hidden memories within 1.5x of none; follow-up p50 under 4 ms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory_api = kelvarin::records::memory_api;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10;
constexpr int kRequestsPerSession = 20;
constexpr int kBatchRequests = 1000;

const char* const kTopics[] = {"garden",  "chess",    "bike",   "piano", "kayak",
                               "library", "mountain", "coffee", "train", "recipe"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Request `n` of the generator: its user, session and two messages are fixed by `n`.
memory_api::AddRequest request(uint64_t n, std::string_view tag) {
  memory_api::AddRequest r;
  const uint64_t user = n % kUsers;
  r.user_id = fmt::format("user-{}", user);
  r.request_id = fmt::format("{}-{}", tag, n);
  r.session_id = fmt::format("session-{}-{}", user, n / kUsers / kRequestsPerSession);
  const char* topic = kTopics[(n * 7) % std::size(kTopics)];
  r.messages.push_back({"user", 1'700'000'000'000 + static_cast<int64_t>(n) * 1000,
                        fmt::format("Note {}: I spent the afternoon on my {} project.", n, topic),
                        std::nullopt, std::nullopt});
  r.messages.push_back(
      {"assistant", std::nullopt,
       fmt::format("Understood, your {} project took the afternoon ({}).", topic, n), std::nullopt,
       std::nullopt});
  return r;
}

using kelvarin::bench::check;

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * fraction))];
}

double percentile50(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

// `with_user` off: the same question asked without a user, over every user's memories.
memory_api::SearchRequest search_request(std::mt19937_64& random, bool with_user = true) {
  // Every user of the generator writes about one topic; the question is about it.
  memory_api::SearchRequest r;
  const uint64_t user = random() % kUsers;
  const char* topic = kTopics[(user * 7) % std::size(kTopics)];
  const char* const kWords[] = {"afternoon", "project", "spent", "understood", "note"};
  r.query = fmt::format("{} {} {}", topic, kWords[random() % 5], kWords[random() % 5]);
  if (with_user) r.user_id = fmt::format("user-{}", user);
  r.top_k = 10;
  return r;
}

struct Latency {
  double p50_ms = 0;
  double p99_ms = 0;
};

Latency search_latency(const MemoryService& service, uint64_t seed, bool with_user = true) {
  std::mt19937_64 random(seed);
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    const memory_api::SearchRequest r = search_request(random, with_user);
    const auto start = Clock::now();
    auto found = service.reads().search_cached(r);
    ms.push_back(ms_since(start));
    check(found, "search");
    if (found->empty()) {
      std::fprintf(stderr, "search found nothing for %s\n", r.query.c_str());
      std::exit(1);
    }
  }
  return {percentile(ms, 0.5), percentile(ms, 0.99)};
}

// The cached allow-list must answer as one built for the search alone.
void check_allow_list(const MemoryService& service) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 50; ++i) {
    const memory_api::SearchRequest r = search_request(random);
    auto found = service.reads().search_cached(r);
    check(found, "search");
    const MemoryService::FilterMap filters = {{"memory_user_id", r.user_id}};
    const std::set<std::string> visible = service.reads().visible_doc_ids_matching(filters);
    const kelvarin::query::DocIdSet allowed(visible.begin(), visible.end());
    auto hits = service.reads().search_with_filters_cached_and_allowed_doc_ids(
        r.query, r.user_id, std::nullopt, r.top_k, filters, std::nullopt, &allowed);
    check(hits, "search with a fresh allow-list");
    const std::vector<kelvarin::records::memory_api::SearchMemory> fresh =
        service.reads().format_search_response(*hits);
    bool same = fresh.size() == found->size();
    for (size_t k = 0; same && k < fresh.size(); ++k)
      same = fresh[k].id == (*found)[k].id && fresh[k].score == (*found)[k].score;
    if (!same) {
      std::fprintf(stderr, "the cached allow-list answers %s differently\n", r.query.c_str());
      std::exit(1);
    }
  }
}

// The p50 of a session's follow-up questions: the first question opens it, the others follow it
// up (a fetch of 200, reranked).
double follow_up_latency(const MemoryService& service, const std::string& session) {
  std::vector<double> follow_ms;
  for (int i = 0; i < 200; ++i) {
    memory_api::SearchRequest r;
    r.user_id = "user-5";  // writes about the library
    r.session_id = session;
    r.top_k = 10;
    r.query = i == 0 ? std::string("my library project afternoon")
                     : fmt::format("what about the {} note?", i % 2 == 0 ? "library" : "project");
    const auto start = Clock::now();
    auto found = service.reads().search_cached(r);
    if (i > 0) follow_ms.push_back(ms_since(start));
    check(found, "follow-up");
  }
  return percentile50(follow_ms);
}

// The unfiltered and the user's search side by side, round after round; the rounds' p50s and
// their ratio, and the median round.
struct SideBySide {
  Latency unfiltered;
  Latency filtered;
};

SideBySide compare_user_search(const MemoryService& service) {
  std::vector<SideBySide> rounds;
  for (int round = 0; round < 3; ++round) {
    SideBySide r;
    r.unfiltered = search_latency(service, 3, false);
    r.filtered = search_latency(service, 3, true);
    std::printf(
        "%-6s %8s  round %d: unfiltered p50 %6.3f ms p99 %6.3f ms; user p50 %6.3f ms "
        "p99 %6.3f ms (%.2fx)\n",
        "memory", "", round + 1, r.unfiltered.p50_ms, r.unfiltered.p99_ms, r.filtered.p50_ms,
        r.filtered.p99_ms, r.filtered.p50_ms / r.unfiltered.p50_ms);
    rounds.push_back(r);
  }
  std::sort(rounds.begin(), rounds.end(), [](const SideBySide& a, const SideBySide& b) {
    return a.filtered.p50_ms / a.unfiltered.p50_ms < b.filtered.p50_ms / b.unfiltered.p50_ms;
  });
  return rounds[rounds.size() / 2];
}

void run_search(MemoryService& service, uint64_t fill_requests) {
  const SideBySide open = compare_user_search(service);
  const Latency plain = open.filtered;
  std::printf("%-6s %8s  user search p50 %.2fx the unfiltered one (median round; target 1.2x)\n",
              "memory", "", open.filtered.p50_ms / open.unfiltered.p50_ms);
  const double follow_ms = follow_up_latency(service, "bench-plain");

  // 1,000 memories superseded and 1,000 that expire in a day.
  std::vector<memory_api::AddRequest> hiding;
  const int64_t tomorrow_ms =
      kelvarin::common::clock::unix_millis(kelvarin::common::clock::now()) + 86'400'000;
  for (uint64_t i = 0; i < 2000; ++i) {
    memory_api::AddRequest r = request(i * (fill_requests / 2000), "hide");
    r.messages.resize(1);
    if (i % 2 == 0) {
      const memory_api::AddRequest old = request(i * (fill_requests / 2000), "fill");
      r.messages[0].supersedes_id = memory_api::memory_document_id(old.user_id, old.request_id, 0);
    } else {
      r.messages[0].expires_at_ms = static_cast<uint64_t>(tomorrow_ms);
    }
    hiding.push_back(std::move(r));
  }
  for (const memory_api::AddRequest& r : hiding)
    check(service.add_unpublished(r), "hide");
  check(service.flush(), "hide flush");
  check_allow_list(service);
  // The user's search only: without a user the allow-list holds every visible memory.
  std::vector<Latency> hidden_rounds;
  for (int round = 0; round < 3; ++round) {
    hidden_rounds.push_back(search_latency(service, 3));
    std::printf("%-6s %8s  hidden round %d: user p50 %6.3f ms p99 %6.3f ms\n", "memory", "",
                round + 1, hidden_rounds.back().p50_ms, hidden_rounds.back().p99_ms);
  }
  std::sort(hidden_rounds.begin(), hidden_rounds.end(),
            [](const Latency& a, const Latency& b) { return a.p50_ms < b.p50_ms; });
  const Latency hidden = hidden_rounds[1];

  const double hidden_follow_ms = follow_up_latency(service, "bench-hidden");
  std::printf(
      "%-6s %8s  search p50 %6.3f ms p99 %6.3f ms; hidden p50 %6.3f ms p99 %6.3f ms "
      "(%.2fx; target 1.5x)\n",
      "memory", "", plain.p50_ms, plain.p99_ms, hidden.p50_ms, hidden.p99_ms,
      hidden.p50_ms / plain.p50_ms);
  std::printf("%-6s %8s  follow-up p50 %6.3f ms; hidden %6.3f ms\n", "memory", "", follow_ms,
              hidden_follow_ms);
}

void fsync_twice(const fs::path& dir) {
  const fs::path path = dir / "bench-fsync.tmp";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (int i = 0; i < 2; ++i) {
    (void)!::write(fd, "x\n", 2);
    ::fsync(fd);
  }
  ::close(fd);
  fs::remove(path);
}

void run(uint64_t memories, const std::optional<fs::path>& dir) {
  const char* mode = dir ? "file" : "memory";
  auto opened =
      dir ? MemoryService::at_path(*dir, kelvarin::pipeline::store::segmented_store_options())
          : kelvarin::Result<MemoryService>(
                MemoryService::new_(kelvarin::pipeline::store::IndexStore::new_(
                    kelvarin::pipeline::store::segmented_store_options())));
  check(opened, "open");
  MemoryService& service = *opened;

  // Filled without a flush per request: the fill is not what is measured.
  const auto fill_start = Clock::now();
  const uint64_t fill_requests = memories / 2;
  for (uint64_t n = 0; n < fill_requests; ++n)
    check(service.add_unpublished(request(n, "fill")), "fill");
  check(service.flush(), "fill flush");
  const double fill_ms = ms_since(fill_start);

  // The store work of a batch: prepared documents upserted, one refresh.
  std::vector<memory_api::AddRequest> twin;
  for (int i = 0; i < kBatchRequests; ++i)
    twin.push_back(request(fill_requests + i, "store"));
  std::vector<kelvarin::records::source::SourceDocument> documents;
  for (const memory_api::AddRequest& r : twin) {
    auto prepared = service.prepare_add(r);
    check(prepared, "prepare");
    for (auto& document : prepared->documents)
      documents.push_back(std::move(document));
  }
  const auto store_start = Clock::now();
  for (auto& document : documents)
    service.upsert(std::move(document));
  check(service.flush(), "store flush");
  const double store_ms = ms_since(store_start);

  std::vector<memory_api::AddRequest> batch;
  for (int i = 0; i < kBatchRequests; ++i)
    batch.push_back(request(fill_requests + kBatchRequests + i, "batch"));
  const auto batch_start = Clock::now();
  check(service.add_batch(batch), "add_batch");
  const double batch_ms = ms_since(batch_start);
  const double messages = 2.0 * kBatchRequests;

  // One add beside one refresh of two documents (and two fsyncs when file-backed).
  auto refresh_pair = [&](uint64_t n) {
    auto prepared = service.prepare_add(request(n, "pair"));
    check(prepared, "prepare pair");
    const auto start = Clock::now();
    for (auto& document : prepared->documents)
      service.upsert(std::move(document));
    check(service.flush(), "pair flush");
    if (dir) fsync_twice(*dir);
    return ms_since(start);
  };
  const uint64_t next = fill_requests + 2 * kBatchRequests;
  std::vector<double> baseline_ms, add_ms;
  for (int rep = 0; rep < 5; ++rep) {
    baseline_ms.push_back(refresh_pair(next + 2 * rep));
    const auto start = Clock::now();
    check(service.add(request(next + 2 * rep + 1, "one")), "add");
    add_ms.push_back(ms_since(start));
  }

  // Reads.
  std::mt19937_64 random(7);
  std::vector<double> get_us;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t n = random() % fill_requests;
    const memory_api::AddRequest r = request(n, "fill");
    memory_api::GetRequest get;
    get.user_id = r.user_id;
    get.memory_id = memory_api::memory_document_id(r.user_id, r.request_id, random() % 2);
    const auto start = Clock::now();
    auto record = service.reads().get(get);
    get_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!record.ok() || !*record) {
      std::fprintf(stderr, "get found nothing for %s\n", get.memory_id.c_str());
      std::exit(1);
    }
  }
  std::vector<double> list_ms;
  std::optional<std::string> cursor;
  for (int i = 0; i < 20; ++i) {
    memory_api::ListRequest list;
    list.user_id = "user-3";
    list.limit = 100;
    list.cursor = cursor;
    const auto start = Clock::now();
    auto page = service.reads().list(list);
    list_ms.push_back(ms_since(start));
    check(page, "list");
    cursor = page->next_cursor;
  }

  const double per_message_batch = batch_ms / messages;
  const double per_message_store = store_ms / messages;
  const double add_p50 = percentile50(add_ms);
  const double base_p50 = percentile50(baseline_ms);
  std::printf("%-6s %8llu  fill %9.0f ms  add_batch %7.3f ms/msg  store %7.3f ms/msg  (%.2fx)\n",
              mode, static_cast<unsigned long long>(service.reads().docs_count()), fill_ms,
              per_message_batch, per_message_store, per_message_batch / per_message_store);
  std::printf(
      "%-6s %8s  add %8.2f ms  refresh%s %8.2f ms  (%.2fx)  get p50 %6.1f us  "
      "list p50 %7.2f ms\n",
      mode, "", add_p50, dir ? "+2 fsync" : "", base_p50, add_p50 / base_p50, percentile50(get_us),
      percentile50(list_ms));
  if (!dir) run_search(service, fill_requests);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: memory_service_bench [MEMORIES...]\n"
      "  The memory service's write and read paths over stores of MEMORIES generated memories\n"
      "  each (default: 10000 100000), in memory and file-backed.\n");
  usage.answer_help(argc, argv);
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(usage.count(argv[i], "MEMORIES", 1));
  if (sizes.empty()) sizes = {10000, 100000};
  for (uint64_t size : sizes) {
    run(size, std::nullopt);
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("kelvarin-memory-bench-{}-{}", ::getpid(), size);
    fs::remove_all(dir);
    run(size, dir);
    fs::remove_all(dir);
  }
  return 0;
}
