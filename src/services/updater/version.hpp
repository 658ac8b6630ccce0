// Release version texts. A version comes from the release host and flows into the update state,
// into addresses and into the notice an agent reads, so only one strict form is accepted:
// MAJOR.MINOR.PATCH of decimal digits, an optional "-" pre-release and an optional "+" build part
// (each of ASCII letters, digits, "." and "-"), at most 64 bytes in all. Nothing else, not even a
// trailing line feed.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvarin::services::updater {

inline constexpr std::size_t kMaxVersionBytes = 64;

bool is_valid_version(std::string_view text);

// Semantic-version precedence of two valid versions: negative when `a` comes before `b`, zero
// when they rank equal, positive after. Numbers compare by value (any length); a pre-release
// comes before its release; pre-release identifiers compare one by one, numeric ones by value
// and below alphanumeric ones, which compare in ASCII order, and a shorter list of equal
// identifiers comes first; build metadata is ignored.
int compare_versions(std::string_view a, std::string_view b);

// Whether valid `candidate` ranks after valid `current`.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace kelvarin::services::updater
