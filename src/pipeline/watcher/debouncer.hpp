// The per-path quiet window of the file-system layer: every change of a path restarts that path's
// window, and once the path has been quiet for the whole window it yields one event with the kind
// of its last change. Time is passed in, so the rule is tested without waiting. Not thread-safe:
// the watch thread alone uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/watcher/events.hpp"

namespace kelvarin::pipeline::watcher {

class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Debouncer(std::chrono::milliseconds window = kDebounceWindow) : window_(window) {}

  // A change of `path` at `now`.
  void record(const std::string& path, EventKind kind, TimePoint now);

  // When the earliest pending path falls due; nothing when no path is pending.
  std::optional<TimePoint> next_due() const;

  // The events of the paths that have been quiet for the whole window at `now` (one path each),
  // in the order of their last changes; they are no longer pending afterwards.
  std::vector<DebouncedEvent> take_due(TimePoint now);

  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    EventKind kind;
    TimePoint last_change;
    std::uint64_t sequence;  // key of the path in by_sequence_
  };

  std::chrono::milliseconds window_;
  std::unordered_map<std::string, Pending> pending_;
  // The pending paths by the order of their last changes; the window is the same for every path,
  // so the first one is also the first one due.
  std::map<std::uint64_t, std::string> by_sequence_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace kelvarin::pipeline::watcher
