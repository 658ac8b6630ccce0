// The ranked key entities and important terms that entity and key-term extraction attach to a
// document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::tier1 {

// One ranked key entity of a document.
struct Tier1Entity {
  std::string text;
  std::string label;
  uint64_t start = 0;  // byte offsets into the document
  uint64_t end = 0;
  std::optional<float> score;
  std::string source;  // which extractor produced it
};

// One ranked important term of a document.
struct RankedTerm {
  std::string term;
  float score = 0.0f;
  std::string source;  // the ranker that produced it
};

// One document handed to the rankers, copied from a source document.
struct Tier1DocInput {
  std::string id;        // the document id
  std::string source;    // the document's source path or name
  std::string content;   // the body; the only field the term rankers read
  std::string concept_;  // the concept ("concept" is a reserved word in C++20); may be empty
  std::vector<std::string> headings;  // in document order
};

}  // namespace kelvarin::tier1
