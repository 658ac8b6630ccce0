// The staged write path: the journal "pending-adds.jsonl", staging of add and upsert batches, and
// the replay that opening a store directory runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace staged = kelvarin::memory_api::staged;

namespace {

constexpr const char* kJournalFileName = "pending-adds.jsonl";
constexpr const char* kReceiptsLinesFileName = "receipts.jsonl";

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

// Sets the journal's length and syncs it.
Status journal_truncate(const std::string& path, uint64_t length) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd file, journal_open_for_cut(path));
  if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) {
    return Error::from_errno(errno, fmt::format("truncating {}", path));
  }
  KELVARIN_TRY_STATUS(common::files::sync_fd(file.get()));
  return file.close();
}

// Whether the line file at `path` is a regular file whose last byte is not a line feed; false
// when it cannot be read. Writes nothing.
bool ends_in_torn_line(const std::string& path) {
  Result<common::files::UniqueFd> file = common::files::open_regular_file(path);
  if (!file.ok()) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_size <= 0) return false;
  char last = '\n';
  return ::pread(file->get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Cuts a line without its line feed off the end of the line file at `path`, if there is one (a
// torn append), so that the next line appended stands on its own. A missing file is fine.
Status cut_torn_line(const std::string& path) {
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(path, /*create_missing=*/false));
  const int fd =
      ::openat(parent.dir.get(), parent.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return Error::from_errno(errno, fmt::format("opening {}", path));
  }
  common::files::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return Error::from_errno(errno, fmt::format("opening {}", path));
  if (!S_ISREG(st.st_mode)) return ok_status();
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  auto cut = common::files::cut_torn_tail(file.get(), length);
  if (!cut.ok()) return std::move(cut).error().context(fmt::format("cutting {}", path));
  if (*cut == length) return ok_status();
  KELVARIN_TRY_STATUS(common::files::sync_fd(file.get()));
  return file.close();
}

// The whole journal, read without following a link.
Result<std::string> journal_read(const std::string& path) {
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd file, common::files::open_regular_file(path));
  auto bytes = common::files::read_all(file.get(), std::numeric_limits<size_t>::max());
  if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("reading {}", path));
  return bytes;
}

}  // namespace

std::optional<std::filesystem::path> MemoryService::journal_path() const {
  if (!receipts_path_) return std::nullopt;
  return receipts_path_->parent_path() / kJournalFileName;
}

Status MemoryService::append_journal_entry(std::string_view bytes) {
  const std::optional<std::filesystem::path> journal = journal_path();
  if (!journal) return ok_status();
  const std::string path = journal->string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path));
  const bool existed = journal_exists(*journal);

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
  line.reserve(bytes.size() + 1);
  line.append(bytes);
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

Result<std::vector<StagedAddResponse>> MemoryService::stage_add_batch(
    const std::vector<memory_api::AddRequest>& requests) {
  if (requests.empty()) return Error(ErrorCode::kInvalidArgument, "requests must not be empty");
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());

  // Everything is checked before the line is written: a batch is journaled whole or not at all.
  std::map<RequestKey, std::string> batch_fingerprints;
  std::vector<memory_api::AddRequest> fresh;
  for (const memory_api::AddRequest& request : requests) {
    KELVARIN_ASSIGN_OR_RETURN(PreparedAdd prepared, prepare_add(request));
    RequestKey key(request.user_id, request.request_id);
    auto [seen, inserted] = batch_fingerprints.emplace(key, prepared.request_fingerprint);
    if (!inserted) {
      if (seen->second != prepared.request_fingerprint) {
        return Error(ErrorCode::kAlreadyExists,
                     "request_id was already used with different content");
      }
      continue;
    }
    if (!prepared.documents.empty()) fresh.push_back(request);
  }
  if (!fresh.empty()) {
    std::string line;
    line.reserve(128);
    staged::append_journal_adds(line, fresh);
    KELVARIN_TRY_STATUS(append_journal_entry(line));
  }

  std::vector<StagedAddResponse> answers;
  answers.reserve(requests.size());
  for (const memory_api::AddRequest& request : requests) {
    // An error here leaves the earlier requests applied; the journal line replays them all.
    KELVARIN_ASSIGN_OR_RETURN(auto applied, add_unpublished(request));
    RequestKey key(request.user_id, request.request_id);
    if (!applied.second.empty()) pending_requests_.insert_or_assign(key, std::move(applied.second));
    StagedAddResponse answer;
    answer.request_id = request.request_id;
    answer.user_id = request.user_id;
    answer.session_id = request.session_id;
    answer.published = pending_requests_.count(key) == 0;
    answers.push_back(std::move(answer));
  }
  return answers;
}

Result<bool> MemoryService::stage_upsert_batch(
    const std::vector<records::source::SourceDocument>& documents) {
  const bool durable = journal_path().has_value();
  if (documents.empty()) return durable;
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  if (durable) {
    std::string line;
    line.reserve(128);
    staged::append_json(line, staged::JournalUpsert{documents});
    KELVARIN_TRY_STATUS(append_journal_entry(line));
  }
  for (const records::source::SourceDocument& document : documents)
    upsert(document);
  return durable;
}

Status MemoryService::recover_staged_adds() {
  const std::optional<std::filesystem::path> journal = journal_path();
  if (!journal) return ok_status();
  if (const std::string receipts = (journal->parent_path() / kReceiptsLinesFileName).string();
      ends_in_torn_line(receipts)) {
    // The receipts file's torn tail goes too, by the same rule (not by a reader of a store that
    // a resident owns). Receipts are rebuilt when lost, so a failure here only warns.
    bool writes = true;
    KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_write_step(writes));
    if (Status cut = writes ? cut_torn_line(receipts) : ok_status(); !cut.ok()) {
      std::fprintf(stderr, "warning: %s\n",
                   common::json::escape_for_display(cut.error().to_string()).c_str());
    }
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(*journal, error);
  if (error || !std::filesystem::exists(status)) return ok_status();

  const std::string path = journal->string();
  KELVARIN_ASSIGN_OR_RETURN(std::string contents, journal_read(path));
  if (contents.empty()) return ok_status();
  // The replay is one writing step, from the cut of a torn tail to the flush.
  bool writes = true;
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_write_step(writes));

  // Each complete line is one batch; a last line without its line feed is a torn append.
  uint64_t consumed = 0;
  while (consumed < contents.size()) {
    const size_t end = contents.find('\n', consumed);
    if (end == std::string::npos) break;
    const std::string_view segment(contents.data() + consumed, end + 1 - consumed);
    auto entry = staged::decode_journal_entry(segment);
    if (!entry.ok()) {
      return std::move(entry).error().context(
          fmt::format("replaying {} at byte {}", path, consumed));
    }
    if (auto* adds = std::get_if<std::vector<memory_api::AddRequest>>(&*entry)) {
      for (const memory_api::AddRequest& request : *adds) {
        auto applied = add_unpublished(request);
        if (!applied.ok()) {
          return std::move(applied).error().context(
              fmt::format("replaying {} at byte {}", path, consumed));
        }
        if (!applied->second.empty()) {
          pending_requests_.insert_or_assign(RequestKey(request.user_id, request.request_id),
                                             std::move(applied->second));
        }
      }
    } else {
      for (records::source::SourceDocument& document : std::get<staged::Upsert>(*entry).upsert)
        upsert(std::move(document));
    }
    consumed += segment.size();
  }
  // A reader of a store that a resident owns leaves the torn tail to the owner.
  if (consumed < contents.size() && writes) {
    KELVARIN_TRY_STATUS(journal_truncate(path, consumed));
  }
  // Only a torn line: nothing to apply, and no reason to rewrite the store's files.
  if (consumed == 0) return ok_status();

  // The replayed lines stay in the journal, which keeps them durable until the next checkpoint
  // or flush writes the store files: an open writes none of them, so it costs no more than the
  // records it replays (their segments are rebuilt in memory, beside the ones the store opened).
  Status refreshed = store_.refresh_internal(/*persist=*/false);
  if (!refreshed.ok() && refreshed.error().code() == ErrorCode::kNoSpace) {
    // The replayed segments' full-text folders are written beside the store.
    return std::move(refreshed).error().context(
        fmt::format("opening the store at {} (replaying {} bytes of {})",
                    journal->parent_path().string(), consumed, path));
  }
  return refreshed;
}

Status MemoryService::empty_journal() {
  const std::optional<std::filesystem::path> journal = journal_path();
  if (!journal || !journal_exists(*journal)) return ok_status();
  return journal_truncate(journal->string(), 0);
}

Status MemoryService::cut_checkpointed_journal(uint64_t prefix) {
  const std::optional<std::filesystem::path> journal = journal_path();
  if (!journal) return ok_status();
  if (!journal_exists(*journal)) {
    if (prefix > 0) return Error(ErrorCode::kNotFound, "checkpoint journal disappeared");
    return ok_status();
  }
  const std::string path = journal->string();
  KELVARIN_ASSIGN_OR_RETURN(std::string contents, journal_read(path));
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

bool MemoryService::flush_writes_files() const {
  if (store_.dirty() || store_.persist_dirty() || !pending_requests_.empty() ||
      pending_publication_ || enrichment_ready()) {
    return true;
  }
  const std::optional<std::filesystem::path> journal = journal_path();
  if (!journal) return false;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(*journal, error);
  if (error || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_regular_file(status) ||
         std::filesystem::file_size(*journal, error) != 0;
}

}  // namespace kelvarin::services
