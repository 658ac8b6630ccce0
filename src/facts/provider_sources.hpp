// Provider sources: documents that the agent integrations capture carry a source that begins with
// the agent's scheme ("codex://", "claude-code://", ...), and documents made from recorded agent
// sessions carry ids that begin with the agent's session-record prefix ("codex-session:", ...).
// Plain byte-prefix tests: no case folding, no trimming, no parsing after the prefix.
//
//   facts::provider_sources::is_provider_source("codex://turn/1")                            //
//   true facts::provider_sources::is_operational_provider_source("codex://x", "codex-session:1") //
//   false
#pragma once

#include <optional>
#include <string_view>

namespace kelvarin::facts::provider_sources {

// True when `source` starts with the source prefix of a supported agent provider.
bool is_provider_source(std::string_view source);

// True for a provider source whose document is not a session record: false when `source` is not
// a provider source; true without a document id; false when the id starts with the
// session-record prefix of the provider whose source prefix `source` carries; true otherwise.
bool is_operational_provider_source(std::string_view source,
                                    std::optional<std::string_view> doc_id);

}  // namespace kelvarin::facts::provider_sources
