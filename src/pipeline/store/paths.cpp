/*
 * Turns the configured index location into the store's paths by joining names only, so a missing
 * directory goes unnoticed here.
 */
#include "pipeline/store/paths.hpp"

namespace kelvarin::pipeline::store {

namespace {

StorePaths under(std::filesystem::path root) {
  StorePaths paths;
  paths.lexical_dir = root / "lexical";
  paths.semantic_dir = root / "semantic";
  paths.metadata_path = root / "metadata.json";
  // Moved last, because the three joins above still read `root`.
  paths.root = std::move(root);
  return paths;
}

}  // namespace

Result<StorePaths> resolve_store_paths(const std::optional<std::filesystem::path>& corpus_root,
                                       const config::PipelineOptions& options) {
  switch (options.index_location.kind) {
    case config::IndexLocation::Kind::InMemory:
      // A default StorePaths has all four members empty, which is how callers recognise an
      // in-memory store.
      return StorePaths{};
    case config::IndexLocation::Kind::UnderCorpusRoot:
      if (!corpus_root) return Error("corpus root is required for UnderCorpusRoot");
      return under(*corpus_root / ".kelvarin");
    case config::IndexLocation::Kind::Explicit:
      return under(options.index_location.path);
  }
  return StorePaths{};
}

}  // namespace kelvarin::pipeline::store
