// Program body "recency_benchmark": the controlled freshness benchmark.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::recency_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::recency_benchmark
