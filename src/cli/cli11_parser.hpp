// The command-line parser library (CLI11) behind the option table. This is the one place that
// includes it: it is slow to compile, and its exceptions end here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::cli {

// What the parser made of an argument vector.
struct Cli11Result {
  enum class Outcome { Parsed, Help, Version, UsageError };
  Outcome outcome = Outcome::Parsed;
  // The usage error's text, or the version text.
  std::string message;
  // Parsed: one entry per row of `option_rows()`, the last value given (for a switch an empty text
  // when given), absent when the option was not given.
  std::vector<std::optional<std::string>> given;
};

// Parses the flat (already rewritten) argument vector; element 0 is the program path.
// `program_name` appears in the parser's texts.
Cli11Result parse_with_cli11(const std::vector<std::string>& argv, std::string_view program_name);

// The parser's help text, `program_name` in its usage line.
std::string cli11_help(std::string_view program_name);

}  // namespace kelvarin::cli
