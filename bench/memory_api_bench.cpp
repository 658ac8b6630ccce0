// The memory API's hot paths: reads a batch body of add requests (ten messages each, about 10 MB)
// with the path-tracking reader and with nlohmann::json::parse, writes the requests back as journal
// lines, and computes request fingerprints of requests of ten 200-byte messages, all on one core.
// The input is generated deterministically, so runs compare.
//
//   build/memory_api_bench [megabytes] [rounds]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "records/memory_api/identity.hpp"
#include "records/memory_api/write.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::bench::Rng;
using kelvarin::records::memory_api::AddRequest;
using kelvarin::records::memory_api::Message;

const char* const kWords[] = {
    "memory", "index",   "agent",  "session", "deploy", "rollback", "incident", "query",
    "cache",  "release", "schema", "latency", "token",  "retry",    "config",   "päivä",
    "naïve",  "résumé",  "東京",   "数据",    "claim",  "evidence", "chunk",    "workspace",
};

std::string words(Rng& rng, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += rng.below(15) == 0 ? "\n" : " ";
    out += kWords[rng.below(std::size(kWords))];
    if (rng.below(40) == 0) out += " \"quoted\"\t";
  }
  return out;
}

std::string hex_id(Rng& rng, const char* prefix) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = prefix;
  for (int i = 0; i < 16; ++i)
    out += kHex[rng.below(16)];
  return out;
}

AddRequest request(Rng& rng, std::size_t message_bytes) {
  AddRequest r;
  r.request_id = hex_id(rng, "req-");
  r.user_id = hex_id(rng, "user-");
  r.session_id = hex_id(rng, "session-");
  for (int i = 0; i < 10; ++i) {
    Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    if (rng.below(2) == 0)
      m.timestamp = 1700000000000 + static_cast<std::int64_t>(rng.below(1u << 30));
    m.content = words(rng, message_bytes);
    if (rng.below(10) == 0) m.expires_at_ms = 1800000000000;
    if (rng.below(20) == 0) m.supersedes_id = hex_id(rng, "doc:memory:v2:");
    r.messages.push_back(std::move(m));
  }
  return r;
}

// The best of `rounds` timed runs after one untimed run.
template <typename F>
double best_seconds(int rounds, F&& f) {
  f();
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: memory_api_bench [MEGABYTES [ROUNDS]]\n"
      "  The memory API's hot paths over a batch body of about MEGABYTES of add requests\n"
      "  (default 10), each figure the best of ROUNDS (default 5).\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const std::size_t megabytes = argc > 1 ? usage.count(argv[1], "MEGABYTES", 1, 1 << 20) : 10;
  const int rounds = argc > 2 ? usage.count_int(argv[2], "ROUNDS", 1) : 5;

  Rng rng(42);
  std::vector<AddRequest> requests;
  std::size_t bytes = 0;
  while (bytes < (megabytes << 20)) {
    requests.push_back(request(rng, 20 + rng.below(400)));
    std::string one;
    kelvarin::records::memory_api::append_json(one,
                                               std::span<const AddRequest>(&requests.back(), 1));
    bytes += one.size();
  }
  std::string body;
  kelvarin::records::memory_api::append_json(body, requests);
  const double mb = static_cast<double>(body.size()) / (1 << 20);

  // The two readers take turns, so that both meet the allocator in the same state (until it keeps
  // freed memory around, every read also pays for fresh pages, costly on virtual machines).
  std::size_t sink = 0;
  double reading = 1e300;
  double theirs = 1e300;
  for (int round = 0; round < rounds; ++round) {
    reading =
        std::min(reading, best_seconds(1, [&] {
                   auto read = kelvarin::records::memory_api::add_requests_from_json(body);
                   if (!read.ok()) {
                     std::fprintf(stderr, "read failed: %s\n", read.error().message().c_str());
                     std::exit(1);
                   }
                   sink += read->size();
                 }));
    theirs = std::min(theirs, best_seconds(1, [&] {
                        auto tree = nlohmann::json::parse(body);
                        sink += tree.size();
                      }));
  }
  std::printf(
      "batch body %.1f MB, %zu requests: path-tracking reader %7.1f MB/s   "
      "nlohmann::json::parse %7.1f MB/s\n",
      mb, requests.size(), mb / reading, mb / theirs);

  // One journal line per accepted request.
  std::string journal;
  journal.reserve(body.size() + requests.size() * 4);
  const double writing = best_seconds(rounds, [&] {
    journal.clear();
    for (const AddRequest& r : requests) {
      kelvarin::records::memory_api::append_json(journal, std::span<const AddRequest>(&r, 1));
      journal += '\n';
    }
  });
  std::printf("journal lines %.1f MB: writer %7.1f MB/s\n",
              static_cast<double>(journal.size()) / (1 << 20),
              static_cast<double>(journal.size()) / (1 << 20) / writing);

  // Fingerprints of requests of ten 200-byte messages.
  constexpr std::size_t kFingerprints = 10000;
  Rng fingerprint_rng(7);
  std::vector<AddRequest> small;
  for (int i = 0; i < 64; ++i)
    small.push_back(request(fingerprint_rng, 200));
  const double fingerprinting = best_seconds(rounds, [&] {
    for (std::size_t i = 0; i < kFingerprints; ++i) {
      const AddRequest& r = small[i % small.size()];
      sink += kelvarin::records::memory_api::request_fingerprint(r.session_id, r.messages)->size();
    }
  });
  std::printf("request fingerprints (10 messages of 200 bytes): %9.0f fingerprints/s   (%zu)\n",
              kFingerprints / fingerprinting, sink);
  return 0;
}
