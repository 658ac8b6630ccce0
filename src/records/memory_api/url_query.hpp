// URL queries (application/x-www-form-urlencoded) of the item and listing routes, and the number
// and boolean texts their fields take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::records::memory_api {

struct QueryPair {
  std::string key;
  std::string value;

  bool operator==(const QueryPair&) const = default;
};

// The pairs of a query in order: split at "&" (empty pieces skipped), the key ending at the first
// "=" (a pair without one has the empty value), "+" as a space, "%XX" escapes decoded to bytes
// (an invalid escape kept as written), then ill-formed UTF-8 replaced by U+FFFD.
std::vector<QueryPair> parse_query(std::string_view query);

// Appends one pair, after a "&" unless `out` is empty: ASCII letters, digits and "*-._" as they
// are, a space as "+", every other byte as "%XX" (upper-case hexadecimal).
void append_query_pair(std::string& out, std::string_view key, std::string_view value);

// An unsigned decimal number: an optional "+", then one or more ASCII digits and nothing else, at
// most 18446744073709551615. Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Exactly "true" or "false"; else "provided string was not `true` or `false`".
Result<bool> parse_bool(std::string_view text);

}  // namespace kelvarin::records::memory_api
