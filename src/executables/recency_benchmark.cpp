/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/recency_benchmark.hpp"

namespace kelvarin::executables::recency_benchmark {

ProgramResult main() {
  return Error("command not available yet: recency_benchmark");
}

}  // namespace kelvarin::executables::recency_benchmark
