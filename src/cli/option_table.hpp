// The option table of the `kelvarin` command line as the parser is given it: one row per field of
// `Args`, in declaration order, with the texts the parser shows and the setter that stores a value
// into the record. Nothing here knows the parser library, so only the translation unit that builds
// the parser (cli/cli11_parser.cpp) pays for including it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::cli {

// Switch: bool, false unless given. Path: the positional project folder. Text and OptText: one
// value as given. Count (machine word), Number and OptNumber (64 bits): strict decimal. Choice and
// OptChoice: a value enum, matched exactly. The Opt kinds are absent when not given.
enum class Kind : std::uint8_t {
  Switch,
  Path,
  Text,
  OptText,
  Count,
  Number,
  OptNumber,
  Choice,
  OptChoice,
};

enum class Visibility : std::uint8_t { Shown, Hidden };

// Stores the option's text into its field of `args`. `text` is what the parser holds: for a switch
// present exactly when it was given; for the others the value given, else the default text; absent
// when neither.
using Setter = Status (*)(Args& args, std::optional<std::string_view> text);

struct OptionRow {
  std::string field;  // "result_count"
  Kind kind;
  std::string long_name;   // "--result-count"; empty for the positional
  std::string value_name;  // "RESULT_COUNT"
  std::optional<std::string> default_text;
  std::string help;
  Visibility visibility;
  std::string alias;                      // "--simplifed"; empty when there is none
  std::vector<std::string_view> choices;  // the possible values of a choice, in order
  Setter set;
};

// The rows in declaration order, built once per process.
const std::vector<OptionRow>& option_rows();

// The one conflict of the table: giving both options is a usage error.
inline constexpr std::string_view kConflictingFields[2] = {"replay_disable_kelvarin",
                                                           "replay_enable_kelvarin"};

std::string_view about_text();
std::string_view after_help_text();
// What the version flag prints: the command name and the version.
std::string version_text();

// Strict decimal: an optional "+" and then only the digits 0-9, at most the largest unsigned 64-bit
// integer. Errors: "'{text}' is not a decimal number", with " (digits 0-9, optionally after '+')"
// for a stray character, and "'{text}' is too large (the largest value is {max})".
Result<std::uint64_t> parse_decimal(std::string_view text);

// Why `value` is refused for `row` (a count or number that does not convert, a word that names no
// value of a choice), or an empty text when it is accepted.
std::string value_problem(const OptionRow& row, std::string_view value);

// Reads the record from what the parser holds: `given[i]` is the last value given for row i (for a
// switch: present when given), absent when the option was not given.
Result<Args> read_args(const std::vector<std::optional<std::string>>& given);

}  // namespace kelvarin::cli
