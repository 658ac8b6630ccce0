// Throughput of the three chunkers over a generated Markdown corpus of about 10 MB: many
// documents of a few kilobytes with headings, paragraphs, lists, code blocks and some Chinese and
// Korean lines. The corpus is the same on every run (fixed-seed generator). Prints MB/s per
// strategy, with the settings the store uses by default (40 lines, overlap 10, 450/800 tokens).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "chunking.hpp"
#include "ids.hpp"

namespace {

using kelvarin::chunking::SectionChunk;

// A small fixed-seed generator (64-bit LCG), so the corpus never depends on the library.
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  // The product wraps modulo 2^64, which unsigned arithmetic defines. The low bits of such a
  // generator repeat after short cycles, so they are shifted out, leaving a 31-bit value.
  uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  // Gives 0 to n - 1; n must not be zero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const char* const kWords[] = {
    "memory",  "index",       "agent",  "query",  "chunk",  "token",   "deploy", "service",
    "latency", "cache",       "record", "search", "result", "session", "config", "the",
    "a",       "of",          "and",    "to",     "with",   "for",     "when",   "build",
    "store",   "segment",     "claim",  "Paris",  "Berlin", "café",    "naïve",  "v2.3",
    "x86_64",  "user-facing", "re-run", "42",
};
const char* const kCjk[] = {"我们在周末去公园跑步。", "这个索引保存了文档的片段。",
                            "한국어 문장도 들어 있습니다.", "東京の会議は月曜日です。"};

// Makes 6 to 23 words, and about one in five ends in a comma instead of a full stop.
std::string sentence(Rng& rng) {
  std::string s;
  size_t n = 6 + rng.below(18);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng.below(std::size(kWords))];
  }
  s += rng.below(5) == 0 ? "," : ".";
  return s;
}

// Each choice draws from the one generator, so adding or moving a draw changes the rest of the
// corpus and makes figures hard to compare with earlier runs.
std::string document(Rng& rng) {
  std::string doc;
  size_t sections = 2 + rng.below(8);
  if (rng.below(3) == 0) doc += sentence(rng) + "\n\n";  // text before the first heading
  for (size_t s = 0; s < sections; ++s) {
    doc += std::string(1 + rng.below(3), '#') + " " + sentence(rng) + "\n\n";
    size_t blocks = 1 + rng.below(5);
    for (size_t b = 0; b < blocks; ++b) {
      // Values 3, 4 and 5 fall to the default, so about half the blocks are paragraphs.
      switch (rng.below(6)) {
        case 0:
          // n is drawn in the initialiser, once per list; in the condition it would be redrawn on
          // every pass.
          for (size_t i = 0, n = 2 + rng.below(6); i < n; ++i)
            doc += "- " + sentence(rng) + "\n";
          break;
        case 1:
          doc += "```\n";
          for (size_t i = 0, n = 2 + rng.below(10); i < n; ++i)
            doc += "let value_" + std::to_string(i) + " = compute(" +
                   std::to_string(rng.below(999)) + ");\n";
          doc += "```\n";
          break;
        case 2:
          doc += std::string(kCjk[rng.below(std::size(kCjk))]) + kCjk[rng.below(std::size(kCjk))] +
                 "\n";
          break;
        default:
          for (size_t i = 0, n = 1 + rng.below(6); i < n; ++i)
            doc += sentence(rng) + (rng.below(2) ? " " : "\n");
          doc += "\n";
      }
      doc += "\n";
    }
  }
  return doc;
}

// docs and doc_ids run in parallel, one id per document at the same index, and bytes is the total
// size of docs.
struct Corpus {
  std::vector<std::string> docs;
  std::vector<std::string> doc_ids;
  size_t bytes = 0;
};

// Adds whole documents until the target is reached, so the corpus overshoots it by less than the
// last document's size.
Corpus make_corpus(size_t target_bytes) {
  Corpus corpus;
  Rng rng;
  while (corpus.bytes < target_bytes) {
    corpus.docs.push_back(document(rng));
    corpus.bytes += corpus.docs.back().size();
    corpus.doc_ids.push_back(kelvarin::ids::stable_doc_id_from_source(
        "docs/page-" + std::to_string(corpus.docs.size())));
  }
  return corpus;
}

// chunk takes a text and its id and returns a container; the sizes are summed and printed, so the
// work has a visible result. The rate is in millions of UTF-8 bytes, not characters.
template <typename F>
void run(const char* name, const Corpus& corpus, F&& chunk) {
  size_t chunks = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < corpus.docs.size(); ++i)
    chunks += chunk(corpus.docs[i], corpus.doc_ids[i]).size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-16s %8.1f MB/s  (%zu chunks, %.3f s)\n", name,
              static_cast<double>(corpus.bytes) / 1e6 / seconds, chunks, seconds);
}

}  // namespace

int main() {
  Corpus corpus = make_corpus(10 * 1000 * 1000);
  std::printf("corpus: %zu documents, %.1f MB\n", corpus.docs.size(),
              static_cast<double>(corpus.bytes) / 1e6);
  using namespace kelvarin::chunking;
  // estimate_tokens yields a number, but run asks for a size, so the answer is wrapped in a vector
  // of one element or none. The chunk count printed here is thus the number of documents with an
  // estimate above zero.
  run("estimate_tokens", corpus, [](const std::string& text, const std::string&) {
    return std::vector<int>(estimate_tokens(text) > 0 ? 1 : 0);
  });
  run("sections", corpus, [](const std::string& text, const std::string& id) {
    return chunk_document_sections(text, id);
  });
  run("lines", corpus, [](const std::string& text, const std::string& id) {
    return chunk_document_lines(text, id, 40, 10);
  });
  run("hybrid", corpus, [](const std::string& text, const std::string& id) {
    return chunk_document_hybrid(text, id, 40, 10, 450, 800);
  });
  // Windows of 200 lines against 100 tokens: the token limit is reached long before the line
  // limit, so this run shows the cost of cutting.
  run("hybrid (cutting)", corpus, [](const std::string& text, const std::string& id) {
    return chunk_document_hybrid(text, id, 200, 20, 100, 100);
  });
  return 0;
}
