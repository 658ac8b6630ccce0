// Where a store's files live. The options' index location decides: nowhere (in memory), the
// `.kelvarin` directory of the corpus root, or an explicit directory; the lexical and semantic
// directories and the metadata file sit inside that root.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "pipeline/config.hpp"

namespace kelvarin::pipeline::store {

// All four absent for an in-memory store, all four present otherwise.
struct StorePaths {
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> lexical_dir;    // root / "lexical"
  std::optional<std::filesystem::path> semantic_dir;   // root / "semantic"
  std::optional<std::filesystem::path> metadata_path;  // root / "metadata.json"

  bool operator==(const StorePaths&) const = default;
};

// The paths of the options' `index_location`; nothing is created or checked on disk. Fails with
// "corpus root is required for UnderCorpusRoot" when that location is given no corpus root.
Result<StorePaths> resolve_store_paths(const std::optional<std::filesystem::path>& corpus_root,
                                       const config::PipelineOptions& options);

}  // namespace kelvarin::pipeline::store
