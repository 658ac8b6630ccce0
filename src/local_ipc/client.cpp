#include "local_ipc/client.hpp"

#include <system_error>

#include "common/hash.hpp"
#include "common/unicode.hpp"

namespace kelvarin::local_ipc {

std::string workspace_identity(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) canonical = root;
  return common::hash::sha256_hex(common::unicode::from_utf8_lossy(canonical.native()));
}

}  // namespace kelvarin::local_ipc
