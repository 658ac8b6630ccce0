// An index in memory or in a directory, its single writer and its readers.
//
// Directory layout: one commit file ("fulltext.commit", JSON) naming the format and its version,
// the schema, the segment files ("seg-<hex>.kfs") of the commit and the caller's free-form commit
// metadata; segment files are never changed once written. Every file ends with a footer holding
// its length and a checksum (fulltext/footer.hpp). A commit writes its new segment files first
// and then replaces the commit file atomically, so an interrupted commit leaves the previous
// commit readable; files no commit references are removed afterwards. A commit also merges
// segments of similar size, so that their number stays small.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "fulltext/analyzer.hpp"
#include "fulltext/document.hpp"
#include "fulltext/merge.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/searcher.hpp"

namespace kelvarin::fulltext {

// Version of the directory format; a directory of another version opens with kFormatVersion.
inline constexpr uint32_t kFormatVersion = 4;
// Names inside an index directory.
inline constexpr std::string_view kCommitFileName = "fulltext.commit";
inline constexpr std::string_view kWriterLockFileName = "fulltext.writer.lock";

class IndexWriter;
class IndexReader;
struct IndexState;

struct WriterOptions {
  // Test seam: runs before each file a commit writes, with the file's name; an error it returns
  // fails the commit there.
  std::function<Status(std::string_view file_name)> before_file_write;
};

// A handle: copies share the same index.
class Index {
 public:
  // A new empty index held in memory.
  static Index create_in_ram(Schema schema);
  // A new empty index in `directory` (created when missing; must be empty otherwise: kNotAnIndex).
  // The commit file is written at once, so the directory carries the marker from the start.
  // Temporary files of the engine's own writes do not count as entries; those of writers that no
  // longer run (a creation killed mid-way) are removed.
  static Result<Index> create_in_dir(const std::string& directory, Schema schema);
  // The index in `directory`, at its newest commit. When a commit of another process removes a
  // file of the commit being opened meanwhile, opening starts again with the newer commit (a
  // bounded number of times). Opening checks the footer of every file, the whole checksum of the
  // commit file and the structure of every segment; verify() reads the rest. Errors:
  // kIndexNotFound (missing or empty directory; temporaries of the engine's writes do not count,
  // and those of writers that no longer run are removed), kNotAnIndex (other entries but no commit
  // file), kFormatVersion, kCorrupt.
  static Result<Index> open_in_dir(const std::string& directory);

  const Schema& schema() const;
  // The index's analyzers by name; register the schema's analyzers before writing. They are not
  // stored in the directory, so every open registers them again.
  AnalyzerRegistry& analyzers() const;
  // The directory of a directory index.
  std::optional<std::string> directory() const;

  // The single writer. A second writer while one lives (in this process, or another process on
  // the same directory) fails with kLockFailed. Every indexed field's analyzer must be registered
  // (kInvalidArgument). The budget bounds the bytes held before a segment is written out.
  Result<IndexWriter> writer(size_t memory_budget_bytes, WriterOptions options = {}) const;
  // A reader over the latest commit.
  Result<IndexReader> reader() const;

  // Of the latest commit this handle knows.
  uint64_t generation() const;
  std::string commit_metadata() const;

  // Checks every byte of the latest commit this handle knows: the commit file (of a directory
  // index, read again) and every segment, against their checksums. The first damaged file gives a
  // kCorrupt error naming it.
  Status verify() const;
  // Whether the directory held, when this handle opened it, files that only an unfinished write
  // leaves: temporaries of the engine's writes or segment files the commit does not name. After
  // a writer was killed (or the machine stopped) that is the sign to verify() before trusting the
  // files; a writer at work in another process shows the same signs. Always false in memory.
  bool found_unfinished_writes() const;

 private:
  explicit Index(std::shared_ptr<IndexState> state) : state_(std::move(state)) {}
  friend class IndexWriter;
  friend class IndexReader;
  std::shared_ptr<IndexState> state_;
};

class IndexWriter {
 public:
  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Drops what was not committed and releases the writer lock.
  ~IndexWriter();

  // Analyzes and buffers a document. After a failed add the writer refuses to commit.
  Status add_document(const Document& document);
  // The same for each document in order; their analysis runs on several threads.
  Status add_documents(std::span<const Document> documents);
  // Makes everything added visible as a new commit carrying `metadata` and returns its
  // generation. First segments of similar size are merged (see plan_merges in fulltext/merge.hpp);
  // a merge checks the checksums of what it reads, so a damaged segment fails the commit with
  // kCorrupt. Success means the new commit file is durable. Files of older commits are removed
  // afterwards; a failure there never fails the commit (see cleanup_warning()).
  Result<uint64_t> commit(std::string metadata = {});
  // Merges every segment, committed or not, and the documents added so far into one segment; the
  // next commit makes it visible. A build that adds everything, merges and commits once ends with
  // one segment.
  Status merge_all();
  // Puts one segment in place of every segment the next commit would name: the documents `order`
  // names, in that order (see splice_segments in fulltext/merge.hpp), where a DocSource's segment
  // is a segment of `base` (a searcher of this index's schema, for example of an earlier index
  // of mostly the same documents) and segment base.num_segments() stands for `added`, analysed
  // here on several threads. Only the added documents are analysed; the others' postings, lengths
  // and stored values are copied. The next commit makes it visible. The segment is the one a build
  // that adds those documents in that order and merges them all gives, byte for byte. The base's
  // segments are checked against their checksums first (kCorrupt). Refused (kInvalidArgument)
  // while documents added earlier wait in the writer, and for a base of another schema; an order
  // splice_segments refuses fails the writer, as a failed add does.
  Status splice(const Searcher& base, std::span<const Document> added,
                std::span<const DocSource> order);
  // Why removing the files of older commits failed after the last successful commit (empty when
  // it did not). The commit stands; the files are removed by a later commit or collection. A
  // caller may print it as a warning.
  const std::optional<Error>& cleanup_warning() const;
  // Removes the files of the index directory that neither the latest commit nor this writer's
  // segments reference, and temporaries of interrupted writes. Nothing to do in memory.
  Status garbage_collect_files();

 private:
  friend class Index;
  struct Impl;
  explicit IndexWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class IndexReader {
 public:
  // A searcher over the commit this reader holds.
  Searcher searcher() const { return searcher_; }
  // Moves to the latest commit (a directory index reads its commit file again).
  Status reload();
  uint64_t generation() const { return searcher_.generation(); }
  const std::string& commit_metadata() const { return metadata_; }

 private:
  friend class Index;
  IndexReader(Index index, Searcher searcher, std::string metadata)
      : index_(std::move(index)), searcher_(std::move(searcher)), metadata_(std::move(metadata)) {}
  Index index_;
  Searcher searcher_;
  std::string metadata_;
};

}  // namespace kelvarin::fulltext
