/*
 * Checks memory write requests and derives the values that make a retry recognisable. The checks
 * stop at the first failure, so their order decides which message a caller sees. Document ids and
 * fingerprints are SHA-256 digests over an exact byte layout, and changing that layout would cut
 * new values off from those already stored. Fingerprints stored in the older form are rebuilt
 * through the same function that new requests use, so both kinds compare equal.
 */
#include "records/memory_api/identity.hpp"

#include <fmt/format.h>

#include "common/date.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::records::memory_api {

namespace unicode = common::unicode;

namespace {

Error invalid(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// Tests code points, not bytes: U+0085 is a control character, but the byte 0x85 also ends the
// UTF-8 form of U+00C5, a plain letter.
bool has_control_character(std::string_view value) {
  for (const unicode::CodePoint& cp : unicode::code_points(value)) {
    if (unicode::general_category(cp.code_point) == unicode::GeneralCategory::kControl) {
      return true;
    }
  }
  return false;
}

// Shifts rather than copying memory, so the bytes do not depend on the host's byte order: 258
// gives six zero bytes, then 0x01, 0x02.
void append_u64_big_endian(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xFF);
}

}  // namespace

Status validate_identifier(std::string_view value, std::string_view name) {
  if (unicode::trim_white_space(value).empty()) {
    return invalid(fmt::format("{} must not be empty", name));
  }
  // Counts bytes, not characters, and comes before the control character scan so that scan stays
  // short.
  if (value.size() > kMaxIdentifierBytes) {
    return invalid(fmt::format("{} must be at most {} bytes", name, kMaxIdentifierBytes));
  }
  if (has_control_character(value)) {
    return invalid(fmt::format("{} must not contain control characters", name));
  }
  return {};
}

Status validate_message(std::size_t index, const Message& message) {
  if (unicode::trim_white_space(message.content).empty()) {
    return invalid(fmt::format("messages[{}].content must not be empty", index));
  }
  if (message.content.size() > kMaxContentBytes) {
    return invalid(fmt::format("messages[{}].content exceeds {} bytes", index, kMaxContentBytes));
  }
  // The comparison is exact, so "User" is refused.
  if (message.role != "user" && message.role != "assistant") {
    return invalid(fmt::format("messages[{}].role must be user or assistant", index));
  }
  if (message.supersedes_id) {
    KELVARIN_TRY_STATUS(validate_identifier(*message.supersedes_id, "supersedes_id"));
  }
  // An absent time passes. The bounds are those of memory_timestamp_text, so a time accepted here
  // is not out of range there.
  if (message.timestamp &&
      (*message.timestamp < kMinTimestampMs || *message.timestamp > kMaxTimestampMs)) {
    return invalid(fmt::format("messages[{}].{} must be a valid Unix timestamp in milliseconds",
                               index, "timestamp"));
  }
  return {};
}

Status validate_add_request(const AddRequest& request) {
  KELVARIN_TRY_STATUS(validate_identifier(request.request_id, "request_id"));
  KELVARIN_TRY_STATUS(validate_identifier(request.user_id, "user_id"));
  KELVARIN_TRY_STATUS(validate_identifier(request.session_id, "session_id"));
  if (request.messages.empty()) return invalid("messages must not be empty");
  // Checked before the loop, which bounds the number of messages examined.
  if (request.messages.size() > kMaxMessagesPerRequest) {
    return invalid(fmt::format("messages must contain at most {} items", kMaxMessagesPerRequest));
  }
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    KELVARIN_TRY_STATUS(validate_message(i, request.messages[i]));
  }
  return {};
}

std::string memory_document_id(std::string_view user_id, std::string_view request_id,
                               std::uint64_t index) {
  // The zero byte ends the domain text; each id is preceded by its length, so ("ab", "c") and
  // ("a", "bc") hash differently.
  static constexpr std::string_view kDomain("vostrel:memory:v2\0", 18);
  std::string input;
  // The 24 bytes are the three 8-byte numbers: two lengths and the index.
  input.reserve(kDomain.size() + 24 + user_id.size() + request_id.size());
  input += kDomain;
  append_u64_big_endian(input, user_id.size());
  input += user_id;
  append_u64_big_endian(input, request_id.size());
  input += request_id;
  append_u64_big_endian(input, index);
  return "doc:memory:v2:" + common::hash::sha256_hex(input);
}

Result<std::string> request_fingerprint(std::string_view session_id,
                                        std::span<const Message> messages) {
  std::string text;
  text += '[';
  // Escaping keeps a quote or comma in the session id from being read as the end of the string, so
  // two different requests cannot produce the same text.
  common::json::append_escaped(text, session_id);
  text += ',';
  append_json(text, messages);
  text += ']';
  return "v2:" + common::hash::sha256_hex(text);
}

bool stored_fingerprint_needs_group(std::string_view stored) {
  // The older form is a JSON list and cannot begin with "v2:", so the prefix alone tells the two
  // apart.
  return !stored.starts_with("v2:");
}

std::optional<std::string> stored_request_fingerprint(std::string_view stored,
                                                      const std::optional<std::string>& group) {
  if (!stored_fingerprint_needs_group(stored)) return std::string(stored);
  if (!group) return std::nullopt;
  // Parsing and writing the list again gives it the current key order and spacing; hashing the
  // stored text directly would not match a retry of the same request.
  auto messages = messages_from_json(stored);
  if (!messages.ok()) return std::nullopt;
  auto fingerprint = request_fingerprint(*group, *messages);
  if (!fingerprint.ok()) return std::nullopt;
  return std::move(fingerprint).value();
}

std::optional<std::string> memory_timestamp_text(std::int64_t ms) {
  if (ms < kMinTimestampMs || ms > kMaxTimestampMs) return std::nullopt;
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t days = ms / kMsPerDay;
  std::int64_t in_day = ms % kMsPerDay;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1500,
  // day 0 and -1500 become day -1 and 86398500, which prints as 23:59:58.500 on 1969-12-31.
  if (in_day < 0) {
    in_day += kMsPerDay;
    --days;
  }
  const std::optional<common::date::Date> date = common::date::Date::from_day_number(days);
  if (!date) return std::nullopt;
  const std::int64_t millis = in_day % 1000;
  const std::int64_t seconds = in_day / 1000;
  std::string text = fmt::format("{}T{:02}:{:02}:{:02}", date->to_string(), seconds / 3600,
                                 seconds / 60 % 60, seconds % 60);
  if (millis != 0) text += fmt::format(".{:03}", millis);
  text += "+00:00";
  return text;
}

}  // namespace kelvarin::records::memory_api
