// Which rankers build a record's key entities and important terms: the choices the pipeline
// options hold and the rankers are looked up by.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvarin::tier1 {

// Which ranker builds a record's key entities.
enum class Tier1NerProvider : std::uint8_t { Heuristic, Spacy };

// Which ranker builds a record's important terms.
enum class Tier1TermRankerKind : std::uint8_t { Yake, Rake, Cvalue, Textrank };

// The provider's variant name as reports write it: "Heuristic" or "Spacy".
constexpr std::string_view tier1_ner_provider_name(Tier1NerProvider provider) {
  return provider == Tier1NerProvider::Spacy ? "Spacy" : "Heuristic";
}

}  // namespace kelvarin::tier1
