#include "executables/haystack_indexstore_benchmark.hpp"

namespace kelvarin::executables::haystack_indexstore_benchmark {

ProgramResult main() {
  return Error("command not available yet: haystack_indexstore_benchmark");
}

}  // namespace kelvarin::executables::haystack_indexstore_benchmark
