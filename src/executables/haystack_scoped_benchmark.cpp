/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/haystack_scoped_benchmark.hpp"

namespace kelvarin::executables::haystack_scoped_benchmark {

Status main() {
  return Error("command not available yet: haystack_scoped_benchmark");
}

}  // namespace kelvarin::executables::haystack_scoped_benchmark
