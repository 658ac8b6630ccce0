// The kelvarin program. Whatever file name it was started under, it runs the command-line program;
// the other program bodies of the library are reached through their own entries.
#include <cstdio>
#include <string>

#include "executables/dispatch.hpp"

int main() {
  const kelvarin::ProgramResult result = kelvarin::run_binary("kelvarin");
  if (result.ok()) return *result;
  // A report that cannot be written has nowhere else to go; the status still tells.
  const std::string report = result.error().report();
  (void)std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}
