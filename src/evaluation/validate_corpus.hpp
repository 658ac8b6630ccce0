// Program body "validate_corpus": the corpus validator.
#pragma once

#include "common/error.hpp"

namespace kelvarin::evaluation::validate_corpus {

// Reads the process arguments itself.
Status main();

}  // namespace kelvarin::evaluation::validate_corpus
