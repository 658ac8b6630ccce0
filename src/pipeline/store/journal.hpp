// The write journal of a store directory, "pending-adds.jsonl": each staged batch is one line,
// written and synced before the batch is applied or answered, so that an acknowledged write
// survives a crash. Opening the store replays the complete lines in the order they were written;
// once the store files hold them, a checkpoint cuts them off the front (or a flush empties the
// file).
//
// A line is one batch, compact JSON and a line feed: either an array of add requests, or
// {"upsert":[source documents]}. A last line without its line feed is an append that a crash tore
// off half-way; it was never acknowledged, so replay skips it and the next append cuts it first.
//
//   Journal journal = Journal::of_store_dir(dir);  // dir / "pending-adds.jsonl"
//   journal.append_adds(requests);                  // one synced line
//   auto bytes = journal.read();
//   auto complete = journal.replay(*bytes, [&](JournalEntry entry) { return apply(entry); });
//   if (*complete < bytes->size()) journal.truncate(*complete);  // the torn tail
//   journal.cut(prefix);                            // the lines a checkpoint wrote to the store
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::store {

// The journal's name inside its store directory.
inline constexpr std::string_view kJournalFile = "pending-adds.jsonl";

// ---- lines --------------------------------------------------------------------------------------

// The upsert form of a line as read back.
struct Upsert {
  std::vector<records::source::SourceDocument> upsert;
};

// One journal line: a batch of add requests, or a batch of document upserts.
using JournalEntry = std::variant<std::vector<records::memory_api::AddRequest>, Upsert>;

// The upsert form as written: the caller's documents, not copied.
struct JournalUpsert {
  std::span<const records::source::SourceDocument> upsert;
};

// Decodes one line (its line feed and any trailing space, tab or carriage return allowed). The
// array form is tried first, then an object with the one key "upsert" (other keys are ignored);
// a value of neither form fails with "data did not match any variant of untagged enum
// JournalEntry".
Result<JournalEntry> decode_journal_entry(std::string_view line);

// Compact JSON of each form appended to `out`, without the line feed.
void append_journal_adds(std::string& out, std::span<const records::memory_api::AddRequest> adds);
void append_json(std::string& out, const JournalUpsert& entry);

// ---- the file -----------------------------------------------------------------------------------

// One journal file. Nothing is opened or checked until a call needs the file; every call opens it
// afresh without following a symbolic link, so the object is a cheap, copyable name. Writes need
// the store to themselves (the caller serialises them); the class takes no lock.
class Journal {
 public:
  // The journal of the store directory `store_dir`: `store_dir / kJournalFile`.
  static Journal of_store_dir(const std::filesystem::path& store_dir);

  explicit Journal(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends `entry` and a line feed, and syncs the file (and, for a new file, its directory)
  // before returning. The file is created with mode 0600 when missing. A torn line left at the
  // end is cut off first; a line that cannot be written and synced whole is cut off again and the
  // write's error returned.
  Status append(std::string_view entry) const;
  // append() of the line of each form.
  Status append_adds(std::span<const records::memory_api::AddRequest> adds) const;
  Status append_upsert(std::span<const records::source::SourceDocument> documents) const;

  // The whole file; empty when nothing is there (a link is not followed: it fails).
  Result<std::string> read() const;

  // What replay hands over for each complete line, in file order; an error stops the replay.
  using Apply = std::function<Status(JournalEntry entry)>;
  // Decodes the complete lines of `contents` (what read() gave) and hands each entry to `apply`
  // in order. Returns the length of the complete lines: a last line without its line feed is not
  // replayed, and the caller decides whether to truncate() it off. A complete line that is not
  // an entry, or one that `apply` refuses, fails with "replaying {path} at byte {offset}" as
  // context; the lines before it were applied.
  Result<uint64_t> replay(std::string_view contents, const Apply& apply) const;

  // Sets the length of the existing file to `length` and syncs it.
  Status truncate(uint64_t length) const;
  // Drops the first `prefix` bytes (the lines a checkpoint's store files now hold) and keeps the
  // rest, written whole through the crash-safe writer (mode 0600). Fails, changing nothing, with
  // "checkpoint journal disappeared" (the file is gone but `prefix` > 0), "checkpoint journal
  // prefix exceeds file length", "checkpoint prefix is not a transaction boundary" (`prefix` does
  // not end after a line feed) or "checkpoint journal tail is not valid UTF-8".
  Status cut(uint64_t prefix) const;
  // Truncates an existing file to nothing (the store files hold every line); a missing one stays
  // missing.
  Status clear() const;
  // Whether anything but an empty regular file is there (not following a link): lines a flush
  // must drop, or something in the file's place that it must fail on.
  bool has_content() const;

 private:
  std::filesystem::path path_;
};

}  // namespace kelvarin::pipeline::store
