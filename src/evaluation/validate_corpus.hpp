// Program body "validate_corpus": the corpus validator.
#pragma once

#include "common/error.hpp"

namespace kelvarin::executables::validate_corpus {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::executables::validate_corpus
