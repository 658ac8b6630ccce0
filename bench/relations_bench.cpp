// Speed of the semantic relation store over a memory of 10,000 generated documents (two or three
// claims each over about 200 claim keys, some explicit supersedes filters): the full build, the
// incremental update after 1, 10 and 100 changed documents, and a copy of the store (what every
// published read view takes).
//
//   build/relations_bench
//
// Updates are timed twice: with a copy of the store held elsewhere, as a published read view
// holds one (the update then copies the shared chunks it changes), and with the store held alone.
// Each figure is the median of several runs; everything comes from fixed seeds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "facts/semantic_relations/store.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;
using facts::semantic_relations::DocumentMap;
using facts::semantic_relations::SemanticRelationStore;

constexpr size_t kDocuments = 10'000;
constexpr size_t kSubjects = 100;  // two predicates each: 200 claim keys

const char* const kValues[] = {"postgres", "mysql", "redis",  "sqlite", "kafka",  "rabbitmq",
                               "alice",    "bob",   "carol",  "dave",   "erin",   "frank",
                               "grafana",  "loki",  "tempo",  "vault",  "consul", "nomad",
                               "etcd",     "minio", "ceph",   "nginx",  "envoy",  "caddy",
                               "rust",     "go",    "python", "java",   "kotlin", "swift"};
constexpr size_t kValueCount = std::size(kValues);

std::string sentence(Rng& rng) {
  const std::string subject = fmt::format("service {}", rng.below(kSubjects));
  const char* value = kValues[rng.below(kValueCount)];
  const char* other = kValues[rng.below(kValueCount)];
  const bool owner = rng.below(2) == 0;
  switch (rng.below(8)) {
    case 0:
      return owner ? fmt::format("The {} team owns the {}, no longer {}.", value, subject, other)
                   : fmt::format("We now use {} for the {}, no longer {}.", value, subject, other);
    case 1:
      return owner ? fmt::format("The {} team is responsible for the {} instead of {}.", value,
                                 subject, other)
                   : fmt::format("We use {} for the {} instead of {}.", value, subject, other);
    default:
      return owner ? fmt::format("The {} team owns the {}.", value, subject)
                   : fmt::format("We use {} for the {}.", value, subject);
  }
}

records::source::SourceDocument make_document(Rng& rng, size_t index, size_t version) {
  records::source::SourceDocument d;
  d.doc_id = fmt::format("doc:{:016x}", rng.next());
  d.source = fmt::format("kelvarin://memory/{}", index);
  for (size_t i = 0, n = 2 + rng.below(2); i < n; ++i) {
    if (i > 0) d.content += ' ';
    d.content += sentence(rng);
  }
  const uint64_t minute = (index * 37 + version * 100'003) % (366 * 24 * 60);
  d.timestamp = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00Z", 1 + minute / (31 * 24 * 60) % 12,
                            1 + minute / (24 * 60) % 28, minute / 60 % 24, minute % 60);
  d.doc_length = d.content.size();
  return d;
}

struct Corpus {
  DocumentMap documents;
  std::vector<std::string> ids;  // in generation order
};

Corpus make_corpus() {
  Rng rng(20240501);
  Corpus corpus;
  for (size_t i = 0; i < kDocuments; ++i) {
    records::source::SourceDocument d = make_document(rng, i, 0);
    // About one in fifty memories explicitly replaces an earlier one.
    if (!corpus.ids.empty() && rng.below(50) == 0)
      d.filters["supersedes_id"] = corpus.ids[rng.below(corpus.ids.size())];
    corpus.ids.push_back(d.doc_id);
    corpus.documents.emplace(d.doc_id, std::move(d));
  }
  return corpus;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: relations_bench\n"
      "  The semantic relation store over 10,000 generated documents: full build,\n"
      "  incremental updates and a copy of the store.\n");
  usage.answer_help(argc, argv);
  if (argc > 1) usage.fail();
  Corpus corpus = make_corpus();
  const facts::semantic_relations::SemanticRelationSettings settings;

  std::vector<double> builds;
  std::optional<SemanticRelationStore> built;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto store = SemanticRelationStore::try_from_documents(corpus.documents, settings);
    builds.push_back(milliseconds_since(start));
    if (!store.ok()) {
      std::fprintf(stderr, "build failed: %s\n", store.error().message().c_str());
      return 1;
    }
    built = std::move(store).value();
  }
  SemanticRelationStore store = std::move(*built);
  const double full_ms = median(builds);
  std::printf("documents %zu, claims %zu, relations %zu (explicit %zu), superseded %zu\n",
              corpus.documents.size(), store.claims().size(), store.relations().size(),
              store.explicit_relations().size(), store.superseded_document_ids().size());
  std::printf("%-44s %10.3f ms\n", "try_from_documents", full_ms);

  Rng rng(7);
  size_t version = 1;
  for (const bool shared : {true, false}) {
    for (const size_t changed_count : {1, 10, 100}) {
      std::vector<double> times;
      for (int run = 0; run < 21; ++run) {
        std::vector<std::string> changed;
        for (size_t i = 0; i < changed_count; ++i) {
          const size_t index = rng.below(corpus.ids.size());
          records::source::SourceDocument d = make_document(rng, index, version++);
          d.doc_id = corpus.ids[index];
          corpus.documents[d.doc_id] = std::move(d);
          changed.push_back(corpus.ids[index]);
        }
        // A read view published before the change holds a copy of the store.
        std::optional<SemanticRelationStore> view;
        if (shared) view = store;
        const auto start = std::chrono::steady_clock::now();
        const Status status = store.update_documents(corpus.documents, changed, {}, settings);
        times.push_back(milliseconds_since(start));
        if (!status.ok()) {
          std::fprintf(stderr, "update failed: %s\n", status.error().message().c_str());
          return 1;
        }
      }
      const double ms = median(times);
      const std::string name = fmt::format("update_documents, {:>3} changed{}", changed_count,
                                           shared ? ", view held" : "");
      std::printf("%-44s %10.3f ms  (%6.0fx faster than the full build)\n", name.c_str(), ms,
                  full_ms / ms);
    }
  }

  // A copy and its release, as a read view takes and drops one.
  constexpr int kCopies = 1'000'000;
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCopies; ++i) {
    const SemanticRelationStore copy = store;
    sink += copy.built() ? 1 : 0;
  }
  const double copy_ns = milliseconds_since(start) * 1e6 / kCopies;
  std::printf("%-44s %10.1f ns\n", "copy of the store (and its release)", copy_ns);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
