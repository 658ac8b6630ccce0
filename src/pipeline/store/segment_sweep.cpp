/*
 * Deletes the full-text folders and catalog cache files under a store root that nothing in use
 * names any more. A process-wide registry, guarded by one mutex, holds the adopted indexes and the
 * number of running builds per root. The sweep gathers the names to keep from it under that mutex
 * and goes to the disk only after releasing it. A build has to register its index before it drops
 * its guard, or a sweep in between would find the new folders unnamed. Both disk passes list their
 * candidates first and delete afterwards, so no folder changes while it is being iterated.
 */
#include "pipeline/store/segment_sweep.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/write_lock.hpp"
#include "segments/catalog/cache.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

namespace fs = std::filesystem;
using segments::segmented::SegmentedMemoryIndex;

constexpr size_t kDirectoryNameLength = 64;

// Holds only weak pointers, so being registered or having its name cached never keeps an index
// alive.
struct Registry {
  std::mutex mu;
  // Store root to the segmented indexes it adopted; expired entries are dropped on each visit.
  std::map<std::string, std::vector<std::weak_ptr<const SegmentedMemoryIndex>>> live;
  // Directory names by segment index, so that carried-over segments are hashed once.
  struct Name {
    // Tells whether the entry still belongs to the index at the key's address, which a later index
    // may reuse.
    std::weak_ptr<const index::model::MemoryIndex> index;
    std::string name;
  };
  std::unordered_map<const index::model::MemoryIndex*, Name> names;
  // Store root to the number of builds under way there (SegmentBuildGuard); no zero entries.
  std::map<std::string, uint64_t> building;
};

// C++ runs the initialization of a local static once, even when several threads get here first
// together.
Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used until process exit
  return *instance;
}

// Works on the text alone, without the disk: "/a/./b" and "/a/b" share a key, while "/a/b/" or a
// path through a link gives another. Callers must therefore spell a root the same way for guard,
// registration and sweep to meet.
std::string registry_key(const fs::path& root) {
  return root.lexically_normal().string();
}

// Under the registry's lock.
void add_names(Registry& reg, const SegmentedMemoryIndex& index, std::set<std::string>& out) {
  for (const segments::model::MemoryIndexSegment& segment : index.segments) {
    // Without an index there is no address to cache the name under, so it is worked out on each
    // visit.
    if (!segment.index) {
      out.insert(segments::model::segment_lexical_directory_name(segment));
      continue;
    }
    // A folder the segment's full-text index reads is its name already; hashing the records
    // instead would decode every record of a segment opened from its image.
    if (const auto& lexical = segment.index->lexical()) {
      if (const std::optional<std::string> directory = lexical->index.directory()) {
        out.insert(fs::path(*directory).filename().string());
        continue;
      }
    }
    auto found = reg.names.find(segment.index.get());
    // Comparing the locked pointer rejects an entry left by a dead index at the same address;
    // insert_or_assign below then replaces it.
    if (found != reg.names.end() && found->second.index.lock() == segment.index) {
      out.insert(found->second.name);
      continue;
    }
    std::string name = segments::model::segment_lexical_directory_name(segment);
    reg.names.insert_or_assign(segment.index.get(), Registry::Name{segment.index, name});
    out.insert(std::move(name));
  }
}

// Without this the cache would gain an entry for each index ever hashed and never lose one.
void prune_names(Registry& reg) {
  std::erase_if(reg.names, [](const auto& entry) { return entry.second.index.expired(); });
}

void warn(std::string_view message) {
  const std::string shown = common::json::escape_for_display(message);
  std::fprintf(stderr, "warning: segment sweep: %s\n", shown.c_str());
}

bool is_hex_name(std::string_view name) {
  if (name.size() != kDirectoryNameLength) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A process that still runs (or that we may not signal) may still rename its temporary.
bool writer_may_live(std::string_view pid_text) {
  // Text that is no plausible process id counts as a live writer, so the temporary stays. Ten
  // digits are enough for INT_MAX (2147483647) and cannot overflow the 64-bit sum below.
  if (pid_text.empty() || pid_text.size() > 10) return true;
  uint64_t pid = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return true;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  // To kill, 0 means the caller's own process group and a negative number another group, so
  // neither may come out of the cast.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return true;
  // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it gone; EPERM
  // means that it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// A catalog cache file of another fingerprint, or a temporary of one whose writer is gone:
// ".{name}.bin.{pid}.{stamp}.tmp".
bool is_stale_catalog_file(std::string_view name, std::string_view current) {
  if (name.ends_with(".bin") && !name.starts_with(".")) return name != current;
  if (!name.starts_with(".") || !name.ends_with(".tmp")) return false;
  // With ".ab.bin.42.7.tmp" this leaves "ab.bin.42.7": the last dot is at 9, the one before at 6,
  // so the base is "ab.bin" and the pid "42". For the bare name ".tmp" the length wraps round,
  // substr stops at the end, and "tmp" has no dot and is left alone.
  std::string_view rest = name.substr(1, name.size() - 1 - 4);  // "{base}.{pid}.{stamp}"
  const size_t stamp_dot = rest.rfind('.');
  if (stamp_dot == std::string_view::npos) return false;
  // A dot at position 0 is found a second time here, and the next check rejects it.
  const size_t pid_dot = rest.rfind('.', stamp_dot == 0 ? 0 : stamp_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot >= stamp_dot) return false;
  const std::string_view base = rest.substr(0, pid_dot);
  // A temporary of the current fingerprint stays whether or not its writer still runs.
  if (!base.ends_with(".bin") || base == current) return false;
  return !writer_may_live(rest.substr(pid_dot + 1, stamp_dot - pid_dot - 1));
}

// symlink_status looks at the entry itself, so a link to a folder is refused. A missing path gives
// none as well, which lets a store without the folder pass with no warning.
std::optional<fs::path> real_directory(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_directory(status)) return std::nullopt;
  if (!index::model::check_lexical_directory_path(path.string()).ok()) return std::nullopt;
  return path;
}

void sweep_directories(const fs::path& lexical_root, const std::set<std::string>& keep,
                       SegmentSweepReport& report) {
  if (!real_directory(lexical_root)) return;
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(lexical_root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_hex_name(name) || keep.contains(name)) continue;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error || !fs::is_directory(status)) continue;  // a link is never followed
    stale.push_back(it->path());
  }
  // A listing that breaks off is reported, and the candidates found up to then are still removed.
  if (error) warn(error.message());
  for (const fs::path& directory : stale) {
    // A build of this directory (another process reopening an older manifest) holds its lock.
    auto lock = index::write_lock::PersistentIndexWriteLock::acquire(
        directory.string(),
        index::write_lock::LockTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    if (!lock.ok()) {
      ++report.locked_directories;
      continue;
    }
    if (!real_directory(directory)) continue;  // swapped for a link meanwhile
    std::error_code removal;
    fs::remove_all(directory, removal);
    if (removal) {
      warn(removal.message());
      continue;
    }
    ++report.removed_directories;
    // Its lock file goes too, while still locked, or one is left behind per removed directory. A
    // writer that was waiting on it locks the file at the path instead (PersistentIndexWriteLock).
    if (::unlink(lock->path().c_str()) != 0 && errno != ENOENT) {
      warn(fmt::format("removing {}: {}", lock->path(),
                       std::error_code(errno, std::generic_category()).message()));
    }
  }
}

// Keeps the cache file of the written index alone: unlike the folders, the catalog files of other
// live indexes are not spared.
void sweep_catalog_files(const fs::path& catalog_dir, std::string_view current,
                         SegmentSweepReport& report) {
  if (!real_directory(catalog_dir)) return;
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(catalog_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error || !fs::is_regular_file(status)) continue;
    if (is_stale_catalog_file(it->path().filename().string(), current)) {
      stale.push_back(it->path());
    }
  }
  if (error) warn(error.message());
  for (const fs::path& file : stale) {
    std::error_code removal;
    fs::remove(file, removal);  // removes the entry itself, never a link's target
    if (removal) {
      warn(removal.message());
      continue;
    }
    ++report.removed_catalog_files;
  }
}

}  // namespace

fs::path segment_lexical_root(const fs::path& root) {
  return root / "segment-lexical";
}

void register_live_segmented_index(const fs::path& root,
                                   const std::shared_ptr<const SegmentedMemoryIndex>& index) {
  if (!index) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto& entries = reg.live[registry_key(root)];
  std::erase_if(entries, [](const auto& weak) { return weak.expired(); });
  // Adopting the same index again adds no second entry.
  for (const auto& weak : entries) {
    if (weak.lock() == index) return;
  }
  entries.push_back(index);
}

SegmentBuildGuard::SegmentBuildGuard(const fs::path& root) : key_(registry_key(root)) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  ++reg.building[key_];
}

// A moved-from guard has an empty key and leaves the count to the guard that took it over, so each
// build is counted down once.
SegmentBuildGuard::~SegmentBuildGuard() {
  if (key_.empty()) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto found = reg.building.find(key_);
  // The entry has to go at zero, because the sweep only asks whether the root is present: two
  // overlapping builds count 2, 1, then nothing.
  if (found != reg.building.end() && --found->second == 0) reg.building.erase(found);
}

// Takes the registry's mutex, which is not recursive, so code already holding it must call
// add_names instead.
std::set<std::string> segment_lexical_directory_names(const SegmentedMemoryIndex& index) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  std::set<std::string> names;
  add_names(reg, index, names);
  return names;
}

SegmentSweepReport sweep_segment_files(const StorePaths& paths,
                                       const SegmentedMemoryIndex& written) {
  SegmentSweepReport report;
  if (!paths.root) return report;
  const fs::path lexical_root = segment_lexical_root(*paths.root);
  std::set<std::string> keep;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (reg.building.contains(registry_key(*paths.root))) {
      report.deferred = true;
      return report;
    }
    prune_names(reg);
    add_names(reg, written, keep);
    auto found = reg.live.find(registry_key(*paths.root));
    if (found != reg.live.end()) {
      std::erase_if(found->second, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : found->second) {
        // The locked pointer keeps the index alive while its segments are read.
        if (auto alive = weak.lock()) add_names(reg, *alive, keep);
      }
    }
  }
  sweep_directories(lexical_root, keep, report);
  // The fingerprint comes from the written segments, and the path built from it yields both the
  // folder to sweep and the one name to spare.
  const std::string fingerprint = segments::catalog::catalog_fingerprint(written.segments);
  const fs::path current =
      segments::catalog::catalog_cache_path(lexical_root.string(), fingerprint);
  sweep_catalog_files(current.parent_path(), current.filename().string(), report);
  return report;
}

}  // namespace kelvarin::pipeline::store
