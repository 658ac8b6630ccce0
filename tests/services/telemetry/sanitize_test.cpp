#include "services/telemetry/sanitize.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::services::telemetry {
namespace {

using nlohmann::json;

// `leaf` inside `levels` objects, each under the key "k".
json nest(int levels, json leaf) {
  json value = std::move(leaf);
  for (int i = 0; i < levels; ++i)
    value = json{{"k", std::move(value)}};
  return value;
}

json numbered_array(int size) {
  json array = json::array();
  for (int i = 0; i < size; ++i)
    array.push_back(i);
  return array;
}

json numbered_object(int size) {
  json object = json::object();
  for (int i = 0; i < size; ++i)
    object["k" + std::to_string(100 + i)] = i;
  return object;
}

TEST(SanitizeTest, Rules) {
  const std::string ascii_513(513, 'a');
  // "é" takes bytes 508 and 509: the cut at 509 falls inside it and moves to its start.
  const std::string straddling = std::string(508, 'a') + "\xc3\xa9" + std::string(20, 'b');
  json first_40 = json::object();
  for (int i = 0; i < 40; ++i)
    first_40["k" + std::to_string(100 + i)] = i;

  struct Case {
    std::string name;
    json value;
    json expected;
  };
  const std::vector<Case> cases = {
      {"secret key, any case", {{"Authorization", "Basic x"}}, {{"Authorization", "[REDACTED]"}}},
      {"token in a key", {{"max_tokens", 100}}, {{"max_tokens", "[REDACTED]"}}},
      {"tokenizer holds token", {{"tokenizer", "bpe"}}, {{"tokenizer", "[REDACTED]"}}},
      {"bearer in a key", {{"bearer_hint", "none"}}, {{"bearer_hint", "[REDACTED]"}}},
      {"a secret key masks a whole structure",
       {{"credentials", {{"user", "u"}}}},
       {{"credentials", "[REDACTED]"}}},
      {"Bearer mid-text", "send it as Bearer abc please", "[REDACTED]"},
      {"bearer in lower case is kept", "the bearer of news", "the bearer of news"},
      {"sk-", "key sk-abc", "[REDACTED]"},
      {"sk_live_", "sk_live_123", "[REDACTED]"},
      {"ghp_", "ghp_abc", "[REDACTED]"},
      {"gho_", "gho_abc", "[REDACTED]"},
      {"xoxb-", "xoxb-1-2", "[REDACTED]"},
      {"markers are case-sensitive", "SK-abc GHP_x", "SK-abc GHP_x"},
      {"depth 6 is walked", nest(6, "leaf"), nest(6, "leaf")},
      {"depth 7 is cut", nest(7, "leaf"), nest(7, "[MAX_DEPTH]")},
      {"an object seven levels down is cut", nest(7, {{"z", 1}}), nest(7, "[MAX_DEPTH]")},
      {"512 bytes stay", std::string(512, 'a'), std::string(512, 'a')},
      {"513 bytes are cut", ascii_513, std::string(509, 'a') + "..."},
      {"a character straddling the cut is dropped", straddling, std::string(508, 'a') + "..."},
      {"25 elements keep 20", numbered_array(25), numbered_array(20)},
      {"50 keys keep the 40 smallest", numbered_object(50), first_40},
      {"scalars stay",
       {{"n", 1.5}, {"b", true}, {"z", nullptr}, {"i", -3}},
       {{"n", 1.5}, {"b", true}, {"z", nullptr}, {"i", -3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_tool_value(c.value), c.expected) << c.name;
  }
}

TEST(SanitizeTest, CutText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string(160, 'x'), 160, std::string(160, 'x')},
      {std::string(200, 'x'), 160, std::string(157, 'x') + "..."},
      // A three-byte character at bytes 156..158 straddles byte 157 and is dropped whole.
      {std::string(156, 'x') + "\xe2\x82\xac" + std::string(10, 'y'), 160,
       std::string(156, 'x') + "..."},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_text(c.text, c.limit), c.expected) << c.text.size() << " " << c.limit;
  }
}

TEST(SanitizeTest, Previews) {
  json big = json::object();
  for (int i = 0; i < 40; ++i)
    big["k" + std::to_string(100 + i)] = std::string(120, 'v');
  std::string compact;
  common::json::Writer w(compact);
  write_value(w, big);
  ASSERT_GT(compact.size(), 4800u);

  const std::optional<std::string> cut = preview_value(big);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 2048u);
  EXPECT_EQ(cut->substr(cut->size() - 3), "...");
  EXPECT_EQ(cut->substr(0, 2045), compact.substr(0, 2045));

  EXPECT_EQ(preview_value("plain text"), "plain text");  // no JSON quotes
  EXPECT_EQ(preview_value(json{{"b", 1}, {"a", "x"}}), "{\"a\":\"x\",\"b\":1}");
  EXPECT_EQ(preview_value(json{{"password", "p"}}), "{\"password\":\"[REDACTED]\"}");
  EXPECT_EQ(preview_value(nullptr), "null");
  EXPECT_EQ(preview_value(json::array({1.5, 2})), "[1.5,2]");
}

TEST(SanitizeTest, MaskingKeepsShapeAndContent) {
  json long_array = numbered_array(30);
  const std::string long_text(600, 'x');
  const json value = {
      {"api_key", "k"},
      {"q", "x"},
      {"deep", nest(20, {{"secret", 1}, {"text", "Bearer t"}, {"kept", long_text}})},
      {"list", long_array},
      {"wide", numbered_object(50)},
  };
  const json expected = {
      {"api_key", "[REDACTED]"},
      {"q", "x"},
      {"deep", nest(20, {{"secret", "[REDACTED]"}, {"text", "[REDACTED]"}, {"kept", long_text}})},
      {"list", long_array},
      {"wide", numbered_object(50)},
  };
  EXPECT_EQ(mask_secrets(value), expected);
}

TEST(SanitizeTest, UnboundedWalksStopAt128Levels) {
  // Built in place: copying a value this deep would itself recurse.
  json deep = json::array();
  json* innermost = &deep;
  for (int i = 0; i < 10000; ++i) {
    innermost->push_back(json::array());
    innermost = &innermost->back();
  }
  const json masked = mask_secrets(deep);
  const json* level = &masked;
  int depth = 0;
  while (level->is_array()) {
    level = &level->at(0);
    ++depth;
  }
  EXPECT_EQ(depth, 128);
  EXPECT_EQ(*level, "[MAX_DEPTH]");

  std::string text;
  common::json::Writer w(text);
  write_value(w, deep);
  EXPECT_EQ(text, std::string(128, '[') + "\"[MAX_DEPTH]\"" + std::string(128, ']'));

  EXPECT_EQ(preview_value(deep), "[[[[[[[\"[MAX_DEPTH]\"]]]]]]]");
}

}  // namespace
}  // namespace kelvarin::services::telemetry
