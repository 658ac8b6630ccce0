// Memory index build versus load from its binary core, over generated records.
//
//   build/index_bench [RECORDS...]     (default: 10000 50000)
//
// For each corpus size and each way of holding the full-text index (none, a kept directory, in
// memory) it prints the build time, the core file's size, the load time (read, decode, rebuild
// of the derived tables) and build/load, in wall time and in process CPU time (the steadier of
// the two on a shared machine). The load should be at least 10x faster than the build
// without a full-text index and with a kept directory; in memory the load rebuilds the full-text
// index, so that ratio is only printed. Build time per record should not grow with the corpus.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "index/model/memory_index.hpp"
#include "records/document.hpp"
#include "support/usage.hpp"

namespace {

using kelvarin::index::model::LexicalBuild;
using kelvarin::index::model::MemoryIndex;
using kelvarin::records::Claim;
using kelvarin::records::DocRecord;
using kelvarin::records::SectionChunk;

// A vocabulary of pronounceable words, so that stemming and the key form do real work.
std::vector<std::string> make_vocabulary(std::mt19937& rng, size_t size) {
  static const char* syllables[] = {"ka", "lo", "mi",  "ter", "sun",  "ver", "ing", "dra", "pol",
                                    "ne", "ru", "sta", "gen", "tion", "ba",  "qui", "zor", "el"};
  std::vector<std::string> words;
  words.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k)
      w += syllables[rng() % std::size(syllables)];
    if (rng() % 5 == 0) w += "s";
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<DocRecord> make_records(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> vocab = make_vocabulary(rng, 20000);
  // Zipf-like word choice: a few words are everywhere, most are rare.
  auto word = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return vocab[static_cast<size_t>(std::pow(u, 3.0) * (vocab.size() - 1))];
  };
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  };
  std::vector<DocRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DocRecord r;
    r.doc_id = fmt::format("doc:{:016x}", (uint64_t{seed} << 40) ^ (i * 0x9E3779B97F4A7C15ull));
    r.source = fmt::format("memory/{}.md", i);
    r.timestamp = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
    r.group_id = fmt::format("session-{}", i % 50);
    r.filters = {{"user", fmt::format("u{}", i % 7)}, {"kind", i % 3 ? "note" : "fact"}};
    r.probable_topic = i % 2 ? "Engineering" : "music";
    r.doc_type_guess = "Note";
    const int chunks = 1 + static_cast<int>(rng() % 3);
    uint64_t line = 1;
    for (int c = 0; c < chunks; ++c) {
      SectionChunk ch;
      ch.heading = sentence(2);
      r.headings.push_back(ch.heading);
      ch.content = sentence(25) + "\n" + sentence(25) + "\n" + sentence(20);
      ch.start_line = line;
      ch.end_line = line + 2;
      line += 3;
      ch.chunk_id = fmt::format("chunk:{:08x}{:04x}{:04x}", i, c, seed);
      ch.key_entities = {word(), word()};
      ch.important_terms = {word(), word(), word()};
      if (!r.content.empty()) r.content += '\n';
      r.content += ch.content;
      r.section_chunks.push_back(std::move(ch));
    }
    if (i % 10 == 0) r.section_chunks.clear();  // some records get the synthetic chunk
    r.doc_length = r.content.size();
    for (int k = 0; k < 3; ++k) {
      kelvarin::records::Tier1Entity e;
      e.text = word();
      e.label = "ORG";
      e.source = "bench";
      r.key_entities.push_back(std::move(e));
      kelvarin::records::RankedTerm t;
      t.term = word();
      t.score = 1.0f;
      t.source = "bench";
      r.important_terms.push_back(std::move(t));
    }
    Claim claim;
    claim.subject = word();
    claim.predicate = i % 4 ? "uses" : "participated_in";
    claim.object = word();
    claim.confidence = 0.5f + static_cast<float>(i % 5) / 10.0f;
    r.top_claims.push_back(std::move(claim));
    records.push_back(std::move(r));
  }
  return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process, which a busy machine disturbs far less than wall time.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Way {
  const char* name;
  LexicalBuild lexical;
  bool directory;
  bool has_target;
};

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: index_bench [RECORDS...]\n"
      "  Memory index build against load from its binary core, over generated corpora of\n"
      "  RECORDS records each (default: 10000 50000).\n");
  usage.answer_help(argc, argv);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(usage.count(argv[i], "RECORDS", 1));
  if (sizes.empty()) sizes = {10000, 50000};

  const Way ways[] = {
      {"no full-text index", LexicalBuild::kSkip, false, true},
      {"kept lexical directory", LexicalBuild::kBuild, true, true},
      {"in-memory full-text index", LexicalBuild::kBuild, false, false},
  };
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / fmt::format("kelvarin-index-bench-{}", ::getpid());
  std::filesystem::create_directories(work);

  std::printf("%-28s %8s %10s %12s %10s %8s %11s %10s %9s %14s\n", "full-text", "records",
              "build s", "core bytes", "load s", "ratio", "build cpu s", "load cpu s", "cpu ratio",
              "build us/rec");
  bool ok = true;
  for (const Way& way : ways) {
    for (size_t size : sizes) {
      const std::vector<DocRecord> records = make_records(size, 7);
      std::optional<std::string> dir;
      if (way.directory) dir = (work / fmt::format("lexical-{}", size)).string();
      const std::string core = (work / fmt::format("core-{}.bin", size)).string();

      // The calls take their records by value; the copies are the bench's, not the timed work.
      std::vector<DocRecord> build_records = records;
      auto start = std::chrono::steady_clock::now();
      double cpu_start = cpu_seconds();
      MemoryIndex built = MemoryIndex::from_records_internal(
          std::move(build_records), {.lexical_directory = dir, .lexical_build = way.lexical});
      const double build_s = seconds_since(start);
      const double build_cpu_s = cpu_seconds() - cpu_start;
      if (way.lexical == LexicalBuild::kBuild && built.lexical() == nullptr) ok = false;
      if (auto st = built.save_binary_core(core); !st.ok()) {
        std::fprintf(stderr, "save failed: %s\n", st.error().message().c_str());
        return 1;
      }
      const auto core_bytes = std::filesystem::file_size(core);

      std::vector<DocRecord> load_records = records;
      start = std::chrono::steady_clock::now();
      cpu_start = cpu_seconds();
      auto loaded = MemoryIndex::load_with_binary_core(
          std::move(load_records), core, {.lexical_directory = dir, .lexical_build = way.lexical});
      const double load_s = seconds_since(start);
      const double load_cpu_s = cpu_seconds() - cpu_start;
      if (!loaded.ok()) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
        return 1;
      }
      const double ratio = build_s / load_s;
      const double cpu_ratio = build_cpu_s / load_cpu_s;
      std::printf("%-28s %8zu %10.3f %12ju %10.3f %7.1fx %11.3f %10.3f %8.1fx %14.1f%s\n", way.name,
                  size, build_s, static_cast<uintmax_t>(core_bytes), load_s, ratio, build_cpu_s,
                  load_cpu_s, cpu_ratio, build_s * 1e6 / size,
                  way.has_target && ratio < 10.0 ? "  (below the 10x target)" : "");
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (!ok) std::fprintf(stderr, "warning: some builds had no full-text index\n");
  return 0;
}
