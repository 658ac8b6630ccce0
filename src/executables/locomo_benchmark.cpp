#include "executables/locomo_benchmark.hpp"

namespace kelvarin::executables::locomo_benchmark {

ProgramResult main() {
  return Error("command not available yet: locomo_benchmark");
}

}  // namespace kelvarin::executables::locomo_benchmark
