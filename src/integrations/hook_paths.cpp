/*
 * Resolves and compares the paths a hook works with; the filesystem calls take an error code, so a
 * failed lookup becomes an `Error` or false, not an exception.
 */
#include "integrations/hook_paths.hpp"

#include <iterator>
#include <system_error>

namespace kelvarin::integrations::hook_paths {

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return Error(ec.message(), ec.value());
  return canonical;
}

bool within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  // Comparing components keeps siblings apart: for root `/a/b`, candidate `/a/bc` fails at `bc`,
  // while `/a/b/c` passes once root runs out.
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::filesystem::path shared_memory_root(const std::filesystem::path& root) {
  return root / ".kelvarin" / "memory";
}

}  // namespace kelvarin::integrations::hook_paths
