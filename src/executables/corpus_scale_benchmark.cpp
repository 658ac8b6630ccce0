#include "executables/corpus_scale_benchmark.hpp"

namespace kelvarin::executables::corpus_scale_benchmark {

ProgramResult main() {
  return Error("command not available yet: corpus_scale_benchmark");
}

}  // namespace kelvarin::executables::corpus_scale_benchmark
