#include "services/telemetry/sanitize.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::services::telemetry {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> kSecretKeyParts = {
    "api_key",    "apikey",   "authorization", "bearer", "cookie",
    "credential", "password", "private_key",   "secret", "token"};

// The published prefixes of an AI model provider's secret API keys, a payment service's live
// secret keys, a code-hosting service's personal and OAuth access tokens, a team-chat service's
// bot tokens, and the HTTP bearer authorisation scheme.
constexpr std::array<std::string_view, 6> kCredentialMarkers = {"sk-",  "sk_live_", "ghp_",
                                                                "gho_", "xoxb-",    "Bearer "};

json mask(const json& value, std::optional<std::string_view> key, std::uint32_t depth) {
  if (depth >= kMaxWalkDepth) return json(kMaxDepthMarker);
  if (key && is_secret_key(*key)) return json(kRedacted);
  switch (value.type()) {
    case json::value_t::string:
      return holds_credential(value.get_ref<const std::string&>()) ? json(kRedacted) : value;
    case json::value_t::array: {
      json out = json::array();
      for (const json& element : value)
        out.push_back(mask(element, std::nullopt, depth + 1));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [name, member] : value.items())
        out[name] = mask(member, name, depth + 1);
      return out;
    }
    default:
      return value;
  }
}

void write_at(common::json::Writer& w, const json& value, std::uint32_t depth) {
  if (depth >= kMaxWalkDepth) {
    w.string(kMaxDepthMarker);
    return;
  }
  switch (value.type()) {
    case json::value_t::boolean:
      w.boolean(value.get<bool>());
      return;
    case json::value_t::number_unsigned:
      w.u64(value.get<std::uint64_t>());
      return;
    case json::value_t::number_integer:
      w.i64(value.get<std::int64_t>());
      return;
    case json::value_t::number_float:
      w.f64(value.get<double>());
      return;
    case json::value_t::string:
      w.string(value.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      w.begin_array();
      for (const json& element : value)
        write_at(w, element, depth + 1);
      w.end_array();
      return;
    case json::value_t::object:
      w.begin_object();
      for (const auto& [name, member] : value.items()) {
        w.key(name);
        write_at(w, member, depth + 1);
      }
      w.end_object();
      return;
    default:
      // null, and the binary and discarded values that no JSON text holds.
      w.null();
      return;
  }
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit >= 3 ? limit - 3 : 0;
  // Back up to the first byte of the character that straddles the cut.
  while (end > 0 && common::unicode::is_continuation_byte(text[end]))
    --end;
  std::string out(text.substr(0, end));
  out += "...";
  return out;
}

bool is_secret_key(std::string_view key) {
  const std::string lower = common::ascii::lower(key);
  return std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

bool holds_credential(std::string_view text) {
  return std::any_of(kCredentialMarkers.begin(), kCredentialMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != text.npos; });
}

json sanitize_tool_value(const json& value, std::optional<std::string_view> key,
                         std::uint32_t depth) {
  if (depth >= kSanitizeMaxDepth) return json(kMaxDepthMarker);
  if (key && is_secret_key(*key)) return json(kRedacted);
  switch (value.type()) {
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (holds_credential(text)) return json(kRedacted);
      return json(cut_text(text, kSanitizeMaxTextBytes));
    }
    case json::value_t::array: {
      json out = json::array();
      const std::size_t kept = std::min(value.size(), kSanitizeMaxArrayItems);
      for (std::size_t i = 0; i < kept; ++i)
        out.push_back(sanitize_tool_value(value[i], std::nullopt, depth + 1));
      return out;
    }
    case json::value_t::object: {
      // Entries come in ascending byte order of their keys; the first 40 are kept.
      json out = json::object();
      std::size_t kept = 0;
      for (const auto& [name, member] : value.items()) {
        if (kept++ == kSanitizeMaxObjectEntries) break;
        out[name] = sanitize_tool_value(member, name, depth + 1);
      }
      return out;
    }
    default:
      return value;
  }
}

std::optional<std::string> preview_value(const json& value) {
  const json sanitized = sanitize_tool_value(value);
  std::string preview;
  if (sanitized.is_string()) {
    preview = sanitized.get<std::string>();
  } else {
    common::json::Writer w(preview);
    write_value(w, sanitized);
  }
  return cut_text(preview, kPreviewMaxBytes);
}

json mask_secrets(const json& value) {
  return mask(value, std::nullopt, 0);
}

void write_value(common::json::Writer& w, const json& value) {
  write_at(w, value, 0);
}

}  // namespace kelvarin::services::telemetry
