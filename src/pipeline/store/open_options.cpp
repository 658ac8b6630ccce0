/*
 * Chooses the options for opening a store from what its directory holds. A layout word recorded in
 * the metadata decides first. Without a usable word, the presence of two files under `semantic`
 * decides, and then their modification times. No check reports an error: each failure leads on to
 * the next test or to one of the two layouts.
 */
#include "pipeline/store/open_options.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "pipeline/store/files.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"

namespace kelvarin::pipeline::store {

namespace {

namespace fs = std::filesystem;

// Symbolic links are looked through here: the answer only picks options, and the store's own
// reads refuse links.
bool file_exists(const fs::path& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  std::error_code error;
  return fs::exists(path, error) && !error;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace

config::PipelineOptions segmented_store_options() {
  config::PipelineOptions options = config::PipelineOptions::defaults();
  options.index_mode = config::IndexMode::segmented(
      segments::routing::SegmentRoutingStrategy::LocalDistinctiveness, 3);
  return options;
}

// Matches the words exactly; none tells store_open_options to go on to the files.
std::optional<config::PipelineOptions> recorded_layout_options(std::string_view word) {
  if (word == kSingleLayoutWord) return config::PipelineOptions::defaults();
  if (word == kSegmentedLayoutWord) return segmented_store_options();
  return std::nullopt;
}

config::PipelineOptions store_open_options(const fs::path& store_dir) {
  // The initialisers follow the member order of StorePaths: root, lexical, semantic, metadata.
  const StorePaths paths{store_dir, store_dir / "lexical", store_dir / "semantic",
                         store_dir / "metadata.json"};
  if (auto metadata = read_store_metadata(paths); metadata.ok() && *metadata) {
    if (const auto& word = (*metadata)->index_layout) {
      if (auto recorded = recorded_layout_options(*word)) return std::move(*recorded);
    }
  }
  const fs::path semantic = store_dir / "semantic";
  const fs::path manifest = semantic / "segments.json";
  const fs::path core = semantic / "core.bin";
  if (!file_exists(manifest)) return config::PipelineOptions::defaults();
  if (!file_exists(core)) return segmented_store_options();
  const auto manifest_time = modified(manifest);
  const auto core_time = modified(core);
  // Only a strictly newer manifest means segmented: 10:05 against 10:00 does, while equal times
  // give the defaults.
  if (manifest_time && (!core_time || *manifest_time > *core_time)) {
    return segmented_store_options();
  }
  return config::PipelineOptions::defaults();
}

}  // namespace kelvarin::pipeline::store
