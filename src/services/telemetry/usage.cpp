/*
 * Walks a JSON value depth first and turns the first usable usage report into a flat object. At
 * each object the known container names are tried before the walk descends into the member values,
 * so an object's own report wins over one buried deeper inside it. Each step returns an empty
 * optional for "nothing here", which lets its caller go on to the next candidate. The functions
 * share no state, so a result depends only on the provider and the value.
 */
#include "services/telemetry/usage.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <span>

#include "common/ascii.hpp"

namespace kelvarin::services::telemetry {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kContainerKeys = {
    "usage", "token_usage", "tokenUsage", "last_token_usage", "total_token_usage"};

constexpr std::array<std::string_view, 3> kInputKeys = {"input_tokens", "inputTokens",
                                                        "prompt_tokens"};
constexpr std::array<std::string_view, 3> kOutputKeys = {"output_tokens", "outputTokens",
                                                         "completion_tokens"};
constexpr std::array<std::string_view, 4> kCacheCreationKeys = {
    "cache_creation_input_tokens", "cacheCreationInputTokens", "cache_write_input_tokens",
    "cacheWriteInputTokens"};
constexpr std::array<std::string_view, 3> kCacheReadKeys = {
    "cache_read_input_tokens", "cacheReadInputTokens", "cached_input_tokens"};
constexpr std::array<std::string_view, 2> kTotalKeys = {"total_tokens", "totalTokens"};
// Keys whose presence says that a Codex input count includes its cached part.
constexpr std::array<std::string_view, 2> kCodexCachedKeys = {"cached_input_tokens",
                                                              "cache_write_input_tokens"};

using Count = std::optional<std::uint64_t>;

// A reported counter: a JSON integer that is not negative.
Count reported(const json& value) {
  // The unsigned test comes first because nlohmann also calls unsigned numbers integers; reading
  // them as signed would spoil counts above the int64 range. The signed branch then serves values
  // stored as signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Every spelling is tried in the container before the owner is looked at. A key with an unusable
// value does not end the search: {"input_tokens": null, "prompt_tokens": 7} gives 7.
Count find_count(const json& container, const json& owner, std::span<const std::string_view> keys) {
  for (const json* where : {&container, &owner}) {
    for (std::string_view key : keys) {
      const auto it = where->find(key);
      if (it == where->end()) continue;
      if (Count n = reported(*it)) return n;
    }
  }
  return std::nullopt;
}

bool has_any_key(const json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (object.contains(key)) return true;
  }
  return false;
}

// An unsigned sum wraps on overflow and is then smaller than either operand, which is how the
// overflow is noticed.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

json count_value(const Count& count) {
  return count ? json(*count) : json(nullptr);
}

// The report of one container `c` inside the object `owner`, if it reports any counter.
std::optional<json> read_report(std::string_view provider, const json& c, const json& owner) {
  Count input = find_count(c, owner, kInputKeys);
  const Count output = find_count(c, owner, kOutputKeys);
  const Count cache_creation = find_count(c, owner, kCacheCreationKeys);
  const Count cache_read = find_count(c, owner, kCacheReadKeys);
  Count total = find_count(c, owner, kTotalKeys);
  // Kept because the total is derived from the input before its cached part is taken off.
  const Count input_as_found = input;
  if (input && common::ascii::equals_ignoring_case(provider, "codex") &&
      (has_any_key(c, kCodexCachedKeys) || has_any_key(owner, kCodexCachedKeys))) {
    const std::uint64_t cached = add_saturating(cache_read.value_or(0), cache_creation.value_or(0));
    // For example, input 100 with 30 cached and 10 written to the cache becomes 60, while with
    // output 20 the derived total stays 120. A cached part above the input gives 0 instead of
    // wrapping.
    input = *input > cached ? *input - cached : 0;
  }
  // A missing output counts as 0 here, but without an input no total is derived.
  if (!total && input_as_found) total = add_saturating(*input_as_found, output.value_or(0));
  if (!input && !output && !cache_creation && !cache_read && !total) return std::nullopt;
  json report = json::object();
  report["input_tokens"] = count_value(input);
  report["output_tokens"] = count_value(output);
  report["cache_creation_input_tokens"] = count_value(cache_creation);
  report["cache_read_input_tokens"] = count_value(cache_read);
  report["total_tokens"] = count_value(total);
  report["source"] = "hook-payload";
  return report;
}

std::optional<json> visit(std::string_view provider, const json& value, std::uint32_t depth) {
  // The outermost value has depth 0, so values at depth 127 are the last ones examined.
  if (depth >= kUsageMaxDepth) return std::nullopt;
  if (value.is_array()) {
    for (const json& element : value) {
      if (std::optional<json> found = visit(provider, element, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // A container without counters does not settle the matter: the next name is tried, and the loop
  // below still descends into it.
  for (std::string_view key : kContainerKeys) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_object()) continue;
    if (std::optional<json> found = read_report(provider, *it, value)) return found;
  }
  // The object's values in ascending byte order of their keys (the order nlohmann keeps).
  for (const json& member : value) {
    if (std::optional<json> found = visit(provider, member, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> normalize_usage(std::string_view provider, const json& value) {
  return visit(provider, value, 0);
}

}  // namespace kelvarin::services::telemetry
