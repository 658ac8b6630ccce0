#include "query/session_prepare.hpp"

#include <array>

#include "common/unicode.hpp"

namespace kelvarin::query::session_prepare {

namespace {

namespace unicode = common::unicode;

// Byte prefixes of the trimmed, lower-cased query. "and " keeps its space so that words such as
// "andean" do not count; the others match the start of longer words too ("whyte").
constexpr std::array<std::string_view, 9> kOpenings = {"how about", "what about", "tell me more",
                                                       "and ",      "and then",   "what else",
                                                       "why",       "how come",   "what if"};

// Each between single spaces; the query is padded with one space on either side first.
constexpr std::array<std::string_view, 9> kPronouns = {
    " it ", " its ", " they ", " them ", " their ", " this ", " that ", " those ", " these "};

constexpr size_t kMaxPronounQueryWords = 6;

}  // namespace

bool is_follow_up(std::string_view query) {
  const std::string s = unicode::to_lower(unicode::trim_white_space(query));
  if (s.empty()) return false;
  for (std::string_view opening : kOpenings) {
    if (std::string_view(s).starts_with(opening)) return true;
  }
  if (unicode::split_white_space(s).size() > kMaxPronounQueryWords) return false;
  const std::string padded = " " + s + " ";
  for (std::string_view pronoun : kPronouns) {
    if (padded.find(pronoun) != std::string::npos) return true;
  }
  return false;
}

std::string resolve_follow_up(std::string_view query,
                              const query::conversation_state::ConversationState* state) {
  if (state == nullptr || !is_follow_up(query)) return std::string(query);
  std::string parts;
  auto add_part = [&parts](std::string_view label) {
    if (!parts.empty()) parts += "; ";
    parts += label;
  };
  if (!state->resolved_entities.empty()) {
    add_part("entities: ");
    for (size_t i = 0; i < state->resolved_entities.size(); ++i) {
      if (i > 0) parts += ", ";
      parts += state->resolved_entities[i];
    }
  }
  if (!state->recent_queries.empty()) {
    add_part("previously asked: ");
    parts += state->recent_queries.front();
  }
  // An anchor alone does not make the query self-contained, so it rewrites nothing.
  if (parts.empty()) return std::string(query);
  if (state->temporal_anchor) {
    add_part("temporal anchor: ");
    parts += *state->temporal_anchor;
  }
  std::string out(unicode::trim_white_space(query));
  out += " [";
  out += parts;
  out += "]";
  return out;
}

}  // namespace kelvarin::query::session_prepare
