/*
 * Answers the validation command with an error and nothing more.
 */
#include "executables/validate_corpus.hpp"

namespace kelvarin::executables::validate_corpus {

Status main() {
  return Error("command not available yet: validate_corpus");
}

}  // namespace kelvarin::executables::validate_corpus
