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

// What parse_with_cli11 gives for the plain argument vectors that agents' commands use, read
// without building the CLI11 application (hundreds of options: milliseconds at every start of a
// hook): each argument after the program path a long option of the table given at most once, a
// switch alone, a value after its option ("--name value") or joined to it ("--name=value"), every
// value non-empty, not beginning with "-" and without a problem. Absent for any other vector
// (positional arguments, short or repeated options, the conflicting pair, a value in doubt),
// which is then CLI11's to read and, when it is wrong, to word the error.
std::optional<std::vector<std::optional<std::string>>> parse_plain(
    const std::vector<std::string>& argv);

// The parser's help text, `program_name` in its usage line.
std::string cli11_help(std::string_view program_name);

}  // namespace kelvarin::cli
