// The store's files hold the pages' text: they are the owner's only, and a rewrite never loosens
// a file its owner made tighter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/store/files.hpp"
#include "pipeline/store/store_support.hpp"
#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

using kelvarin::testing::mode_of;
using kelvarin::testing::ScopedUmask;

namespace fs = std::filesystem;

TEST(StoreFileModesTest, StoreFilesAreOwnerOnly) {
  // Under this mask a file created with 0666 would end as 0644, readable by all. The expected 0600
  // therefore has to come from the store itself and not from the mask of whoever runs the tests.
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // of every file before the write; none: no files yet
    mode_t expected;
  };
  // The old mode can only be narrowed: 0644 loses the bits of group and others and becomes 0600,
  // while 0400 is already tighter than 0600 and has to survive the rewrite.
  const std::vector<Case> cases = {
      {"new store", std::nullopt, 0600},
      {"files of an older version", 0644, 0600},
      {"made read-only by their owner", 0400, 0400},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-modes");
    const fs::path root = dir.path();
    const store::StorePaths paths = {root, root / "lexical", root / "semantic",
                                     root / "metadata.json"};
    const std::vector<fs::path> files = {
        root / "semantic" / "records.json", root / "semantic" / "chunk_lifecycle.json",
        root / "semantic" / "core.bin", root / "semantic" / "segments.json"};
    if (c.old_mode) {
      fs::create_directories(root / "semantic");
      for (const fs::path& file : files) {
        store::testing::write_file(file, "old");
        // Set after the write, because a file made read-only first could not then be filled. An
        // explicit change of mode is also not subject to the umask.
        fs::permissions(file, static_cast<fs::perms>(*c.old_mode));
      }
    }
    PreparedSemanticState state;
    state.records_json = "{}";
    state.chunk_lifecycle_json = "{}";
    state.core_bin = std::vector<uint8_t>{1, 2, 3};
    // Two calls are needed to cover all four files: this one takes the records, the lifecycle and
    // the core, the next one the segment manifest.
    ASSERT_TRUE(persist_prepared_semantic_state(paths, state).ok()) << c.name;
    ASSERT_TRUE(persist_segment_manifest_bytes(paths, "{}").ok()) << c.name;
    for (const fs::path& file : files) {
      EXPECT_EQ(mode_of(file), c.expected) << c.name << ": " << file.filename();
    }
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
