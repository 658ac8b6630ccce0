/*
 * Keeps each pending path in two maps that must change together, one by path and one by the number
 * of its last change.
 */
#include "pipeline/watcher/debouncer.hpp"

namespace kelvarin::pipeline::watcher {

void Debouncer::record(const std::string& path, EventKind kind, TimePoint now) {
  std::uint64_t sequence = next_sequence_++;
  auto [it, inserted] = pending_.try_emplace(path, Pending{kind, now, sequence});
  if (!inserted) {
    // A number left behind would still name the path after take_due had dropped it from pending_.
    by_sequence_.erase(it->second.sequence);
    it->second = Pending{kind, now, sequence};
  }
  by_sequence_.emplace(sequence, path);
}

std::optional<Debouncer::TimePoint> Debouncer::next_due() const {
  if (by_sequence_.empty()) return std::nullopt;
  return pending_.at(by_sequence_.begin()->second).last_change + window_;
}

std::vector<DebouncedEvent> Debouncer::take_due(TimePoint now) {
  std::vector<DebouncedEvent> due;
  while (!by_sequence_.empty()) {
    auto first = by_sequence_.begin();
    auto it = pending_.find(first->second);
    // With a 350 ms window, a change at 1000 is held at 1349 and delivered at 1350.
    if (it->second.last_change + window_ > now) break;
    due.push_back(DebouncedEvent{it->second.kind, {std::move(first->second)}});
    pending_.erase(it);
    by_sequence_.erase(first);
  }
  return due;
}

}  // namespace kelvarin::pipeline::watcher
