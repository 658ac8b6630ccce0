// Points the spaCy ranker's default script and interpreter at the fake helper.
#pragma once

#include <cstdlib>

#include "fakes/fake_spacy.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::testing {

// Makes the fake helper the default script and /usr/bin/python3 the interpreter. The shared helper
// follows: the next ranking gets a holder of its own for them.
inline void use_fake_spacy() {
  ::setenv("SPACY_PYTHON", kPython, 1);
  tier1::set_default_script_path_for_testing(fake_spacy_script());
}

}  // namespace kelvarin::testing
