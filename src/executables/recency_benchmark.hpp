// Program body "recency_benchmark": the controlled freshness benchmark.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::recency_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::recency_benchmark
