// A damaged store file never answers wrongly: bytes flipped (seeded) in each kind of file of a
// small store, then the store reopened, answers as a fresh build of the same documents, or the
// open fails naming the file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using Hits = std::vector<std::pair<std::string, float>>;

constexpr int64_t kT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z

const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = {"jazz concerts", "garden planting day 7",
                                               "budget planning", "chess tournament went well"};
  return all;
}

std::vector<Hits> answers(const IndexStore& store) {
  return testing::answers(store, queries());
}

// The regular files under `root` whose path (relative, with '/') starts with `prefix`, in order;
// lock files and other hidden or empty files are no store content.
std::vector<fs::path> files_under(const fs::path& root, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel.starts_with(prefix) && rel.find("/.") == std::string::npos && !rel.starts_with(".") &&
        !rel.ends_with(".lock") && entry.file_size() > 0) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Flips one to three bytes of the file (each XORed with a non-zero byte).
void flip_bytes(const fs::path& file, std::mt19937& rng) {
  std::string bytes = read_file(file);
  const int flips = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < flips; ++i) {
    const size_t at = rng() % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1 + rng() % 255));
  }
  write_file(file, bytes);
}

struct FileKind {
  std::string prefix;  // path under the root, or its start for a kind of several files
  bool single;         // of the single layout, else of the segmented one
  std::string named;   // what an open error must name
};

TEST(StoreDamageTest, FlippedBytesNeverAnswerWrongly) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kT0));
  common::clock::ScopedClockOverride use(clock);
  const std::vector<FileKind> kinds = {
      {"metadata.json", true, "metadata.json"},
      {"semantic/records.json", true, "records.json"},
      {"semantic/chunk_lifecycle.json", true, "chunk_lifecycle.json"},
      {"semantic/core.bin", true, "core.bin"},
      {"semantic/relations.bin", true, "relations.bin"},
      {"metadata.json", false, "metadata.json"},
      {"semantic/records.json", false, "records.json"},
      {"semantic/chunk_lifecycle.json", false, "chunk_lifecycle.json"},
      {"semantic/segments.json", false, "segments.json"},
      {"semantic/relations.bin", false, "relations.bin"},
      {"semantic/segment-images/", false, "segment-images"},
      {"segment-lexical/", false, "segment-lexical"},
      {"segment-catalog/", false, "segment-catalog"},
  };
  constexpr int kSeeds = 12;
  const auto documents = testing::segmented_fixture_documents();
  for (const bool single : {true, false}) {
    const config::PipelineOptions options =
        single ? config::PipelineOptions{} : segmented_store_options();
    IndexStore fresh = IndexStore::new_(options);
    for (const auto& d : documents)
      fresh.upsert(d);
    ASSERT_TRUE(fresh.refresh_internal(false).ok());
    const std::vector<Hits> expected = answers(fresh);

    kelvarin::testing::TempDir pristine("store-damage");
    testing::persisted_store(pristine.path(), options, documents);
    // Every file the store wrote is of a kind probed here: a new kind of file is probed too.
    for (const fs::path& file : files_under(pristine.path(), "")) {
      const std::string rel = fs::relative(file, pristine.path()).generic_string();
      EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(),
                              [&](const FileKind& kind) {
                                return kind.single == single && rel.starts_with(kind.prefix);
                              }))
          << rel << " is not probed";
    }
    for (const FileKind& kind : kinds) {
      if (kind.single != single) continue;
      const std::vector<fs::path> candidates = files_under(pristine.path(), kind.prefix);
      ASSERT_FALSE(candidates.empty()) << kind.prefix;
      for (int seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE(fmt::format("{} layout, {} seed {}", single ? "single" : "segmented",
                                 kind.prefix, seed));
        std::mt19937 rng(static_cast<uint32_t>(seed));
        kelvarin::testing::TempDir dir("store-damaged");
        fs::copy(pristine.path(), dir.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const fs::path file =
            dir.path() / fs::relative(candidates[rng() % candidates.size()], pristine.path());
        flip_bytes(file, rng);

        ::testing::internal::CaptureStderr();
        auto opened = IndexStore::at_path(dir.path(), options);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        if (!opened.ok()) {
          EXPECT_NE(opened.error().to_string().find(kind.named), std::string::npos)
              << opened.error().to_string();
          continue;
        }
        EXPECT_EQ(answers(*opened), expected) << warnings;

        // What the open rebuilt is written back, and the next open answers the same.
        ASSERT_TRUE(opened->refresh_internal(true).ok());
        ::testing::internal::CaptureStderr();
        auto reopened = IndexStore::at_path(dir.path(), options);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
        EXPECT_EQ(answers(*reopened), expected);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
