// The store's names for the crash-safe writer and its output-path guard, which live in
// common/atomic_write.hpp so that every layer can write state files.
#pragma once

#include <string>
#include <string_view>

#include "common/atomic_write.hpp"

namespace kelvarin::pipeline::persistence {

inline Status write_bytes_file_atomic_with_permissions(const std::string& path,
                                                       std::string_view bytes, bool owner_only) {
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, bytes, owner_only);
}

inline Status ensure_safe_output_path(const std::string& path) {
  return common::atomic_write::ensure_safe_output_path(path);
}

}  // namespace kelvarin::pipeline::persistence
