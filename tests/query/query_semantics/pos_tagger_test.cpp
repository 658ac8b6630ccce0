#include "query/query_semantics/pos_tagger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvarin::query::query_semantics {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;  // word, label

Tags tag(std::string_view query) {
  Tags out;
  for (const POSTag& t : heuristic_pos_tags(query)) {
    EXPECT_EQ(t.score, 0.55) << t.word;
    out.emplace_back(t.word, t.label);
  }
  return out;
}

TEST(PosTaggerTest, LabelsWords) {
  struct Case {
    const char* query;
    Tags expected;
  };
  const Case cases[] = {
      // "books": book is a base verb; the question mark is trimmed
      {"How many books did I buy?",
       {{"How", "WRB"},
        {"many", "DT"},
        {"books", "VBZ"},
        {"did", "VBD"},
        {"I", "PRP"},
        {"buy", "VB"}}},
      // a capitalised word never reaches the verb lists
      {"Books", {{"Books", "NNP"}}},
      {"visits runs Visited Visit",
       {{"visits", "VBZ"}, {"runs", "NNS"}, {"Visited", "VBD"}, {"Visit", "NNP"}}},
      {"swimming sing bring", {{"swimming", "VBG"}, {"sing", "VB"}, {"bring", "VB"}}},
      {"family Fly fly", {{"family", "RB"}, {"Fly", "RB"}, {"fly", "VB"}}},
      {"2023 NASA GPT-4 Paris gas cats",
       {{"2023", "CD"},
        {"NASA", "NNP"},
        {"GPT-4", "NNP"},
        {"Paris", "NNP"},
        {"gas", "NN"},
        {"cats", "NNS"}}},
      {"(today) -- his its", {{"today", "RB"}, {"his", "NN"}, {"its", "NN"}}},
      {"东京 서울에서 東京s", {{"东京", "NN"}, {"서울에서", "NN"}, {"東京s", "NNS"}}},
      {"went to the store and bought everything",
       {{"went", "VBD"},
        {"to", "IN"},
        {"the", "DT"},
        {"store", "NN"},
        {"and", "CC"},
        {"bought", "VBD"},
        {"everything", "VBG"}}},
      {"Were THE Being ran", {{"Were", "VBD"}, {"THE", "DT"}, {"Being", "VBN"}, {"ran", "VBD"}}},
      {"recently now 42nd I'm",
       {{"recently", "RB"}, {"now", "RB"}, {"42nd", "NN"}, {"I'm", "NNP"}}},
      {"  \t\u3000 ", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tag(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace kelvarin::query::query_semantics
