// What a program body gives its process entry.
#pragma once

#include "common/error.hpp"

namespace kelvarin {

// A program's result: the status the process exits with, or an error, which the process entry
// reports ("Error: " and the message) before exiting with status 1. A body that has printed
// everything itself may ask for another status: a usage error ends with 2.
using ProgramResult = Result<int>;

}  // namespace kelvarin
