// Program body "haystack_indexstore_benchmark": the long-memory benchmark over one shared
// index store.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::haystack_indexstore_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::haystack_indexstore_benchmark
