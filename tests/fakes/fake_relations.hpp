// Test support for the relation extractor: where the fake extractor script lives, and making it
// the script and /usr/bin/python3 the interpreter of the process-wide extractor daemon.
#pragma once

#include <cstdlib>
#include <string>

#include "fakes/processes.hpp"

namespace kelvarin::testing {

inline std::string fake_relations_script() {
  return KELVARIN_TESTS_DIR "/fakes/fake_relations.py";
}

// Call before the first use of the shared extractor daemon in a test program: it keeps the script
// and interpreter it found first.
inline void use_fake_relations() {
  ::setenv("QUISET_RELATIONS", fake_relations_script().c_str(), 1);
  ::setenv("PYTHON_EXECUTABLE", "/usr/bin/python3", 1);
}

}  // namespace kelvarin::testing
