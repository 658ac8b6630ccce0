// Program body "server": the resident memory service.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::server {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::server
