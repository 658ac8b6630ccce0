// Parsing the `kelvarin` command line: the rewritten argument vector becomes the record `Args`, or
// the parser asks for help, the version or a usage error instead. Nothing here prints or ends the
// process; the program body decides what to do with the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace kelvarin::cli {

// What the parser asks for instead of a record.
struct ParseExit {
  enum class Reason : std::uint8_t { Help, Version, UsageError };
  // The exit status: 0 after help or the version, 2 after a usage error.
  int status = 0;
  // Help or version text, for standard output.
  std::string out;
  // Usage error text with its hint, for standard error.
  std::string err;
  Reason reason = Reason::Help;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Rewrites the friendly command syntax and parses the argument vector (element 0 the program path,
// whose last component names the program in the parser's texts).
ParseOutcome parse(std::vector<std::string> argv);

// The help text, with `program_name` in its usage line.
std::string help_text(std::string_view program_name = "kelvarin");

}  // namespace kelvarin::cli
