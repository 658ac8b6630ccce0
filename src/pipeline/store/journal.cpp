#include "pipeline/store/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::pipeline::store {

namespace {

constexpr std::string_view kJournalUpsertKey = "upsert";

Error journal_no_variant() {
  return Error(ErrorCode::kCorrupt, "data did not match any variant of untagged enum JournalEntry");
}

// Whether something (not following a final link) is at `path`; an error other than "missing"
// counts as nothing, as for a file that cannot be looked at.
bool journal_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Opens the existing journal for writing without following a link as its last component.
Result<common::files::UniqueFd> journal_open_for_cut(const std::string& path) {
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(path, /*create_missing=*/false));
  const int fd = ::openat(parent.dir.get(), parent.leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, fmt::format("opening {}", path));
  return common::files::UniqueFd(fd);
}

// The whole journal, read without following a link.
Result<std::string> journal_read_existing(const std::string& path) {
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd file, common::files::open_regular_file(path));
  auto bytes = common::files::read_all(file.get(), std::numeric_limits<size_t>::max());
  if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("reading {}", path));
  return bytes;
}

// The open sync group of this thread; none outside a group.
thread_local JournalSyncGroup* t_journal_sync_group = nullptr;

}  // namespace

// ---- lines --------------------------------------------------------------------------------------

Result<JournalEntry> decode_journal_entry(std::string_view line) {
  // JSON's own white space is exactly what may trail a line: space, tab, CR and LF.
  auto parsed = common::json::Document::parse(line);
  if (!parsed.ok()) return std::move(parsed).error();
  const common::json::Value& root = parsed->root();

  if (root.is_array()) {
    auto adds = records::memory_api::add_requests_from_buffered(root);
    if (adds.ok()) return JournalEntry(std::move(adds).value());
    return journal_no_variant();
  }
  if (!root.is_object()) return journal_no_variant();

  const common::json::Value* documents = nullptr;
  for (const common::json::Member& member : root.members()) {
    if (member.key() != kJournalUpsertKey) continue;
    if (documents != nullptr) return journal_no_variant();  // the key twice
    documents = &member.value;
  }
  if (documents == nullptr) return journal_no_variant();
  Upsert upsert;
  if (!common::json::read(*documents, upsert.upsert).ok()) return journal_no_variant();
  return JournalEntry(std::move(upsert));
}

void append_journal_adds(std::string& out, std::span<const records::memory_api::AddRequest> adds) {
  records::memory_api::append_json(out, adds);
}

void append_json(std::string& out, const JournalUpsert& entry) {
  common::json::Writer w(out);
  w.begin_object();
  w.key(kJournalUpsertKey).begin_array();
  for (const records::source::SourceDocument& document : entry.upsert)
    records::source::write_json(w, document);
  w.end_array();
  w.end_object();
}

// ---- the file -----------------------------------------------------------------------------------

Journal Journal::of_store_dir(const std::filesystem::path& store_dir) {
  return Journal(store_dir / kJournalFile);
}

// ---- syncing appends together -------------------------------------------------------------------

JournalSyncGroup::JournalSyncGroup() {
  if (t_journal_sync_group != nullptr) return;  // nested: the outer group syncs
  active_ = true;
  t_journal_sync_group = this;
}

JournalSyncGroup::~JournalSyncGroup() {
  if (active_) (void)commit();
}

JournalSyncGroup* JournalSyncGroup::current() {
  return t_journal_sync_group;
}

Status JournalSyncGroup::commit() {
  if (!active_) return ok_status();
  active_ = false;
  t_journal_sync_group = nullptr;
  Status first = ok_status();
  for (auto& [path, file] : files_) {
    Status synced = common::files::sync_fd(file.fd.get());
    // A new journal's directory entry must be durable too, or a crash could lose the whole file.
    if (synced.ok() && file.created) synced = common::files::sync_fd(file.dir.get());
    if (synced.ok()) synced = file.fd.close();
    if (synced.ok()) continue;
    // Lines that may not be on disk are never answered; those that are would be replayed as
    // unanswered writes, so they go as a failed append's line goes.
    if (file.fd.valid() && ::ftruncate(file.fd.get(), static_cast<off_t>(file.start)) == 0) {
      (void)common::files::sync_fd(file.fd.get());
    }
    if (first.ok()) first = std::move(synced).error().context(fmt::format("syncing {}", path));
  }
  files_.clear();
  return first;
}

Status Journal::append_in_group(JournalSyncGroup& group, std::string_view entry) const {
  std::string path = path_.string();
  auto found = group.files_.find(path);
  if (found == group.files_.end()) {
    KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
    const bool existed = journal_exists(path_);
    KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                              common::files::open_parent_dir(path, /*create_missing=*/false));
    KELVARIN_ASSIGN_OR_RETURN(common::files::AppendFile opened,
                              common::files::open_for_append(parent.dir.get(), parent.leaf,
                                                             common::files::kPrivateFileMode,
                                                             /*readable=*/true));
    // As in append: a torn line left behind would swallow the group's first one.
    if (opened.length > 0) {
      auto cut = common::files::cut_torn_tail(opened.fd.get(), opened.length);
      if (!cut.ok()) return std::move(cut).error().context(fmt::format("cutting {}", path));
      if (*cut != opened.length) {
        KELVARIN_TRY_STATUS(common::files::sync_fd(opened.fd.get()));
        opened.length = *cut;
      }
    }
    JournalSyncGroup::File file;
    file.fd = std::move(opened.fd);
    file.start = opened.length;
    file.length = opened.length;
    file.created = !existed;
    file.dir = std::move(parent.dir);
    found = group.files_.emplace(std::move(path), std::move(file)).first;
  }
  JournalSyncGroup::File& file = found->second;
  std::string line;
  line.reserve(entry.size() + 1);
  line.append(entry);
  line.push_back('\n');
  Status written = common::files::write_all(file.fd.get(), line);
  if (!written.ok()) {
    // Only this line goes; the group's earlier lines stay for its commit.
    if (::ftruncate(file.fd.get(), static_cast<off_t>(file.length)) != 0) {
      return Error::from_errno(errno, fmt::format("truncating {}", found->first));
    }
    KELVARIN_TRY_STATUS(common::files::sync_fd(file.fd.get()));
    return written;
  }
  file.length += line.size();
  ++group.lines_;
  return ok_status();
}

Status Journal::append(std::string_view entry) const {
  if (JournalSyncGroup* group = JournalSyncGroup::current()) return append_in_group(*group, entry);
  const std::string path = path_.string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  const bool existed = journal_exists(path_);

  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(path, /*create_missing=*/false));
  KELVARIN_ASSIGN_OR_RETURN(
      common::files::AppendFile opened,
      common::files::open_for_append(parent.dir.get(), parent.leaf, common::files::kPrivateFileMode,
                                     /*readable=*/true));
  common::files::UniqueFd& file = opened.fd;
  // A torn line left by an append whose cut failed would swallow this one: replay reads the two
  // as one line that is not an entry, and the open fails. It was never acknowledged; it goes.
  if (opened.length > 0) {
    auto cut = common::files::cut_torn_tail(file.get(), opened.length);
    if (!cut.ok()) return std::move(cut).error().context(fmt::format("cutting {}", path));
    if (*cut != opened.length) {
      KELVARIN_TRY_STATUS(common::files::sync_fd(file.get()));
      opened.length = *cut;
    }
  }

  std::string line;
  line.reserve(entry.size() + 1);
  line.append(entry);
  line.push_back('\n');
  Status written = common::files::write_all(file.get(), line);
  if (written.ok()) written = common::files::sync_fd(file.get());
  if (!written.ok()) {
    // A torn line would make every later line unreadable; when it cannot be cut off, that is
    // what the caller must hear.
    if (::ftruncate(file.get(), static_cast<off_t>(opened.length)) != 0) {
      return Error::from_errno(errno, fmt::format("truncating {}", path));
    }
    KELVARIN_TRY_STATUS(common::files::sync_fd(file.get()));
    return written;
  }
  KELVARIN_TRY_STATUS(file.close());
  // A new journal's directory entry must be durable too, or a crash could lose the whole file.
  if (!existed) KELVARIN_TRY_STATUS(common::files::sync_fd(parent.dir.get()));
  return ok_status();
}

Status Journal::append_adds(std::span<const records::memory_api::AddRequest> adds) const {
  std::string line;
  line.reserve(128);
  append_journal_adds(line, adds);
  return append(line);
}

Status Journal::append_upsert(std::span<const records::source::SourceDocument> documents) const {
  std::string line;
  line.reserve(128);
  append_json(line, JournalUpsert{documents});
  return append(line);
}

Result<std::string> Journal::read() const {
  if (!journal_exists(path_)) return std::string();
  return journal_read_existing(path_.string());
}

Result<uint64_t> Journal::replay(std::string_view contents, const Apply& apply) const {
  // Each complete line is one batch; a last line without its line feed is a torn append.
  uint64_t consumed = 0;
  while (consumed < contents.size()) {
    const size_t end = contents.find('\n', consumed);
    if (end == std::string_view::npos) break;
    const std::string_view segment = contents.substr(consumed, end + 1 - consumed);
    auto entry = decode_journal_entry(segment);
    Status applied =
        entry.ok() ? apply(std::move(entry).value()) : Status(std::move(entry).error());
    if (!applied.ok()) {
      return std::move(applied).error().context(
          fmt::format("replaying {} at byte {}", path_.string(), consumed));
    }
    consumed += segment.size();
  }
  return consumed;
}

Status Journal::truncate(uint64_t length) const {
  const std::string path = path_.string();
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd file, journal_open_for_cut(path));
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) {
    return Error::from_errno(errno, fmt::format("truncating {}", path));
  }
  KELVARIN_TRY_STATUS(common::files::sync_fd(file.get()));
  return file.close();
}

Status Journal::cut(uint64_t prefix) const {
  if (!journal_exists(path_)) {
    if (prefix > 0) return Error(ErrorCode::kNotFound, "checkpoint journal disappeared");
    return ok_status();
  }
  const std::string path = path_.string();
  KELVARIN_ASSIGN_OR_RETURN(std::string contents, journal_read_existing(path));
  if (contents.size() < prefix) {
    return Error(ErrorCode::kCorrupt, "checkpoint journal prefix exceeds file length");
  }
  if (prefix > 0 && contents[prefix - 1] != '\n') {
    return Error(ErrorCode::kCorrupt, "checkpoint prefix is not a transaction boundary");
  }
  const std::string_view rest = std::string_view(contents).substr(prefix);
  if (!common::unicode::is_valid_utf8(rest)) {
    return Error(ErrorCode::kCorrupt, "checkpoint journal tail is not valid UTF-8");
  }
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, rest,
                                                                        /*owner_only=*/true);
}

Status Journal::clear() const {
  if (!journal_exists(path_)) return ok_status();
  return truncate(0);
}

bool Journal::has_content() const {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path_, error);
  if (error || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_regular_file(status) || std::filesystem::file_size(path_, error) != 0;
}

}  // namespace kelvarin::pipeline::store
