// Test support for an interpreter without spaCy: the fake program
// (tests/fakes/python_without_spacy) and a count of its starts.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvarin::testing {

// What the fake interpreter (and spacy_ner.py under an interpreter without spaCy) fails with, as
// a one-shot run of the helper reports it.
inline constexpr const char* kNoSpacyReason =
    "spaCy subprocess failed: spacy_ner: cannot import spaCy (No module named 'spacy'); install "
    "it with `pip install spacy`";

inline std::string python_without_spacy() {
  return KELVARIN_TESTS_DIR "/fakes/python_without_spacy";
}

// The starts the fake interpreter recorded in `file` (its FAKE_PYTHON_STARTS): one line each.
inline size_t count_starts(const std::filesystem::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    ++n;
  return n;
}

}  // namespace kelvarin::testing
