// The store's name for opening a file for reading without following symbolic links, which lives
// in common/files.hpp so that every layer can read workspace and state files.
#pragma once

#include <string>

#include "common/files.hpp"

namespace kelvarin::pipeline::file_access {

inline Result<common::files::UniqueFd> open_regular_file(const std::string& path) {
  return common::files::open_regular_file(path);
}

}  // namespace kelvarin::pipeline::file_access
