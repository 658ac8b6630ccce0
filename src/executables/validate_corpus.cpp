#include "executables/validate_corpus.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvarin::executables::validate_corpus {

// Without a result to return, the body reports and ends the process itself.
void main() {
  const std::string report = Error("command not available yet: validate_corpus").report();
  std::fputs(report.c_str(), stderr);
  std::exit(1);
}

}  // namespace kelvarin::executables::validate_corpus
