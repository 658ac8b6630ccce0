// Parses about 10 MB of record-like JSON with the strict reader and with nlohmann::json::parse and
// prints the throughput of both. The input is generated deterministically, so runs compare.
//
//   build/json_bench [megabytes] [rounds]
//
// The first form measured is usually slower for the strict reader: its document is a few large
// blocks, and until the allocator keeps freed memory around every parse pays for fresh pages
// (page faults are costly on virtual machines). The later form shows the steady state.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

using kelvarin::common::json::Style;
using kelvarin::common::json::Writer;

class Rng {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  float unit() { return static_cast<float>(next() % 1000000) / 1000000.0f; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

const char* const kWords[] = {
    "memory",  "index",   "agent",     "session", "deploy",   "rollback", "incident", "query",
    "cache",   "release", "migration", "schema",  "latency",  "token",    "retry",    "config",
    "päivä",   "naïve",   "résumé",    "東京",    "数据",     "claim",    "evidence", "chunk",
    "heading", "doc",     "workspace", "graph",   "pipeline", "store",    "tier",     "score",
};

std::string words(Rng& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += rng.below(12) == 0 ? "\n" : " ";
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

void write_record(Writer& w, Rng& rng) {
  w.begin_object();
  w.key("doc_id").string(hex_id(rng, "doc:"));
  w.key("source").string("docs/" + words(rng, 2) + ".md");
  w.key("timestamp").string("2024-05-01T12:00:00Z");
  w.key("doc_length").u64(rng.next() % 100000);
  w.key("author_agent").null();
  w.key("group_id").string(hex_id(rng, "session:"));
  w.key("filters").begin_object();
  w.key("integration").string("claude-code");
  w.key("project_id").string(hex_id(rng, "p"));
  w.end_object();
  w.key("headings").begin_array();
  for (std::size_t i = 0, n = rng.below(5); i < n; ++i)
    w.string(words(rng, 3));
  w.end_array();
  w.key("key_entities").begin_array();
  for (std::size_t i = 0, n = rng.below(6); i < n; ++i) {
    w.begin_object();
    w.key("text").string(words(rng, 1));
    w.key("label").string("CONCEPT");
    w.key("start").u64(rng.below(5000));
    w.key("end").u64(rng.below(5000) + 5000);
    w.key("score").f32(rng.unit() * 10);
    w.key("source").string("heuristic-scored");
    w.end_object();
  }
  w.end_array();
  w.key("section_chunks").begin_array();
  for (std::size_t i = 0, n = 1 + rng.below(3); i < n; ++i) {
    w.begin_object();
    w.key("chunk_id").string(hex_id(rng, "chunk:"));
    w.key("heading").string(words(rng, 3));
    w.key("content").string(words(rng, 40 + rng.below(80)));
    w.key("start_line").u64(rng.below(300));
    w.key("end_line").u64(300 + rng.below(300));
    w.key("timestamp").null();
    w.key("key_entities").begin_array().string(words(rng, 1)).string(words(rng, 1)).end_array();
    w.key("important_terms").begin_array().string(words(rng, 2)).end_array();
    w.end_object();
  }
  w.end_array();
  w.key("embedding").begin_array();
  for (int i = 0; i < 16; ++i)
    w.f32(rng.unit() - 0.5f);
  w.end_array();
  w.key("top_claims").begin_array();
  w.begin_object();
  w.key("subject").string("user");
  w.key("predicate").string("participated_in");
  w.key("object").string(words(rng, 3));
  w.key("confidence").f32(0.82f);
  w.end_object();
  w.end_array();
  w.key("semantic_tags").begin_array().string("kind:runbook").string("scope:deploy").end_array();
  w.end_object();
}

std::string generate(std::size_t bytes, Style style) {
  Rng rng;
  std::string out;
  out.reserve(bytes + 4096);
  Writer w(out, style);
  w.begin_array();
  while (out.size() < bytes)
    write_record(w, rng);
  w.end_array();
  return out;
}

// The best of `rounds` timed runs after one untimed run (the first run of a process also pays for
// the allocator fetching fresh pages, which says little about either parser).
// `prepare` runs before each timed call, outside the timing.
template <typename P, typename F>
double best_seconds(int rounds, P&& prepare, F&& f) {
  prepare();
  f();
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  for (Style style : {Style::kCompact, Style::kPretty}) {
    std::string text = generate(megabytes << 20, style);
    double mb = static_cast<double>(text.size()) / (1 << 20);
    std::size_t sink = 0;
    auto check = [&](const kelvarin::Result<kelvarin::common::json::Document>& doc) {
      if (!doc.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", doc.error().message().c_str());
        std::exit(1);
      }
      sink += doc->root().size();
    };
    auto nothing = [] {};
    // The reader copies a borrowed text into the document...
    double copied = best_seconds(
        rounds, nothing, [&] { check(kelvarin::common::json::Document::parse(std::string_view(text))); });
    // ...and keeps a buffer handed over to it (a file read into a string) without copying.
    std::string buffer;
    double owned = best_seconds(
        rounds, [&] { buffer = text; },
        [&] { check(kelvarin::common::json::Document::parse(std::move(buffer))); });
    double theirs = best_seconds(rounds, nothing, [&] {
      auto tree = nlohmann::json::parse(text);
      sink += tree.size();
    });
    std::printf(
        "%-7s %.1f MB: strict reader %7.1f MB/s (handed buffer %7.1f MB/s)   "
        "nlohmann::json::parse %7.1f MB/s   (%zu)\n",
        style == Style::kCompact ? "compact" : "pretty", mb, mb / copied, mb / owned, mb / theirs,
        sink);
  }
  return 0;
}
