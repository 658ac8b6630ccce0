// The file-system layer of the workspace watcher on Linux: one inotify watch on every folder of
// the tree and the per-path quiet window (debouncer.hpp), run on a thread of the source's own.
//
// A folder that appears later (created or moved in) gets its watch and is then scanned, so files
// made in it before the watch existed are reported as created too. Errors of the watch (a full
// kernel queue, a failed read, a new folder that cannot be watched) are delivered as error
// batches; after a failed read the thread stops and disconnects the channel. When the kernel queue
// overflows, events were lost, folders made meanwhile among them: the thread first rescans the
// whole tree and watches every folder it does not watch yet, then sends the overflow's error batch
// (whose receiver rebuilds from the disk), so changes made after that batch are all reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline/watcher/events.hpp"

namespace kelvarin::pipeline::watcher {

class InotifyEventSource final : public EventSource {
 public:
  explicit InotifyEventSource(std::chrono::milliseconds window = kDebounceWindow);
  // Stops the watch and joins the thread.
  ~InotifyEventSource() override;

  InotifyEventSource(const InotifyEventSource&) = delete;
  InotifyEventSource& operator=(const InotifyEventSource&) = delete;

  Status start(const std::string& root, std::shared_ptr<BatchChannel> channel) override;

  // Test seam: a kernel queue overflow cannot be caused reliably, so a test may have the watch
  // thread lose raw inotify events and pretend an overflow. The filter sees each event's mask and
  // name (empty for events without one) before it is handled, on the watch thread.
  enum class RawEventAction {
    kHandle,    // handled as usual
    kDrop,      // lost, as events are when the kernel queue is full
    kOverflow,  // replaced by a kernel queue overflow
  };
  using RawEventFilter = std::function<RawEventAction(std::uint32_t mask, std::string_view name)>;
  // Only before start.
  void set_raw_event_filter_for_testing(RawEventFilter filter) {
    raw_event_filter_ = std::move(filter);
  }

 private:
  struct State;
  std::chrono::milliseconds window_;
  // Empty outside tests.
  RawEventFilter raw_event_filter_;
  std::unique_ptr<State> state_;  // non-null once started
};

}  // namespace kelvarin::pipeline::watcher
