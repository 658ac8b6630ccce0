// What the processes sharing one project's state directory (`.kelvarin`) agree on: which process
// owns the workspace's stores (the resident service's owner lock), who creates or re-indexes a
// persistent store (its initialization lock), whether the workspace-document store is current
// with the project's Markdown files (`workspace-state.json`), and a few small shared helpers.
//
//   auto owner = workspace::WorkspaceOwnerLock::acquire(root);   // one attempt
//   auto init = workspace::StoreInitLock::acquire(store_dir);     // waits up to 30 s
//   auto walked = workspace::walk_workspace(root, ignore, store_dir);
//   if (!workspace::index_is_current(store_dir, *walked)) { /* re-index, then: */
//     workspace::write_index_state(store_dir, *walked);
//   }
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/lock_file.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::workspace::adapters::recorded_pages {
struct CorpusPages;
}  // namespace kelvarin::workspace::adapters::recorded_pages

namespace kelvarin::memory_api::workspace {

// Takes the exclusive lock on `path`, creating its parent directories (0777 before the umask) and
// the file (0666 before the umask) when missing. While another holder has it, tries again every
// `poll_interval` until `timeout` has passed since the first try (a zero time-out tries once),
// then fails with "timed out waiting for {label} at {path}" (code kTimedOut). Other failures are
// the operating system's.
Result<common::lock_file::LockFile> acquire_file_lock(const std::filesystem::path& path,
                                                      std::chrono::seconds timeout,
                                                      std::chrono::milliseconds poll_interval,
                                                      std::string_view label);

// "<root>/.kelvarin/runtime/workspace-owner.lock".
std::filesystem::path workspace_owner_lock_path(const std::filesystem::path& root);

// The resident service's ownership of a workspace: "<root>/.kelvarin/runtime/workspace-owner.lock"
// held for as long as the value lives. The runtime folder is created with mode 0700. While a
// value lives, this process is known to own the workspace (owned_by_this_process), and the lock
// file holds the owner's record: one line of JSON, {"pid": N}, with "listeners" added once the
// service listens (record_workspace_owner_listeners). The file is emptied when the value goes.
class WorkspaceOwnerLock {
 public:
  // One attempt. While another holder has it: "a resident Kelvarin service already owns this
  // workspace (pid {pid}, listening on {listeners})" (code kLocked, the listeners left out while
  // none is recorded) when the holder's record names a live process; else, as for a command-line
  // run that borrows the lock, "timed out waiting for workspace resident owner at {path}"
  // (kTimedOut).
  static Result<WorkspaceOwnerLock> acquire(const std::filesystem::path& root);

  WorkspaceOwnerLock(WorkspaceOwnerLock&&) noexcept;
  WorkspaceOwnerLock& operator=(WorkspaceOwnerLock&&) noexcept;
  WorkspaceOwnerLock(const WorkspaceOwnerLock&) = delete;
  WorkspaceOwnerLock& operator=(const WorkspaceOwnerLock&) = delete;
  ~WorkspaceOwnerLock();

  const std::filesystem::path& path() const { return path_; }

  // Whether a live WorkspaceOwnerLock of this process holds the owner lock at `lock_path`.
  static bool owned_by_this_process(const std::filesystem::path& lock_path);

 private:
  WorkspaceOwnerLock(common::lock_file::LockFile lock, std::filesystem::path path,
                     std::string registered);
  common::lock_file::LockFile lock_;
  std::filesystem::path path_;
  // This value's entry in the process's registry of held owner locks (the lock path made
  // absolute and weakly canonical when acquired); empty once moved from.
  std::string registered_;
};

// A try of the owner lock without waiting by a process that only borrows the workspace between
// its own writes (a command-line run): the held lock, or none while another holder has it. The
// runtime folder is created (0700, its missing ancestors 0777) when missing. An owner record
// left in the file by a service that died is emptied. Other failures are the operating system's.
Result<std::optional<common::lock_file::LockFile>> try_workspace_owner_lock(
    const std::filesystem::path& lock_path);

// Adds where the service listens ("/…/kl-….sock", "http://127.0.0.1:8465") to the owner record
// of `root`'s lock, when a WorkspaceOwnerLock of this process holds it; nothing happens
// otherwise, and a record that cannot be written is left as it is.
void record_workspace_owner_listeners(const std::filesystem::path& root,
                                      const std::vector<std::string>& listeners);

// Whether another process holds the owner lock at `lock_path` (a resident service runs for the
// workspace), found out without creating anything: without a lock file nobody holds it, trying
// an existing one changes nothing on disk, and a lock this process holds is not another's.
Result<bool> owner_lock_held_elsewhere(const std::filesystem::path& lock_path);

// Serialises the creation and re-indexing of a persistent store across processes:
// "<dir>/.initialization.lock" (the directory is created when missing), waited for up to 30 s
// ("timed out waiting for persistent store initialization lock at {path}").
class StoreInitLock {
 public:
  static Result<StoreInitLock> acquire(const std::filesystem::path& dir);

  const std::string& path() const { return lock_.path(); }

 private:
  explicit StoreInitLock(common::lock_file::LockFile lock) : lock_(std::move(lock)) {}
  common::lock_file::LockFile lock_;
};

// The workspace state of the project's Markdown files: {"filesystem_fingerprint": SHA-256 hex over
// every ".md" file's relative path, size, modification second and content hash (a file that
// cannot be read hashed as such), "ignore_paths": the lower-cased ignore list in byte order,
// "version": 4}. A state file of an older version is not current. Unreadable entries are skipped.
// Reads every page.
Result<nlohmann::json> workspace_state(const std::filesystem::path& root,
                                       const std::vector<std::string>& ignore);

// A walk of the project's pages: the state it found, and the pages it read, to be recorded beside
// the state ("workspace-pages.bin") so that the next walk reads only the pages that changed.
struct WorkspaceWalk {
  std::string fingerprint;                // the state's "filesystem_fingerprint"
  std::vector<std::string> ignore_paths;  // the state's "ignore_paths"
  std::shared_ptr<const kelvarin::workspace::adapters::recorded_pages::CorpusPages> pages;
  bool pages_changed = false;  // `pages` tell more than the recorded ones: worth writing
  uint64_t pages_read = 0;     // pages whose bytes were read and hashed

  nlohmann::json state() const;  // as workspace_state gives it
};
// workspace_state reading only the pages that `store_dir`'s record of pages does not vouch for
// (workspace/adapters/recorded_pages.hpp: a page whose stat data differs from the record, or
// that was changed too close to the recording to trust its time). Writes nothing.
Result<WorkspaceWalk> walk_workspace(const std::filesystem::path& root,
                                     const std::vector<std::string>& ignore,
                                     const std::filesystem::path& store_dir);
// Whether a path (relative to the project root) stays out of the fingerprint: a ".kelvarin" or
// ".git" component, or any pattern occurring in its lower-cased, slash-separated text.
bool workspace_path_is_ignored(const std::filesystem::path& path,
                               const std::vector<std::string>& patterns);
// Whether `dir`'s "workspace-state.json" holds exactly `state`; false when it cannot be read.
bool index_is_current(const std::filesystem::path& dir, const nlohmann::json& state);
bool index_is_current(const std::filesystem::path& dir, const WorkspaceWalk& walked);
// Writes `state` (pretty, two spaces, no final line feed) to `dir`'s "workspace-state.json".
Status write_index_state(const std::filesystem::path& dir, const nlohmann::json& state);
// The same for a walk's state, its pages recorded first when they tell more (best effort: a
// record that cannot be written only makes the next walk read more).
Status write_index_state(const std::filesystem::path& dir, const WorkspaceWalk& walked);
// walk_workspace then write_index_state, under the store's initialization lock.
Status persist_workspace_index_state(const std::filesystem::path& root,
                                     const std::filesystem::path& store_dir,
                                     const std::vector<std::string>& ignore);

// "<root>/.kelvarin/memory", the store that the hooks and the resident service share.
std::filesystem::path shared_memory_root(const std::filesystem::path& root);
// The segmented layout every workspace store uses (pipeline::store::segmented_store_options).
pipeline::config::PipelineOptions segmented_store_options();
// The providers whose integrations kept a private memory store "<root>/.kelvarin/{provider}-memory"
// before every provider shared "<root>/.kelvarin/memory", in the order they are migrated.
inline constexpr std::array<std::string_view, 7> kLegacyMemoryProviders = {
    "claude", "codex", "gemini-cli", "agy", "dovi", "openclaw", "quorel_runtime"};

// Moves the documents of every legacy provider store of the project into the shared store, each
// marked with "provider" = its provider (and "integration" dropped), then deletes the legacy
// folder; its "integration.json" moves to the provider's state directory unless one is there.
// A legacy folder that is not a real directory is left alone ("warning: skipping legacy store
// {}: not a directory"), as is every folder while another process owns the workspace. Writes
// the trace line "migrated legacy provider memory stores into shared memory" when it moved
// anything. Defined with the memory service (memory_service_migration.cpp), which it opens the
// stores with.
Status migrate_legacy_provider_memory_dirs(const std::filesystem::path& root);

// Appends the message and a line feed to the file named by KELVARIN_MCP_TRACE_PATH, if set;
// every failure is ignored.
void trace_event(std::string_view message);
// Whether the error or one of its causes is an operating-system "not found".
bool is_not_found(const Error& error);

}  // namespace kelvarin::memory_api::workspace
