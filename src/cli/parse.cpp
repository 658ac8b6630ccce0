/*
 * Takes a raw argument vector through rewriting, the help and version flags, value checks and
 * parsing, and ends with a filled `Args` or a `ParseExit`. The stages run in a fixed order, and
 * each one that yields an exit ends the parse. The quick reading is tried first, and CLI11 is
 * built only when that reading declines the vector or its values cannot be stored. Texts and exit
 * statuses are put together here, while the parsers supply only messages.
 */
#include "cli/parse.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "cli/cli11_parser.hpp"
#include "cli/option_table.hpp"
#include "cli/rewrite.hpp"

namespace kelvarin::cli {

namespace {

bool takes_value(Kind kind) {
  return kind != Kind::Switch && kind != Kind::Path;
}

// What CLI11 would take without complaint but the command line refuses: a value written after a
// switch ("--status=yes"), and a separate value that begins with "-" ("--query -x"), which must be
// written "--query=-x" so that a forgotten value never swallows the next option.
std::optional<std::string> check_values(const std::vector<std::string>& argv) {
  static const auto names = [] {
    std::pair<std::set<std::string, std::less<>>, std::set<std::string, std::less<>>> sets;
    auto& [switches, valued] = sets;
    // These two are not rows of the table, so they are added by hand.
    switches = {"--help", "--version"};
    for (const OptionRow& row : option_rows()) {
      if (row.kind == Kind::Switch) {
        switches.insert(row.long_name);
        if (!row.alias.empty()) switches.insert(row.alias);
      } else if (takes_value(row.kind)) {
        valued.insert(row.long_name);
      }
    }
    return sets;
  }();
  const auto& [switches, valued] = names;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // Everything after a bare "--" is positional.
    if (arg == "--") break;
    if (arg.substr(0, 2) != "--") continue;
    const size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = arg.substr(0, eq);
      if (switches.count(name) > 0) return fmt::format("{}: this switch takes no value", name);
      // A joined value may begin with "-", so "--query=-x" passes.
      continue;
    }
    // Unknown names are not reported here; the parser that runs later words that error.
    if (valued.count(arg) == 0) continue;
    if (i + 1 < argv.size()) {
      std::string_view next = argv[i + 1];
      // Refuses a lone "-" and a negative number such as "-5" too. An empty value is let through.
      if (!next.empty() && next.front() == '-') {
        return fmt::format(
            "{0}: a value is required; '{1}' begins with '-' and is not taken as the value (write "
            "{0}={1} if it is)",
            arg, next);
      }
      ++i;  // the value
    }
  }
  return std::nullopt;
}

// "/usr/bin/kelvarin" gives "kelvarin". A path that ends in a slash leaves nothing, so the fixed
// name is used.
std::string program_name_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return "kelvarin";
  std::string_view path = argv[0];
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? "kelvarin" : std::string(path);
}

ParseExit help_exit(std::string_view program_name) {
  return ParseExit{0, help_text(program_name) + "\n", "", ParseExit::Reason::Help};
}

ParseExit version_exit(std::string text) {
  return ParseExit{0, std::move(text) + "\n", "", ParseExit::Reason::Version};
}

ParseExit usage_error(std::string_view message) {
  return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", message),
                   ParseExit::Reason::UsageError};
}

}  // namespace

std::string help_text(std::string_view program_name) {
  std::string help = cli11_help(program_name);
  // Trailing newlines go because `help_exit` adds its own one.
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help;
}

ParseOutcome parse(std::vector<std::string> argv) {
  // Later steps need element 0 to exist.
  if (argv.empty()) argv.push_back("kelvarin");
  // Comes before the flag scan, so that the word "help", rewritten to "--help", is found by it.
  argv = rewrite_arguments(std::move(argv));
  const std::string program_name = program_name_of(argv);
  // Help and the version flag win over every problem of the command line, help over the version.
  bool version = false;
  // Looks at every argument before "--" without regard to its role, so "--query -h" shows help
  // instead of a missing value.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "-h" || argv[i] == "--help") return help_exit(program_name);
    // Only remembered, because a later "--help" must still win: "--version --help" prints the
    // help.
    version = version || argv[i] == "-V" || argv[i] == "--version";
  }
  if (version) return version_exit(version_text());
  // Must come before CLI11, which would accept these forms.
  if (auto problem = check_values(argv)) return usage_error(*problem);
  if (std::optional<std::vector<std::optional<std::string>>> given = parse_plain(argv)) {
    Result<Args> args = read_args(*given);
    if (args.ok()) return std::move(args).value();
    // The reading's error is CLI11's to word, as for any other vector.
  }
  Cli11Result parsed = parse_with_cli11(argv, program_name);
  switch (parsed.outcome) {
    case Cli11Result::Outcome::Parsed:
      break;
    case Cli11Result::Outcome::Help:
      return help_exit(program_name);
    case Cli11Result::Outcome::Version:
      return version_exit(std::move(parsed.message));
    case Cli11Result::Outcome::UsageError:
      return usage_error(parsed.message);
  }
  // Can still fail after a successful parse, for instance when a required option has neither a
  // value nor a default.
  Result<Args> args = read_args(parsed.given);
  if (!args.ok()) return usage_error(args.error().message());
  return std::move(args).value();
}

}  // namespace kelvarin::cli
