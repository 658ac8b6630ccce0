// Semantic tags of documents: short lower-case words saying what kind of place or activity a
// text is about, when it happens and which activity and location categories it mentions. They
// come from the linguistic judge (quiset_query); this module decides which verdicts become tags.
// With the judge switched off or failing, every text simply gets no tags.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/quiset_query.hpp"

namespace kelvarin::text::semantic_tags {

// One tag list per text, in input order, each sorted by byte order without duplicates: the
// union of the text's kind tags, scope tags, activity and location categories. An empty batch
// gives an empty list; with the switch off, one empty list per text and no judge contacted.
// Asks the judge four times (scope, kind, activity, location), in that order.
std::vector<std::vector<std::string>> batch_doc_semantic_tags(
    std::span<const std::string_view> texts);

// Kind tags of one verdict: hit kinds (lower-cased) that name a venue or activity kind, plus
// every non-empty lower-cased closed-set label; sorted, without duplicates.
std::vector<std::string> doc_kind_tags(const text::quiset_query::KindVerdict& verdict);

// Kind tags for texts 0..count-1. A verdict belongs to text i when its id is "k:" and the
// decimal i (an optional "+" before the digits is accepted); when two name one text the later
// wins; verdicts naming no text are ignored.
std::vector<std::vector<std::string>> batch_doc_kind_tags(
    const std::vector<text::quiset_query::KindVerdict>& verdicts, size_t count);

// Scope tags for texts 0..count-1 (ids "s:<i>", matched as above): the verdict's temporal words
// as given, plus "habitual" when the verdict says so; sorted, without duplicates.
std::vector<std::vector<std::string>> batch_doc_scope_tags(
    const std::vector<text::quiset_query::ScopeVerdict>& verdicts, size_t count);

}  // namespace kelvarin::text::semantic_tags
