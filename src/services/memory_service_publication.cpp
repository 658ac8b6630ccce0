// Publishing: flush, the publications that a resident's writer runs on a background thread, the
// checkpoints among them, and the read views that readers search.
#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace staged = kelvarin::memory_api::staged;

namespace {

// The kernel keeps 15 bytes of a thread's name.
constexpr const char* kPublisherThreadName = "memory-publisher";

}  // namespace

}  // namespace kelvarin::services

namespace kelvarin::memory_api::staged {

PublicationResult::PublicationResult() = default;
PublicationResult::PublicationResult(PublicationResult&&) noexcept = default;
PublicationResult& PublicationResult::operator=(PublicationResult&&) noexcept = default;
PublicationResult::~PublicationResult() = default;

}  // namespace kelvarin::memory_api::staged

namespace kelvarin::services {

Status MemoryService::flush() {
  bool writes = files_writable();
  WriteStep step;
  if (writes && flush_writes_files()) {
    KELVARIN_ASSIGN_OR_RETURN(step, begin_write_step(writes));
  }
  // A store that a resident owns is refreshed in memory only.
  if (!writes) reads_.store_.keep_off_disk();
  KELVARIN_TRY_STATUS(wait_publication());
  drain_enrichment_inbox();
  KELVARIN_TRY_STATUS(reads_.store_.refresh_internal(/*persist=*/writes));

  // Receipts describe the refreshed semantic state, so they are built only now.
  std::vector<RequestKey> published;
  published.reserve(pending_requests_.size());
  for (const auto& [key, doc_ids] : pending_requests_) {
    receipts_.insert_or_assign(key, reads_.build_adjudication_receipt(key.second, doc_ids));
    published.push_back(key);
  }
  if (writes) {
    persist_receipts(published);
    // The store files now hold every staged line; until the journal is empty they stay pending.
    KELVARIN_TRY_STATUS(empty_journal());
  }
  pending_requests_.clear();

  if (writes) reads_.store_.mark_persisted(reads_.store_.snapshot_revision());
  return ok_status();
}

// ---- publications -------------------------------------------------------------------------------

Status MemoryService::begin_publication() {
  return begin_publication_with(/*checkpoint=*/false);
}

Status MemoryService::begin_checkpoint_publication() {
  return begin_publication_with(/*checkpoint=*/true);
}

Status MemoryService::begin_publication_with(bool checkpoint) {
  if (pending_publication_) {
    return Error(ErrorCode::kUnavailable, "publication already in flight");
  }
  drain_enrichment_inbox();
  KELVARIN_ASSIGN_OR_RETURN(pipeline::store::IndexStore build,
                            reads_.store_.publication_build_view());
  std::set<std::string> dirty_copy = build.changed_since_snapshot();
  auto view = std::make_unique<MemoryReadView>(read_view_with_store(std::move(build)));

  std::optional<uint64_t> journal_prefix;
  bool persist = false;
  pipeline::store::StorePaths paths;
  if (checkpoint) {
    persist = reads_.store_.paths().root.has_value();
    paths = reads_.store_.paths();
    // Staging needs the service to itself, so no line can have been appended since the build
    // store was made: the prefix covers exactly the batches in it, and every earlier one.
    journal_prefix = 0;
    if (std::optional<std::filesystem::path> journal = journal_path()) {
      std::error_code error;
      const auto status = std::filesystem::symlink_status(*journal, error);
      if (!error && std::filesystem::exists(status)) {
        KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(journal->string()));
        const uint64_t size = std::filesystem::file_size(*journal, error);
        if (error) {
          return Error::from_errno(error.value(), fmt::format("reading {}", journal->string()));
        }
        journal_prefix = size;
      }
    }
  }

  staged::PendingPublication pending;
  pending.dirty_copy = std::move(dirty_copy);
  pending.channel = std::make_shared<staged::PublicationChannel>();
  if (journal_prefix) pending.checkpoint_channel = std::make_shared<staged::PublicationChannel>();
  std::map<RequestKey, std::vector<std::string>> requests = pending_requests_;

  // The view is sent as soon as it is built, so that readers need not wait for a checkpoint's
  // files; those are prepared from the same view afterwards and sent on their own channel.
  auto job = [channel = pending.channel, checkpoint_channel = pending.checkpoint_channel,
              view = std::move(view), requests = std::move(requests), journal_prefix, persist,
              paths = std::move(paths)]() mutable {
    const std::string name = std::string(kPublisherThreadName).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    auto build = [&]() -> Result<staged::PublicationResult> {
      KELVARIN_TRY_STATUS(view->store_.build_prepared_snapshot());
      staged::PublicationResult result;
      result.journal_prefix = journal_prefix;
      for (const auto& [key, doc_ids] : requests) {
        result.receipts.emplace(key, view->build_adjudication_receipt(key.second, doc_ids));
      }
      return result;
    };
    Result<staged::PublicationResult> built = build();
    std::shared_ptr<const MemoryReadView> shared;
    if (built.ok()) {
      shared = std::move(view);
      built->view = shared;
    }
    channel->send(std::move(built));
    channel->close();
    if (!checkpoint_channel) return;
    if (shared) {
      auto prepare = [&]() -> Result<staged::PublicationResult> {
        staged::PublicationResult files;
        if (persist) {
          // The files are written here too, off the writer's thread, which only puts them in place.
          files.staged_checkpoint.emplace();
          KELVARIN_ASSIGN_OR_RETURN(
              files.prepared_checkpoint,
              shared->store_.prepare_checkpoint(paths, *files.staged_checkpoint));
        }
        return files;
      };
      checkpoint_channel->send(prepare());
    }
    checkpoint_channel->close();
  };
  try {
    pending.publisher = std::thread(std::move(job));
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "starting the publisher thread");
  }
  pending_publication_.emplace(std::move(pending));
  return ok_status();
}

Result<std::shared_ptr<const MemoryReadView>> MemoryService::poll_publication() {
  if (!pending_publication_) return std::shared_ptr<const MemoryReadView>();
  staged::PendingPublication& pending = *pending_publication_;
  if (!pending.adopted) {
    std::optional<Result<staged::PublicationResult>> outcome = pending.channel->try_receive();
    if (!outcome) return std::shared_ptr<const MemoryReadView>();
    return adopt_publication(std::move(*outcome));
  }
  std::optional<Result<staged::PublicationResult>> files =
      pending.checkpoint_channel->try_receive();
  if (files) KELVARIN_TRY_STATUS(write_publication_checkpoint(std::move(*files)));
  return std::shared_ptr<const MemoryReadView>();
}

Status MemoryService::wait_publication() {
  if (!pending_publication_) return ok_status();
  if (!pending_publication_->adopted) {
    KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const MemoryReadView> view,
                              adopt_publication(pending_publication_->channel->receive()));
    (void)view;  // readers get theirs from the writer's next poll; its snapshot is adopted
    if (!pending_publication_) return ok_status();
  }
  return write_publication_checkpoint(pending_publication_->checkpoint_channel->receive());
}

Result<std::shared_ptr<const MemoryReadView>> MemoryService::adopt_publication(
    Result<staged::PublicationResult> outcome) {
  staged::PendingPublication& pending = *pending_publication_;
  if (!outcome.ok()) {
    pending_publication_.reset();
    return std::move(outcome).error();
  }
  staged::PublicationResult result = std::move(outcome).value();
  const pipeline::store::IndexStore& built = result.view->store_;
  const bool adopted = reads_.store_.accept_publication_view(built, pending.dirty_copy);
  if (!adopted && built.snapshot_revision() < reads_.store_.snapshot_revision()) {
    // A newer snapshot (a flush) overtook this one; its requests stay pending for the next, and
    // its checkpoint, if any, is not written.
    pending_publication_.reset();
    return std::shared_ptr<const MemoryReadView>();
  }
  std::vector<RequestKey> keys;
  keys.reserve(result.receipts.size());
  for (auto& [key, receipt] : result.receipts) {
    receipts_.insert_or_assign(key, std::move(receipt));
    keys.push_back(key);
  }
  persist_receipts(keys);
  for (const RequestKey& key : keys)
    pending_requests_.erase(key);
  if (result.journal_prefix) {
    pending.adopted = result.view;
    pending.journal_prefix = *result.journal_prefix;
  } else {
    pending_publication_.reset();
  }
  return std::move(result.view);
}

Status MemoryService::write_publication_checkpoint(Result<staged::PublicationResult> files) {
  staged::PendingPublication pending = std::move(*pending_publication_);
  pending_publication_.reset();
  if (!files.ok()) return std::move(files).error();
  const pipeline::store::IndexStore& built = pending.adopted->store_;
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  KELVARIN_TRY_STATUS(reads_.store_.checkpoint_publication_view(
      built, files->prepared_checkpoint,
      files->staged_checkpoint ? &*files->staged_checkpoint : nullptr));
  KELVARIN_TRY_STATUS(cut_checkpointed_journal(pending.journal_prefix));
  reads_.store_.mark_persisted(built.snapshot_revision());
  return ok_status();
}

// ---- read views ---------------------------------------------------------------------------------

MemoryReadView MemoryService::read_view_with_store(pipeline::store::IndexStore store) const {
  MemoryReadView view(std::move(store));
  view.superseded_ids_ = reads_.superseded_ids_;
  view.conversation_state_ = reads_.conversation_state_;
  view.has_expiring_memories_ = reads_.has_expiring_memories_;
  return view;
}

void MemoryService::catch_up_relations() {
  reads_.store_.catch_up_relations();
  if (workspace_store_) workspace_store_->catch_up_relations();
}

Result<MemoryReadView> MemoryService::published_read_view() const {
  MemoryReadView view = read_view_with_store(store().published_read_view());
  if (!workspace_store_) return view;
  KELVARIN_ASSIGN_OR_RETURN(MemoryReadView workspace, workspace_store_->published_read_view());
  // Each view holds the relations of its documents, edits since its store's last refresh
  // included, unless reading them failed.
  const bool relations_current =
      view.store().relations_current() && workspace.store().relations_current();
  std::shared_ptr<const pipeline::config::MemoryIndexSnapshot> previous;
  {
    std::lock_guard lock(last_composition_->mutex);
    previous = last_composition_->snapshot;
  }
  KELVARIN_ASSIGN_OR_RETURN(MemoryReadView composed,
                            MemoryReadView::compose_segmented(std::move(workspace), std::move(view),
                                                              relations_current, previous));
  std::lock_guard lock(last_composition_->mutex);
  last_composition_->snapshot = composed.store().snapshot();
  return composed;
}

}  // namespace kelvarin::services
