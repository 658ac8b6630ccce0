// The staged write path: staging of add and upsert batches through the store directory's journal
// (pipeline/store/journal.hpp), and the replay that opening a store directory runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

constexpr const char* kReceiptsLinesFileName = "receipts.jsonl";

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

}  // namespace

std::optional<std::filesystem::path> MemoryService::journal_path() const {
  if (!journal_) return std::nullopt;
  return journal_->path();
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
  if (!fresh.empty() && journal_) KELVARIN_TRY_STATUS(journal_->append_adds(fresh));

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
  const bool durable = journal_.has_value();
  if (documents.empty()) return durable;
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  // A capture sent again repeats documents stored as they are: those are neither journaled nor
  // upserted, so that the batch costs what it changes. An id that comes twice in the batch is
  // always taken, in order, as the last of them wins.
  std::vector<bool> as_is(documents.size(), false);
  std::size_t unchanged = 0;
  {
    std::map<std::string_view, std::size_t> seen;
    for (const records::source::SourceDocument& document : documents)
      ++seen[document.doc_id];
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (seen[documents[i].doc_id] == 1 && reads_.store_.holds_as_is(documents[i])) {
        as_is[i] = true;
        ++unchanged;
      }
    }
  }
  if (unchanged == documents.size()) return durable;
  std::vector<records::source::SourceDocument> changed;
  if (unchanged > 0) {
    changed.reserve(documents.size() - unchanged);
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (!as_is[i]) changed.push_back(documents[i]);
    }
  }
  const std::vector<records::source::SourceDocument>& taken = unchanged > 0 ? changed : documents;
  if (durable) KELVARIN_TRY_STATUS(journal_->append_upsert(taken));
  for (const records::source::SourceDocument& document : taken)
    upsert(document);
  return durable;
}

Status MemoryService::recover_staged_adds() {
  if (!journal_) return ok_status();
  if (const std::string receipts =
          (journal_->path().parent_path() / kReceiptsLinesFileName).string();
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

  KELVARIN_ASSIGN_OR_RETURN(std::string contents, journal_->read());
  if (contents.empty()) return ok_status();
  // The replay is one writing step, from the cut of a torn tail to the flush.
  bool writes = true;
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_write_step(writes));

  auto apply = [this](pipeline::store::JournalEntry entry) -> Status {
    if (auto* adds = std::get_if<std::vector<memory_api::AddRequest>>(&entry)) {
      for (const memory_api::AddRequest& request : *adds) {
        KELVARIN_ASSIGN_OR_RETURN(auto applied, add_unpublished(request));
        if (!applied.second.empty()) {
          pending_requests_.insert_or_assign(RequestKey(request.user_id, request.request_id),
                                             std::move(applied.second));
        }
      }
    } else {
      for (records::source::SourceDocument& document :
           std::get<pipeline::store::Upsert>(entry).upsert)
        upsert(std::move(document));
    }
    return ok_status();
  };
  KELVARIN_ASSIGN_OR_RETURN(const uint64_t consumed, journal_->replay(contents, apply));
  // A reader of a store that a resident owns leaves the torn tail to the owner.
  if (consumed < contents.size() && writes) KELVARIN_TRY_STATUS(journal_->truncate(consumed));
  // Only a torn line: nothing to apply, and no reason to rewrite the store's files.
  if (consumed == 0) return ok_status();

  // The replayed lines stay in the journal, which keeps them durable until the next checkpoint
  // or flush writes the store files: an open writes none of them, so it costs no more than the
  // records it replays (their segments are rebuilt in memory, beside the ones the store opened).
  Status refreshed = reads_.store_.refresh_internal(/*persist=*/false);
  if (!refreshed.ok() && refreshed.error().code() == ErrorCode::kNoSpace) {
    // The replayed segments' full-text folders are written beside the store.
    return std::move(refreshed).error().context(
        fmt::format("opening the store at {} (replaying {} bytes of {})",
                    journal_->path().parent_path().string(), consumed, journal_->path().string()));
  }
  return refreshed;
}

Status MemoryService::empty_journal() {
  return journal_ ? journal_->clear() : ok_status();
}

Status MemoryService::cut_checkpointed_journal(uint64_t prefix) {
  return journal_ ? journal_->cut(prefix) : ok_status();
}

bool MemoryService::flush_writes_files() const {
  if (reads_.store_.dirty() || reads_.store_.persist_dirty() || !pending_requests_.empty() ||
      pending_publication_ || enrichment_ready()) {
    return true;
  }
  return journal_ && journal_->has_content();
}

}  // namespace kelvarin::services
