#include "engine/status.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "engine/support.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "services/state_paths.hpp"

namespace kelvarin::engine::status {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using services::MemoryService;

// Opens the store as the service opens it for work: staged writes replayed, finished enrichment
// applied and everything published, so that the report shows the store as the next user sees it.
// It is opened for reading: in the layout its files show, and with nothing that the open finds
// out of date (a core that cannot serve the records) written back, so that the flush writes only
// what was staged.
Result<MemoryService> open_store(const fs::path& dir) {
  KELVARIN_ASSIGN_OR_RETURN(pipeline::store::IndexStore store,
                            pipeline::store::IndexStore::at_path_for_reading(dir));
  KELVARIN_ASSIGN_OR_RETURN(MemoryService service, MemoryService::at_path(dir, std::move(store)));
  service.drain_enrichment_inbox();
  KELVARIN_TRY_STATUS(service.flush());
  return service;
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Whether `path` is a directory (not a link to one) holding a regular file "metadata.json"
// (not a link to one), or one that lost it: a folder of store files ("semantic"). A link is never
// a store here: the report must not wander outside the project's state directory, nor flush a
// store that is another project's.
bool is_store_dir(const fs::path& path) {
  if (!is_real_directory(path)) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path / "metadata.json", ec)) ||
         is_real_directory(path / "semantic");
}

// The stores directly under the state directory, in path order; an unreadable directory has none
// and an unreadable entry is skipped.
std::vector<fs::path> list_stores(const fs::path& data_dir) {
  std::vector<fs::path> stores;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return stores;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_store_dir(it->path())) stores.push_back(it->path());
  }
  std::sort(stores.begin(), stores.end());
  return stores;
}

std::string store_name(const fs::path& store) {
  const std::string name = store.filename().native();
  return common::unicode::is_valid_utf8(name) ? name : "index";
}

std::string store_block(const fs::path& store, const pipeline::store::IndexStoreInspection& i) {
  std::string out = fmt::format("\n{} ({})\n", common::json::escape_for_display(store_name(store)),
                                support::display_name(store));
  out += fmt::format("  Source documents: {}\n", i.source_document_count);
  out += fmt::format("  Records: {}\n", i.record_count);
  out += fmt::format("  State: {}\n", i.dirty ? "pending updates" : "current");
  out += fmt::format("  Revision: store {}, published {}\n", i.store_revision, i.snapshot_revision);
  if (i.snapshot) {
    out += fmt::format("  Layout: {}\n", i.snapshot->layout);
    out += fmt::format("  Segments: {}\n", i.snapshot->segment_count);
  }
  return out;
}

// ---- the inspection records as generic JSON (keys sorted by the tree) --------------------------

json to_tree(const pipeline::store::MemoryIndexSegmentInspection& segment) {
  return json{{"segment_id", segment.segment_id},
              {"document_count", segment.document_count},
              {"doc_ids", segment.doc_ids},
              {"profile_term_count", segment.profile_term_count},
              {"profile_entity_count", segment.profile_entity_count},
              {"profile_topic_count", segment.profile_topic_count},
              {"profile_local_memory_count", segment.profile_local_memory_count}};
}

json to_tree(const std::optional<pipeline::store::MemoryIndexSnapshotInspection>& snapshot) {
  if (!snapshot) return nullptr;
  json segments = json::array();
  for (const auto& segment : snapshot->segments)
    segments.push_back(to_tree(segment));
  return json{{"layout", snapshot->layout},
              {"segment_count", snapshot->segment_count},
              {"global_document_count", snapshot->global_document_count},
              {"segments", std::move(segments)}};
}

json to_tree(const pipeline::store::IndexStoreInspection& inspection) {
  return json{{"source_document_count", inspection.source_document_count},
              {"record_count", inspection.record_count},
              {"dirty", inspection.dirty},
              {"store_revision", inspection.store_revision},
              {"snapshot_revision", inspection.snapshot_revision},
              {"tombstones", inspection.tombstones},
              {"snapshot", to_tree(inspection.snapshot)}};
}

Result<json> inspect_view(const fs::path& path, MemoryService& service,
                          cli::IndexInspectView view) {
  json out = json::object();
  // A path that is not UTF-8 cannot be a JSON string as it is; its bad bytes become U+FFFD.
  out["index_path"] = support::display(path);
  switch (view) {
    case cli::IndexInspectView::Summary:
      out["index_store"] = to_tree(service.store().inspection());
      break;
    case cli::IndexInspectView::SourceDocuments: {
      json documents = json::array();
      for (const records::source::SourceDocument* document : service.store().source_documents())
        documents.push_back(common::json_tree::write_tree(*document));
      out["source_documents"] = std::move(documents);
      break;
    }
    case cli::IndexInspectView::Records: {
      KELVARIN_ASSIGN_OR_RETURN(json records, service.reads().diagnostic_records());
      out["records"] = std::move(records);
      break;
    }
    case cli::IndexInspectView::Segments:
      out["snapshot"] = to_tree(service.store().inspection().snapshot);
      break;
  }
  return out;
}

}  // namespace

Status print_status(const cli::Args& args) {
  const fs::path given = args.path;
  std::error_code ec;
  fs::path project = fs::canonical(given, ec);
  if (ec) project = given;
  const fs::path data_dir = project / services::state_paths::kStateDirName;

  KELVARIN_TRY_STATUS(support::print(fmt::format("Project: {}\n", support::display_name(project))));
  const bool present = fs::is_directory(data_dir, ec);
  KELVARIN_TRY_STATUS(
      support::print(fmt::format("Kelvarin data: {}\n", present ? "present" : "not initialized")));
  const std::vector<fs::path> stores = list_stores(data_dir);
  if (stores.empty()) return support::print("Indexes: none found\n");
  KELVARIN_TRY_STATUS(support::print(fmt::format("Indexes: {}\n", stores.size())));
  // A store that cannot be opened is named with its error and the report goes on; the command
  // fails at the end.
  std::vector<std::string> failed;
  for (const fs::path& store : stores) {
    if (!fs::exists(fs::symlink_status(store / "metadata.json", ec))) {
      // Its checksums went with it; the store's owner writes a new one at its next open.
      support::warn(fmt::format(
          "warning: index store {} ({}) has no metadata.json: its files are read unchecked\n",
          common::json::escape_for_display(store_name(store)), support::display_name(store)));
    }
    auto service = open_store(store);
    if (!service.ok()) {
      support::warn(fmt::format("error: index store {} ({}) cannot be opened: {}\n",
                                common::json::escape_for_display(store_name(store)),
                                support::display_name(store),
                                common::json::escape_for_display(service.error().to_string())));
      failed.push_back(common::json::escape_for_display(store_name(store)));
      continue;
    }
    KELVARIN_TRY_STATUS(support::print(store_block(store, service->store().inspection())));
  }
  if (failed.empty()) return ok_status();
  return Error::format("{} of {} index stores cannot be opened: {}", failed.size(), stores.size(),
                       fmt::join(failed, ", "));
}

Status inspect_index(const cli::Args& args) {
  const fs::path path = *args.inspect_index;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return Error::format("index path does not exist: {}", support::display(path));
  }
  // Opening creates a store where none is, and the flush would then write one into whatever
  // folder was named (a typo away from the project root): only a store is inspected.
  if (!fs::is_regular_file(path / "metadata.json", ec)) {
    return Error::format("index path is not an index store: {}", support::display(path));
  }
  KELVARIN_ASSIGN_OR_RETURN(MemoryService service, open_store(path));
  KELVARIN_ASSIGN_OR_RETURN(json out, inspect_view(path, service, args.inspect_view));
  // Stored texts are UTF-8 already; replacing, not throwing, keeps a damaged one from failing
  // the command.
  return support::print(out.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace kelvarin::engine::status
