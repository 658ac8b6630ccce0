/*
 * Builds the lexical full-text index from small hand-made record sets and checks what ends up in
 * memory or on disk. Helpers make the records, read back which documents hold a word, and copy a
 * directory's bytes; most directory tests then build into a temporary directory twice, or after
 * preparing it, and tell a kept index from a rebuilt one by counted file writes, unchanged bytes,
 * the reader generation or the commit metadata. The later tests cover retries after a file
 * collision and the writer lock, which lies beside the index directory and is contended through a
 * second holder in this process or a forked child.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/lock_file.hpp"
#include "fulltext/error.hpp"
#include "index/build.hpp"
#include "index/model/lexical.hpp"
#include "index/write_lock.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::index {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using records::DocRecord;
using records::SectionChunk;
using std::chrono::milliseconds;

SectionChunk chunk(std::string heading, std::string content, std::vector<std::string> terms = {},
                   std::vector<std::string> entities = {}) {
  SectionChunk c;
  // The id is derived from the heading, so this has to run before the heading is moved from on the
  // next line. Chunks with equal headings get equal ids.
  c.chunk_id = "chunk:" + heading;
  c.heading = std::move(heading);
  c.content = std::move(content);
  c.important_terms = std::move(terms);
  c.key_entities = std::move(entities);
  return c;
}

DocRecord record(std::string id, std::vector<SectionChunk> chunks,
                 std::vector<records::source::KeyPhrase> phrases = {},
                 std::vector<std::string> temporal = {}) {
  DocRecord r;
  r.doc_id = std::move(id);
  r.section_chunks = std::move(chunks);
  r.key_phrases = std::move(phrases);
  r.temporal_terms = std::move(temporal);
  return r;
}

using Records = std::unordered_map<std::string, DocRecord>;

// `extra_word` lands in doc:c alone, so passing a word changes exactly one document:
// corpus("violin") gives doc:c the content "notes violin". The word "jazz" is in the content of
// doc:a only and "boat" in that of doc:b only, which the searches rely on. The records come in an
// unordered map, so a build gets no useful order from its input.
Records corpus(std::string_view extra_word = "") {
  Records records;
  for (auto r :
       {record("doc:b", {chunk("Boats", "river boat trip")}),
        record("doc:a", {chunk("Jazz", "a jazz concert")}, {{"music", "semantic_tag"}}),
        record("doc:c", {chunk("Notes", std::string("notes ") + std::string(extra_word))})}) {
    records.emplace(r.doc_id, r);
  }
  return records;
}

// Doc ids of every document whose content holds `word`.
std::set<std::string> ids_with(const model::LexicalIndex& lexical, const std::string& word) {
  std::set<std::string> out;
  fulltext::Searcher searcher = lexical.reader.searcher();
  // This is a term query on the content field, so a word found only in a heading or a tag does not
  // count. The limit of 100 hits is well above the handful of documents these tests index.
  auto hits = searcher.search(fulltext::Query::term(lexical.content_field, word), 100);
  EXPECT_TRUE(hits.ok());
  // EXPECT_TRUE does not leave the function, so this return keeps a failed search from being
  // dereferenced below.
  if (!hits.ok()) return out;
  for (const auto& h : *hits)
    out.insert(*searcher.doc(h.address)->first(lexical.doc_id_field));
  return out;
}

// Maps each regular file's path to its bytes, subdirectories included. Comparing two snapshots
// therefore shows files added, removed or altered, but neither a rewrite with identical bytes nor
// a new empty directory; tests that must rule out rewrites count the writes as well.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[e.path().string()] = bytes.str();
  }
  return files;
}

model::LexicalBuildOptions fast_lock() {
  model::LexicalBuildOptions o;
  // These short times let a build that cannot get the lock fail within a fraction of a second.
  // They are too short for a test in which the lock is really released later, such as
  // SecondProcessWaitsThenProceeds.
  o.guarded.timing = {milliseconds(10), milliseconds(300)};
  return o;
}

// ---- documents --------------------------------------------------------------------------------

TEST(LexicalDocument, FieldsComeFromTheChunksAndSemanticTagPhrases) {
  DocRecord r = record("doc:x",
                       {chunk("A", "alpha text", {"t1", "t2"}, {"E1"}),
                        chunk("B", "beta text", {"t3"}, {"E2", "E3"})},
                       {{"zeta", "semantic_tag"},
                        {"alpha", "semantic_tag"},
                        {"zeta", "semantic_tag"},
                        {"Upper", "Semantic_tag"},
                        {"plural", "semantic_tags"},
                        {"topic", "keyword"}},
                       {"2024", "june"});
  // Both record-level fields are filled with text that appears in no expected value below, so
  // using either of them as a source would fail the comparisons.
  r.content = "record-level content is not used";
  r.semantic_tags = {"not used either"};
  const model::LexicalDocument d = build::lexical_document(r);
  EXPECT_EQ(d.doc_id, "doc:x");
  // Chunk contents are joined with a newline, while headings, terms and entities are joined with a
  // space, in chunk order and then in order within the chunk.
  EXPECT_EQ(d.content, "alpha text\nbeta text");
  EXPECT_EQ(build::lexical_content_text(r), d.content);
  EXPECT_EQ(d.subword_content, d.content);
  EXPECT_EQ(d.headings, "A B");
  EXPECT_EQ(d.important_terms, "t1 t2 t3");
  EXPECT_EQ(d.entities, "E1 E2 E3");
  EXPECT_EQ(d.temporal_terms, "2024 june");
  // The kind must equal "semantic_tag" exactly, so "Upper", "plural" and "topic" drop out by case,
  // by the extra letter and by kind. What remains is zeta, alpha, zeta, which is sorted and
  // stripped of duplicates to give "alpha zeta".
  EXPECT_EQ(d.semantic_tags, "alpha zeta");

  // Without chunks the fields taken from them are empty strings with no stray separators, while
  // temporal terms and tags come from the record itself and are still filled.
  const model::LexicalDocument bare =
      build::lexical_document(record("doc:y", {}, {{"tag", "semantic_tag"}}, {"today"}));
  EXPECT_EQ(bare.doc_id, "doc:y");
  EXPECT_EQ(bare.temporal_terms, "today");
  EXPECT_EQ(bare.semantic_tags, "tag");
  for (const std::string* empty : {&bare.content, &bare.headings, &bare.important_terms,
                                   &bare.entities, &bare.subword_content}) {
    EXPECT_EQ(*empty, "");
  }
}

TEST(BuildLexicalIndex, InMemoryInByteOrderOfIds) {
  Records records;
  for (const char* id : {"doc", "Doc", "dOc", "a"})
    records.emplace(id, record(id, {chunk("h", "x")}));
  auto lexical = model::build_lexical_index(records, std::nullopt);
  ASSERT_TRUE(lexical.ok()) << lexical.error().to_string();
  fulltext::Searcher searcher = lexical->reader.searcher();
  ASSERT_EQ(searcher.num_docs(), 4u);
  std::vector<std::string> order;
  for (uint32_t doc = 0; doc < 4; ++doc) {
    // Documents are read by address, segment 0 and a running number, so `order` shows the sequence
    // in which they were stored and not a ranking.
    order.push_back(*searcher.doc({0, doc})->first(lexical->doc_id_field));
  }
  // Order goes by byte value, not by dictionary rules: 'D' (0x44) comes before 'a' (0x61), which
  // comes before 'd' (0x64), and "dOc" precedes "doc" because 'O' (0x4F) is below 'o' (0x6F).
  EXPECT_EQ(order, (std::vector<std::string>{"Doc", "a", "dOc", "doc"}));
  EXPECT_FALSE(lexical->index.directory().has_value());
}

TEST(BuildLexicalIndex, EmptyRecordsGiveAnEmptyIndexWithAllFields) {
  auto lexical = model::build_lexical_index(Records{}, std::nullopt);
  ASSERT_TRUE(lexical.ok());
  EXPECT_EQ(lexical->reader.searcher().num_docs(), 0u);
  // Even without documents the build commits, so a caller gets a usable reader and need not treat
  // empty input as a special case.
  EXPECT_EQ(lexical->reader.generation(), 1u);  // one empty commit
  const auto& schema = lexical->index.schema();
  ASSERT_EQ(schema.num_fields(), 10u);
  EXPECT_EQ(schema.field_entry(lexical->tag_links_field).name, "tag_links");
  EXPECT_EQ(schema.field_entry(lexical->subword_content_field).name, "subword_content");
  EXPECT_EQ(schema.field_entry(lexical->doc_id_field).options.analyzer, "raw");
  // The analyzer named in the schema is "default" for this field; the "subword" analyzer is looked
  // up separately, in the index's own registry, and must be registered there.
  EXPECT_EQ(schema.field_entry(lexical->subword_content_field).options.analyzer, "default");
  EXPECT_TRUE(lexical->index.analyzers().get("subword") != nullptr);

  auto populated = model::populate_lexical_index(records::RecordMap{});
  ASSERT_TRUE(populated.ok());
  EXPECT_EQ(populated->generation(), 1u);
}

// ---- directory builds ---------------------------------------------------------------------------

TEST(BuildLexicalDirectory, KeptIndexWritesNothing) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  auto first = model::build_lexical_index(corpus(), dir);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(ids_with(*first, "jazz"), std::set<std::string>{"doc:a"});
  // The lock file stays behind after the build, as a sibling of the index directory and not inside
  // it.
  EXPECT_TRUE(fs::exists(tmp / ".idx.vostrel-writer.lock"));
  // The snapshot covers the parent directory, so the lock file is compared too and a kept index
  // must leave its bytes alone as well.
  const auto before = snapshot(tmp.path());

  int writes = 0;
  model::LexicalBuildOptions counting;
  // The hook runs before a file is written and its status decides whether the write goes on.
  // Returning ok makes it a pure counter; it holds `writes` by reference, so that variable has to
  // outlive the build.
  counting.guarded.writer_options.before_file_write = [&](std::string_view) {
    ++writes;
    return ok_status();
  };
  auto second = model::build_lexical_index(corpus(), dir, counting);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(snapshot(tmp.path()), before);
  // An equal generation shows that no commit took place, not even one that would store the same
  // documents again.
  EXPECT_EQ(second->reader.generation(), first->reader.generation());
  EXPECT_EQ(ids_with(*second, "jazz"), std::set<std::string>{"doc:a"});
}

// Records using every value a full-text document is made from, for the fingerprint tests.
Records rich_corpus() {
  // The cases below address these records by position: "beta" is the last term of the first chunk
  // of doc:r1, the second "music" is phrase 2, and "noise" is the last phrase. Reordering anything
  // here changes what those cases test.
  Records records;
  for (auto r :
       {record("doc:r1",
               {chunk("Überblick", "first line\nsecond line", {"alpha", "beta"}, {"Berlin"}),
                chunk("", "after an empty heading", {}, {"Ada Lovelace", "Paris"})},
               {{"zeta", "semantic_tag"},
                {"music", "semantic_tag"},
                {"music", "semantic_tag"},
                {"noise", "keyword"}},
               {"2024", "spring"}),
        record("doc:r0", {chunk("Only", "one chunk", {"gamma"})})}) {
    records.emplace(r.doc_id, r);
  }
  return records;
}

// Computes the fingerprint the long way, by making the documents and hashing them, as a reference
// for the build. The map sorts the records by id first, because the iteration order of an
// unordered map is unspecified and the documents have to be in the order the index uses.
std::string documents_fingerprint(const Records& records) {
  std::map<std::string, const DocRecord*> sorted;
  for (const auto& [id, r] : records)
    sorted.emplace(id, &r);
  std::vector<model::LexicalDocument> docs;
  for (const auto& [id, r] : sorted)
    docs.push_back(build::lexical_document(*r));
  return model::lexical_fingerprint(docs);
}

// Whether a directory is current is decided from the records without making their documents,
// exactly as from the documents: an index written from other records is kept when their
// documents are the same and rebuilt when any byte of them differs.
TEST(BuildLexicalDirectory, KeptExactlyWhenTheDocumentsAreTheSame) {
  struct Case {
    const char* name;
    std::function<void(Records&)> change;
    // States whether the change leaves the documents equal, and with that whether the directory
    // must be kept (true) or rebuilt (false).
    bool same_documents;
  };
  // The explicit return type matters: without it the lambda would return a copy, and the changes
  // would not reach the records.
  auto r1 = [](Records& r) -> DocRecord& { return r.at("doc:r1"); };
  const std::vector<Case> cases = {
      {"nothing", [](Records&) {}, true},
      {"a term moved to the next chunk",
       [&](Records& r) {
         // Terms are joined across chunks, so {"alpha", "beta"} and {} give the same "alpha beta"
         // as {"alpha"} and {"beta"}.
         r1(r).section_chunks[0].important_terms.pop_back();
         r1(r).section_chunks[1].important_terms.push_back("beta");
       },
       true},
      {"a repeated semantic tag dropped",
       [&](Records& r) { r1(r).key_phrases.erase(r1(r).key_phrases.begin() + 2); }, true},
      {"another kind of phrase", [&](Records& r) { r1(r).key_phrases.back().kind = "other"; },
       true},
      {"a fact outside the documents", [&](Records& r) { r1(r).source = "elsewhere.md"; }, true},
      {"content", [&](Records& r) { r1(r).section_chunks[1].content += "!"; }, false},
      {"chunks joined",
       [&](Records& r) {
         // The first chunk now holds the whole former text, but the emptied second chunk still
         // adds its separator, so the content gains a trailing newline and differs by one byte.
         auto& chunks = r1(r).section_chunks;
         chunks[0].content += "\n" + chunks[1].content;
         chunks[1].content.clear();
       },
       false},
      {"empty heading filled", [&](Records& r) { r1(r).section_chunks[1].heading = "x"; }, false},
      {"heading", [&](Records& r) { r1(r).section_chunks[0].heading = "Uberblick"; }, false},
      {"important term", [&](Records& r) { r1(r).section_chunks[0].important_terms[0] = "a"; },
       false},
      {"entity", [&](Records& r) { r1(r).section_chunks[1].key_entities.pop_back(); }, false},
      {"temporal term", [&](Records& r) { r1(r).temporal_terms.push_back("2025"); }, false},
      {"semantic tag", [&](Records& r) { r1(r).key_phrases[0].text = "zetas"; }, false},
      {"a document less", [](Records& r) { r.erase("doc:r0"); }, false},
      {"doc id",
       [](Records& r) {
         // A map key can be changed only in an extracted node. The key and the record's own doc_id
         // change together so that they stay equal; the new id also sorts after doc:r1 where the
         // old one sorted before it.
         auto node = r.extract("doc:r0");
         node.mapped().doc_id = "doc:r2";
         node.key() = "doc:r2";
         r.insert(std::move(node));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records changed = rich_corpus();
    c.change(changed);
    // Checks the table itself first: a case whose `same_documents` flag does not match the
    // reference fingerprints stops here, before its result could be blamed on the build.
    ASSERT_EQ(documents_fingerprint(changed) == documents_fingerprint(rich_corpus()),
              c.same_documents);
    TempDir tmp("lexical");
    const std::string dir = tmp / "idx";
    auto first = model::build_lexical_index(rich_corpus(), dir);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // The fingerprint is stored as the metadata of the commit, which ties it to the documents it
    // describes.
    EXPECT_EQ(first->index.commit_metadata(), documents_fingerprint(rich_corpus()));

    int writes = 0;
    model::LexicalBuildOptions counting;
    counting.guarded.writer_options.before_file_write = [&](std::string_view) {
      ++writes;
      return ok_status();
    };
    auto second = model::build_lexical_index(changed, dir, counting);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(writes == 0, c.same_documents);
    // When the documents are the same both fingerprints are equal; otherwise the metadata must
    // have moved on to the new one, or the next build would compare with outdated documents.
    EXPECT_EQ(second->index.commit_metadata(), c.same_documents
                                                   ? documents_fingerprint(rich_corpus())
                                                   : documents_fingerprint(changed));
  }
}

TEST(BuildLexicalDirectory, ChangedRecordsRebuild) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  ASSERT_TRUE(model::build_lexical_index(corpus(), dir).ok());
  auto changed = model::build_lexical_index(corpus("violin"), dir);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(ids_with(*changed, "violin"), std::set<std::string>{"doc:c"});
  EXPECT_EQ(changed->reader.searcher().num_docs(), 3u);

  // Dropping a record tests that a rebuild replaces the old index instead of adding to it: a
  // leftover doc:b would raise the count to three and still answer for "boat".
  Records fewer = corpus();
  fewer.erase("doc:b");
  auto shrunk = model::build_lexical_index(fewer, dir);
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ(shrunk->reader.searcher().num_docs(), 2u);
  EXPECT_TRUE(ids_with(*shrunk, "boat").empty());
}

TEST(BuildLexicalDirectory, OlderSchemaIsRebuilt) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  // An index with the right documents' fingerprint but without `subword_content`.
  fulltext::SchemaBuilder b;
  const fulltext::Schema current = build::lexical_schema();
  // Each remaining field keeps its name and options, so the absent field is what sets this schema
  // apart from the current one.
  for (const auto& entry : current.fields()) {
    if (entry.name != "subword_content") b.add_text_field(entry.name, entry.options);
  }
  {
    // The enclosing braces end the writer and the old index before the build opens the same
    // directory.
    auto old = fulltext::Index::create_in_dir(dir, *b.build());
    ASSERT_TRUE(old.ok());
    build::register_lexical_analyzers(*old);
    auto writer = old->writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    Records records = corpus();
    std::vector<model::LexicalDocument> docs;
    // The ids are listed in sorted order, since the fingerprint has to match the one the build
    // works out for the same records.
    for (const char* id : {"doc:a", "doc:b", "doc:c"})
      docs.push_back(build::lexical_document(records.at(id)));
    // The commit carries the matching fingerprint but no documents were added. An index kept on
    // the strength of the fingerprint would show zero documents, so the count of three below
    // proves the rebuild.
    ASSERT_TRUE(writer->commit(model::lexical_fingerprint(docs)).ok());
  }
  auto rebuilt = model::build_lexical_index(corpus(), dir);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  EXPECT_TRUE(rebuilt->index.schema().has_field("subword_content"));
  EXPECT_EQ(rebuilt->reader.searcher().num_docs(), 3u);
}

TEST(BuildLexicalDirectory, OtherFormatVersionIsRebuilt) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the build looks at it. The file names the right format with a version the build does not
  // accept, which leads to a rebuild and not to an error.
  std::ofstream(dir + "/fulltext.commit")
      << R"({"format":"kelvarin-fulltext","format_version":999,"future":true})";
  std::ofstream(dir + "/seg-old.kfs") << "old segment";
  auto rebuilt = model::build_lexical_index(corpus(), dir);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  EXPECT_EQ(rebuilt->reader.searcher().num_docs(), 3u);
  // The old segment goes too, although the commit file did not list it. Compare the next test,
  // where a file with a foreign name stops the build.
  EXPECT_FALSE(fs::exists(dir + "/seg-old.kfs"));
}

TEST(BuildLexicalDirectory, StrayFileIsAnErrorAndLeftUntouched) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  fs::create_directories(dir);
  std::ofstream(dir + "/notes.txt") << "mine";
  // The snapshot is taken before the build and compared after it, so that a refused directory is
  // shown to have lost and gained nothing.
  const auto before = snapshot(dir);
  auto built = model::build_lexical_index(corpus(), dir, fast_lock());
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(fulltext::is_kind(built.error(), fulltext::ErrorKind::kNotAnIndex))
      << built.error().to_string();
  EXPECT_EQ(snapshot(dir), before);
  // The lock was released on the error path.
  auto lock = common::lock_file::LockFile::try_acquire(write_lock::lock_file_path(dir));
  // Two levels are checked: the outer result says that the attempt itself worked, the inner value
  // that the lock was obtained. A lock still held by the failed build would leave the inner one
  // empty.
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->has_value());
}

TEST(BuildLexicalDirectory, RefusesDotDotAndSymbolicLinks) {
  TempDir tmp("lexical");
  fs::create_directories(tmp / "real/idx");
  // The links cover two positions: `link` stands for a parent of the index directory, `idx-link`
  // for the directory itself. The last case adds a missing component after the link, so the check
  // cannot depend on the full path existing.
  fs::create_symlink(tmp / "real", tmp / "link");
  fs::create_symlink(tmp / "real/idx", tmp / "idx-link");
  struct Case {
    std::string dir, says;
  } cases[] = {
      {tmp / "real/../real/idx", "\"..\" component"},
      {tmp / "link/idx", "link is a symbolic link"},
      {tmp / "idx-link", "idx-link is a symbolic link"},
      {tmp / "link/missing/idx", "link is a symbolic link"},
  };
  for (const auto& c : cases) {
    auto built = model::build_lexical_index(corpus(), c.dir, fast_lock());
    ASSERT_FALSE(built.ok()) << c.dir;
    // The message quotes the directory as the caller wrote it. "real/../real/idx" leads to a plain
    // directory, yet it is refused for its spelling.
    EXPECT_NE(built.error().message().find("refusing the full-text index directory " + c.dir),
              std::string::npos)
        << built.error().message();
    EXPECT_NE(built.error().message().find(c.says), std::string::npos) << built.error().message();
  }
  // Three of the refused paths lead to this directory, so its being empty shows that the refusal
  // came before any index file was written.
  EXPECT_TRUE(fs::is_empty(tmp / "real/idx"));
  // Plain existing directories and missing ones are fine.
  EXPECT_TRUE(model::build_lexical_index(corpus(), tmp / "real/idx", fast_lock()).ok());
  // Missing parents are created along the way, here both `new` and `deeper`.
  EXPECT_TRUE(model::build_lexical_index(corpus(), tmp / "new/deeper/idx", fast_lock()).ok());
}

TEST(BuildLexicalDirectory, FileCollisionIsRetriedOnce) {
  struct Case {
    int failures;  // commit-file writes that collide
    bool ok;
  } cases[] = {{1, true}, {5, false}};
  for (const auto& c : cases) {
    TempDir tmp("lexical");
    // The counters live outside the hook, so they carry over from the first attempt to the second.
    int collisions_left = c.failures;
    int attempts = 0;
    model::LexicalBuildOptions options = fast_lock();
    options.guarded.writer_options.before_file_write = [&](std::string_view name) -> Status {
      // Writes of other files pass uncounted, so `attempts` equals the number of times a build
      // reached its commit file.
      if (name != "fulltext.commit") return ok_status();
      ++attempts;
      if (collisions_left-- > 0) {
        return fulltext::make_error(fulltext::ErrorKind::kFileAlreadyExists,
                                    "index file fulltext.commit already exists");
      }
      return ok_status();
    };
    auto built = model::build_lexical_index(corpus(), tmp / "idx", options);
    // With one failure the first attempt collides and the second succeeds. With five, both
    // attempts collide, three failures are left over and the build gives up. Either way there are
    // exactly two attempts.
    EXPECT_EQ(attempts, 2) << c.failures;
    ASSERT_EQ(built.ok(), c.ok) << c.failures;
    if (c.ok) {
      EXPECT_EQ(built->reader.searcher().num_docs(), 3u);
    } else {
      // The final error puts its explanation before the engine's own message, so the name of the
      // file that collided is kept.
      EXPECT_EQ(built.error().message(),
                "the full-text index hit a duplicate component file after recovery; index write "
                "was not completed: index file fulltext.commit already exists");
    }
  }
}

TEST(BuildLexicalDirectory, StrayExistsErrorIsNotACollision) {
  // An EEXIST of some file operation is that operation's failure, passed on as it is: only the
  // engine's own "file already exists" is a collision worth a second attempt.
  struct Case {
    std::string name;
    std::string failing_file_prefix;
  } cases[] = {
      {"at the commit file", "fulltext.commit"},
      {"at a segment file", "seg-"},
  };
  for (const auto& c : cases) {
    TempDir tmp("lexical");
    int attempts = 0;
    model::LexicalBuildOptions options = fast_lock();
    options.guarded.writer_options.before_file_write = [&](std::string_view name) -> Status {
      // rfind with position 0 tests for a prefix, which is needed for segment files because their
      // full names are not known in advance.
      if (name.rfind(c.failing_file_prefix, 0) != 0) return ok_status();
      ++attempts;
      return Error::from_errno(EEXIST, "creating the temporary file");
    };
    auto built = model::build_lexical_index(corpus(), tmp / "idx", options);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(attempts, 1) << c.name;
    EXPECT_EQ(built.error().message(),
              std::string("creating the temporary file: ") + std::strerror(EEXIST))
        << c.name;
    // The code says "already exists" and still there was one attempt, so the decision to retry
    // cannot rest on this code alone.
    EXPECT_EQ(built.error().code(), ErrorCode::kAlreadyExists) << c.name;
  }
}

TEST(WithGuardedIndexWriter, CollisionWithoutDirectoryIsNotRetried) {
  // An index in memory has no directory to recover, so a second attempt is not made even for a
  // real collision.
  fulltext::Index index = fulltext::Index::create_in_ram(build::lexical_schema());
  build::register_lexical_analyzers(index);
  int populated = 0;
  Status st = write_lock::with_guarded_index_writer(
      index, std::nullopt, model::kMemoryWriterBudget, nullptr, [&](fulltext::IndexWriter&) {
        ++populated;
        // The added context becomes the error's message, yet the collision underneath is still
        // recognised. That is why the text expected below ends in "adding a document" and not in
        // "clash".
        return Status(fulltext::make_error(fulltext::ErrorKind::kFileAlreadyExists, "clash")
                          .context("adding a document"));
      });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(populated, 1);
  EXPECT_EQ(st.error().message(),
            "the full-text index hit a duplicate component file after recovery; index write was "
            "not completed: adding a document");

  // An error that is no collision comes back with its message unchanged, without the explanation
  // about duplicate files.
  Status other = write_lock::with_guarded_index_writer(
      index, std::nullopt, model::kMemoryWriterBudget, nullptr,
      [&](fulltext::IndexWriter&) { return Status(Error("disk full")); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "disk full");

  // A system-level EEXIST counts as an ordinary failure here too, in line with the directory
  // builds above.
  Status stray = write_lock::with_guarded_index_writer(
      index, std::nullopt, model::kMemoryWriterBudget, nullptr,
      [&](fulltext::IndexWriter&) { return Status(Error::from_errno(EEXIST, "linking")); });
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().message(), std::string("linking: ") + std::strerror(EEXIST));
}

// ---- the writer lock -------------------------------------------------------------------------

TEST(WriterLock, LockFilePaths) {
  struct Case {
    // The lock is named after the last path component, with a dot in front, in that component's
    // parent. Trailing slashes and "." components are ignored, a missing parent becomes ".", and a
    // path without a last component uses "index". The byte 0xFF is not valid UTF-8 and turns into
    // U+FFFD, whose three bytes are EF BF BD.
    std::string dir, lock;
  } cases[] = {
      {"/data/idx", "/data/.idx.vostrel-writer.lock"},
      {"/data/idx/", "/data/.idx.vostrel-writer.lock"},
      {"idx", "./.idx.vostrel-writer.lock"},
      {"./idx", "./.idx.vostrel-writer.lock"},
      {"a/./b", "a/.b.vostrel-writer.lock"},
      {"/idx", "/.idx.vostrel-writer.lock"},
      {"/", "./.index.vostrel-writer.lock"},
      {".", "./.index.vostrel-writer.lock"},
      {"", "./.index.vostrel-writer.lock"},
      {"data/\xff"
       "x",
       "data/.\xEF\xBF\xBDx.vostrel-writer.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_lock::lock_file_path(c.dir), c.lock) << c.dir;
  }
}

TEST(WriterLock, HeldPastTheLimitTimesOutNamingTheLockFile) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  // The holder is this same process, so the lock also excludes a second user within one process.
  // `held` has to stay in scope until the build has timed out.
  auto held = write_lock::PersistentIndexWriteLock::acquire(dir);
  ASSERT_TRUE(held.ok());
  auto built = model::build_lexical_index(corpus(), dir, fast_lock());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "timed out waiting for the full-text index writer lock " +
                                         (tmp / ".idx.vostrel-writer.lock"));
  EXPECT_EQ(built.error().code(), ErrorCode::kTimedOut);
  EXPECT_FALSE(fs::exists(dir));  // nothing was written without the lock
}

TEST(WriterLock, SecondProcessWaitsThenProceeds) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  const std::string released = tmp / "released";
  // The pipe tells the parent when the child owns the lock; without it the build could start first
  // and prove nothing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on both paths, so it runs no destructors, such as that of
  // `tmp`, and does not continue with the tests of its parent.
  if (child == 0) {
    ::close(ready[0]);
    auto lock = write_lock::PersistentIndexWriteLock::acquire(dir);
    if (!lock.ok()) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::usleep(400'000);
    ::close(::open(released.c_str(), O_CREAT | O_WRONLY, 0644));
    ::_exit(0);  // exiting closes the lock file and releases the lock
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its own write end, so if the child exits without the lock, read returns
  // 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Default timing is used here because the child sleeps for 400 ms, longer than the 300 ms of
  // fast_lock().
  auto built = model::build_lexical_index(corpus(), dir);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  // The child creates this file before it exits and so before the lock is free. A build that got
  // the lock must therefore find it.
  EXPECT_TRUE(fs::exists(released));  // the build waited for the other process
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WriterLock, LockFileOfAKilledProcessDelaysNobody) {
  TempDir tmp("lexical");
  const std::string dir = tmp / "idx";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = write_lock::PersistentIndexWriteLock::acquire(dir);
    if (!lock.ok()) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    // The child keeps the lock until it is killed; the loop is needed because pause returns after
    // a handled signal.
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child has no chance to remove its lock file or unlock it.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child makes sure that it has ended and its descriptors are closed. Without
  // this step the build, which does not wait, could still meet the lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The file is still there, so what counts is the lock held on it, not its existence.
  ASSERT_TRUE(fs::exists(write_lock::lock_file_path(dir)));
  model::LexicalBuildOptions no_wait;
  // With a limit of zero the build succeeds only if the lock is free straight away.
  no_wait.guarded.timing = {milliseconds(10), milliseconds(0)};
  auto built = model::build_lexical_index(corpus(), dir, no_wait);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
}

TEST(WriterLock, BareRelativeNamePutsTheLockFileInTheCurrentDirectory) {
  TempDir tmp("lexical");
  const fs::path previous = fs::current_path();
  fs::current_path(tmp.path());
  auto built = model::build_lexical_index(corpus(), std::string("idx"), fast_lock());
  // The current directory belongs to the whole process, so it is restored before the assertion,
  // which would otherwise return early and leave later tests in the temporary directory.
  fs::current_path(previous);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(tmp / ".idx.vostrel-writer.lock"));
  EXPECT_TRUE(fs::is_directory(tmp / "idx"));
}

TEST(WriterLock, LockFileIsNotFollowedThroughASymbolicLink) {
  TempDir tmp("lexical");
  std::ofstream(tmp / "target") << "keep";
  // The link sits exactly where the lock file belongs, so opening it by following links would lock
  // `target` instead.
  fs::create_symlink(tmp / "target", tmp / ".idx.vostrel-writer.lock");
  auto lock = write_lock::PersistentIndexWriteLock::acquire(tmp / "idx");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "locking the full-text index writer lock " +
                                        (tmp / ".idx.vostrel-writer.lock") + ": " +
                                        std::strerror(ELOOP));
  // The system's failure, not a time-out: its code and number stay with the new message.
  EXPECT_EQ(lock.error().code(), ErrorCode::kIo);
  // ELOOP is what an open that refuses links reports for a link as the last component; callers can
  // still read the number after the message was reworded.
  EXPECT_EQ(lock.error().os_error(), ELOOP);
}

}  // namespace
}  // namespace kelvarin::index
