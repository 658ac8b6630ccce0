/*
 * Answers the benchmark command with an error and reads no arguments.
 */
#include "executables/session_ab_benchmark.hpp"

namespace kelvarin::executables::session_ab_benchmark {

Status main() {
  return Error("command not available yet: session_ab_benchmark");
}

}  // namespace kelvarin::executables::session_ab_benchmark
