// Memory identifiers, request fingerprints and the checks a memory write must pass. A write must
// be safe to retry and must never silently overwrite another user's memory: every message of a
// request gets a document id derived from (user, request, position), and the request's session
// and messages are condensed into a fingerprint, so that a request id reused with other content
// is recognised. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::records::memory_api {

inline constexpr std::size_t kMaxIdentifierBytes = 256;
inline constexpr std::size_t kMaxMessagesPerRequest = 1024;
inline constexpr std::size_t kMaxContentBytes = 1048576;
// Message times from -262143-01-01T00:00:00.000Z to 262142-12-31T23:59:59.999Z, both inclusive.
inline constexpr std::int64_t kMinTimestampMs = -8334601228800000;
inline constexpr std::int64_t kMaxTimestampMs = 8210266876799999;

// An identifier a client passes in (user, session, request or memory id), under `name` in the
// messages, checked in this order: "{name} must not be empty" (nothing but White_Space),
// "{name} must be at most 256 bytes", "{name} must not contain control characters" (U+0000 to
// U+001F, U+007F to U+009F). Identifiers are never trimmed or normalised.
Status validate_identifier(std::string_view value, std::string_view name);

// The message at position `index` of a request: "messages[i].content must not be empty",
// "messages[i].content exceeds 1048576 bytes", "messages[i].role must be user or assistant", the
// supersedes_id's own identifier error (without the position), then
// "messages[i].timestamp must be a valid Unix timestamp in milliseconds". expires_at_ms is not
// checked.
Status validate_message(std::size_t index, const Message& message);

// The checks of an add request that need no store, in the memory service's order: the request,
// user and session ids, then "messages must not be empty" and "messages must contain at most 1024
// items", then each message. (The service goes on with the fingerprint and the document ids.)
Status validate_add_request(const AddRequest& request);

// The text a memory stores for a message time: the UTC date (common::date's form, so years outside
// 0000-9999 carry a sign), "T", "HH:MM:SS", ".mmm" only when the milliseconds are not zero, then
// "+00:00". Milliseconds are split by floor division: -1 is "1969-12-31T23:59:59.999+00:00".
// None outside kMinTimestampMs..kMaxTimestampMs.
std::optional<std::string> memory_timestamp_text(std::int64_t ms);

// "doc:memory:v2:" and the SHA-256 of the domain text "vostrel:memory:v2", a zero byte, then
// user_id and request_id each preceded by its length, and `index`, all lengths and the index as
// 64-bit big-endian numbers. The session and the content play no part.
std::string memory_document_id(std::string_view user_id, std::string_view request_id,
                               std::uint64_t index);

// "v2:" and the SHA-256 of the compact JSON text ["<session_id>",[<messages>]] (write.hpp's
// writer: all five keys of each message in field order). Covers the session and every field of
// every message, not the user or the request id. Never fails for these inputs.
Result<std::string> request_fingerprint(std::string_view session_id,
                                        std::span<const Message> messages);

// The fingerprint of a stored memory document (its `request_fingerprint` metadata) when a store is
// opened: a "v2:" value as it is; an older value, the request's JSON message list, recomputed with
// the document's group (its session). None when the value does not read or there is no group.
std::optional<std::string> stored_request_fingerprint(std::string_view stored,
                                                      const std::optional<std::string>& group);
// Whether stored_request_fingerprint reads the document's group for this value (an older one).
bool stored_fingerprint_needs_group(std::string_view stored);

}  // namespace kelvarin::records::memory_api
