// Program body "corpus_scale_benchmark": the corpus-size scaling benchmark.
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::executables::corpus_scale_benchmark {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::executables::corpus_scale_benchmark
