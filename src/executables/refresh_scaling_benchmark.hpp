// Program body "refresh_scaling_benchmark": the store refresh scaling benchmark.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::refresh_scaling_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::refresh_scaling_benchmark
