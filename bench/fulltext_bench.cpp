// Full-text engine against SQLite FTS5 (optimized after loading) and Xapian (BM25 with k1 1.2,
// b 0.75, min_normlen 0) on one corpus and one query set: indexing speed, OR-of-terms BM25 top-20
// query latency (p50, p99, after a warm-up pass) and resident memory, and each engine's top-20
// overlap with kelvarin's. The run fails when kelvarin's pruned top 20 differs from its exhaustive
// top 20 for any query. Then the same corpus written to a directory as the channel writes one
// (50 MB budget, one commit): its segments, the time to open it and its query latency, the time to
// check every byte and to merge it into one segment, and the same figures merged; then the lexical
// channel's whole query (six boosted fields, fuzzy clauses per word, the per-process query cache)
// over the same corpus built as the channel builds it, in one merged segment.
//
//   fulltext_bench [--queries N] [SIZE...]     (sizes default to 10000 100000)
//   fulltext_bench [--queries N] --corpus DIR  (the text files under DIR: one document per file,
//                                               or per 400 words of a longer file)
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <xapian.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fulltext/index.hpp"
#include "fulltext/query.hpp"
#include "fulltext/searcher.hpp"
#include "fulltext/segment.hpp"
#include "index/model/lexical.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace ft = kelvarin::fulltext;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kVocabulary = 50'000;
constexpr double kZipfExponent = 1.0;
constexpr size_t kTopK = 20;

using kelvarin::bench::Rng;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "fulltext_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// The documents and queries every engine sees.
class DocSource {
 public:
  virtual ~DocSource() = default;
  virtual size_t size() const = 0;
  virtual void document(size_t i, std::string& out) const = 0;
  virtual std::vector<std::vector<std::string>> queries(size_t count) const = 0;
  virtual std::string describe() const = 0;
};

// The words of a text as the "simple" analyzer cuts them: runs of ASCII letters and digits,
// lower-cased, shorter than 40 bytes.
std::vector<std::string> simple_words(std::string_view text) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    if (!w.empty() && w.size() < 40) out.push_back(w);
    w.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      w.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      w.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

class Corpus final : public DocSource {
 public:
  explicit Corpus(size_t size) : size_(size) {
    words_.reserve(kVocabulary);
    Rng rng(7);
    for (size_t r = 0; r < kVocabulary; ++r)
      words_.push_back(kelvarin::bench::ranked_word(rng, r));  // 3 to 6 letters
    cdf_.resize(kVocabulary);
    double sum = 0;
    for (size_t r = 0; r < kVocabulary; ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), kZipfExponent);
      cdf_[r] = sum;
    }
    for (double& c : cdf_)
      c /= sum;
  }

  const std::string& zipf_word(Rng& rng) const {
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), rng.uniform());
    size_t r = std::min<size_t>(static_cast<size_t>(it - cdf_.begin()), kVocabulary - 1);
    return words_[r];
  }

  size_t size() const override { return size_; }
  std::string describe() const override {
    return fmt::format(
        "corpus: Zipf(s={}) over {} words, {} documents of 50-2000 words (log-uniform)",
        kZipfExponent, kVocabulary, size_);
  }

  // Document i: 50 to 2,000 words, lengths spread log-uniformly.
  void document(size_t i, std::string& out) const override {
    Rng rng{1000003 * (i + 1)};
    const size_t n = static_cast<size_t>(50.0 * std::pow(40.0, rng.uniform()));
    out.clear();
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out.push_back(' ');
      out += zipf_word(rng);
    }
  }

  std::vector<std::vector<std::string>> queries(size_t count) const override {
    Rng rng(424242);
    std::vector<std::vector<std::string>> out;
    for (size_t q = 0; q < count; ++q) {
      size_t n = 1 + rng.next() % 5;
      std::vector<std::string> words;
      for (size_t k = 0; k < n; ++k)
        words.push_back(zipf_word(rng));
      out.push_back(std::move(words));
    }
    return out;
  }

 private:
  size_t size_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// The text files under a folder, one document per file or per 400 words; queries of 1 to 5 words
// drawn from the running text, so common words are asked as often as they occur.
class FolderCorpus final : public DocSource {
 public:
  static constexpr size_t kWordsPerDocument = 400;

  explicit FolderCorpus(const std::string& dir) : dir_(dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    check(!ec, fmt::format("reading {}: {}", dir, ec.message()));
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string text = buffer.str();
      if (text.find('\0') != std::string::npos) continue;  // not a text file
      const std::vector<std::string> words = simple_words(text);
      for (size_t at = 0; at < words.size(); at += kWordsPerDocument) {
        std::string doc;
        for (size_t k = at; k < std::min(words.size(), at + kWordsPerDocument); ++k) {
          if (!doc.empty()) doc.push_back(' ');
          doc += words[k];
          running_.push_back(words[k]);
        }
        docs_.push_back(std::move(doc));
      }
    }
    check(!docs_.empty(), fmt::format("no text under {}", dir));
  }
  size_t size() const override { return docs_.size(); }
  std::string describe() const override {
    return fmt::format("corpus: {} documents from the text files under {}", docs_.size(), dir_);
  }
  void document(size_t i, std::string& out) const override { out = docs_[i]; }
  std::vector<std::vector<std::string>> queries(size_t count) const override {
    Rng rng(424242);
    std::vector<std::vector<std::string>> out;
    for (size_t q = 0; q < count; ++q) {
      const size_t n = 1 + rng.next() % 5;
      std::vector<std::string> words;
      for (size_t k = 0; k < n; ++k)
        words.push_back(running_[rng.below(running_.size())]);
      out.push_back(std::move(words));
    }
    return out;
  }

 private:
  std::string dir_;
  std::vector<std::string> docs_;
  std::vector<std::string> running_;  // every word of every document, in order
};

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Figures {
  double docs_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  double rss_mib = 0;
  double exhaustive_p50_us = 0;  // kelvarin only: scoring every match
  double exhaustive_p99_us = 0;
  double optimize_seconds = 0;  // fts5 only: the 'optimize' after loading, in the indexing time
  std::vector<std::vector<int64_t>> top;  // per query, document numbers from 0
};

void percentiles(std::vector<double>& us, Figures& f) {
  std::sort(us.begin(), us.end());
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

Figures run_kelvarin(const DocSource& corpus, size_t n_docs,
                     const std::vector<std::vector<std::string>>& queries) {
  Figures f;
  malloc_trim(0);
  const double rss_before = rss_mib();
  ft::SchemaBuilder b;
  ft::Field content = b.add_text_field(
      "content",
      ft::TextOptions{true, "simple", ft::IndexRecordOption::kWithFreqsAndPositions, true, false});
  ft::Index index = ft::Index::create_in_ram(*b.build());
  {
    auto writer = index.writer(size_t{8} << 30);
    check(writer.ok(), "writer");
    std::string text;
    double seconds = 0;
    for (size_t i = 0; i < n_docs; ++i) {
      corpus.document(i, text);
      auto t0 = Clock::now();
      ft::Document d;
      d.add_text(content, text);
      check(writer->add_document(d).ok(), "add");
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    auto t0 = Clock::now();
    check(writer->commit().ok(), "commit");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    f.docs_per_sec = static_cast<double>(n_docs) / seconds;
  }
  malloc_trim(0);
  f.rss_mib = rss_mib() - rss_before;

  auto reader = index.reader();
  check(reader.ok(), "reader");
  ft::Searcher searcher = reader->searcher();
  std::vector<uint32_t> base;  // first document number of each segment
  uint32_t next = 0;
  for (size_t s = 0; s < searcher.num_segments(); ++s) {
    base.push_back(next);
    next += searcher.segment(s).max_doc();
  }
  ft::QueryParser parser(index.schema(), {content}, index.analyzers());
  auto text_of = [](const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words)
      text += w + " ";
    return text;
  };
  // The pruned top k must be the exhaustive one, scores and order included; this pass also
  // warms the caches before the timed one.
  for (size_t q = 0; q < queries.size(); ++q) {
    auto query = parser.parse(text_of(queries[q]));
    check(query.ok(), "parse");
    auto pruned = searcher.search(*query, kTopK);
    auto exhaustive = searcher.search_exhaustive(*query, kTopK);
    check(pruned.ok() && exhaustive.ok(), "search");
    bool same = pruned->size() == exhaustive->size();
    for (size_t i = 0; same && i < pruned->size(); ++i) {
      same = (*pruned)[i].score == (*exhaustive)[i].score &&
             (*pruned)[i].address == (*exhaustive)[i].address;
    }
    check(same, fmt::format("the pruned top {} differs from the exhaustive one for query {} ({})",
                            kTopK, q, text_of(queries[q])));
  }
  std::vector<double> us;
  std::vector<double> exhaustive_us;
  for (const auto& words : queries) {
    const std::string text = text_of(words);
    auto t0 = Clock::now();
    auto query = parser.parse(text);
    check(query.ok(), "parse");
    auto hits = searcher.search(*query, kTopK);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    check(hits.ok(), "search");
    std::vector<int64_t> ids;
    for (const auto& h : *hits)
      ids.push_back(base[h.address.segment] + h.address.doc);
    f.top.push_back(std::move(ids));
    t0 = Clock::now();
    auto again = parser.parse(text);
    auto all = searcher.search_exhaustive(*again, kTopK);
    exhaustive_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    check(all.ok(), "search");
  }
  percentiles(us, f);
  Figures e;
  percentiles(exhaustive_us, e);
  f.exhaustive_p50_us = e.p50_us;
  f.exhaustive_p99_us = e.p99_us;
  return f;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    check(false, fmt::format("sqlite: {}: {}", sql, err ? err : "?"));
  }
}

Figures run_fts5(const DocSource& corpus, size_t n_docs,
                 const std::vector<std::vector<std::string>>& queries) {
  Figures f;
  malloc_trim(0);
  const double rss_before = rss_mib();
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
  exec(db, "CREATE VIRTUAL TABLE docs USING fts5(content)");
  {
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, content) VALUES (?, ?)", -1, &insert,
                             nullptr) == SQLITE_OK,
          "prepare insert");
    std::string text;
    double seconds = 0;
    auto t0 = Clock::now();
    exec(db, "BEGIN");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t i = 0; i < n_docs; ++i) {
      corpus.document(i, text);
      t0 = Clock::now();
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i) + 1);
      sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      check(sqlite3_step(insert) == SQLITE_DONE, "insert");
      sqlite3_reset(insert);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    t0 = Clock::now();
    exec(db, "COMMIT");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    sqlite3_finalize(insert);
    // One b-tree per term, as a finished index would be kept.
    t0 = Clock::now();
    exec(db, "INSERT INTO docs(docs) VALUES('optimize')");
    f.optimize_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += f.optimize_seconds;
    f.docs_per_sec = static_cast<double>(n_docs) / seconds;
  }
  malloc_trim(0);
  f.rss_mib = rss_mib() - rss_before;

  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? "
                           "ORDER BY rank LIMIT 20",
                           -1, &select, nullptr) == SQLITE_OK,
        "prepare select");
  std::vector<double> us;
  for (int pass = 0; pass < 2; ++pass) {  // a warm-up pass, then the timed one
    for (const auto& words : queries) {
      std::string match;
      for (size_t k = 0; k < words.size(); ++k)
        match += (k > 0 ? " OR \"" : "\"") + words[k] + "\"";
      std::vector<int64_t> ids;
      auto t0 = Clock::now();
      sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
      int rc;
      while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(select, 0) - 1);
      }
      sqlite3_reset(select);
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      check(rc == SQLITE_DONE, "select");
      if (pass == 1) {
        us.push_back(took);
        f.top.push_back(std::move(ids));
      }
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  percentiles(us, f);
  return f;
}

// Xapian on a disk database (its usual form) in a temporary folder: the same words at the same
// positions, no stemming; BM25 with k1 1.2, b 0.75 and min_normlen 0 as kelvarin scores. Memory
// is the process's growth; the database's pages count as far as they are resident.
Figures run_xapian(const DocSource& corpus, size_t n_docs,
                   const std::vector<std::vector<std::string>>& queries) {
  Figures f;
  std::string tmp =
      (std::filesystem::temp_directory_path() / "kelvarin-xapian-bench-XXXXXX").string();
  check(::mkdtemp(tmp.data()) != nullptr, "mkdtemp");
  malloc_trim(0);
  const double rss_before = rss_mib();
  try {
    Xapian::WritableDatabase db(tmp + "/db", Xapian::DB_CREATE_OR_OVERWRITE);
    std::string text;
    double seconds = 0;
    for (size_t i = 0; i < n_docs; ++i) {
      corpus.document(i, text);
      auto t0 = Clock::now();
      Xapian::Document doc;
      Xapian::termpos pos = 1;
      for (const std::string& w : simple_words(text))
        doc.add_posting(w, pos++);
      db.add_document(doc);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    auto t0 = Clock::now();
    db.commit();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    f.docs_per_sec = static_cast<double>(n_docs) / seconds;
    db.close();

    Xapian::Database reader(tmp + "/db");
    Xapian::Enquire enquire(reader);
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
    std::vector<double> us;
    for (int pass = 0; pass < 2; ++pass) {  // a warm-up pass, then the timed one
      for (const auto& words : queries) {
        auto q0 = Clock::now();
        Xapian::Query query(Xapian::Query::OP_OR, words.begin(), words.end());
        enquire.set_query(query);
        Xapian::MSet mset = enquire.get_mset(0, kTopK);
        std::vector<int64_t> ids;
        for (auto it = mset.begin(); it != mset.end(); ++it)
          ids.push_back(static_cast<int64_t>(*it) - 1);
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - q0).count();
        if (pass == 1) {
          us.push_back(took);
          f.top.push_back(std::move(ids));
        }
      }
    }
    malloc_trim(0);
    f.rss_mib = rss_mib() - rss_before;
    percentiles(us, f);
  } catch (const Xapian::Error& e) {
    check(false, "xapian: " + e.get_description());
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return f;
}

// Opening and querying one directory index.
struct OpenFigures {
  size_t segments = 0;
  double open_ms = 0;  // median of the opens
  double p50_us = 0;
  double p99_us = 0;
};

struct DirectoryFigures {
  double build_seconds = 0;
  double mib = 0;
  OpenFigures written;  // as one commit left it
  double verify_ms = 0;
  double merge_seconds = 0;
  OpenFigures merged;  // after merge_all and a commit
};

// Opens the index 7 times (the files in the page cache, the usual case of a reused directory),
// then runs the queries over the last open.
OpenFigures open_and_query(const std::string& dir, ft::Field content,
                           const std::vector<std::vector<std::string>>& queries) {
  OpenFigures f;
  std::vector<double> ms;
  std::optional<ft::IndexReader> reader;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    auto index = ft::Index::open_in_dir(dir);
    check(index.ok(), "open_in_dir");
    auto r = index->reader();
    check(r.ok(), "reader");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    reader = std::move(*r);
  }
  std::sort(ms.begin(), ms.end());
  f.open_ms = ms[ms.size() / 2];
  ft::Searcher searcher = reader->searcher();
  f.segments = searcher.num_segments();
  ft::AnalyzerRegistry analyzers;
  ft::QueryParser parser(searcher.schema(), {content}, analyzers);
  std::vector<double> us;
  for (const auto& words : queries) {
    std::string text;
    for (const auto& w : words)
      text += w + " ";
    auto t0 = Clock::now();
    auto query = parser.parse(text);
    check(query.ok(), "parse");
    auto hits = searcher.search(*query, kTopK);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    check(hits.ok(), "search");
  }
  Figures p;
  percentiles(us, p);
  f.p50_us = p.p50_us;
  f.p99_us = p.p99_us;
  return f;
}

// The corpus in a directory index written as the channel writes one (50 MB budget, one commit);
// then every byte checked, and everything merged into one segment.
DirectoryFigures run_directory(const DocSource& corpus, size_t n_docs,
                               const std::vector<std::vector<std::string>>& queries) {
  DirectoryFigures f;
  std::string tmp =
      (std::filesystem::temp_directory_path() / "kelvarin-fulltext-bench-XXXXXX").string();
  check(::mkdtemp(tmp.data()) != nullptr, "mkdtemp");
  const std::string dir = tmp + "/idx";
  ft::SchemaBuilder b;
  ft::Field content = b.add_text_field(
      "content",
      ft::TextOptions{true, "simple", ft::IndexRecordOption::kWithFreqsAndPositions, true, false});
  {
    auto index = ft::Index::create_in_dir(dir, *b.build());
    check(index.ok(), "create_in_dir");
    auto t0 = Clock::now();
    auto writer = index->writer(50'000'000);
    check(writer.ok(), "writer");
    std::string text;
    for (size_t i = 0; i < n_docs; ++i) {
      corpus.document(i, text);
      ft::Document d;
      d.add_text(content, text);
      check(writer->add_document(d).ok(), "add");
    }
    check(writer->commit().ok(), "commit");
    f.build_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  uint64_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  f.mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  f.written = open_and_query(dir, content, queries);
  {
    auto index = ft::Index::open_in_dir(dir);
    check(index.ok(), "open_in_dir");
    auto t0 = Clock::now();
    check(index->verify().ok(), "verify");
    f.verify_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto writer = index->writer(50'000'000);
    check(writer.ok(), "writer");
    t0 = Clock::now();
    check(writer->merge_all().ok(), "merge_all");
    check(writer->commit().ok(), "commit");
    f.merge_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  f.merged = open_and_query(dir, content, queries);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return f;
}

// Mean share of the other engine's top 20 that kelvarin's top 20 also holds (FTS5's idf has no
// "1 +" and Xapian's BM25 differs in its details, so the orders need not be identical).
double overlap(const Figures& a, const Figures& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t q = 0; q < a.top.size(); ++q) {
    if (b.top[q].empty()) continue;
    std::set<int64_t> mine(a.top[q].begin(), a.top[q].end());
    size_t common = 0;
    for (int64_t id : b.top[q])
      common += mine.count(id);
    sum += static_cast<double>(common) / static_cast<double>(b.top[q].size());
    ++n;
  }
  return n == 0 ? 1.0 : sum / static_cast<double>(n);
}

// The channel's documents: the corpus text as content, its first words as headings, a few of its
// words as important terms, entities and semantic tags, so every boosted field has postings.
kelvarin::index::model::LexicalDocument channel_document(size_t i, const std::string& text) {
  kelvarin::index::model::LexicalDocument d;
  d.doc_id = fmt::format("doc:{:016x}", i);
  d.content = text;
  d.subword_content = text;
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    words.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  auto pick = [&](size_t from, size_t count, size_t step) {
    std::string out;
    for (size_t k = from; k < words.size() && count > 0; k += step, --count) {
      if (!out.empty()) out.push_back(' ');
      out.append(words[k]);
    }
    return out;
  };
  d.headings = pick(0, 4, 1);
  d.important_terms = pick(1, 5, 7);
  d.entities = pick(2, 3, 11);
  d.semantic_tags = pick(3, 2, 13);
  d.temporal_terms = i % 5 == 0 ? "2024 june" : "";
  return d;
}

struct ChannelFigures {
  double build_seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_hits = 0;
  size_t segments = 0;
};

ChannelFigures run_channel(const DocSource& corpus, size_t n_docs,
                           const std::vector<std::vector<std::string>>& queries) {
  namespace model = kelvarin::index::model;
  ChannelFigures f;
  std::vector<model::LexicalDocument> docs;
  docs.reserve(n_docs);
  std::string text;
  for (size_t i = 0; i < n_docs; ++i) {
    corpus.document(i, text);
    docs.push_back(channel_document(i, text));
  }
  auto t0 = Clock::now();
  auto lexical = model::build_lexical_index_from_documents(std::move(docs), std::nullopt);
  f.build_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  check(lexical.ok(), "channel build");
  f.segments = lexical->reader.searcher().num_segments();
  // The warm-up asks every query once, as the other engines' warm-ups do; its texts end in one
  // more space, so they miss the process's parsed-query cache in the timed pass and every timed
  // query is still parsed.
  for (const auto& words : queries) {
    std::string query;
    for (const auto& w : words)
      query += w + " ";
    query += ' ';
    auto scores = model::lexical_bm25_with_doc_filter(&*lexical, query, kTopK, nullptr, nullptr);
    check(scores.ok(), "channel warm-up query");
  }
  std::vector<double> us;
  size_t hits = 0;
  for (const auto& words : queries) {
    std::string query;
    for (const auto& w : words)
      query += w + " ";
    auto q0 = Clock::now();
    auto scores = model::lexical_bm25_with_doc_filter(&*lexical, query, kTopK, nullptr, nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - q0).count());
    check(scores.ok(), "channel query");
    hits += scores->size();
  }
  std::sort(us.begin(), us.end());
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.mean_hits = static_cast<double>(hits) / static_cast<double>(queries.size());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: fulltext_bench [--queries N] [SIZE...]\n"
      "       fulltext_bench [--queries N] --corpus DIR\n"
      "  The full-text engine against SQLite FTS5 and Xapian: indexing, BM25 top-20 latency,\n"
      "  memory and overlap, then the on-disk index and the lexical channel's query.\n"
      "  --queries N   queries per corpus (default 1000)\n"
      "  SIZE          documents of a generated corpus (default: 10000 100000)\n"
      "  --corpus DIR  the text files under DIR instead: one document per file, or per 400\n"
      "                words of a longer file\n");
  usage.answer_help(argc, argv);
  size_t n_queries = 1000;
  std::vector<size_t> sizes;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queries" || arg == "--corpus") {
      if (i + 1 == argc) usage.fail(arg + " needs a value");
      if (arg == "--queries") {
        n_queries = usage.count(argv[++i], "--queries", 1);
      } else {
        folder = argv[++i];
      }
    } else {
      sizes.push_back(usage.count(arg, "SIZE", 1));
    }
  }
  std::vector<std::unique_ptr<DocSource>> sources;
  if (!folder.empty()) {
    sources.push_back(std::make_unique<FolderCorpus>(folder));
  } else {
    if (sizes.empty()) sizes = {10'000, 100'000};
    for (size_t n : sizes)
      sources.push_back(std::make_unique<Corpus>(n));
  }

  fmt::print(
      "{} OR queries of 1-5 words, BM25 top {}; every engine answers every query once "
      "before the timed pass\n\n",
      n_queries, kTopK);
  for (const auto& source : sources) {
    const DocSource& corpus = *source;
    const size_t n = corpus.size();
    const auto queries = corpus.queries(n_queries);
    fmt::print("{}\n", corpus.describe());
    Figures k = run_kelvarin(corpus, n, queries);
    Figures x = run_xapian(corpus, n, queries);
    Figures s = run_fts5(corpus, n, queries);
    fmt::print("{} documents (ratios: how many times kelvarin is better)\n", n);
    fmt::print("  {:<22} {:>12} {:>12} {:>12} {:>10} {:>10}\n", "", "kelvarin", "xapian",
               "sqlite fts5", "vs xapian", "vs fts5");
    fmt::print("  {:<22} {:>12.0f} {:>12.0f} {:>12.0f} {:>9.2f}x {:>9.2f}x\n", "indexing docs/s",
               k.docs_per_sec, x.docs_per_sec, s.docs_per_sec, k.docs_per_sec / x.docs_per_sec,
               k.docs_per_sec / s.docs_per_sec);
    fmt::print("  {:<22} {:>12.1f} {:>12.1f} {:>12.1f} {:>9.2f}x {:>9.2f}x\n", "query p50 (us)",
               k.p50_us, x.p50_us, s.p50_us, x.p50_us / k.p50_us, s.p50_us / k.p50_us);
    fmt::print("  {:<22} {:>12.1f} {:>12.1f} {:>12.1f} {:>9.2f}x {:>9.2f}x\n", "query p99 (us)",
               k.p99_us, x.p99_us, s.p99_us, x.p99_us / k.p99_us, s.p99_us / k.p99_us);
    fmt::print("  {:<22} {:>12.1f} {:>12.1f} {:>12.1f} {:>9.2f}x {:>9.2f}x\n", "index RSS (MiB)",
               k.rss_mib, x.rss_mib, s.rss_mib, x.rss_mib / k.rss_mib, s.rss_mib / k.rss_mib);
    fmt::print(
        "  kelvarin without pruning: query p50 {:.1f} us, p99 {:.1f} us (pruned top {} "
        "identical on every query)\n",
        k.exhaustive_p50_us, k.exhaustive_p99_us, kTopK);
    fmt::print("  fts5 'optimize' (in its indexing time): {:.2f} s\n", s.optimize_seconds);
    fmt::print("  top-{} overlap with kelvarin: xapian {:.1f}%, fts5 {:.1f}%\n", kTopK,
               100.0 * overlap(k, x), 100.0 * overlap(k, s));
    std::fflush(stdout);
    DirectoryFigures d = run_directory(corpus, n, queries);
    fmt::print("  directory index (50 MB budget, one commit):\n");
    fmt::print("  {:<22} {:>14.1f}\n", "build (s)", d.build_seconds);
    fmt::print("  {:<22} {:>14.1f}\n", "size (MiB)", d.mib);
    for (const auto& [what, o] : {std::pair{"as written", d.written}, {"merged", d.merged}}) {
      fmt::print("  {}:\n", what);
      fmt::print("  {:<22} {:>14}\n", "segments", o.segments);
      fmt::print("  {:<22} {:>14.2f}\n", "open (ms)", o.open_ms);
      fmt::print("  {:<22} {:>14.1f}\n", "query p50 (us)", o.p50_us);
      fmt::print("  {:<22} {:>14.1f}\n", "query p99 (us)", o.p99_us);
    }
    fmt::print("  {:<22} {:>14.1f}\n", "verify (ms)", d.verify_ms);
    fmt::print("  {:<22} {:>14.1f}\n", "merge all (s)", d.merge_seconds);
    ChannelFigures c = run_channel(corpus, n, queries);
    fmt::print("  lexical channel (6 boosted fields + fuzzy clauses, top {}):\n", kTopK);
    fmt::print("  {:<22} {:>14.1f}\n", "build (s)", c.build_seconds);
    fmt::print("  {:<22} {:>14}\n", "segments", c.segments);
    fmt::print("  {:<22} {:>14.1f}\n", "query p50 (us)", c.p50_us);
    fmt::print("  {:<22} {:>14.1f}\n", "query p99 (us)", c.p99_us);
    fmt::print("  {:<22} {:>13.2f}x\n", "p50 / plain p50", c.p50_us / k.p50_us);
    fmt::print("  {:<22} {:>14.1f}\n\n", "hits per query", c.mean_hits);
    std::fflush(stdout);
  }
  return 0;
}
