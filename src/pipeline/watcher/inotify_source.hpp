// The file-system layer of the workspace watcher on Linux: one inotify watch on every folder of
// the tree and the per-path quiet window (debouncer.hpp), run on a thread of the source's own.
//
// A folder that appears later (created or moved in) gets its watch and is then scanned, so files
// made in it before the watch existed are reported as created too. Errors of the watch (a full
// kernel queue, a failed read, a new folder that cannot be watched) are delivered as error
// batches; after a failed read the thread stops and disconnects the channel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

 private:
  struct State;
  std::chrono::milliseconds window_;
  std::unique_ptr<State> state_;  // non-null once started
};

}  // namespace kelvarin::pipeline::watcher
