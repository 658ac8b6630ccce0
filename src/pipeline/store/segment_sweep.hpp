// Keeps a segmented store's directory from growing without bound. Every rebuilt segment writes
// its full-text index into a new "segment-lexical/<64 hex>" directory (named by its content) and
// every full catalog build may leave a "segment-catalog/<fingerprint>.bin"; once a new manifest is
// on disk the old ones serve nobody but the segmented snapshots still alive in this process.
//
//   register_live_segmented_index(root, snapshot_index);   // whenever a store adopts one
//   sweep_segment_files(paths, written_index);              // after segments.json is written
//
// The sweep removes a segment directory only when neither the written index nor any registered
// index that is still alive (weakly referenced) names it, only after taking the directory's
// writer lock without waiting (a locked one is left for a later sweep), and then unlinks that
// lock file too, before letting the lock go. It never follows a symbolic link: a link, or a root
// reached through one, is left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "pipeline/store/paths.hpp"

namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

// "<root>/segment-lexical", the directory under which the segments' full-text indexes live.
std::filesystem::path segment_lexical_root(const std::filesystem::path& root);

// Remembers (weakly) that the store at `root` holds this segmented index.
void register_live_segmented_index(
    const std::filesystem::path& root,
    const std::shared_ptr<const segments::segmented::SegmentedMemoryIndex>& index);

// Held by a build that writes segment directories under the store at `root` (a publication's
// build runs beside the store's checkpoints): until the index is built and registered, no
// registered index names the directories it has finished, so the sweeps of that root leave every
// directory and catalog file alone while one is held. Move-only.
class SegmentBuildGuard {
 public:
  explicit SegmentBuildGuard(const std::filesystem::path& root);
  ~SegmentBuildGuard();
  SegmentBuildGuard(SegmentBuildGuard&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.clear();
  }
  SegmentBuildGuard(const SegmentBuildGuard&) = delete;
  SegmentBuildGuard& operator=(const SegmentBuildGuard&) = delete;
  SegmentBuildGuard& operator=(SegmentBuildGuard&&) = delete;

 private:
  std::string key_;  // empty once moved from
};

// The names of the full-text directories of the index's segments.
std::set<std::string> segment_lexical_directory_names(
    const segments::segmented::SegmentedMemoryIndex& index);

struct SegmentSweepReport {
  uint64_t removed_directories = 0;
  uint64_t locked_directories = 0;  // left for a later sweep
  uint64_t removed_catalog_files = 0;
  bool deferred = false;  // a build was under way: nothing was looked at
};

// Removes the stale segment directories and every catalog cache file (and leftover temporary of
// one whose writer is gone) other than the written index's. Best effort: a failure to remove
// something prints "warning: segment sweep: {error}" and the sweep goes on. Nothing without a root,
// nor while a SegmentBuildGuard of the root is held.
SegmentSweepReport sweep_segment_files(const StorePaths& paths,
                                       const segments::segmented::SegmentedMemoryIndex& written);

}  // namespace kelvarin::pipeline::store
