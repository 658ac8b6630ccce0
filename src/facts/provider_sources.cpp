#include "facts/provider_sources.hpp"

#include <algorithm>
#include <array>

namespace kelvarin::facts::provider_sources {

namespace {

struct Provider {
  std::string_view source_prefix;
  std::string_view session_record_prefix;
};

constexpr std::array<Provider, 9> kProviders = {{
    {"claude-code://", "claude-session:"},
    {"claude://", "claude-session:"},
    {"codex://", "codex-session:"},
    {"gemini-cli://", "gemini-cli-session:"},
    {"agy://", "agy-session:"},
    {"dovi://", "dovi-session:"},
    {"openclaw://", "openclaw-session:"},
    {"hermes://", "hermes-session:"},
    // The runtime names its session records after itself, not after its scheme.
    {"jix-runtime://", "quorel_runtime:"},
}};

}  // namespace

bool is_provider_source(std::string_view source) {
  return std::any_of(kProviders.begin(), kProviders.end(),
                     [&](const Provider& p) { return source.starts_with(p.source_prefix); });
}

bool is_operational_provider_source(std::string_view source,
                                    std::optional<std::string_view> doc_id) {
  if (!is_provider_source(source)) return false;
  if (!doc_id) return true;
  return std::none_of(kProviders.begin(), kProviders.end(), [&](const Provider& p) {
    return source.starts_with(p.source_prefix) && doc_id->starts_with(p.session_record_prefix);
  });
}

}  // namespace kelvarin::facts::provider_sources
