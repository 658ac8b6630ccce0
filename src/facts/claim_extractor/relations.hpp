// First-person event and acquisition statements found in a chunk's text with the built-in rule
// vocabulary (reasoning_rules): "I attended my cousin's wedding" gives the user's participation in
// "cousin's wedding", the event's type and owner and the owner's relation to the user; "I bought a
// new bike yesterday" gives the acquisition of "new bike". Narrow on purpose: a sentence yields
// claims only when it is plainly in the first person and its verb phrase is in the rule tables.
//
// Sentences are the pieces between ".", "!", "?" and line feeds. Searches run in the sentence's
// Unicode lower-case form; the positions found there are mapped back to the sentence as written,
// from which subjects and objects are cut in their own letter case (so a lower-casing that changes
// byte lengths, such as "İ" to "i̇", never shifts a cut). Claims carry no evidence; the claim
// extraction adds it. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/document.hpp"

namespace kelvarin::facts::claim_extractor {

using records::Claim;

// A claim of the three texts (copied) and the confidence, with no status, event time or evidence.
Claim relation(std::string_view subject, std::string_view predicate, std::string_view object,
               float confidence);

// Claims "participated_in" (0.82, with the frame's status), "participant_role" (0.78, "I ... as a
// <role> at ..." only), "event_type" (0.78), "event_of" and "relative_of" (0.76 and 0.72, when the
// event name has an owner before "'s "), per sentence in that order.
std::vector<Claim> extract_event_relations(std::string_view text);

// Claims "acquired" (0.82, status completed), at most one per sentence.
std::vector<Claim> extract_acquisition_relations(std::string_view text);

// Whether the lower-cased text before a verb phrase is a first-person action prefix: from the
// last " i " on (when there is one), its words, trimmed of everything but letters, digits and
// apostrophes, start with "i" and are all action prefix words ("i", "i have", "and then i
// finally"; not "yesterday i", "we" or "i really").
bool is_first_person_action_prefix(std::string_view lowered_prefix);

}  // namespace kelvarin::facts::claim_extractor
