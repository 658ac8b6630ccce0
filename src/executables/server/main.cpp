/*
 * Finds the index directories directly under a root's ".kelvarin" folder.
 */
#include "executables/server/main.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace kelvarin::executables::server {

namespace fs = std::filesystem;

std::vector<fs::path> discover_index_paths(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(root / ".kelvarin", error);
  // A missing or unreadable folder gives an empty list, not an error.
  if (error) return found;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!entry->is_directory(entry_error) || entry_error) continue;
    if (!fs::is_regular_file(entry->path() / "metadata.json", entry_error) || entry_error) {
      continue;
    }
    const std::string name = entry->path().filename().string();
    // "docs-mcp-index" and "team-memory" match; plain "memory" does not, for lack of the hyphen.
    if (name == "workspace-memory" || name.ends_with("-mcp-index") || name.ends_with("-memory")) {
      found.push_back(entry->path());
    }
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

Status main() {
  return Error("command not available yet: server");
}

}  // namespace kelvarin::executables::server
