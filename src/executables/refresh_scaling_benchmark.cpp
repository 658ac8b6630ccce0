/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/refresh_scaling_benchmark.hpp"

namespace kelvarin::executables::refresh_scaling_benchmark {

ProgramResult main() {
  return Error("command not available yet: refresh_scaling_benchmark");
}

}  // namespace kelvarin::executables::refresh_scaling_benchmark
