// Program body "refresh_scaling_benchmark": the store refresh scaling benchmark.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::refresh_scaling_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::refresh_scaling_benchmark
