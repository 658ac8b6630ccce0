// Program body "kopbench_case_classifier": the nearest-neighbour case classifier.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::kopbench_case_classifier {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::kopbench_case_classifier
