/*
 * Running this program does no work and returns a "command not available yet" error.
 */
#include "executables/kopbench_case_classifier.hpp"

namespace kelvarin::executables::kopbench_case_classifier {

Status main() {
  return Error("command not available yet: kopbench_case_classifier");
}

}  // namespace kelvarin::executables::kopbench_case_classifier
