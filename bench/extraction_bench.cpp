// Throughput of key-term and key-entity extraction: each of the four term rankers and the
// heuristic entity ranker over 1,000 generated Markdown-like documents of about 1,000 words,
// printed as documents per second on one core.
//
//   build/extraction_bench            every ranker
//   build/extraction_bench yake       only the rankers whose name starts with "yake"
//
// The documents come from a fixed seed, so every run measures the same text. Each figure is the
// best of three passes, the one least disturbed by other work on the machine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/rng.hpp"
#include "support/usage.hpp"
#include "tier1/rankers.hpp"

namespace {

using namespace kelvarin;
using bench::Rng;

// The tables below are only indexed through rng.below(std::size(...)), so an entry can be added
// without touching another line, but doing so changes the generated text and makes figures
// incomparable with earlier runs.
constexpr std::string_view kFunctionWords[] = {
    "the", "of",   "and", "to",  "in",   "is",   "that", "for",   "it",
    "as",  "with", "on",  "by",  "this", "from", "at",   "or",    "an",
    "be",  "are",  "we",  "can", "not",  "into", "when", "after", "before"};
constexpr std::string_view kProperNames[] = {
    "Kelvarin",       "Memory Index", "Query Cache", "Postgres",      "Redis",
    "GitHub Actions", "Linux",        "Rust",        "Python",        "Docker",
    "Kubernetes",     "Alice",        "Bob",         "Release Notes", "Design Review"};
constexpr std::string_view kAcronyms[] = {"API", "HTTP", "JSON", "CPU", "SQL", "TLS", "MCP", "CLI"};

// A vocabulary of content words built from syllables, ranked by a Zipf law.
std::vector<std::string> make_vocabulary(Rng& rng, size_t size) {
  // Each word joins two to four syllables drawn with replacement. Repeats are not filtered out, so
  // the requested size counts entries, not distinct words.
  static constexpr std::string_view kSyllables[] = {
      "ka",   "ri", "mo",  "den", "sto", "rage", "in",  "dex", "que",  "ry",   "ca", "che", "ver",
      "sion", "lo", "gic", "tra", "ce",  "buf",  "fer", "net", "work", "sche", "ma", "pro", "to"};
  std::vector<std::string> words;
  while (words.size() < size) {
    std::string w;
    const size_t n = 2 + rng.below(3);
    for (size_t i = 0; i < n; ++i)
      w += kSyllables[rng.below(std::size(kSyllables))];
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<records::Tier1DocInput> make_documents(size_t count, size_t words_per_doc) {
  // Vocabulary and documents draw from this one generator in sequence. An added, removed or
  // reordered draw shifts the ones after it and so changes the text being measured.
  Rng rng(20240611);
  const std::vector<std::string> vocabulary = make_vocabulary(rng, 5000);
  std::vector<records::Tier1DocInput> docs;
  docs.reserve(count);
  for (size_t d = 0; d < count; ++d) {
    records::Tier1DocInput doc;
    doc.id = "doc-" + std::to_string(d);
    doc.source = "notes/" + doc.id + ".md";
    doc.concept_ = std::string(kProperNames[rng.below(std::size(kProperNames))]);
    std::string& text = doc.content;
    text.reserve(words_per_doc * 8);
    size_t sentence = 0;
    for (size_t w = 0; w < words_per_doc; ++w) {
      // A heading opens the document and returns every 150 words: 1,000 words give seven, at w =
      // 0, 150, up to 900. The same string goes into doc.headings and the text, so the two agree.
      // Heading words come on top of words_per_doc, and the sentence counter runs on across them.
      if (w % 150 == 0) {
        std::string heading = "Section " + vocabulary[rng.zipf(vocabulary.size())];
        doc.headings.push_back(heading);
        text += "\n## " + heading + "\n\n";
      }
      // One draw out of 100 picks the word class: 0-39 a function word, 40-43 a proper name, 44-45
      // an acronym and 46-99 a vocabulary word, so 40, 4, 2 and 54 percent. A proper name such as
      // "Memory Index" counts as one word here.
      const size_t pick = rng.below(100);
      if (pick < 40) {
        text += kFunctionWords[rng.below(std::size(kFunctionWords))];
      } else if (pick < 44) {
        text += kProperNames[rng.below(std::size(kProperNames))];
      } else if (pick < 46) {
        text += kAcronyms[rng.below(std::size(kAcronyms))];
      } else {
        text += vocabulary[rng.zipf(vocabulary.size())];
      }
      // The limit is drawn afresh after each word, from 8 to 19. A sentence thus has at least 8
      // words, ends at the eighth with a chance of 1 in 12, and cannot pass 19.
      if (++sentence >= 8 + rng.below(12)) {
        text += rng.below(5) == 0 ? "?\n" : ". ";
        sentence = 0;
      } else {
        text += rng.below(12) == 0 ? ", " : " ";
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// The best of three passes, in documents per second; `sink` keeps the work from being dropped.
double docs_per_second(const std::vector<records::Tier1DocInput>& docs,
                       const std::function<size_t(const records::Tier1DocInput&)>& work,
                       size_t& sink) {
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    // Timing covers the whole pass rather than single documents, which keeps clock reads out of
    // the inner loop. The highest rate belongs to the shortest pass: 1,000 documents in 0.25 s
    // count as 4,000 per second.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& doc : docs)
      sink += work(doc);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(docs.size()) / took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: extraction_bench [PREFIX]\n"
      "  Documents per second of the four term rankers and the heuristic entity ranker over\n"
      "  1,000 generated documents; with PREFIX, only the rankers whose name starts with it.\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const std::string_view filter = argc > 1 ? argv[1] : "";
  const auto docs = make_documents(1000, 1000);
  size_t words = 0;
  // Counted with the library's own tokenizer, outside the timed passes, so the printed average can
  // differ from the 1,000 words requested per document.
  for (const auto& doc : docs)
    words += tier1::tokenize_words(doc.content).size();
  std::printf("%zu documents, %.0f content words each on average\n\n", docs.size(),
              static_cast<double>(words) / static_cast<double>(docs.size()));

  // Wrapping each ranker in the same signature lets one loop time them all. The returned result
  // count feeds the sink.
  struct Measure {
    std::string name;
    std::function<size_t(const records::Tier1DocInput&)> work;
  };
  std::vector<Measure> measures;
  using Kind = tier1::Tier1TermRankerKind;
  for (Kind kind : {Kind::Yake, Kind::Rake, Kind::Textrank, Kind::Cvalue}) {
    // The lambda holds a reference and runs only after this loop has ended, so the ranker must
    // outlive the iteration that looked it up.
    const tier1::ImportantTermRanker& ranker = tier1::term_ranker_for(kind);
    measures.push_back({std::string(ranker.name()), [&ranker](const records::Tier1DocInput& doc) {
                          return ranker.rank_terms(doc).size();
                        }});
  }
  measures.push_back({"heuristic-entities", [](const records::Tier1DocInput& doc) {
                        return tier1::HeuristicKeyEntityRanker::rank_one(doc).size();
                      }});

  size_t sink = 0;
  std::printf("%-20s %12s\n", "ranker", "docs/s");
  for (const Measure& m : measures) {
    // Only the first filter.size() characters of the name are compared, which makes this a prefix
    // test. A filter longer than the name never matches.
    if (m.name.compare(0, filter.size(), filter) != 0) continue;
    std::printf("%-20s %12.0f\n", m.name.c_str(), docs_per_second(docs, m.work, sink));
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  // Sums the result counts over all passes of the rankers that ran, so compare it only between
  // runs with the same filter. A different value then means that some ranker returned a different
  // number of results.
  std::printf("\n(checksum %zu)\n", sink);
  return 0;
}
