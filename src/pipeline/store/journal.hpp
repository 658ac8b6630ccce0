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
//
// A writer that stages several batches in a row syncs them once: while a JournalSyncGroup is open
// on its thread, each append writes its line whole but leaves the sync to the group's commit,
// which syncs every journal the group wrote to, once each. Nothing appended in a group may be
// answered before its commit succeeded.
//
//   JournalSyncGroup group;            // on this thread, until commit or destruction
//   journal.append_adds(first);        // written, not yet synced
//   journal.append_adds(second);
//   if (group.commit().ok()) answer(first, second);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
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

// ---- syncing appends together -------------------------------------------------------------------

// The appends of one thread that share one sync per journal file (see the example above). Every
// appended line is written to its file at once; the group keeps each file it wrote to open until
// its commit. Groups do not nest: a group opened on a thread that has one already is inert, its
// appends belong to the outer group and its commit syncs nothing, so only the outer group's owner
// may answer them.
class JournalSyncGroup {
 public:
  JournalSyncGroup();
  JournalSyncGroup(const JournalSyncGroup&) = delete;
  JournalSyncGroup& operator=(const JournalSyncGroup&) = delete;
  // Closes the group; a group left uncommitted commits as its last step (its error unheard).
  ~JournalSyncGroup();

  // Syncs each file the group appended to (and the directory of a file the group created), and
  // closes the group: later appends of the thread sync on their own. When a file cannot be
  // synced, the lines the group appended to it are cut off again (as a failed append's line is)
  // and the first error is returned: none of the group's lines may then be answered.
  Status commit();

  // Lines appended within the group, in all files.
  std::size_t lines() const { return lines_; }

  // The open group of the calling thread, if any (for Journal::append).
  static JournalSyncGroup* current();

 private:
  friend class Journal;
  struct File {
    common::files::UniqueFd fd;
    uint64_t start = 0;   // the length before the group's first line
    uint64_t length = 0;  // the length after its last one
    bool created = false;
    common::files::UniqueFd dir;  // the parent directory, kept for a created file's sync
  };

  bool active_ = false;
  std::size_t lines_ = 0;
  std::map<std::string, File> files_;
};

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
  // write's error returned. Within a JournalSyncGroup of the calling thread the line is written
  // (a line that cannot be written whole is cut off again) and its sync left to the group.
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
  Status append_in_group(JournalSyncGroup& group, std::string_view entry) const;

  std::filesystem::path path_;
};

}  // namespace kelvarin::pipeline::store
