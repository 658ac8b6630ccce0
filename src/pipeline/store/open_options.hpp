// The options a command that only reads a store (status, index inspection) opens it with, decided
// by the files in the store directory: a resident's segmented store has no `core.bin`, and
// opening it in the single layout would rebuild and write one into it.
//
//   auto store = IndexStore::at_path(dir, store_open_options(dir));
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "pipeline/config.hpp"

namespace kelvarin::pipeline::store {

// The segmented layout the system's segmented stores use: the defaults with `Segmented`,
// local-distinctiveness routing and 3 routed segments.
config::PipelineOptions segmented_store_options();

// The options of the layout that the store's `metadata.json` records ("index_layout"): the
// defaults for "single", segmented_store_options() for "segmented". A store whose metadata records
// none (written before it was kept, or unreadable: the open reports that) has its layout guessed
// from its files: segmented_store_options() when `semantic/segments.json` exists in the store
// directory and `semantic/core.bin` does not, or both exist and `segments.json` was modified
// later; otherwise the defaults. A file whose modification time cannot be read counts as older.
config::PipelineOptions store_open_options(const std::filesystem::path& store_dir);

// The options of a layout word of `metadata.json`, or none for a word that names no layout.
std::optional<config::PipelineOptions> recorded_layout_options(std::string_view word);

}  // namespace kelvarin::pipeline::store
