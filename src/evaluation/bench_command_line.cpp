/*
 * Turns a table of option specs into a CLI11 parser and answers with either the values of each
 * option or the texts and status to exit with. parse looks for a help request first, then builds
 * the parser, runs it and copies the results out in table order, so callers index the values by an
 * option's place in the table. Values stay text: decimals are checked during parsing and converted
 * later by decimal_value and decimal_list, which rely on that check.
 */
#include "evaluation/bench_command_line.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/option_table.hpp"

namespace kelvarin::evaluation::bench_command_line {

namespace {

// The help layout of the kelvarin command line: about text, usage line, the options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    // A command without a description starts at its usage line.
    const std::string& about = app->get_description();
    std::string out =
        (about.empty() ? "" : about + "\n\n") + "Usage: " + name + " [OPTIONS]\n\nOptions:\n";
    for (const CLI::Option* opt : app->get_options()) {
      std::string line = make_option(opt, false);
      // The option text can carry its own trailing spaces and line feeds; trimming them first
      // gives one line feed after each option.
      while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
      out += line + "\n";
    }
    return out;
  }
};

// The comma-separated pieces of a list value; an empty piece is an empty text.
std::vector<std::string_view> list_pieces(std::string_view value) {
  // "5,2" gives "5" and "2", "5," gives "5" and an empty piece, and an empty value gives one empty
  // piece. The pieces are views into the value, so its text must outlive them.
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t comma = value.find(',');
    pieces.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    value.remove_prefix(comma + 1);
  }
}

// Returns an empty text for an accepted value and the message otherwise, which is the contract of
// a CLI11 validator. In a list the first bad piece decides the message. Any kind other than the
// two decimal ones is compared with the choices, so build_parser attaches no check to kText.
std::string value_problem(const OptionSpec& option, const std::string& value) {
  if (option.kind == ValueKind::kDecimal) {
    Result<std::uint64_t> parsed = cli::parse_decimal(value);
    return parsed.ok() ? std::string() : parsed.error().message();
  }
  if (option.kind == ValueKind::kDecimalList) {
    for (const std::string_view piece : list_pieces(value)) {
      Result<std::uint64_t> parsed = cli::parse_decimal(piece);
      if (!parsed.ok()) return parsed.error().message();
    }
    return {};
  }
  for (std::string_view choice : option.choices) {
    if (choice == value) return {};
  }
  return fmt::format("invalid value '{}'; possible values: {}", value,
                     fmt::join(option.choices, ", "));
}

// The option pointers belong to the app, so they are valid for as long as it lives.
struct Parser {
  std::unique_ptr<CLI::App> app;
  std::vector<CLI::Option*> options;  // in the spec's order
};

Parser build_parser(const CommandSpec& command) {
  Parser p;
  p.app = std::make_unique<CLI::App>(std::string(command.about), std::string(command.name));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.formatter(std::make_shared<HelpFormatter>());
  // The width is set on the formatter installed just above, so the two steps cannot be swapped.
  app.get_formatter()->column_width(command.column_width);
  for (const OptionSpec& spec : command.options) {
    if (spec.kind == ValueKind::kFlag) {
      p.options.push_back(
          app.add_flag(std::string(spec.name))->description(std::string(spec.help)));
      continue;
    }
    CLI::Option* opt = app.add_option(std::string(spec.name));
    opt->description(std::string(spec.help));
    opt->type_name(std::string(spec.value_name));
    if (spec.required) opt->required();
    if (spec.repeatable) {
      // One value per occurrence, with each of them kept: "--sizes 5 --sizes 2" yields "5" and
      // "2".
      opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    if (spec.kind != ValueKind::kText) {
      // The lambda refers to the entry inside command.options, not to a copy, so the CommandSpec
      // must outlive the parser built from it.
      opt->check(CLI::Validator(
          [&spec](std::string& value) -> std::string { return value_problem(spec, value); }, "",
          spec.kind == ValueKind::kChoice ? "choice" : "decimal"));
    }
    p.options.push_back(opt);
  }
  return p;
}

ParseExit help_exit(const CommandSpec& command) {
  return ParseExit{0, help_text(command), ""};
}

}  // namespace

std::string help_text(const CommandSpec& command) {
  std::string help = build_parser(command).app->help();
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help + "\n";
}

std::variant<Values, ParseExit> parse(const CommandSpec& command,
                                      const std::vector<std::string>& argv) {
  // Help wins over every problem of the command line.
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    // The scan skips the program path and stops at "--". It compares whole arguments without
    // regard to their role, so "-h" standing where an option's value is expected asks for help
    // too.
    if (argv[i] == "-h" || argv[i] == "--help") return help_exit(command);
  }
  Parser parser = build_parser(command);
  // CLI11 wants argc and argv, so this holds pointers into argv and program, which must stay
  // unchanged until the parse is over. With an empty argv the command's name stands in for element
  // 0.
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  const std::string program(command.name);
  raw.push_back(argv.empty() ? program.c_str() : argv[0].c_str());
  for (size_t i = 1; i < argv.size(); ++i)
    raw.push_back(argv[i].c_str());
  // CallForHelp derives from ParseError, so its handler must come first; in the other order a help
  // request would end as a usage error with status 2.
  try {
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return help_exit(command);
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", e.what())};
  }
  Values values;
  values.reserve(parser.options.size());
  for (const CLI::Option* opt : parser.options)
    values.push_back(opt->results());
  return values;
}

ProgramResult finish(const ParseExit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  return exit.status;
}

std::vector<std::uint64_t> decimal_list(const std::vector<std::string>& values) {
  std::vector<std::uint64_t> numbers;
  for (const std::string& value : values) {
    // Order and repeats are kept: the values "5,2" and "5" give 5, 2, 5.
    for (const std::string_view piece : list_pieces(value))
      numbers.push_back(decimal_value(piece));
  }
  return numbers;
}

std::uint64_t decimal_value(std::string_view text) {
  Result<std::uint64_t> parsed = cli::parse_decimal(text);
  // A text that does not parse gives 0, so a value that has not passed the check in parse cannot
  // be told from a real 0.
  return parsed.ok() ? *parsed : 0;
}

}  // namespace kelvarin::evaluation::bench_command_line
