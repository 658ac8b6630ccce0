// Opening a project as a workspace: its memory store and the store of its Markdown pages (W),
// which is re-indexed only when the pages changed since W's "workspace-state.json" was written.
//
// The re-index runs under W's initialization lock, which every opener holds until it returns,
// so two processes opening one project build W once. While a resident service owns the project
// (its owner lock is held by another process), an opener leaves every file alone: no migration,
// both stores read-only, and a W that is empty or stale is re-indexed in memory only.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_api/workspace.hpp"
#include "services/memory_service.hpp"
#include "services/state_paths.hpp"
#include "workspace/adapters/markdown.hpp"
#include "workspace/adapters/source_documents.hpp"

namespace kelvarin::services {

namespace workspace = kelvarin::memory_api::workspace;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceStoreName = "workspace-memory";
constexpr std::string_view kSharedStoreName = "memory";

fs::path wso_store_dir(const fs::path& root, std::string_view name) {
  return root / state_paths::kStateDirName / name;
}

// Whether a document of W is the same as one about to be merged into it, in the fields that the
// merge of a legacy store compares.
bool wso_same_merged_document(const records::source::SourceDocument& stored,
                              const records::source::SourceDocument& merged) {
  return stored.source == merged.source && stored.content == merged.content &&
         stored.group_id == merged.group_id && stored.timestamp == merged.timestamp &&
         stored.filters == merged.filters && stored.headings == merged.headings &&
         stored.links == merged.links;
}

}  // namespace

DocumentBuilder markdown_page_builder(WalkerLimits limits, std::vector<std::string> ignore) {
  return [limits, own = std::move(ignore),
          cache = std::make_shared<kelvarin::workspace::adapters::markdown::PageCache>()](
             const fs::path& root, const std::vector<std::string>& more)
             -> Result<std::vector<records::source::SourceDocument>> {
    // The documents need the pages only: the page, chunk and entity graphs are not built. The
    // pages of unchanged files are those of the last walk, shared with the cache, not copied.
    KELVARIN_ASSIGN_OR_RETURN(kelvarin::workspace::adapters::markdown::SharedCorpus corpus,
                              kelvarin::workspace::adapters::markdown::walk_markdown_pages(
                                  root, limits.max_file_bytes, limits.max_files, limits.max_depth,
                                  limits.max_total_bytes, *cache));
    std::vector<std::string> all = own;
    all.insert(all.end(), more.begin(), more.end());
    return kelvarin::workspace::adapters::shared_pages_to_source_documents(corpus.pages, all);
  };
}

PageRefresher markdown_page_refresher(WalkerLimits limits, std::vector<std::string> ignore) {
  struct Kept {
    kelvarin::workspace::adapters::markdown::PageCache pages;
    std::mutex mutex;  // held over a whole call: one call at a time makes the documents
    kelvarin::workspace::adapters::PageDocuments documents;
  };
  return [limits, own = std::move(ignore), kept = std::make_shared<Kept>()](
             const fs::path& root, const std::vector<std::string>& more) -> Result<PageDocuments> {
    std::lock_guard lock(kept->mutex);
    KELVARIN_ASSIGN_OR_RETURN(kelvarin::workspace::adapters::markdown::SharedCorpus corpus,
                              kelvarin::workspace::adapters::markdown::walk_markdown_pages(
                                  root, limits.max_file_bytes, limits.max_files, limits.max_depth,
                                  limits.max_total_bytes, kept->pages));
    std::vector<std::string> all = own;
    all.insert(all.end(), more.begin(), more.end());
    return kept->documents.documents_of(corpus.pages, all);
  };
}

// What every opener does before its own tail: the legacy state moved in, the legacy provider
// stores merged (for the shared store), W's initialization lock taken, W opened and, when it is
// empty or stale, rebuilt. The lock comes back with W's service and is to be held until the
// opener returns.
struct MemoryService::WorkspaceOpening {
  std::optional<workspace::StoreInitLock> init_lock;
  MemoryService workspace_store;
  // A resident service of another process owns the project: nothing may be written.
  bool owned_elsewhere = false;
};

Result<MemoryService::WorkspaceOpening> MemoryService::open_workspace_store(
    const WorkspaceStoreRequest& request) {
  const fs::path& root = request.root;
  const fs::path& store_dir = request.store_dir;
  const pipeline::config::PipelineOptions& options = request.options;
  KELVARIN_TRY_STATUS(state_paths::migrate_legacy_state_dir(root));
  KELVARIN_ASSIGN_OR_RETURN(bool owned_elsewhere, workspace::owner_lock_held_elsewhere(
                                                      workspace::workspace_owner_lock_path(root)));
  if (request.migrate_providers && request.store_name == kSharedStoreName && !owned_elsewhere) {
    KELVARIN_TRY_STATUS(workspace::migrate_legacy_provider_memory_dirs(root));
  }

  // Beside a resident the lock is only waited for (while the resident builds W), never created.
  std::optional<workspace::StoreInitLock> init_lock;
  std::error_code error;
  if (!owned_elsewhere ||
      fs::exists(fs::symlink_status(store_dir / ".initialization.lock", error))) {
    KELVARIN_ASSIGN_OR_RETURN(init_lock, workspace::StoreInitLock::acquire(store_dir));
  }
  KELVARIN_ASSIGN_OR_RETURN(MemoryService ws, at_path(store_dir, options));
  KELVARIN_ASSIGN_OR_RETURN(workspace::WorkspaceWalk walked,
                            workspace::walk_workspace(root, request.exclude, store_dir));
  const bool current =
      ws.store().document_count() > 0 && workspace::index_is_current(store_dir, walked);
  if (!current) {
    // Beside a resident nothing is written, but the pages are still indexed, in memory, for this
    // opener's own answers: a resident keeps only its own W current, and another process that
    // holds the owner lock for a moment (an opener like this one) looks the same as a resident.
    if (owned_elsewhere) {
      if (ws.owner_gate_) ws.owner_gate_->read_only = true;
      ws.reads_.store_.keep_off_disk();
    }
    std::vector<std::string> stale;
    for (const records::source::SourceDocument* document : ws.reads_.store_.source_documents())
      stale.push_back(document->doc_id);
    for (const std::string& doc_id : stale)
      (void)ws.reads_.store_.remove(doc_id);
    KELVARIN_ASSIGN_OR_RETURN(std::vector<records::source::SourceDocument> documents,
                              request.builder(root, request.ignore));
    for (records::source::SourceDocument& document : documents)
      ws.upsert(std::move(document));
    ws.drain_enrichment_inbox();
    KELVARIN_TRY_STATUS(ws.flush());
    // A resident that started meanwhile turned the service read-only: its store files were not
    // written, so neither is the state that would call them current.
    if (ws.files_writable()) KELVARIN_TRY_STATUS(workspace::write_index_state(store_dir, walked));
  }
  return WorkspaceOpening{std::move(init_lock), std::move(ws), owned_elsewhere};
}

Result<MemoryReadView> MemoryService::open_workspace(const fs::path& root,
                                                     std::string_view store_name,
                                                     const std::vector<std::string>& exclude,
                                                     const DocumentBuilder& builder,
                                                     const std::vector<std::string>& ignore) {
  const pipeline::config::PipelineOptions options = workspace::segmented_store_options();
  KELVARIN_ASSIGN_OR_RETURN(
      WorkspaceOpening opening,
      open_workspace_store({.root = root,
                            .store_name = store_name,
                            .store_dir = wso_store_dir(root, kWorkspaceStoreName),
                            .exclude = exclude,
                            .ignore = ignore,
                            .options = options,
                            .builder = builder,
                            .migrate_providers = true}));
  KELVARIN_ASSIGN_OR_RETURN(MemoryService main, at_path(wso_store_dir(root, store_name), options));
  main.retain_workspace_store(std::move(opening.workspace_store));
  return main.published_read_view();
}

Result<MemoryService> MemoryService::open_workspace_owner_with_options_at(
    const fs::path& root, const fs::path& workspace_store_path, std::string_view store_name,
    const std::vector<std::string>& exclude, pipeline::config::PipelineOptions options,
    const DocumentBuilder& builder) {
  if (options.index_mode.kind == pipeline::config::IndexMode::Kind::Single) {
    return Error(ErrorCode::kInvalidArgument,
                 "resident workspace and provider stores require segmented indexes");
  }
  KELVARIN_ASSIGN_OR_RETURN(WorkspaceOpening opening,
                            open_workspace_store({.root = root,
                                                  .store_name = store_name,
                                                  .store_dir = workspace_store_path,
                                                  .exclude = exclude,
                                                  .ignore = {},
                                                  .options = options,
                                                  .builder = builder,
                                                  .migrate_providers = true}));
  KELVARIN_ASSIGN_OR_RETURN(MemoryService main, at_path(wso_store_dir(root, store_name), options));
  main.retain_workspace_store(std::move(opening.workspace_store));
  return main;
}

Result<MemoryService> MemoryService::open_persistent_workspace(
    const fs::path& root, std::string_view store_name, std::string_view legacy_store_name,
    const std::vector<std::string>& exclude, const DocumentBuilder& builder,
    const std::vector<std::string>& ignore) {
  const pipeline::config::PipelineOptions options = workspace::segmented_store_options();
  KELVARIN_ASSIGN_OR_RETURN(WorkspaceOpening opening,
                            open_workspace_store({.root = root,
                                                  .store_name = store_name,
                                                  .store_dir = wso_store_dir(root, store_name),
                                                  .exclude = exclude,
                                                  .ignore = ignore,
                                                  .options = options,
                                                  .builder = builder,
                                                  .migrate_providers = false}));
  MemoryService& ws = opening.workspace_store;

  const fs::path legacy_dir = wso_store_dir(root, legacy_store_name);
  std::error_code error;
  const fs::file_status legacy_status = fs::symlink_status(legacy_dir, error);
  if (error || !fs::exists(legacy_status)) return std::move(ws);
  // Only a real folder is read: a link could name any folder, which opening as a store would
  // write into.
  if (!fs::is_directory(legacy_status)) {
    std::fprintf(stderr, "warning: skipping legacy store %s: not a directory\n",
                 legacy_dir.c_str());
    return std::move(ws);
  }
  bool changed = false;
  {
    KELVARIN_ASSIGN_OR_RETURN(MemoryService legacy, at_path(legacy_dir, options));
    for (const records::source::SourceDocument* document :
         legacy.reads_.store_.source_documents()) {
      const records::source::SourceDocument* stored =
          ws.reads_.store_.source_document_by_id(document->doc_id);
      if (stored != nullptr && wso_same_merged_document(*stored, *document)) continue;
      ws.upsert(*document);
      changed = true;
    }
  }
  if (changed) {
    ws.drain_enrichment_inbox();
    KELVARIN_TRY_STATUS(ws.flush());
  }
  return std::move(ws);
}

}  // namespace kelvarin::services
