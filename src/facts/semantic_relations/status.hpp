// A document's status from the relations it takes part in: superseded by a newer document,
// conflicted, or current.
#pragma once

#include <span>
#include <string_view>

#include "facts/semantic_relations/records.hpp"
#include "facts/semantic_relations/rules.hpp"
#include "facts/semantic_relations/settings.hpp"

namespace kelvarin::facts::semantic_relations {

// The state of document `doc_id` from `relations`, the relations it is source or target of, in
// canonical relation order:
//   - a Supersedes relation at or above the suppress threshold that targets it supersedes it
//     when it qualifies: its rule is "explicit", or the document says nothing but the superseded
//     statement (its one claim is the target and its non-heading content is that claim's
//     sentence). The highest confidence wins, ties going to the later relation. One that does not
//     qualify marks the document conflicted unless it is superseded already;
//   - a ConflictsWith relation at or above the conflict threshold marks it conflicted unless it
//     is superseded (the last one gives the confidence and evidence), or unless the document
//     itself replaces the other side: its "supersedes_id" names it, or its "supersedes_copies"
//     (a JSON list of ids) does, since the correction has settled that disagreement;
//   - everything else (Confirms, relations below their threshold, Supersedes relations of which it
//     is the source) leaves the state alone.
// The result always has a status.
DocumentSemanticState document_state_for(std::string_view doc_id,
                                         std::span<const SemanticRelation* const> relations,
                                         const RuleContext& context,
                                         const SemanticRelationSettings& settings);

}  // namespace kelvarin::facts::semantic_relations
