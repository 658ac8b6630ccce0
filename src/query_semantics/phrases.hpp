// The small rule-based readers of query analysis: for now, the number a single query word names.
//
//   parse_quantity_word("three")   // 3
//   parse_quantity_word("+4")      // 4
//   parse_quantity_word("Two")     // nothing: number words are matched in lower case only
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarin::query_semantics {

// The non-negative number of one word: a whole signed 64-bit decimal ("+4", "0", "12"; a
// negative number gives nothing), or "a", "an", "one" (1) ... "ten" (10) in lower case. Nothing
// for anything else, "+" and "-" included.
std::optional<std::int64_t> parse_quantity_word(std::string_view word);

}  // namespace kelvarin::query_semantics
