// Program body "haystack_scoped_benchmark": the question-scoped long-memory benchmark.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::haystack_scoped_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::haystack_scoped_benchmark
