// Program body "corpus_scale_benchmark": the corpus-size scaling benchmark.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::corpus_scale_benchmark {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::corpus_scale_benchmark
