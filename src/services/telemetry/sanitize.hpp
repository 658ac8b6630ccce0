// Making tool values safe and short before they are stored: secrets masked by key name and by
// recognisable credential text, deep or large structures cut, and bounded previews. Used by the
// provider lifecycle telemetry (previews) and the MCP call history (masking only).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::services::telemetry {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kMaxDepthMarker = "[MAX_DEPTH]";
inline constexpr std::uint32_t kSanitizeMaxDepth = 7;  // values this deep become "[MAX_DEPTH]"
inline constexpr std::size_t kSanitizeMaxTextBytes = 512;
inline constexpr std::size_t kSanitizeMaxArrayItems = 20;
inline constexpr std::size_t kSanitizeMaxObjectEntries = 40;
inline constexpr std::size_t kPreviewMaxBytes = 2048;
// Nesting beyond which the unbounded walks (masking, writing) stop, as the strict JSON reader
// does, so that a crafted value cannot exhaust the stack.
inline constexpr std::uint32_t kMaxWalkDepth = 128;

// The one rule for short texts: a text of at most `limit` bytes stays whole; a longer one becomes
// its longest prefix of at most limit - 3 bytes that ends on a character boundary, then "...".
std::string cut_text(std::string_view text, std::size_t limit);

// Whether a key names a secret: its ASCII lower case contains "api_key", "apikey",
// "authorization", "bearer", "cookie", "credential", "password", "private_key", "secret" or
// "token".
bool is_secret_key(std::string_view key);

// Whether a text holds a credential marker, case-sensitive, anywhere: "sk-", "sk_live_", "ghp_",
// "gho_", "xoxb-" or "Bearer ".
bool holds_credential(std::string_view text);

// A sanitised copy of `value` sitting under `key` (none for the top and for array elements) at
// `depth` (0 for the top): depth 7 or more becomes "[MAX_DEPTH]"; a secret key's value, whatever
// its type, and a text holding a credential marker become "[REDACTED]"; texts over 512 bytes are
// cut; arrays keep their first 20 elements, objects their first 40 entries in byte order of
// keys; null, booleans and numbers stay. Never fails.
nlohmann::json sanitize_tool_value(const nlohmann::json& value,
                                   std::optional<std::string_view> key = std::nullopt,
                                   std::uint32_t depth = 0);

// The sanitised value as a preview: a text as itself (unquoted), anything else as compact JSON,
// cut at 2,048 bytes. Nothing only when the value cannot be rendered.
std::optional<std::string> preview_value(const nlohmann::json& value);

// `value` with the secret-key and secret-text rules applied at every depth and nothing cut, so
// that it keeps its shape and content apart from masked secrets. Only a value inside 128 or more
// levels of nesting is replaced by "[MAX_DEPTH]".
nlohmann::json mask_secrets(const nlohmann::json& value);

// Writes a generic value with the records' writer: objects in their (sorted) key order, integers
// exact, other numbers as shortest doubles. A value inside 128 or more levels of nesting is
// written as "[MAX_DEPTH]".
void write_value(common::json::Writer& w, const nlohmann::json& value);

}  // namespace kelvarin::services::telemetry
