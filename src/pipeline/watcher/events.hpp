// What the file-system layer hands the workspace watcher: debounced events with their kind and
// paths, or errors, in batches, through a channel that the watcher drains without waiting. An
// `EventSource` fills the channel; the watcher owns its source, so tests can pass one that injects
// batches by hand instead of watching the disk.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::pipeline::watcher {

// How long a path must stay quiet before its event is delivered.
inline constexpr std::chrono::milliseconds kDebounceWindow{350};

// The kinds of change the file-system layer reports, one per debounced path.
enum class EventKind {
  kAccess,      // only read or opened; the watcher drops these
  kCreateFile,  // anything that is not a folder: files, symbolic links, sockets
  kCreateFolder,
  kModifyContent,   // the data changed
  kModifyMetadata,  // permissions, times, owner, links
  kRenameFrom,      // moved away from this path
  kRenameTo,        // moved to this path
  kRemoveFile,
  kRemoveFolder,
};

// The kind as a lower-case name with its sub-kinds in parentheses: "create(file)",
// "modify(data(content))", "modify(metadata(any))", "modify(name(from))", "remove(folder)", ...
std::string_view event_kind_name(EventKind kind);

// One debounced change: its kind and the absolute paths it concerns.
struct DebouncedEvent {
  EventKind kind = EventKind::kModifyContent;
  std::vector<std::string> paths;

  bool operator==(const DebouncedEvent&) const = default;
};

// One delivery: either debounced events or, when `errors` is not empty, errors of the watch.
struct EventBatch {
  std::vector<DebouncedEvent> events;
  std::vector<Error> errors;

  bool is_error() const { return !errors.empty(); }
  static EventBatch of_error(Error error) {
    EventBatch batch;
    batch.errors.push_back(std::move(error));
    return batch;
  }
};

// An unbounded multi-producer channel of batches. Thread-safe.
class BatchChannel {
 public:
  enum class Receive { kBatch, kEmpty, kDisconnected };

  void send(EventBatch batch);
  // No more batches will come; those already sent can still be received.
  void disconnect();

  // Takes the oldest batch into `out` without waiting. kDisconnected only once the channel is
  // empty and disconnected.
  Receive try_receive(EventBatch& out);

 private:
  std::mutex mutex_;
  // State below is protected by mutex_.
  std::deque<EventBatch> batches_;
  bool disconnected_ = false;
};

// Watches a folder and its subfolders and sends batches into a channel from a thread of its own.
// Destroying the source stops the watch and joins that thread before returning.
class EventSource {
 public:
  virtual ~EventSource() = default;

  // Starts watching `root` (an absolute, canonical folder) recursively and delivering batches to
  // `channel`; called once. Fails with the error of the failing step, having started nothing.
  virtual Status start(const std::string& root, std::shared_ptr<BatchChannel> channel) = 0;
};

}  // namespace kelvarin::pipeline::watcher
