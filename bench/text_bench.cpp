// Throughput of text analysis over generated corpora, printed as MB/s (10^6 bytes per second of
// input) on one core.
//
//   build/text_bench              all measurements
//   build/text_bench stemmed      only those whose name starts with "stemmed"
//
// The corpora are generated from a fixed seed, so every run measures the same bytes. Each
// measurement reports the best of several passes, which is the least disturbed by other work on
// the machine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "index/cjk_tokenizer.hpp"
#include "records/ids.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"
#include "text/chunking.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace {

using namespace kelvarin;

// ---- deterministic generation -------------------------------------------------------------------

using bench::Rng;

// The order counts: make_vocabulary copies these to the front of its list, and english_prose picks
// entries by Zipf rank. Each word must start with a lowercase ASCII letter, because english_prose
// capitalises by arithmetic on the first character.
constexpr std::string_view kCommonWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "index",
    "query",
    "memory",
    "document",
    "running",
    "documents",
    "searching",
    "results",
    "agents",
    "building",
    "tokenizer",
    "language",
    "languages",
    "stemming",
    "chunks",
    "sessions",
    "recalled",
    "working",
    "projects",
    "developers",
    "configuration",
    "files",
    "changes",
    "tests",
    "functions",
    "generalizations",
    "relational",
    "happily",
    "quickly",
    "organization",
    "connected",
    "connections",
    "performance",
};

// Pseudo-words from syllables and English suffixes, so the stemmer sees realistic endings and
// the vocabulary has a long tail like real prose.
std::vector<std::string> make_vocabulary(Rng& rng, size_t size) {
  // Lowercase ASCII only, for the same arithmetic: a pseudo-word can open a sentence too.
  static constexpr std::string_view kSyllables[] = {
      "con", "ver", "sta", "tion", "pro", "gra", "ment", "der", "lan", "mor", "ex",  "tri",
      "bal", "cor", "dis", "fen",  "gal", "hor", "im",   "jun", "kel", "lor", "mis", "nor",
      "ob",  "per", "qua", "re",   "sen", "tor", "ul",   "vin", "wal", "yor", "zen", "ar"};
  // The empty string stands three times among the fifteen entries, so about one pseudo-word in
  // five stays without a suffix.
  static constexpr std::string_view kSuffixes[] = {"",    "",    "",     "s",   "ed",
                                                   "ing", "ly",  "ness", "ers", "ation",
                                                   "ize", "ful", "al",   "ies", "ment"};
  std::vector<std::string> words;
  // The common words go in whatever the size, so a size below their number still returns the whole
  // list.
  for (std::string_view w : kCommonWords)
    words.emplace_back(w);
  // Duplicates are kept: size counts entries, not distinct words, and a word drawn twice simply
  // gets a second rank.
  while (words.size() < size) {
    std::string w;
    // One to three syllables, then one suffix: "con" + "ver" + "ation" gives "converation".
    // Another draw added here would shift all later ones and so change the whole English corpus.
    const size_t syllables = 1 + rng.below(3);
    for (size_t i = 0; i < syllables; ++i)
      w += kSyllables[rng.below(std::size(kSyllables))];
    w += kSuffixes[rng.below(std::size(kSuffixes))];
    words.push_back(std::move(w));
  }
  return words;
}

// English-like prose: sentences of Zipf-distributed words with capitals, commas, the odd number
// and hyphenated compound, and paragraph breaks.
std::string english_prose(size_t bytes) {
  // Each corpus has a generator with its own seed, so changing how one is made leaves the bytes of
  // the others alone.
  Rng rng(0x5EED0001);
  // The same generator goes on from the vocabulary into the text, so the vocabulary size also
  // affects which words are drawn below.
  const std::vector<std::string> vocabulary = make_vocabulary(rng, 30000);
  std::string text;
  // The loop tests the size only between sentences, so the text runs past the target. The extra
  // room usually absorbs that; a longer overshoot just costs a reallocation.
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    const size_t words = 6 + rng.below(18);
    for (size_t i = 0; i < words; ++i) {
      // A copy, since the first letter may be changed and the vocabulary entry must stay lowercase
      // for its next use.
      std::string word = vocabulary[rng.zipf(vocabulary.size())];
      // Valid for 'a' to 'z' only: 't' is 116, less 97 plus 65 gives 84, 'T'.
      if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      text += word;
      // One draw settles what follows the word: 0-2 a number, 3-4 a hyphenated second word, 5-11 a
      // comma, the rest nothing. That is 3, 2 and 7 percent, the comma a little less because a
      // last word gets none.
      const size_t r = rng.below(100);
      if (r < 3) {
        text += " " + std::to_string(rng.below(3000));
      } else if (r < 5) {
        // The second half does not count towards the sentence's words, and it is never
        // capitalised.
        text += "-" + vocabulary[rng.zipf(vocabulary.size())];
      } else if (r < 12 && i + 1 < words) {
        // Left out after the last word, where it would stand right before the full stop.
        text += ",";
      }
      text += i + 1 < words ? " " : ". ";
    }
    // About one sentence in six ends a paragraph. There are no other newlines, so per_line hands
    // over whole paragraphs with an empty line between them.
    if (rng.below(6) == 0) text += "\n\n";
  }
  return text;
}

// Mixed text: Chinese sentences, Korean words with particles, and English words and numbers
// between them, in roughly equal shares of bytes.
std::string mixed_cjk(size_t bytes) {
  Rng rng(0x5EED0002);
  // UTF-32, so that an index picks one whole character and size() counts characters. In UTF-8 a
  // random index could land inside a character.
  static constexpr std::u32string_view kHan =
      U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
      U"过"
      U"子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两"
      U"体"
      U"制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线"
      U"内"
      U"数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并"
      U"提"
      U"模型索引记忆检查文档搜索结果";
  static constexpr std::string_view kHangul[] = {
      "학교에서는", "공부를", "사람이",     "우리는",       "데이터베이스", "검색",
      "결과가",     "문서를", "기억",       "프로젝트에서", "코드를",       "작성하고",
      "있습니다",   "그리고", "에이전트가", "세션",
  };
  static constexpr std::string_view kLatin[] = {"API",  "index", "query",  "Rust",
                                                "C++",  "JSON",  "memory", "v2",
                                                "2024", "GPU",   "tokens", "runs"};
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    // Half of the pieces are Chinese (0-4), three in ten Korean (5-7) and two in ten English
    // (8-9).
    const size_t kind = rng.below(10);
    if (kind < 5) {
      const size_t chars = 8 + rng.below(30);
      for (size_t i = 0; i < chars; ++i) {
        common::unicode::append_utf8(text, kHan[rng.zipf(kHan.size())]);
        // Put between the Han characters without spaces, about once in twelve, so a tokenizer has
        // to find the change of script inside a run.
        if (rng.below(12) == 0) text += kLatin[rng.below(std::size(kLatin))];
      }
      text += "。";
    } else if (kind < 8) {
      const size_t words = 3 + rng.below(8);
      for (size_t i = 0; i < words; ++i) {
        text += kHangul[rng.below(std::size(kHangul))];
        text += ' ';
      }
      text += ". ";
    } else {
      const size_t words = 2 + rng.below(6);
      for (size_t i = 0; i < words; ++i) {
        text += kLatin[rng.below(std::size(kLatin))];
        text += ' ';
      }
    }
    // A line ends after about one piece in eight, so a typical line passed on by per_line mixes
    // the scripts.
    if (rng.below(8) == 0) text += '\n';
  }
  return text;
}

// A Markdown corpus of many documents of a few kilobytes each: headings, paragraphs, lists, code
// blocks and some Chinese and Korean lines, the shapes the chunkers meet in a workspace.
struct MarkdownCorpus {
  // Parallel to doc_ids: docs[i] belongs to doc_ids[i], and the chunking measurements read both by
  // the same index.
  std::vector<std::string> docs;
  std::vector<std::string> doc_ids;
  std::string all;  // every document, for the byte count
};

MarkdownCorpus markdown_corpus(size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "memory", "index",  "agent",  "query",  "chunk",   "token",       "deploy", "service",
      "cache",  "record", "search", "result", "session", "config",      "the",    "a",
      "of",     "and",    "to",     "with",   "for",     "when",        "build",  "store",
      "Paris",  "café",   "naïve",  "x86_64", "v2.3",    "user-facing", "re-run", "42"};
  static constexpr std::string_view kCjkLines[] = {
      "我们在周末去公园跑步。", "这个索引保存了文档的片段。", "한국어 문장도 들어 있습니다.",
      "東京の会議は月曜日です。"};
  Rng rng(0x5EED0003);
  // Holds the generator by reference, so each call moves it on and gives a new sentence of 6 to 23
  // words.
  auto sentence = [&] {
    std::string s;
    // The bound is drawn once, in the initialiser. Drawn in the condition it would change on each
    // turn and skew the lengths. The loops below do the same.
    for (size_t i = 0, n = 6 + rng.below(18); i < n; ++i) {
      if (i) s += ' ';
      s += kWords[rng.below(std::size(kWords))];
    }
    return s + (rng.below(5) == 0 ? "," : ".");
  };
  MarkdownCorpus corpus;
  while (corpus.all.size() < bytes) {
    std::string doc;
    if (rng.below(3) == 0) doc += sentence() + "\n\n";  // text before the first heading
    for (size_t s = 0, sections = 2 + rng.below(8); s < sections; ++s) {
      // Headings of level one to three in random order, so a level may be skipped or the document
      // may start with a deep one.
      doc += std::string(1 + rng.below(3), '#') + " " + sentence() + "\n\n";
      for (size_t b = 0, blocks = 1 + rng.below(5); b < blocks; ++b) {
        // Lists, code and CJK lines take one value each and the default takes 3, 4 and 5, so about
        // half of the blocks are paragraphs.
        switch (rng.below(6)) {
          case 0:
            for (size_t i = 0, n = 2 + rng.below(6); i < n; ++i)
              doc += "- " + sentence() + "\n";
            break;
          case 1:
            doc += "```\n";
            for (size_t i = 0, n = 2 + rng.below(10); i < n; ++i)
              doc += "let value_" + std::to_string(i) + " = compute(" +
                     std::to_string(rng.below(999)) + ");\n";
            doc += "```\n";
            break;
          case 2:
            doc += std::string(kCjkLines[rng.below(std::size(kCjkLines))]) + "\n";
            break;
          default:
            // Sentences are joined by a space or a newline at random, so a paragraph covers a
            // varying number of lines. This matters to chunkers that count lines.
            for (size_t i = 0, n = 1 + rng.below(6); i < n; ++i)
              doc += sentence() + (rng.below(2) ? " " : "\n");
            doc += "\n";
        }
        doc += "\n";
      }
    }
    // Must come before the push to docs: the size is then this document's index, and the first one
    // is named docs/page-0.
    corpus.doc_ids.push_back(
        records::ids::stable_doc_id_from_source("docs/page-" + std::to_string(corpus.docs.size())));
    // Appended before the move below, which leaves doc without dependable content.
    corpus.all += doc;
    corpus.docs.push_back(std::move(doc));
  }
  return corpus;
}

// ---- measuring -------------------------------------------------------------------------------

struct Measurement {
  // Serves as the label in the output and as the text the PREFIX argument is matched against.
  std::string name;
  // Not owned: it points at a string in main, which must outlive the measurement. Its size is the
  // byte count of the rate, so run has to process the same amount of text even if it ignores its
  // argument.
  const std::string* corpus;
  // Processes the whole corpus once and returns a number derived from the output, so the work
  // cannot be optimised away.
  std::function<size_t(std::string_view)> run;
};

// Best-of-`passes` throughput in 10^6 bytes per second.
double measure(const Measurement& m, int passes, size_t& sink) {
  // Any finished pass beats zero, so the first one always sets the figure.
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    // The result goes into the caller's sum, which main prints, so the work of every pass stays
    // observable.
    sink += m.run(*m.corpus);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // For example 4,194,304 bytes in 0.05 s are 4.19 / 0.05, about 83.9 MB/s.
    const double mbps = static_cast<double>(m.corpus->size()) / 1e6 / elapsed.count();
    if (mbps > best) best = mbps;
  }
  return best;
}

// Feeds the corpus line by line, the way documents and sections arrive in practice.
template <typename F>
size_t per_line(std::string_view corpus, F&& f) {
  // Returns the sum of what f gives for each line. The newline is not part of the line, and empty
  // lines are passed too: "a\n\nb" calls f with "a", "" and "b".
  size_t total = 0;
  size_t pos = 0;
  while (pos < corpus.size()) {
    size_t end = corpus.find('\n', pos);
    // A last line without a newline runs to the end of the corpus.
    if (end == std::string_view::npos) end = corpus.size();
    total += f(corpus.substr(pos, end - pos));
    // Steps over the newline. After the last line pos may be one past the size, which ends the
    // loop, so a final newline adds no empty line.
    pos = end + 1;
  }
  return total;
}

// The full token list is built and then dropped, so its allocations are part of the measured time.
size_t count_tokens(std::string_view text, bool stem) {
  return text::tokenizer::tokenize(text, stem).size();
}

// Pulls the tokens one by one and only counts them. The stream outlives the temporary tokenizer it
// comes from, so a Tokenizer used here must not give a stream that refers back to it.
template <typename Tokenizer>
size_t count_stream(std::string_view text) {
  auto stream = Tokenizer{}.token_stream(text);
  size_t n = 0;
  // The stream starts before its first token, so n is the number of successful advances and an
  // empty line gives 0.
  while (stream.advance())
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: text_bench [PREFIX]\n"
      "  Throughput of text analysis over generated corpora; with PREFIX, only the measurements\n"
      "  whose name starts with it.\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const std::string filter = argc > 1 ? argv[1] : "";
  // 4,194,304 bytes, shown as 4.2 MB because the output counts in millions.
  constexpr size_t kCorpusBytes = 4 << 20;

  // All three corpora are made before the filter is applied, so a filtered run has the same
  // start-up cost and the same input.
  const std::string english = english_prose(kCorpusBytes);
  const std::string cjk = mixed_cjk(kCorpusBytes);
  const MarkdownCorpus markdown = markdown_corpus(10'000'000);
  // Runs a chunker over every document of the Markdown corpus; returns the number of chunks.
  auto chunk_all = [&markdown](auto chunker) {
    // The chunker is captured by value because this lambda outlives the call of chunk_all; the
    // corpus lives in main, so a reference is enough. The argument is ignored, as chunkers need
    // single documents with their ids.
    return [&markdown, chunker](std::string_view) {
      size_t chunks = 0;
      for (size_t i = 0; i < markdown.docs.size(); ++i)
        chunks += chunker(markdown.docs[i], markdown.doc_ids[i]).size();
      return chunks;
    };
  };

  // Filtering goes by the start of the names, so their first words form groups: "chunk" selects
  // four measurements and "chunk hybrid" two of them.
  std::vector<Measurement> measurements = {
      // ---- word tokenizer and key form --------------------------------------------------------
      {"stemmed tokenize, English prose", &english,
       [](std::string_view c) {
         return per_line(c, [](auto l) { return count_tokens(l, true); });
       }},
      {"stemmed tokenize, mixed CJK", &cjk,
       [](std::string_view c) {
         return per_line(c, [](auto l) { return count_tokens(l, true); });
       }},
      {"unstemmed tokenize, English prose", &english,
       [](std::string_view c) {
         return per_line(c, [](auto l) { return count_tokens(l, false); });
       }},
      {"unstemmed tokenize, mixed CJK", &cjk,
       [](std::string_view c) {
         return per_line(c, [](auto l) { return count_tokens(l, false); });
       }},
      {"normalize_for_index, English prose", &english,
       [](std::string_view c) {
         return per_line(
             c, [](auto l) { return text::query_expansion::normalize_for_index(l).size(); });
       }},
      // ---- full-text analyzers ----------------------------------------------------------------
      {"default analyzer, English prose", &english,
       [](std::string_view c) {
         return per_line(c, count_stream<index::cjk_tokenizer::CjkTokenizer>);
       }},
      {"default analyzer, mixed CJK", &cjk,
       [](std::string_view c) {
         return per_line(c, count_stream<index::cjk_tokenizer::CjkTokenizer>);
       }},
      {"subword analyzer, English prose", &english,
       [](std::string_view c) {
         return per_line(c, count_stream<index::cjk_tokenizer::SubwordTokenizer>);
       }},
      // ---- chunking (store defaults: 40 lines, overlap 10, 450 / 800 tokens) -------------------
      {"chunk sections, Markdown", &markdown.all,
       chunk_all([](const std::string& text, const std::string& id) {
         return text::chunking::chunk_document_sections(text, id);
       })},
      {"chunk lines, Markdown", &markdown.all,
       chunk_all([](const std::string& text, const std::string& id) {
         return text::chunking::chunk_document_lines(text, id, 40, 10);
       })},
      {"chunk hybrid, Markdown", &markdown.all,
       chunk_all([](const std::string& text, const std::string& id) {
         return text::chunking::chunk_document_hybrid(text, id, 40, 10, 450, 800);
       })},
      {"chunk hybrid, every window cut", &markdown.all,
       chunk_all([](const std::string& text, const std::string& id) {
         // Windows of 200 lines against limits of 100 tokens, so that the cutting of oversized
         // windows dominates, unlike with the defaults above.
         return text::chunking::chunk_document_hybrid(text, id, 200, 20, 100, 100);
       })},
      {"estimate_tokens, Markdown", &markdown.all,
       [](std::string_view c) { return static_cast<size_t>(text::chunking::estimate_tokens(c)); }},
  };

  std::printf(
      "corpora: English prose %.1f MB, mixed CJK %.1f MB, Markdown %.1f MB in %zu documents "
      "(generated, fixed seed)\n",
      static_cast<double>(english.size()) / 1e6, static_cast<double>(cjk.size()) / 1e6,
      static_cast<double>(markdown.all.size()) / 1e6, markdown.docs.size());
  size_t sink = 0;
  for (const Measurement& m : measurements) {
    // rfind from position 0 can match only at the very start, so "stemmed" does not select
    // "unstemmed tokenize".
    if (!filter.empty() && m.name.rfind(filter, 0) != 0) continue;
    const double mbps = measure(m, 5, sink);
    std::printf("%-40s %8.1f MB/s\n", m.name.c_str(), mbps);
  }
  // Sums the results of all five passes of the selected measurements, so it compares only between
  // runs with the same filter. A filter that matches nothing gives 0.
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
