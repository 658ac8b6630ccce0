// The ingest path: source documents to records to one memory index, over generated Markdown.
//
//   build/ingest_bench [DOCUMENTS] [WORDS]     (default: 1000 documents of about 1000 words)
//
// Prints documents/s of build_query_snapshot under the default options (on the calling thread),
// then the time of each stage run on its own over the same documents (chunking, important terms,
// entities, temporal terms, claims, content hash, index build), the claim extraction's throughput
// in MB/s of chunk text, and the time to copy a temporal fact store of 100,000 facts. Targets: at
// least 300 documents/s, claims at least 20 MB/s, a store copy under 1 microsecond.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "facts/claim_extractor/claims.hpp"
#include "facts/temporal_fact.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/build.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"
#include "text/chunking.hpp"
#include "text/temporal/terms.hpp"

namespace {

using namespace kelvarin;  // NOLINT
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "the",     "memory", "index", "agent",   "query",   "store",   "session",  "build",
    "release", "cache",  "layer", "request", "window",  "budget",  "replica",  "shard",
    "with",    "before", "after", "when",    "every",   "single",  "stable",   "record",
    "plan",    "review", "token", "latency", "journal", "segment", "and",      "into",
    "from",    "over",   "under", "quietly", "team",    "deploy",  "rollback", "metrics"};
const char* const kNames[] = {"Storage Team", "Query Planner", "Alice Martin",
                              "Bob Stone",    "Release Train", "Cache Warmer"};
// First-person statements and dates, so that every stage has real work.
const char* const kStatements[] = {
    "I attended my cousin's wedding in June 5 last year.",
    "I bought a new bike yesterday.",
    "We moved the standup to 2024-03-05 two weeks ago.",
    "I completed the race at the Boston Marathon.",
    "I volunteered as a photographer at the conference, which was busy.",
    "On Friday I finally went to the concert.",
};

std::vector<records::source::SourceDocument> make_documents(size_t count, size_t words,
                                                            uint64_t seed) {
  bench::Rng rng(seed);
  std::vector<records::source::SourceDocument> docs;
  docs.reserve(count);
  for (size_t d = 0; d < count; ++d) {
    std::string text = fmt::format("# Notes {}\n\n", d);
    std::vector<std::string> headings = {fmt::format("Notes {}", d)};
    size_t written = 0;
    size_t section = 0;
    while (written < words) {
      if (written > 0 && rng.below(4) == 0) {
        headings.push_back(fmt::format("Section {} of {}", ++section, d));
        text += fmt::format("\n## {}\n\n", headings.back());
      }
      const size_t sentence = 8 + rng.below(12);
      for (size_t i = 0; i < sentence; ++i) {
        std::string word = kWords[rng.zipf(std::size(kWords))];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        text += ' ';
      }
      if (rng.below(3) == 0) text += fmt::format("with {} ", kNames[rng.below(std::size(kNames))]);
      text.back() = '.';
      text += ' ';
      written += sentence;
      if (rng.below(4) == 0) {
        text += kStatements[rng.below(std::size(kStatements))];
        text += ' ';
        written += 8;
      }
      if (rng.below(5) == 0) text += "\n\n";
    }
    records::source::SourceDocument doc =
        records::source::SourceDocument::with_stable_doc_id_from_source({
            .source = fmt::format("notes/{}.md", d),
            .content = std::move(text),
            .concept_ = fmt::format("notes-{}", d),
            .headings = std::move(headings),
            .timestamp = fmt::format("2024-{:02}-{:02}", 1 + d % 12, 1 + d % 28),
        });
    doc.filters = {{"turn_id", fmt::format("t{}", d)}};
    docs.push_back(std::move(doc));
  }
  return docs;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings of `work`.
template <typename F>
double best_of(int runs, F&& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: ingest_bench [DOCUMENTS [WORDS]]\n"
      "  The ingest path, source documents to records to one memory index, over DOCUMENTS\n"
      "  generated documents (default 1000) of about WORDS words (default 1000), then each\n"
      "  stage on its own.\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const size_t count = argc > 1 ? usage.count(argv[1], "DOCUMENTS", 1) : 1000;
  const size_t words = argc > 2 ? usage.count(argv[2], "WORDS", 1) : 1000;
  const std::vector<records::source::SourceDocument> docs = make_documents(count, words, 19);
  size_t bytes = 0;
  for (const records::source::SourceDocument& doc : docs)
    bytes += doc.content.size();
  std::printf("%zu documents, %.1f KB each on average\n\n", docs.size(),
              static_cast<double>(bytes) / static_cast<double>(docs.size()) / 1024.0);

  const pipeline::config::PipelineOptions options;
  size_t sink = 0;

  const double total = best_of(2, [&] {
    auto index = pipeline::build::build_query_snapshot(docs, options);
    if (!index.ok()) {
      std::fprintf(stderr, "build failed: %s\n", index.error().message().c_str());
      std::exit(1);
    }
    sink += index->doc_u32_to_id().size();
  });
  std::printf("build_query_snapshot: %.3f s, %.0f documents/s (target >= 300)\n\n", total,
              static_cast<double>(docs.size()) / total);

  const std::vector<records::Tier1DocInput> inputs =
      pipeline::build::source_documents_to_tier1_inputs(docs);
  const tier1::ImportantTermRanker& ranker = tier1::term_ranker_for(options.tier1_term_ranker);
  const auto [ner, term_ranker] = pipeline::build::extraction_identity(options);

  std::vector<records::DocRecord> records;
  auto entities = pipeline::build::rank_key_entities_batched(inputs, options);
  for (size_t i = 0; i < docs.size(); ++i) {
    records.push_back(pipeline::build::assemble_doc_record(
        docs[i], inputs[i], entities->at(inputs[i].id), ranker.rank_terms(inputs[i]), ner,
        term_ranker, options));
  }
  size_t chunk_bytes = 0;
  for (const records::DocRecord& r : records) {
    for (const records::SectionChunk& c : r.section_chunks)
      chunk_bytes += c.content.size();
  }

  struct Stage {
    const char* name;
    double seconds;
  };
  std::vector<Stage> stages;
  stages.push_back({"chunking", best_of(3, [&] {
                      for (const records::Tier1DocInput& in : inputs)
                        sink += text::chunking::chunk_document_sections(in.content, in.id).size();
                    })});
  stages.push_back({"important terms", best_of(3, [&] {
                      for (const records::Tier1DocInput& in : inputs)
                        sink += ranker.rank_terms(in).size();
                    })});
  stages.push_back({"entities", best_of(3, [&] {
                      sink += pipeline::build::rank_key_entities_batched(inputs, options)->size();
                    })});
  stages.push_back(
      {"temporal terms", best_of(3, [&] {
         for (const records::source::SourceDocument& d : docs)
           sink +=
               text::temporal::extract_temporal_terms(d.timestamp, d.content, d.headings).size();
       })});
  const double claims = best_of(3, [&] {
    for (const records::DocRecord& r : records)
      sink += facts::claim_extractor::extract_native_event_claims(r).size();
  });
  stages.push_back({"claims", claims});
  stages.push_back({"content hash", best_of(3, [&] {
                      for (const records::source::SourceDocument& d : docs)
                        sink += pipeline::build::doc_record_content_hash(d, options).size();
                    })});
  stages.push_back({"index build", best_of(1, [&] {
                      auto index = index::model::MemoryIndex::from_records_internal(records);
                      sink += index.doc_u32_to_id().size();
                    })});
  std::printf("%-16s %10s %14s\n", "stage", "seconds", "ms/document");
  for (const Stage& s : stages) {
    std::printf("%-16s %10.3f %14.3f\n", s.name, s.seconds,
                1000.0 * s.seconds / static_cast<double>(docs.size()));
  }
  std::printf("\nclaim extraction: %.1f MB/s of chunk text (target >= 20)\n",
              static_cast<double>(chunk_bytes) / claims / 1e6);

  // A store of 100,000 facts: 1,000 records of 100 claims each.
  std::vector<records::DocRecord> fact_records(1000);
  for (size_t i = 0; i < fact_records.size(); ++i) {
    fact_records[i].doc_id = fmt::format("doc:{}", i);
    fact_records[i].timestamp = fmt::format("2024-01-{:02}", 1 + i % 28);
    for (size_t k = 0; k < 100; ++k) {
      records::Claim c;
      c.subject = fmt::format("subject {}", k);
      c.predicate = "owns";
      c.object = fmt::format("thing {}", i);
      c.confidence = 0.5f;
      fact_records[i].top_claims.push_back(std::move(c));
    }
  }
  const facts::temporal_fact::TemporalFactStore store =
      facts::temporal_fact::TemporalFactStore::from_records(fact_records, {});
  constexpr int kCopies = 1'000'000;
  const double copies = best_of(3, [&] {
    for (int i = 0; i < kCopies; ++i) {
      const facts::temporal_fact::TemporalFactStore copy = store;
      sink += copy.facts().size() & 1;
    }
  });
  std::printf("fact store copy (%zu facts): %.1f ns (target < 1000)\n", store.facts().size(),
              copies / kCopies * 1e9);
  std::printf("\n(checksum %zu)\n", sink);
  return 0;
}
