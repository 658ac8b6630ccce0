#include "services/telemetry/usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::services::telemetry {
namespace {

using nlohmann::json;

json report(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
            std::optional<std::uint64_t> total, std::optional<std::uint64_t> cache_read = {},
            std::optional<std::uint64_t> cache_creation = {}) {
  auto value = [](std::optional<std::uint64_t> n) { return n ? json(*n) : json(nullptr); };
  return {{"input_tokens", value(input)},
          {"output_tokens", value(output)},
          {"total_tokens", value(total)},
          {"cache_read_input_tokens", value(cache_read)},
          {"cache_creation_input_tokens", value(cache_creation)},
          {"source", "hook-payload"}};
}

TEST(NormalizeUsageTest, Table) {
  struct Case {
    std::string name;
    std::string provider;
    json value;
    std::optional<json> expected;
  };
  const json codex_usage =
      json::parse(R"({"token_usage": {"input_tokens": 100, "cached_input_tokens": 30,
                      "output_tokens": 10}})");
  const std::vector<Case> cases = {
      {"plain usage", "claude",
       json::parse(R"({"usage": {"input_tokens": 100, "output_tokens": 20}})"),
       report(100, 20, 120)},
      {"prompt and completion with a reported total", "claude",
       json::parse(
           R"({"usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 12}})"),
       report(7, 3, 12)},
      {"a total needs an input", "claude", json::parse(R"({"usage": {"output_tokens": 5}})"),
       report(std::nullopt, 5, std::nullopt)},
      {"a string is no count", "claude", json::parse(R"({"usage": {"input_tokens": "100"}})"),
       std::nullopt},
      {"a negative is no count", "claude", json::parse(R"({"usage": {"input_tokens": -1}})"),
       std::nullopt},
      {"a fraction is no count", "claude", json::parse(R"({"usage": {"input_tokens": 1.5}})"),
       std::nullopt},
      {"after an empty report the walk goes on", "claude",
       json::parse(R"({"usage": {"input_tokens": -1}, "token_usage": {"input_tokens": 2}})"),
       report(2, std::nullopt, 2)},
      {"counters beside an empty container", "claude",
       json::parse(R"({"usage": {}, "input_tokens": 9})"), report(9, std::nullopt, 9)},
      {"counters without a container", "claude", json::parse(R"({"input_tokens": 9})"),
       std::nullopt},
      {"a container that is not an object is skipped", "claude",
       json::parse(R"({"usage": 5, "token_usage": {"inputTokens": 4}})"),
       report(4, std::nullopt, 4)},
      {"the first container wins", "claude",
       json::parse(R"({"usage": {"input_tokens": 1}, "total_token_usage": {"input_tokens": 50}})"),
       report(1, std::nullopt, 1)},
      {"nested report", "claude", json::parse(R"({"message": {"usage": {"input_tokens": 1}}})"),
       report(1, std::nullopt, 1)},
      {"nested reports: the smaller key wins", "claude",
       json::parse(R"({"b": {"usage": {"input_tokens": 2}}, "a": {"usage": {"input_tokens": 1}}})"),
       report(1, std::nullopt, 1)},
      {"arrays: the first element with a report", "claude",
       json::parse(
           R"([1, {"x": 2}, {"usage": {"outputTokens": 3}}, {"usage": {"input_tokens": 4}}])"),
       report(std::nullopt, 3, std::nullopt)},
      {"camel case and cache counters", "claude",
       json::parse(R"({"tokenUsage": {"inputTokens": 5, "outputTokens": 1,
                        "cacheReadInputTokens": 2, "cacheWriteInputTokens": 3}})"),
       report(5, 1, 6, 2, 3)},
      {"Codex excludes the cached input", "Codex", codex_usage, report(70, 10, 110, 30)},
      {"other providers keep it", "claude", codex_usage, report(100, 10, 110, 30)},
      {"Codex input below its cached part", "codex",
       json::parse(R"({"usage": {"input_tokens": 10, "cached_input_tokens": 30}})"),
       report(0, std::nullopt, 10, 30)},
      {"Codex without a cached key keeps the input", "codex",
       json::parse(R"({"usage": {"input_tokens": 10, "cache_read_input_tokens": 3}})"),
       report(10, std::nullopt, 10, 3)},
      {"scalars", "claude", json("usage"), std::nullopt},
      {"empty array", "claude", json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_usage(c.provider, c.value), c.expected) << c.name;
  }
}

TEST(NormalizeUsageTest, KeysComeOutInByteOrder) {
  const std::optional<json> usage =
      normalize_usage("claude", json::parse(R"({"usage": {"input_tokens": 1}})"));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->dump(),
            "{\"cache_creation_input_tokens\":null,\"cache_read_input_tokens\":null,"
            "\"input_tokens\":1,\"output_tokens\":null,\"source\":\"hook-payload\","
            "\"total_tokens\":1}");
}

// `leaf` inside `levels` arrays, built in place (copying a deep value would recurse).
json nest_in_arrays(int levels, const json& leaf) {
  json value = json::array();
  json* innermost = &value;
  for (int i = 1; i < levels; ++i) {
    innermost->push_back(json::array());
    innermost = &innermost->back();
  }
  innermost->push_back(leaf);
  return value;
}

TEST(NormalizeUsageTest, DeepNestingYieldsNothing) {
  const json leaf = json::parse(R"({"usage": {"input_tokens": 1}})");
  // The object at depth 127 is still looked into; at depth 128 it is not.
  EXPECT_TRUE(normalize_usage("claude", nest_in_arrays(127, leaf)).has_value());
  EXPECT_FALSE(normalize_usage("claude", nest_in_arrays(128, leaf)).has_value());
  EXPECT_FALSE(normalize_usage("claude", nest_in_arrays(10000, leaf)).has_value());
}

}  // namespace
}  // namespace kelvarin::services::telemetry
