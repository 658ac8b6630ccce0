// Program body "validate_corpus": the corpus validator. It ends the process itself on a usage
// problem, so it has no result.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::validate_corpus {

// Reads the process arguments itself.
void main();

}  // namespace kelvarin::executables::validate_corpus
