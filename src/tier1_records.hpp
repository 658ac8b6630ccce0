// The ranked key entities and important terms that entity and key-term extraction attach to a
// document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kelvarin::tier1
