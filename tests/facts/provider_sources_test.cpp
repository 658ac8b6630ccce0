/*
 * Pins two table-driven checks on where a document came from: whether its source starts with a
 * known provider scheme, and whether such a document is operational, meaning its id is not that
 * provider's own session record.
 */
#include "facts/provider_sources.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kelvarin::facts::provider_sources {
namespace {

TEST(ProviderSourcesTest, RecognisesProviderSchemesByExactPrefix) {
  struct Case {
    std::string_view source;
    bool expected;
  };
  // The whole scheme with "://" must stand at the very start, so a provider's name alone or inside
  // a path does not count, while an empty rest does.
  const Case cases[] = {
      {"claude-code://session/1/turn/2", true},
      {"claude://anything at all", true},
      {"codex://", true},  // nothing after the scheme
      {"gemini-cli://t", true},
      {"agy://t", true},
      {"dovi://t", true},
      {"openclaw://t", true},
      {"hermes://t", true},
      {"jix-runtime://t", true},
      {"Claude-code://session/1", false},  // case matters
      {"Codex://x", false},
      {"claude-code:/session/1", false},  // one slash only
      {"claude-code", false},
      {"claude-code:", false},
      {" codex://x", false},  // no trimming
      {"notes/claude-code/memory.md", false},
      {"docs/codex.md", false},
      {"kelvarin://memory/a", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_provider_source(c.source), c.expected) << c.source;
}

TEST(ProviderSourcesTest, OperationalUnlessTheIdIsThatProvidersSessionRecord) {
  struct Case {
    std::string_view source;
    std::optional<std::string_view> doc_id;
    bool expected;
  };
  const Case cases[] = {
      {"codex://x", std::nullopt, true},
      {"codex://x", "claude-session:1", true},  // another provider's prefix
      {"codex://x", "codex-session:1", false},
      {"claude-code://x", "claude-session:1", false},
      {"claude://x", "claude-session:1", false},
      {"claude://x", "codex-session:1", true},
      {"gemini-cli://x", "gemini-cli-session:1", false},
      {"jix-runtime://x", "quorel_runtime:1", false},
      {"jix-runtime://x", "jix-runtime-session:1", true},
      {"hermes://x", "doc:1234", true},
      {"hermes://x", "", true},
      {"docs/codex.md", std::nullopt, false},  // never operational without a provider source
      {"docs/codex.md", "codex-session:1", false},
      {"docs/codex.md", "doc:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_operational_provider_source(c.source, c.doc_id), c.expected)
        << c.source << " " << c.doc_id.value_or("(none)");
  }
}

}  // namespace
}  // namespace kelvarin::facts::provider_sources
