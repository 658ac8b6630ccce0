// The redaction policy every recorded payload passes ("default-v1"): credentials and everything
// under a sensitive key become the marker, long strings and arrays are cut, and each redacted
// place is listed by its path. The credential detector is shared with the transcript capture of
// the agent integrations, so it is written to scan a large text in one pass without allocating.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::session_recording {

namespace {

namespace unicode = common::unicode;

// ---- the credential detector --------------------------------------------------------------------

constexpr std::string_view kRedactionPemBegin = "-----BEGIN ";
constexpr std::string_view kRedactionBearer = "Bearer ";

struct RedactionPrefix {
  std::string_view prefix;
  std::size_t min_length;  // bytes of the whole token
};

// The vendors' published credential prefixes, each with the shortest token that counts.
constexpr std::array<RedactionPrefix, 17> kRedactionPrefixes{{
    {"sk-", 11},          // OpenAI-compatible secret API keys
    {"sk_live_", 16},     // Stripe live secret keys
    {"rk_live_", 16},     // Stripe live restricted keys
    {"xox", 11},          // Slack tokens of every kind
    {"ghp_", 12},         // GitHub personal access tokens
    {"gho_", 12},         // GitHub OAuth access tokens
    {"ghu_", 12},         // GitHub user-to-server tokens
    {"ghs_", 12},         // GitHub server-to-server tokens
    {"ghr_", 12},         // GitHub refresh tokens
    {"github_pat_", 19},  // GitHub fine-grained personal access tokens
    {"glpat-", 14},       // GitLab personal access tokens
    {"AKIA", 12},         // AWS long-term access key ids
    {"ASIA", 12},         // AWS temporary access key ids
    {"AIza", 12},         // Google API keys
    {"ya29.", 13},        // Google OAuth access tokens
    {"hf_", 11},          // Hugging Face access tokens
    {"npm_", 12},         // npm access tokens
}};

constexpr std::size_t kRedactionShortestToken = 3;
constexpr std::size_t kRedactionJwtMinLength = 40;

// No rule matches a token shorter than this, so the scan tests no shorter token.
constexpr std::size_t redaction_shortest_match() {
  std::size_t shortest = kRedactionJwtMinLength;
  for (const RedactionPrefix& rule : kRedactionPrefixes) {
    shortest = std::min(shortest, rule.min_length);
  }
  return shortest;
}
constexpr std::size_t kRedactionShortestMatch = redaction_shortest_match();
static_assert(kRedactionShortestMatch >= kRedactionShortestToken);

// What a byte can be for the tokenizer.
enum RedactionByteClass : std::uint8_t {
  kRedactionTokenByte = 0,  // part of a token
  kRedactionSeparator = 1,  // ASCII white space or one of the fourteen separator characters
  kRedactionMaybeSpace = 2  // the lead byte of a sequence that may encode non-ASCII white space
};

constexpr std::array<std::uint8_t, 256> redaction_byte_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (char32_t c = 0; c < 0x80; ++c) {
    if (unicode::is_white_space(c)) classes[c] = kRedactionSeparator;
  }
  for (unsigned char c : std::string_view("\"'(),:;<=>[]{}"))
    classes[c] = kRedactionSeparator;
  // Every White_Space code point above U+007F is U+0085, U+00A0 (lead 0xC2), U+1680 (0xE1),
  // U+2000..U+205F (0xE2) or U+3000 (0xE3).
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3})
    classes[c] = kRedactionMaybeSpace;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kRedactionByteClasses = redaction_byte_classes();

// The bytes of the non-ASCII white space character that starts at `pos`, 0 for any other.
std::size_t redaction_white_space_length(std::string_view text, std::size_t pos) {
  const unicode::Decoded d = unicode::decode_next(text, pos);
  return d.valid && unicode::is_white_space(d.code_point) ? d.length : 0;
}

// The bytes a credential prefix can start with: other tokens skip the prefix rules.
constexpr std::array<bool, 256> redaction_prefix_first_bytes() {
  std::array<bool, 256> first{};
  for (const RedactionPrefix& rule : kRedactionPrefixes) {
    first[static_cast<unsigned char>(rule.prefix[0])] = true;
  }
  return first;
}

constexpr std::array<bool, 256> kRedactionPrefixFirstBytes = redaction_prefix_first_bytes();

bool redaction_is_jwt_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Three non-empty parts of letters, digits, "-" and "_" joined by two dots.
bool redaction_is_compact_jwt(std::string_view token) {
  if (token.size() < kRedactionJwtMinLength) return false;
  std::size_t dots = 0;
  std::size_t part = 0;
  for (unsigned char c : token) {
    if (c == '.') {
      if (part == 0 || ++dots > 2) return false;
      part = 0;
    } else if (redaction_is_jwt_byte(c)) {
      ++part;
    } else {
      return false;
    }
  }
  return dots == 2 && part > 0;
}

bool redaction_token_matches(std::string_view token) {
  if (token.size() < kRedactionShortestToken) return false;
  if (kRedactionPrefixFirstBytes[static_cast<unsigned char>(token[0])]) {
    for (const RedactionPrefix& rule : kRedactionPrefixes) {
      if (token.size() >= rule.min_length && token.starts_with(rule.prefix)) return true;
    }
  }
  return redaction_is_compact_jwt(token);
}

// ---- bounding -----------------------------------------------------------------------------------

constexpr std::size_t kRedactionMaxStringBytes = 8192;
constexpr std::size_t kRedactionMaxArrayItems = 128;
constexpr std::string_view kRedactionEllipsis = "\xE2\x80\xA6";  // U+2026

// The text cut at the last character boundary at or before byte 8,192, trailing white space
// removed, and "…" appended. `text` is longer than the bound.
void redaction_cut_string(std::string& text) {
  std::size_t cut = kRedactionMaxStringBytes;
  if (unicode::is_continuation_byte(text[cut])) {
    // The character holding byte `cut` may start up to three bytes before it; cut before it
    // when it does (an ill-formed run is a character of its own, as the decoder reads it).
    for (std::size_t back = 1; back <= 3; ++back) {
      const std::size_t start = cut - back;
      if (unicode::is_continuation_byte(text[start])) continue;
      if (start + unicode::decode_next(text, start).length > cut) cut = start;
      break;
    }
  }
  std::size_t end = cut;
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && unicode::is_continuation_byte(text[start]))
      --start;
    const unicode::Decoded d = unicode::decode_next(text, start);
    if (start + d.length != end || !d.valid || !unicode::is_white_space(d.code_point)) break;
    end = start;
  }
  text.resize(end);
  text.append(kRedactionEllipsis);
}

// ---- key tests ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kRedactionUsageKeys{"input_tokens",
                                                               "inputtokens",
                                                               "output_tokens",
                                                               "outputtokens",
                                                               "total_tokens",
                                                               "totaltokens",
                                                               "prompt_tokens",
                                                               "completion_tokens",
                                                               "cache_read_input_tokens",
                                                               "cache_creation_input_tokens"};

constexpr std::array<std::string_view, 12> kRedactionSensitiveWords{
    "api_key",    "apikey",        "access_key", "authorization", "bearer", "cookie",
    "credential", "client_secret", "password",   "private_key",   "secret", "token"};

enum class RedactionKeyKind { Plain, UsageCounter, Sensitive };

RedactionKeyKind redaction_key_kind(const std::string& key, std::string& lowered) {
  lowered.assign(key);
  common::ascii::lower_in_place(lowered);
  for (std::string_view usage : kRedactionUsageKeys) {
    if (lowered == usage) return RedactionKeyKind::UsageCounter;
  }
  for (std::string_view word : kRedactionSensitiveWords) {
    if (lowered.find(word) != std::string::npos) return RedactionKeyKind::Sensitive;
  }
  return RedactionKeyKind::Plain;
}

// ---- the walk -----------------------------------------------------------------------------------

// A container being walked. Payloads come from agents and may nest deeply, so the walk keeps its
// own stack instead of recursing.
struct RedactionFrame {
  nlohmann::json* node;
  std::size_t path_length;     // the bytes of the shared path buffer that name this container
  std::size_t next_index = 0;  // arrays
  nlohmann::json::object_t::iterator next_member{};  // objects
};

class RedactionWalk {
 public:
  RedactionWalk(std::vector<std::string>& redactions, std::string_view root)
      : redactions_(redactions), path_(root) {}

  void run(nlohmann::json& root) {
    visit(root);
    while (!stack_.empty()) {
      // `frame` is copied out: visiting a child may grow the stack.
      const std::size_t top = stack_.size() - 1;
      RedactionFrame frame = stack_[top];
      if (frame.node->is_array()) {
        auto& items = frame.node->get_ref<nlohmann::json::array_t&>();
        if (frame.next_index == items.size()) {
          stack_.pop_back();
          continue;
        }
        const std::size_t index = stack_[top].next_index++;
        path_.resize(frame.path_length);
        path_ += '[';
        path_ += std::to_string(index);
        path_ += ']';
        visit(items[index]);
      } else {
        auto& members = frame.node->get_ref<nlohmann::json::object_t&>();
        if (frame.next_member == members.end()) {
          stack_.pop_back();
          continue;
        }
        auto& member = *stack_[top].next_member++;
        path_.resize(frame.path_length);
        path_ += '.';
        path_ += member.first;
        if (redaction_key_kind(member.first, lowered_) == RedactionKeyKind::Sensitive) {
          member.second = std::string(kRedactionMarker);
          redactions_.push_back(path_);
        } else {
          visit(member.second);
        }
      }
    }
  }

 private:
  // Handles a value whose path is in `path_`: strings at once, containers by a new frame.
  void visit(nlohmann::json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::string: {
        auto& text = value.get_ref<std::string&>();
        if (contains_credential_material(text)) {
          text.assign(kRedactionMarker);
          redactions_.push_back(path_);
        } else if (text.size() > kRedactionMaxStringBytes) {
          redaction_cut_string(text);
        }
        break;
      }
      case nlohmann::json::value_t::array: {
        auto& items = value.get_ref<nlohmann::json::array_t&>();
        if (items.size() > kRedactionMaxArrayItems) {
          items.erase(items.begin() + kRedactionMaxArrayItems, items.end());
        }
        stack_.push_back({&value, path_.size()});
        break;
      }
      case nlohmann::json::value_t::object: {
        auto& members = value.get_ref<nlohmann::json::object_t&>();
        stack_.push_back({&value, path_.size(), 0, members.begin()});
        break;
      }
      default:
        break;
    }
  }

  std::vector<std::string>& redactions_;
  std::string path_;
  std::string lowered_;
  std::vector<RedactionFrame> stack_;
};

}  // namespace

bool contains_credential_material(std::string_view text) {
  if (text.find(kRedactionPemBegin) != std::string_view::npos) return true;
  if (text.find(kRedactionBearer) != std::string_view::npos) return true;
  // One pass over the bytes: a token ends at each separator and is tested there. Most bytes of
  // prose are token bytes or ASCII separators, decided by one table look-up.
  const std::size_t size = text.size();
  std::size_t token_start = 0;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t separator = 0;
    switch (kRedactionByteClasses[static_cast<unsigned char>(text[pos])]) {
      case kRedactionTokenByte:
        ++pos;
        continue;
      case kRedactionSeparator:
        separator = 1;
        break;
      default:
        separator = redaction_white_space_length(text, pos);
        if (separator == 0) {
          ++pos;
          continue;
        }
        break;
    }
    if (pos - token_start >= kRedactionShortestMatch &&
        redaction_token_matches(text.substr(token_start, pos - token_start))) {
      return true;
    }
    pos += separator;
    token_start = pos;
  }
  return size - token_start >= kRedactionShortestMatch &&
         redaction_token_matches(text.substr(token_start));
}

nlohmann::json redact_and_bound(nlohmann::json value, std::vector<std::string>& redactions,
                                std::string_view path) {
  RedactionWalk(redactions, path).run(value);
  return value;
}

}  // namespace kelvarin::integrations::session_recording
