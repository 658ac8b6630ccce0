// Settings of document analysis, chunking and index layout.
#pragma once

#include <cstdint>

namespace kelvarin::pipeline::config {

// How a document is cut into section chunks. Stored in one byte, in this order.
enum class ChunkStrategy : std::uint8_t { Heading, Line, Hybrid };

// Which ranker builds a record's key entities.
enum class Tier1NerProvider : std::uint8_t { Heuristic, Spacy };

// Which ranker builds a record's important terms.
enum class Tier1TermRankerKind : std::uint8_t { Yake, Rake, Cvalue, Textrank };

}  // namespace kelvarin::pipeline::config
