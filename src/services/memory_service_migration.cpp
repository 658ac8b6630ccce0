// The move of the per-provider memory stores of earlier layouts ("<root>/.kelvarin/{provider}-
// memory") into the one shared store "<root>/.kelvarin/memory". It opens stores with the memory
// service, which is why it lives here and not beside the rest of the workspace helpers.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "memory_api/workspace.hpp"
#include "services/memory_service.hpp"
#include "services/state_paths.hpp"

namespace kelvarin::memory_api::workspace {

namespace {

namespace fs = std::filesystem;

using kelvarin::records::source::SourceDocument;
using kelvarin::services::MemoryService;
namespace state_paths = kelvarin::services::state_paths;

constexpr std::string_view kMigrationIntegrationFile = "integration.json";
constexpr std::string_view kMigrationLockName = ".board-operation.lock";
constexpr std::string_view kMigrationLockLabel = "shared store write lock";
constexpr std::chrono::seconds kMigrationLockTimeout{10};
constexpr std::chrono::milliseconds kMigrationLockPoll{50};
constexpr std::string_view kMigrationTrace =
    "migrated legacy provider memory stores into shared memory";

// What is at `path` itself (a final symbolic link is not followed); not_found when it cannot be
// looked at.
fs::file_type migration_entry_type(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return fs::file_type::not_found;
  return status.type();
}

// Moves the provider's integration switch out of its legacy folder into the provider's state
// directory, unless that directory has one already (then the legacy copy goes with the folder).
// Only a regular file moves: a link could name any file.
Status migration_move_integration_file(std::string_view provider, const fs::path& root,
                                       const fs::path& legacy) {
  const fs::path from = legacy / kMigrationIntegrationFile;
  if (migration_entry_type(from) != fs::file_type::regular) return ok_status();
  const fs::path state_dir = state_paths::provider_state_dir(provider, root);
  const fs::path to = state_dir / kMigrationIntegrationFile;
  if (migration_entry_type(to) != fs::file_type::not_found) return ok_status();
  // A linked state directory would put the file wherever the link points.
  KELVARIN_TRY_STATUS(state_paths::refuse_linked_state_dir(state_dir));
  KELVARIN_TRY_STATUS(common::files::create_private_directories(state_dir.string()));
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    return Error::from_errno(error.value(),
                             fmt::format("moving {} to {}", from.string(), to.string()));
  }
  return ok_status();
}

// Upserts the documents into the shared store, marked as the provider's, and flushes them, under
// the shared store write lock. True when they are on disk; false when a resident service took
// the workspace meanwhile, so that the shared store was only read and nothing was written.
Result<bool> migration_copy_into_shared(const fs::path& root, std::string_view provider,
                                        std::vector<SourceDocument> documents) {
  KELVARIN_TRY_STATUS(state_paths::migrate_legacy_state_dir(root));
  const fs::path shared = shared_memory_root(root);
  KELVARIN_TRY_STATUS(common::files::create_private_directories(shared.string()));
  KELVARIN_ASSIGN_OR_RETURN(common::lock_file::LockFile lock,
                            acquire_file_lock(shared / kMigrationLockName, kMigrationLockTimeout,
                                              kMigrationLockPoll, kMigrationLockLabel));
  KELVARIN_ASSIGN_OR_RETURN(MemoryService service,
                            MemoryService::at_path(shared, segmented_store_options()));
  for (SourceDocument& document : documents) {
    document.filters.erase("integration");
    document.filters["provider"] = std::string(provider);
    service.upsert(std::move(document));
  }
  service.drain_enrichment_inbox();
  KELVARIN_TRY_STATUS(service.flush());
  // The service goes before the lock (reverse order of declaration).
  return service.file_access() != MemoryService::FileAccess::kReadOnly;
}

}  // namespace

Status migrate_legacy_provider_memory_dirs(const std::filesystem::path& root) {
  // The process that owns the workspace migrates when it opens it.
  KELVARIN_ASSIGN_OR_RETURN(const bool owned_elsewhere,
                            owner_lock_held_elsewhere(workspace_owner_lock_path(root)));
  if (owned_elsewhere) return ok_status();

  const fs::path state_dir = root / state_paths::kStateDirName;
  bool migrated = false;
  for (const std::string_view provider : kLegacyMemoryProviders) {
    const fs::path legacy = state_dir / fmt::format("{}-memory", provider);
    const fs::file_type type = migration_entry_type(legacy);
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::directory) {
      // A link (even to a directory) or a file: the store would be opened, merged and deleted
      // wherever it points, and a cloned project may ship such a link.
      fmt::print(stderr, "warning: skipping legacy store {}: not a directory\n", legacy.string());
      continue;
    }

    KELVARIN_TRY_STATUS(migration_move_integration_file(provider, root, legacy));

    std::vector<SourceDocument> documents;
    {
      auto opened = MemoryService::at_path(legacy, segmented_store_options());
      if (!opened.ok()) {
        if (is_not_found(opened.error())) continue;
        return std::move(opened).error();
      }
      for (const SourceDocument* document : opened->store().source_documents()) {
        documents.push_back(*document);
      }
    }

    std::error_code error;
    if (documents.empty()) {
      fs::remove_all(legacy, error);
      continue;
    }

    KELVARIN_ASSIGN_OR_RETURN(const bool written,
                              migration_copy_into_shared(root, provider, std::move(documents)));
    // A resident service took the workspace while the copy ran: the legacy folder stays for it.
    if (!written) break;
    fs::remove_all(legacy, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      return Error::from_errno(error.value(),
                               fmt::format("removing legacy store {}", legacy.string()));
    }
    migrated = true;
  }

  if (migrated) trace_event(kMigrationTrace);
  return ok_status();
}

}  // namespace kelvarin::memory_api::workspace
