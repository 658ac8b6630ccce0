/*
 * Checks two steps that carry a conversation into the next query: deciding whether a query leans
 * on what came before, and if so appending what the conversation state remembers. The state
 * supplies entities, recent queries and a time anchor, and the result is the trimmed query
 * followed by these in square brackets. A query that is not rewritten comes back with its outer
 * spaces kept.
 */
#include "query/session_prepare.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::query::session_prepare {
namespace {

using query::conversation_state::ConversationState;

// A query follows up either by its opening words or by a pronoun between single spaces in a query
// of at most six words. The text is trimmed, lower-cased and padded first, so a bare "it" still
// has a space on each side.
TEST(SessionPrepareTest, IsFollowUp) {
  struct Case {
    std::string query;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"What about Bob?", true},  // opening, after lower-casing
      {"  how about tomorrow", true},
      {"Tell me more", true},
      {"and then?", true},
      {"and", false},  // "and " needs its space; no pronoun either
      {"andean music festivals", false},
      {"and the other one", true},
      {"Why", true},
      {"Whyte Avenue hours", true},  // openings match word prefixes
      {"how come", true},
      {"what else", true},
      {"What if it rains", true},
      {"when did it happen", true},
      {"when did it happen at the lake house", false},  // eight words
      {"what did they say about it", true},             // six words
      {"what did they say about it then", false},       // seven words
      {"is it?", false},           // the pronoun is followed by "?", not a space
      {"it", true},                // padded: " it "
      {"is\tit\tworking", false},  // tabs are not the single spaces the test needs
      {"Those were the days", true},
      {"where is the config file", false},
      {"", false},
      {" \t\n\u3000", false},
      {"\u00A0WHAT ABOUT\u00A0", true},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_follow_up(c.query), c.expected) << "query: \"" << c.query << "\"";
  }
}

TEST(SessionPrepareTest, ResolveFollowUp) {
  ConversationState full;
  full.user_id = "u";
  full.session_id = "s";
  full.resolved_entities = {"Bob", "Alice"};
  // Only the first recent query reaches the rewritten text.
  full.recent_queries = {"where did alice go last week", "older question"};
  full.temporal_anchor = "2024-05-01";

  // An anchor is appended beside entities or recent queries but does not cause a rewrite alone.
  ConversationState anchor_only;
  anchor_only.temporal_anchor = "2024-05-01";

  ConversationState queries_only;
  queries_only.recent_queries = {"who fixed the build"};

  ConversationState entities_and_anchor;
  entities_and_anchor.resolved_entities = {"a; b]", "c"};
  entities_and_anchor.temporal_anchor = "last week";

  struct Case {
    std::string name;
    std::string query;
    // Null stands for a conversation without state and leaves the query as it is.
    const ConversationState* state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"full rewrite", "  what about Bob?  ", &full,
       "what about Bob? [entities: Bob, Alice; previously asked: where did alice go last week; "
       "temporal anchor: 2024-05-01]"},
      {"anchor alone rewrites nothing", "  what about Bob?  ", &anchor_only, "  what about Bob?  "},
      {"recent queries only", "why?", &queries_only,
       "why? [previously asked: who fixed the build]"},
      {"entries are not escaped", "And then", &entities_and_anchor,
       "And then [entities: a; b], c; temporal anchor: last week]"},
      {"not a follow-up", " where is the config file ", &full, " where is the config file "},
      {"no state", "  what about Bob?  ", nullptr, "  what about Bob?  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_follow_up(c.query, c.state), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::query::session_prepare
