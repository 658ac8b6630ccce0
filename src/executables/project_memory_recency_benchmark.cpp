/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/project_memory_recency_benchmark.hpp"

namespace kelvarin::executables::project_memory_recency_benchmark {

ProgramResult main() {
  return Error("command not available yet: project_memory_recency_benchmark");
}

}  // namespace kelvarin::executables::project_memory_recency_benchmark
