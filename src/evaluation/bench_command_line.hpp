// The command lines of the benchmark programs: long options described by a table, read by the
// parser library of the kelvarin command line and in its manner. "-h" or "--help" prints the help
// and ends with status 0, whatever else is given; a usage error prints the parser's message and
// "Run with --help for more information." and ends with status 2. This module is the only one of
// the programs that includes the parser library (slow to compile; its exceptions end here).
//
//   const bench_command_line::CommandSpec kCommand = {...};
//   auto parsed = bench_command_line::parse(kCommand, argv);
//   if (auto* exit = std::get_if<bench_command_line::ParseExit>(&parsed)) return finish(*exit);
//   const bench_command_line::Values& values = std::get<bench_command_line::Values>(parsed);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executables/program_result.hpp"

namespace kelvarin::evaluation::bench_command_line {

enum class ValueKind : std::uint8_t {
  kText,
  kDecimal,      // an unsigned decimal, as the kelvarin command line reads numbers
  kDecimalList,  // such decimals separated by commas ("5,2"); an empty piece is refused
  kChoice,       // one of `choices`
  kFlag,         // a switch without a value: given, its values hold one entry
};

struct OptionSpec {
  std::string_view name = {};        // "--k"
  std::string_view value_name = {};  // "KS"
  std::string_view help = {};
  ValueKind kind = ValueKind::kText;
  std::vector<std::string_view> choices = {};
  bool required = false;
  // Each occurrence adds a value; otherwise a second occurrence is a usage error.
  bool repeatable = false;
};

struct CommandSpec {
  std::string_view name = {};  // in the usage line
  std::string_view about = {};
  std::vector<OptionSpec> options = {};
  std::size_t column_width = 24;  // of the option column of the help
};

// What the command line asks for instead of a run: the help (status 0, `out` for standard output)
// or a usage error (status 2, `err` for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Per option of the spec, in its order, the values given in command-line order (none when the
// option was not given).
using Values = std::vector<std::vector<std::string>>;

// Parses the argument vector (element 0 the program path).
std::variant<Values, ParseExit> parse(const CommandSpec& command,
                                      const std::vector<std::string>& argv);

// The help: about text, usage line and the options, ending with one line feed.
std::string help_text(const CommandSpec& command);

// Prints the exit's texts and gives its status.
ProgramResult finish(const ParseExit& exit);

// The number a kDecimal option's value (already accepted by parse) stands for.
std::uint64_t decimal_value(std::string_view text);

// The numbers of every value of a kDecimalList option (already accepted by parse), in order.
std::vector<std::uint64_t> decimal_list(const std::vector<std::string>& values);

}  // namespace kelvarin::evaluation::bench_command_line
