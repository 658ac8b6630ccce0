// Program body "locomo_benchmark_search_server": the conversation benchmark's HTTP search server.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::locomo_benchmark_search_server {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::locomo_benchmark_search_server
