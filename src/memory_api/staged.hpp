// The records of staged writes: the answer to a staged add, the hand-over of a publication from
// the thread that builds it to the service that adopts it, and the read view a writer publishes.
// The journal's lines and file are the store's own (pipeline/store/journal.hpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/memory_api/receipts.hpp"

namespace kelvarin::services {
class MemoryReadView;
}  // namespace kelvarin::services

namespace kelvarin::memory_api {

// Which store of a workspace a writer command acts on: the shared memory store, or the
// workspace-document store nested in it (the shared one when it holds none).
enum class MemoryStore : std::uint8_t { Shared = 0, Workspace = 1 };

}  // namespace kelvarin::memory_api

namespace kelvarin::memory_api::staged {

// ---- staged answers -----------------------------------------------------------------------------

// The answer for one staged add request. `published` tells whether its documents are already
// visible to readers; `success` is always true.
struct StagedAddResponse {
  bool success = true;
  std::string request_id;
  std::string user_id;
  std::string session_id;
  bool published = false;

  bool operator==(const StagedAddResponse&) const = default;
};

// {"success":true,"request_id":..,"user_id":..,"session_id":..,"published":..}
void append_json(std::string& out, const StagedAddResponse& response);
// A JSON array of the answers, in order.
void append_json(std::string& out, std::span<const StagedAddResponse> responses);

// ---- publications -------------------------------------------------------------------------------

using RequestKey = std::pair<std::string, std::string>;  // (user id, request id)

// What the publisher thread hands back: the built view, then, for a checkpoint, the files to
// write (a second result holding only `prepared_checkpoint`).
struct PublicationResult {
  PublicationResult();
  PublicationResult(PublicationResult&&) noexcept;
  PublicationResult& operator=(PublicationResult&&) noexcept;
  ~PublicationResult();

  // Checkpoints only: the journal's length when the publication began (0 without a journal file).
  std::optional<uint64_t> journal_prefix;
  // Checkpoints of a store with a directory only: the files to write.
  std::optional<pipeline::store::PreparedCheckpoint> prepared_checkpoint;
  // Its new files, already written under temporary names beside their targets.
  std::optional<pipeline::store::StagedCheckpoint> staged_checkpoint;
  // The new read view, over the built store. The publisher keeps reading it while it prepares a
  // checkpoint's files, so it is shared and no longer changes.
  std::shared_ptr<const services::MemoryReadView> view;
  // The receipt of every request that was pending when the publication began.
  std::map<RequestKey, records::memory_api::WriteAdjudicationReceipt> receipts;
};

// The publisher thread's outcome: sent once, at most.
class PublicationChannel {
 public:
  // The thread's one send; a second send is ignored.
  void send(Result<PublicationResult> outcome);
  // Called when the thread ends (sent or not), so that a receiver waiting for it wakes up.
  void close();
  // The outcome if it is there; nullopt while the thread is still at work. A thread that ended
  // without sending gives "publication builder disconnected".
  std::optional<Result<PublicationResult>> try_receive();
  // Waits for the outcome (or the thread's end).
  Result<PublicationResult> receive();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<PublicationResult>> outcome_;
  bool closed_ = false;
};

// A publication in flight: the store's dirty ids when its build store was made, and the publisher
// thread with its channels. A checkpoint's view is adopted (and can be searched) as soon as it is
// built; the publication stays in flight until its files are written. Dropping it joins the
// thread.
struct PendingPublication {
  PendingPublication() = default;
  PendingPublication(PendingPublication&&) noexcept = default;
  PendingPublication& operator=(PendingPublication&&) noexcept;
  ~PendingPublication();

  std::set<std::string> dirty_copy;
  std::shared_ptr<PublicationChannel> channel;             // the view
  std::shared_ptr<PublicationChannel> checkpoint_channel;  // checkpoints only: the files
  // Once the view of a checkpoint has been adopted: that view and the journal's length when the
  // publication began, for the files' turn.
  std::shared_ptr<const services::MemoryReadView> adopted;
  uint64_t journal_prefix = 0;
  std::thread publisher;  // "memory-publisher"
};

// ---- the published read view ------------------------------------------------------------------

// The read view that a workspace's writer publishes and every search reads. The mutex is held
// only to copy or replace the pointer, never while the view is used: a reader keeps the view it
// took for as long as it needs it.
class PublishedView {
 public:
  PublishedView(std::shared_ptr<const services::MemoryReadView> view, uint64_t snapshot_revision)
      : view_(std::move(view)), snapshot_revision_(snapshot_revision) {}

  std::shared_ptr<const services::MemoryReadView> get() const {
    std::lock_guard lock(mutex_);
    return view_;
  }
  // Puts `view` in place when its snapshot revision is above that of the view in place; false
  // (and the view dropped) otherwise.
  bool replace_if_newer(std::shared_ptr<const services::MemoryReadView> view,
                        uint64_t snapshot_revision) {
    std::lock_guard lock(mutex_);
    if (snapshot_revision <= snapshot_revision_) return false;
    view_.swap(view);
    snapshot_revision_ = snapshot_revision;
    return true;
  }
  uint64_t snapshot_revision() const {
    std::lock_guard lock(mutex_);
    return snapshot_revision_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const services::MemoryReadView> view_;
  uint64_t snapshot_revision_ = 0;
};

}  // namespace kelvarin::memory_api::staged
