// Helpers of the query side of the memory index.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::index::helpers {

// A query text reduced to safe words for the full-text query parser, joined by single spaces:
// Han runs become their single characters and pairs, Hangul runs their word and particle-free
// form, and everything else is transliterated to ASCII, lower-cased and cut into runs of letters,
// digits, "_" and "-" that start with a letter or digit ("Café-au-lait (2024)!" gives
// "cafe-au-lait 2024").
std::string sanitize_bm25_query(std::string_view text);

}  // namespace kelvarin::index::helpers
