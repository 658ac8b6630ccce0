// The text forms the relation store compares in: `normalize`, the comparison form of phrases; the
// content of a document without its Markdown headings; and the test for questions about the past.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::facts::semantic_relations {

// The comparison form of a phrase: ASCII letters lower-cased, other letters and digits (Unicode)
// kept as written, everything else a word break; the words "a", "an", "the", "new", "old" and
// "current" dropped; the rest joined by single spaces. 'The NEW Postgres-15 cluster' gives
// 'postgres 15 cluster'. May be empty.
std::string normalize(std::string_view text);

// The lines of `content` (split at line feeds, a carriage return before a line feed belonging to
// the line end) that are not Markdown heading lines: after leading white space, 1 to 6 "#" and
// then a space, tab, carriage return, line feed or form feed. Lines of "#" alone are kept. The
// views point into `content`.
std::vector<std::string_view> claim_bearing_document_content(std::string_view content);

// `normalize` of the claim-bearing lines joined by line feeds: what a document says, compared
// with the one sentence it makes a claim in.
std::string normalized_claim_bearing_content(std::string_view content);

// Whether a query asks about the past: its lower-cased words (split at every character that is
// neither a letter nor a digit) contain one of the cue phrases ("history", "previously", "what
// changed", "before we changed", ...) as consecutive whole words.
bool is_historical_query(std::string_view query);

}  // namespace kelvarin::facts::semantic_relations
