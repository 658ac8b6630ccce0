// The directory index both full-text fuzz targets start from, and the queries they run over what
// they open. The index lives in a fresh temporary directory for the whole run.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fulltext/footer.hpp"
#include "fulltext/index.hpp"
#include "fulltext/query.hpp"
#include "fulltext/searcher.hpp"

namespace kelvarin::fulltext::fuzzing {

struct Fixture {
  std::string dir;
  Schema schema;
  Field id, title, body, tags;
  std::vector<std::string> segment_files;  // paths, in the commit's order
  std::string commit_file;                 // path
};

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz fixture: %s\n", what);
    std::abort();
  }
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  require(static_cast<bool>(out), "write");
}

// Fields of every kind of postings, with and without lengths and stored values; two segments.
inline Fixture make_fixture() {
  Fixture f;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kelvarin-fulltext-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  // The run's directory goes when the fuzzer exits normally; a crash leaves it to look at.
  static std::string root;
  root = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  f.dir = pattern + "/idx";
  SchemaBuilder b;
  f.id = b.add_text_field("id", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  f.title = b.add_text_field("title", TextOptions{});
  f.body = b.add_text_field(
      "body", TextOptions{true, "simple", IndexRecordOption::kWithFreqs, false, false});
  f.tags = b.add_text_field(
      "tags", TextOptions{true, "simple", IndexRecordOption::kWithFreqsAndPositions, true, true});
  auto schema = b.build();
  require(schema.ok(), "schema");
  f.schema = *schema;
  auto index = Index::create_in_dir(f.dir, f.schema);
  require(index.ok(), "create");
  // The title's analyzer, "default", is the built-in "simple" here.
  index->analyzers().register_analyzer("default", index->analyzers().get("simple"));
  auto writer = index->writer(1 << 20);
  require(writer.ok(), "writer");
  const char* const docs[][4] = {
      {"a", "red apple", "apple pie pie", "green tea"},
      {"b", "green apple tart", "banana", "red"},
      {"c", "yellow banana", "apple banana", "green green tea"},
  };
  for (size_t i = 0; i < 3; ++i) {
    Document d;
    d.add_text(f.id, docs[i][0]);
    d.add_text(f.title, docs[i][1]);
    d.add_text(f.body, docs[i][2]);
    d.add_text(f.tags, docs[i][3]);
    require(writer->add_document(d).ok(), "add");
    if (i == 1) require(writer->commit("one").ok(), "commit");
  }
  require(writer->commit("two").ok(), "commit");
  // Fixed segment names, so that the commit file's text is the same in every run (and a seed).
  f.commit_file = f.dir + "/" + std::string(kCommitFileName);
  const std::string sealed = read_file(f.commit_file);
  std::string text = sealed.substr(0, sealed.size() - kFooterSize);
  std::vector<std::pair<size_t, std::string>> found;  // place in the commit text, stem
  for (const auto& e : std::filesystem::directory_iterator(f.dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg-", 0) != 0) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    found.emplace_back(text.find(stem), stem);
  }
  require(found.size() == 2, "two segments");
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i < found.size(); ++i) {
    const std::string stem = i == 0 ? "seg-0a" : "seg-0b";
    std::filesystem::rename(f.dir + "/" + found[i].second + ".kfs", f.dir + "/" + stem + ".kfs");
    text.replace(text.find(found[i].second), found[i].second.size(), stem);
    f.segment_files.push_back(f.dir + "/" + stem + ".kfs");
  }
  append_footer(text, kCommitFooterMagic);
  write_file(f.commit_file, text);
  auto reopened = Index::open_in_dir(f.dir);
  require(reopened.ok() && reopened->verify().ok(), "open");
  return f;
}

// Term, phrase, fuzzy, term-set and boolean queries, with the stored values of every hit.
inline void run_queries(const Fixture& f, const Searcher& searcher) {
  const std::vector<Query> queries = {
      Query::term(f.title, "apple"),
      Query::term(f.body, "pie"),
      Query::term_ignoring_freqs(f.tags, "green"),
      Query::phrase(f.title, std::vector<std::string>{"red", "apple"}),
      Query::phrase(f.tags, std::vector<std::string>{"green", "tea"}),
      Query::fuzzy(f.title, "aple"),
      Query::fuzzy(f.body, "banan"),
      Query::term_set(f.id, {"a", "c", "zz"}),
      Query::boolean({{Occur::kMust, Query::term(f.title, "apple")},
                      {Occur::kShould, Query::fuzzy(f.tags, "gren")},
                      {Occur::kShould, Query::boost(Query::term(f.body, "banana"), 2.0f)}}),
      Query::boolean({{Occur::kShould, Query::phrase(f.tags, std::vector<std::string>{"red"})},
                      {Occur::kShould, Query::term(f.title, "yellow")},
                      {Occur::kMust, Query::term_set(f.id, {"a", "b", "c"})}}),
  };
  for (const Query& q : queries) {
    auto hits = searcher.search(q, 10);
    if (hits.ok()) {
      for (const auto& h : *hits)
        (void)searcher.doc(h.address);
    }
    (void)searcher.count(q);
  }
}

}  // namespace kelvarin::fulltext::fuzzing
