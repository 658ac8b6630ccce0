// Program body "locomo_benchmark": the conversation-dataset retrieval benchmark.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::locomo_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::locomo_benchmark
