// English noun inflection for the cross-reference lint: the plural and the singular of a phrase,
// so that a mention of "deploy guides" counts for the page "deploy-guide". Only the last word of
// the phrase changes; the phrase is expected in lower-case ASCII (a concept key).
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::workspace::rules::inflection {

// "deploy guide" -> "deploy guides", "policy" -> "policies", "child" -> "children"; uncountable
// words ("software", "news") and words that already look plural stay as they are.
std::string plural(std::string_view phrase);

// "deploy guides" -> "deploy guide", "policies" -> "policy", "analyses" -> "analysis"; words
// that do not look plural stay as they are ("status", "class", "analysis").
std::string singular(std::string_view phrase);

}  // namespace kelvarin::workspace::rules::inflection
