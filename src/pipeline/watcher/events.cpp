/*
 * Gives event kinds their fixed names and passes batches from producers to the watcher through a
 * queue guarded by one mutex.
 */
#include "pipeline/watcher/events.hpp"

#include <utility>

namespace kelvarin::pipeline::watcher {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::kAccess:
      return "access(any)";
    case EventKind::kCreateFile:
      return "create(file)";
    case EventKind::kCreateFolder:
      return "create(folder)";
    case EventKind::kModifyContent:
      return "modify(data(content))";
    case EventKind::kModifyMetadata:
      return "modify(metadata(any))";
    case EventKind::kRenameFrom:
      return "modify(name(from))";
    case EventKind::kRenameTo:
      return "modify(name(to))";
    case EventKind::kRemoveFile:
      return "remove(file)";
    case EventKind::kRemoveFolder:
      return "remove(folder)";
  }
  // Reached only by a value that is none of the enumerators.
  return "other";
}

// Does not look at disconnected_, so a batch sent after disconnect is still queued.
void BatchChannel::send(EventBatch batch) {
  std::lock_guard lock(mutex_);
  batches_.push_back(std::move(batch));
}

void BatchChannel::disconnect() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
}

BatchChannel::Receive BatchChannel::try_receive(EventBatch& out) {
  std::lock_guard lock(mutex_);
  // The queue comes before the flag: two sends and a disconnect give kBatch, kBatch,
  // kDisconnected. Without a batch, `out` stays untouched.
  if (batches_.empty()) return disconnected_ ? Receive::kDisconnected : Receive::kEmpty;
  out = std::move(batches_.front());
  batches_.pop_front();
  return Receive::kBatch;
}

}  // namespace kelvarin::pipeline::watcher
