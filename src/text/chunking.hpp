// Cutting a document's text into the chunks the memory index numbers and answers with line
// ranges. Three strategies:
//
//   chunk_document_sections   one chunk per Markdown section ("heading")
//   chunk_document_lines      overlapping windows of lines ("lines")
//   chunk_document_hybrid     line windows, oversized ones cut to a token budget ("hybrid")
//
// Every chunker returns at least one chunk, also for empty or blank text, in text order. Chunks
// come out with empty key_entities / important_terms, no timestamp, and a chunk id from
// records::ids::stable_chunk_id over exactly the heading, content and lines they carry (one
// exception: the empty text in the "lines" strategy, whose id is the document id followed by
// "::0"). Lines are what splitting at line feeds gives ("\r\n" counts as one break; a final line
// feed opens no empty line); line numbers count from 1. None of these functions fails or keeps
// state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "records/document.hpp"
#include "records/tier1.hpp"

namespace kelvarin::text::chunking {

using records::SectionChunk;

// A cheap estimate of a text's size in language-model tokens: ceil(words × 1.3 + cjk × 0.6 +
// other × 0.3) in 32-bit floats, where words are runs of ASCII letters, digits, "_" and "-",
// cjk counts Han and Hangul characters and other every remaining non-white-space character.
uint64_t estimate_tokens(std::string_view text);

// One chunk per Markdown heading ("#" to "######" at a line start, then white space): the text
// under the heading, trimmed, headed by the heading's title ("(section)" when it has none). Text
// before the first heading is headed "(document)". A heading line is part of no chunk's content.
std::vector<SectionChunk> chunk_document_sections(std::string_view text, std::string_view doc_id);

// Windows of `window` lines (0 counts as 1, at most 500) that overlap by `overlap` lines (at most
// window - 1), headed "lines {first}-{last}"; their content is trimmed and blank windows are
// skipped. The last window ends at the last line.
std::vector<SectionChunk> chunk_document_lines(std::string_view text, std::string_view doc_id,
                                               uint64_t window, uint64_t overlap);

// The line windows, with every window whose estimate exceeds max(budget, max_tokens) cut into
// pieces of consecutive lines headed "{window heading} (part {first}-{last})". A piece grows line
// by line while it stays within the budget (target_tokens clamped to [100, max(max_tokens,
// 100)]); a single line above the budget is a piece of its own, and a lone fitting line takes
// its neighbour when the pair stays within max_tokens.
std::vector<SectionChunk> chunk_document_hybrid(std::string_view text, std::string_view doc_id,
                                                uint64_t window, uint64_t overlap,
                                                uint64_t target_tokens, uint64_t max_tokens);

// Fills each chunk's key_entities and important_terms with the document's entity texts and terms
// (trimmed, longer than one byte) that occur in the chunk's content, compared in lower case as
// plain substrings; each list is then sorted by byte order without duplicates, together with any
// entries it already held.
std::vector<SectionChunk> enrich_section_chunks(std::vector<SectionChunk> chunks,
                                                const std::vector<records::Tier1Entity>& entities,
                                                const std::vector<records::RankedTerm>& terms);

}  // namespace kelvarin::text::chunking
