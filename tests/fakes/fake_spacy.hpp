// Test support for the spaCy helper: where the fake helper lives and its interpreter.
#pragma once

#include <cstdlib>
#include <string>

#include "fakes/processes.hpp"

namespace kelvarin::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string fake_spacy_script() {
  return KELVARIN_TESTS_DIR "/fakes/fake_spacy.py";
}

}  // namespace kelvarin::testing
