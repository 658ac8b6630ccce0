// Program body "session_ab_benchmark": the session A/B benchmark and its weight tuning.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::session_ab_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::session_ab_benchmark
