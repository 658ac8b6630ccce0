// The process entry of every program: the build compiles it once per program, naming the program
// (the command-line program "kelvarin" unless told otherwise), and links it with that program's
// table of bodies. Whatever file name it was started under, it runs that program.
#include <cstdio>
#include <string>

#include "executables/dispatch.hpp"

#ifndef KELVARIN_PROGRAM_NAME
#define KELVARIN_PROGRAM_NAME "kelvarin"
#endif

int main() {
  const kelvarin::ProgramResult result = kelvarin::run_binary(KELVARIN_PROGRAM_NAME);
  if (result.ok()) return *result;
  // A report that cannot be written has nowhere else to go; the status still tells.
  const std::string report = result.error().report();
  (void)std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}
