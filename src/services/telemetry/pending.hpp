// Events on their way into a telemetry file that is rewritten whole (the project's query telemetry,
// a provider's status file). Rewriting takes the file's lock; an event that had to wait for it
// could be dropped when other writers kept it busy. So a writer first appends its event to the
// file's queue, one line in one write and without the lock, and only then takes the lock and folds
// every queued event into the file at once. A writer that finds the lock busy waits only until a
// holder has taken its event with the rest of the queue.
//
// Beside the data file, in the same directory:
//   <stem>.pending   the queue, one line per event (each written with a line feed before and
//                    after it), present while events wait
//   <stem>.folding   the queue a holder of the lock took, deleted once folded; a fold that failed
//                    or a holder that died leaves it to the next holder, which folds it first
//
// Before it folds, a holder appends to the taken queue a line naming the data file it read (its
// device and inode, or that there was none). Every fold replaces the data file by a new one, so a
// holder that finds a queue left behind can tell whether its fold landed (the data file is no
// longer the one named: the queue is deleted) or not (it is folded again): an event is counted
// once, whenever a holder died.
//
// The queue is swapped, never truncated: the holder renames it to the folding name and takes an
// exclusive flock on it before reading, while an appender holds a shared flock on its descriptor
// from checking that the queue name still names its file until its line is written. A line thus
// lands either in the file the holder reads or in a fresh queue.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "services/telemetry/state_files.hpp"

namespace kelvarin::services::telemetry::detail {

struct PendingNames {
  std::string data;     // "<stem>.json", the file the events are folded into
  std::string lock;     // "<stem>.lock"
  std::string queue;    // "<stem>.pending"
  std::string folding;  // "<stem>.folding"
};

// The names for the data file stem `stem` ("query-telemetry", a provider name).
PendingNames pending_names(std::string_view stem);

// Folds queued lines (each without its line feed, oldest first) into the data file, under the
// lock, by replacing it whole. Lines it cannot read are skipped.
using FoldLines = std::function<Status(const std::vector<std::string_view>& lines)>;

// Appends `line` (one line, without a line feed) to the queue of `names` in `dir`, then takes the
// lock and folds everything queued with `fold`. While the lock is busy it retries as
// acquire_telemetry_lock does, and returns success as soon as a holder has taken the line. Fails
// with "timed out waiting for provider telemetry lock" only when the line is still queued after
// every attempt; it then stays queued for the next writer to fold. A fold that fails returns its
// error and keeps the taken events for the next holder, so no writer's event is dropped by it.
Status record_pending(const StateDir& dir, const PendingNames& names, std::string_view line,
                      const FoldLines& fold);

}  // namespace kelvarin::services::telemetry::detail
