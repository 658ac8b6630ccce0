#include "query/query_semantics/pos_tagger.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "common/unicode.hpp"
#include "query/query_semantics/text.hpp"

namespace kelvarin::query::query_semantics {

namespace {

namespace unicode = common::unicode;

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using LabelTable =
    std::unordered_map<std::string_view, std::string_view, ViewHash, std::equal_to<>>;

// Closed-class words and their labels (compared in lower case).
const LabelTable& closed_words() {
  static const LabelTable table = [] {
    struct Group {
      std::string_view label;
      std::vector<std::string_view> words;
    };
    const Group groups[] = {
        {"DT",
         {"a", "an", "the", "any", "all", "this", "that", "many", "much", "some", "each", "these",
          "those", "every"}},
        {"PRP", {"i",   "me",  "we",   "us",   "he",   "it",   "my",   "you",   "him",   "she",
                 "her", "our", "they", "them", "mine", "ours", "your", "yours", "their", "theirs"}},
        {"IN", {"of",    "to",     "on",     "in",     "at",      "by",      "for",    "per",
                "with",  "from",   "over",   "into",   "onto",    "near",    "about",  "under",
                "after", "during", "before", "within", "through", "between", "without"}},
        {"CC", {"or", "and", "but", "nor"}},
        {"WRB", {"how", "who", "why", "what", "when", "where", "which"}},
        {"VBP", {"is", "am", "are", "has", "does", "will", "shall"}},
        {"VB", {"be", "do", "can", "may", "have", "must", "might"}},
        {"VBD", {"was", "had", "did", "were", "could", "would", "should"}},
        {"VBN", {"been", "being"}},
    };
    LabelTable t;
    for (const Group& g : groups) {
      for (const std::string_view word : g.words)
        t.emplace(word, g.label);
    }
    return t;
  }();
  return table;
}

bool in(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_base_verb(std::string_view word) {
  return in(word, {"ask",    "answer", "book",    "bring",    "buy",    "call",  "camp",  "climb",
                   "close",  "come",   "cook",    "cost",     "dance",  "drink", "drive", "eat",
                   "end",    "enjoy",  "feel",    "fight",    "find",   "fish",  "fly",   "forget",
                   "get",    "give",   "go",      "hate",     "help",   "hike",  "hunt",  "join",
                   "know",   "learn",  "leave",   "like",     "live",   "lose",  "love",  "make",
                   "meet",   "move",   "need",    "open",     "order",  "own",   "pay",   "play",
                   "prefer", "read",   "receive", "remember", "remind", "rent",  "run",   "save",
                   "say",    "see",    "sell",    "send",     "shop",   "sing",  "sleep", "speak",
                   "spend",  "start",  "stay",    "stop",     "study",  "swim",  "take",  "talk",
                   "teach",  "tell",   "think",   "travel",   "try",    "use",   "visit", "wait",
                   "wake",   "walk",   "want",    "wash",     "watch",  "win",   "work",  "write"});
}

bool is_irregular_past(std::string_view word) {
  return in(word, {"began",  "brought", "bought", "came",       "drank", "drove", "ate",  "felt",
                   "fought", "found",   "forgot", "gave",       "went",  "knew",  "left", "lost",
                   "made",   "met",     "paid",   "ran",        "said",  "saw",   "sent", "spent",
                   "took",   "thought", "told",   "understood", "woke",  "won",   "wrote"});
}

constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view label_of(std::string_view written, std::string_view lower) {
  const LabelTable& closed = closed_words();
  if (const auto found = closed.find(lower); found != closed.end()) return found->second;
  // A capitalised word is never looked up in the verb lists.
  if (written.front() >= 'a' && written.front() <= 'z') {
    if (is_base_verb(lower)) return "VB";
    if (is_irregular_past(lower)) return "VBD";
    if (lower.size() > 4 && lower.ends_with('s') && is_base_verb(lower.substr(0, lower.size() - 1)))
      return "VBZ";
  }
  if (lower.size() > 4 && lower.ends_with("ing")) return "VBG";
  if (lower.size() > 3 && lower.ends_with("ed")) return "VBD";
  if (lower.ends_with("ly")) return "RB";
  if (in(lower, {"now", "today", "already", "recently", "currently"})) return "RB";
  if (!lower.empty() && std::all_of(lower.begin(), lower.end(), is_ascii_digit)) return "CD";
  if (std::all_of(written.begin(), written.end(),
                  [](char c) { return is_ascii_upper(c) || is_ascii_digit(c) || c == '-'; })) {
    return "NNP";
  }
  if (is_ascii_upper(written.front())) return "NNP";
  if (lower.size() > 3 && lower.ends_with('s')) return "NNS";
  return "NN";
}

}  // namespace

std::vector<POSTag> heuristic_pos_tags(std::string_view query) {
  std::vector<POSTag> tags;
  for (const std::string_view word : unicode::split_white_space(query)) {
    const std::string_view written = text::trim_ascii_punctuation(word);
    if (written.empty()) continue;
    const std::string lower = unicode::to_lower(written);
    tags.push_back(
        {std::string(written), std::string(label_of(written, lower)), kHeuristicTagScore});
  }
  return tags;
}

}  // namespace kelvarin::query::query_semantics
