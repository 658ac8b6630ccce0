// Follow-up questions: whether a query only makes sense after the previous turn ("what about
// Bob?", "why?", "when did they move?"), and its rewrite into a self-contained query that carries
// what the conversation already established:
//
//   resolve_follow_up("  what about Bob?  ", &state)
//     // "what about Bob? [entities: Bob, Alice; previously asked: where did alice go last week;
//     //  temporal anchor: 2024-05-01]"
//
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "query/conversation_state.hpp"

namespace kelvarin::query::session_prepare {

// True when the query opens like a follow-up, or has at most six words and a pronoun that
// stands between single spaces.
bool is_follow_up(std::string_view query);

// The text to analyse: the query unchanged when there is no state (null), when it is not a
// follow-up, or when the state has neither entities nor recent queries; otherwise the trimmed
// query followed by " [entities: ...; previously asked: ...; temporal anchor: ...]" with the
// parts the state has.
std::string resolve_follow_up(std::string_view query,
                              const query::conversation_state::ConversationState* state);

}  // namespace kelvarin::query::session_prepare
