// The programs of the product binary: the command-line program under its name and its former
// name, and the resident memory service with its own command line.
#pragma once

#include <span>

#include "executables/dispatch.hpp"

namespace kelvarin::executables::product {

// The body of the command-line program ("kelvarin", "vostrel"): help when there are no arguments,
// otherwise parse and move the record into the command engine, whose result is the program's.
// The parser's help, version and usage error are printed here.
ProgramResult command_line();

// "kelvarin", "vostrel" and "server", in that order.
std::span<const Program> programs();

}  // namespace kelvarin::executables::product
