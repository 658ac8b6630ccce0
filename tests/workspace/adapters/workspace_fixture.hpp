// The fixture workspace, copied into a fresh temporary folder for each test so that tests can add
// symbolic links, fix file times and write extra pages without touching the source tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace kelvarin::testing {

using kelvarin::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets a file's access and modification time to `seconds` since the epoch (links not followed).
inline void set_file_time(const std::filesystem::path& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::filesystem::path fixture_pages() {
  return std::filesystem::path(KELVARIN_FIXTURES_DIR) / "workspace" / "pages";
}
inline std::filesystem::path fixture_golden(std::string_view name) {
  return std::filesystem::path(KELVARIN_FIXTURES_DIR) / "workspace" / "golden" / name;
}

// A copy of the fixture pages with two symbolic links (to a page and to a folder) and every
// Markdown file's modification time fixed: 1,700,000,000 seconds plus 1,000 per file in walk
// order.
class FixtureWorkspace {
 public:
  FixtureWorkspace() {
    root_ = dir_.path() / "ws";
    std::filesystem::copy(fixture_pages(), root_, std::filesystem::copy_options::recursive);
    std::filesystem::create_symlink("index.md", root_ / "link-to-index.md");
    std::filesystem::create_directory_symlink("ops", root_ / "linked-ops");
    const char* const files[] = {".drafts/idea.md",
                                 "archive/2023-plan.md",
                                 "archive/2024-plan.md",
                                 "bad-encoding.md",
                                 "deploy-guide.md",
                                 "empty.md",
                                 "index.md",
                                 "ops/runbook.md",
                                 "release-notes.md",
                                 "staging-checklist.md"};
    std::int64_t t = 1'700'000'000;
    for (const char* file : files) {
      set_file_time(root_ / file, t);
      t += 1000;
    }
  }

  const std::filesystem::path& root() const { return root_; }

  // `text` with the workspace's absolute folder replaced by "$ROOT", for golden comparisons.
  std::string placeholder_root(std::string text) const {
    const std::string root = root_.native();
    for (size_t pos = text.find(root); pos != std::string::npos; pos = text.find(root, pos))
      text.replace(pos, root.size(), "$ROOT");
    return text;
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

// Compares `actual` with a golden file; with KELVARIN_UPDATE_GOLDEN set, rewrites the file.
inline std::string golden_or_update(std::string_view name, const std::string& actual) {
  const std::filesystem::path path = fixture_golden(name);
  if (std::getenv("KELVARIN_UPDATE_GOLDEN") != nullptr) write_file(path, actual);
  return read_file(path);
}

}  // namespace kelvarin::testing
