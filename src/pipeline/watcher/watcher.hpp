// Tells the resident service which files of a workspace folder changed since it last asked, and
// what they held before. The folder is watched recursively with a per-path quiet window; the
// watcher keeps the last known text of every watched file (its baseline) and turns the raw
// notifications into change events, drained on the caller's schedule. Secrets and the
// version-control and state folders never enter the baseline and never produce events.
//
// All operations on one watcher may be called from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "pipeline/watcher/events.hpp"
#include "records/source.hpp"

namespace kelvarin::pipeline::watcher {

// Bigger files are neither read nor kept in the baseline.
inline constexpr std::uint64_t kLargestFileBytes = 262'144;
// The sum of the baseline's texts never exceeds this.
inline constexpr std::uint64_t kBaselineBudgetBytes = 16'777'216;

struct WorkspaceChangeEvent {
  // "watcher_error" for an error; otherwise "file_" and the event kind's name
  // ("file_create(file)", "file_modify(data(content))", "file_remove(file)", ...).
  std::string kind;
  // Relative to the watched folder, with forward slashes; "<watcher-error>" for an error.
  std::string path;
  // The baseline text before this change; absent when the file was not in the baseline.
  std::optional<std::string> previous_text;
  // The text now; absent when the file cannot be read as UTF-8 text of at most
  // kLargestFileBytes without following a symbolic link (removed, not a regular file, ...).
  std::optional<std::string> current_text;
  // Wall-clock milliseconds since the Unix epoch when the event was built; 0 before the epoch.
  std::uint64_t timestamp_ms = 0;

  bool operator==(const WorkspaceChangeEvent&) const = default;
};

class WorkspaceWatcher {
 public:
  // Watches `root` (made canonical) with the platform's watcher. Fails with the error of the
  // failing step: the folder cannot be made canonical, or the watch cannot be started.
  static Result<std::unique_ptr<WorkspaceWatcher>> create(const std::string& root,
                                                          std::vector<std::string> ignore_patterns);
  // As above with the given source of batches (tests inject batches through it).
  static Result<std::unique_ptr<WorkspaceWatcher>> create_with_source(
      const std::string& root, std::vector<std::string> ignore_patterns,
      std::unique_ptr<EventSource> source);

  // Stops the watch; no thread of the watcher outlives it.
  ~WorkspaceWatcher();
  WorkspaceWatcher(const WorkspaceWatcher&) = delete;
  WorkspaceWatcher& operator=(const WorkspaceWatcher&) = delete;

  // Records the documents' texts (`content`) under their paths (`source`, which should be
  // relative to the watched folder to match later events). A text longer than kLargestFileBytes
  // or an ignored path is skipped; a path already held keeps its first text. Seeding stops for
  // good at the first document that would take the baseline past kBaselineBudgetBytes.
  void seed_baseline(std::span<const records::source::SourceDocument> documents);

  // The change events gathered since the previous call, in the order they were built. Never
  // waits for new events and never fails: problems of the watch become one "watcher_error"
  // event, which ends that call (later batches wait for the next one).
  std::vector<WorkspaceChangeEvent> take_file_changes();

  // The canonical watched folder.
  const std::string& root() const { return root_; }
  // The sum of the byte lengths of the baseline's texts.
  std::uint64_t baseline_bytes() const;

 private:
  WorkspaceWatcher(std::string root, std::vector<std::string> ignore_patterns);

  const std::string root_;
  const std::vector<std::string> ignore_patterns_;
  std::shared_ptr<BatchChannel> events_ = std::make_shared<BatchChannel>();
  std::unique_ptr<EventSource> source_;

  // Held for a whole drain, so that two drains of one watcher run one after the other.
  std::mutex drain_mutex_;

  mutable std::mutex baseline_mutex_;
  // State below is protected by baseline_mutex_.
  std::unordered_map<std::string, std::string> baseline_;
  std::uint64_t baseline_bytes_ = 0;
};

// True when the path names, or lies inside, something that holds secrets: a component that is
// not a plain name (root, ".", "..") or a name such as ".env", ".ssh", "id_rsa", "*.pem" (compared
// in ASCII lower case). The empty path is not sensitive.
bool workspace_path_is_sensitive(std::string_view path);

// True when the path must neither be seeded nor reported: sensitive, inside a ".git" or
// ".kelvarin" folder, or its lower-cased text contains one of `patterns` (used as given, so a
// pattern with capitals never matches and the empty pattern matches everything).
bool pipeline_workspace_path_is_ignored(std::string_view path,
                                        std::span<const std::string> patterns);

}  // namespace kelvarin::pipeline::watcher
