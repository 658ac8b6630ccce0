/*
 * Turns an argument vector into one optional text per row of the option table, either through a
 * CLI11 application built from that table or through a cheaper direct reading. Both readings
 * return a vector indexed like `option_rows()`, which is the order `read_args` expects. Help, the
 * version and usage errors leave CLI11 as exceptions and are turned into an outcome and a message
 * here. Values are checked by `value_problem` in both readings, so they agree on what a count or a
 * choice accepts.
 */
#include "cli/cli11_parser.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <unordered_map>
#include <utility>

#include "cli/option_table.hpp"

namespace kelvarin::cli {

namespace {

// `build_parser` puts hidden rows into this group and `HelpFormatter` leaves the group out, so
// both must use the same name.
constexpr std::string_view kHiddenGroup = "hidden";

// The help layout: about text, usage line, the visible options, then the after-help lines.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out = app->get_description() + "\n\nUsage: " + name + " [OPTIONS]";
    for (const CLI::Option* opt :
         app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      out += " [" + opt->get_type_name() + "]";
    }
    out += "\n\nOptions:\n";
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) {
           return o->nonpositional() && o->get_group() != kHiddenGroup;
         })) {
      std::string line = make_option(opt, false);
      // The trailing line ends of CLI11's option text are cut so that each option ends with
      // exactly one newline.
      while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
      out += line + "\n";
    }
    return out + "\n" + app->get_footer() + "\n";
  }
};

// The parser for one parse: the CLI11 application and its options in table order.
struct Parser {
  // Owns every option that `options` points to. The application lives on the heap, so moving a
  // `Parser` leaves those pointers valid.
  std::unique_ptr<CLI::App> app;
  // Entry i belongs to row i of `option_rows()`; lookups and the reading of results rely on this.
  std::vector<CLI::Option*> options;
};

// Finds the row by its field name and returns the option at the same index, so `options` must
// already be filled. Null when no row has that field.
CLI::Option* option_of(const Parser& parser, std::string_view field) {
  const std::vector<OptionRow>& rows = option_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].field == field) return parser.options[i];
  }
  return nullptr;
}

Parser build_parser(std::string_view program_name) {
  Parser p;
  p.app = std::make_unique<CLI::App>(std::string(about_text()), std::string(program_name));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", version_text(), "Print version");
  app.footer(std::string(after_help_text()));
  app.formatter(std::make_shared<HelpFormatter>());
  // Must follow the call that installs the formatter, because the width is set on the formatter
  // currently held by the application.
  app.get_formatter()->column_width(24);
  for (const OptionRow& row : option_rows()) {
    CLI::Option* opt = nullptr;
    if (row.kind == Kind::Switch) {
      std::string names = row.long_name;
      // CLI11 splits the names at the comma, so the long name and the alias count as one flag.
      if (!row.alias.empty()) names += "," + row.alias;
      opt = app.add_flag(names, row.help);
    } else if (row.kind == Kind::Path) {
      // A name without leading dashes makes a positional argument in CLI11.
      opt = app.add_option(row.field, row.help);
      opt->type_name(row.value_name);
    } else {
      opt = app.add_option(row.long_name, row.help);
      opt->type_name(row.value_name);
      const bool decimal =
          row.kind == Kind::Count || row.kind == Kind::Number || row.kind == Kind::OptNumber;
      if (decimal || !row.choices.empty()) {
        // The lambda keeps a reference to the row, which is valid because the rows are static.
        // CLI11 takes an empty return as accepted and any other text as the error.
        opt->check(CLI::Validator(
            [&row](std::string& value) -> std::string { return value_problem(row, value); }, "",
            decimal ? "decimal" : "choice"));
      }
    }
    // Not CLI11's own hiding (an empty group), which also blanks the name in its error texts.
    if (row.visibility == Visibility::Hidden) opt->group(std::string(kHiddenGroup));
    // Every row adds one entry, the positional and hidden ones too, or the indexes would no longer
    // match the table.
    p.options.push_back(opt);
  }
  // Runs after the loop because both options must exist by then. Both conflicting fields must name
  // rows of the table, since the lookups are used without a null check.
  option_of(p, kConflictingFields[0])->excludes(option_of(p, kConflictingFields[1]));
  return p;
}

}  // namespace

Cli11Result parse_with_cli11(const std::vector<std::string>& argv, std::string_view program_name) {
  Parser parser = build_parser(program_name);
  // The pointers refer to the strings of `argv`, which stay unchanged during the parse.
  std::vector<const char*> raw;
  raw.reserve(argv.size());
  for (const std::string& arg : argv)
    raw.push_back(arg.c_str());
  Cli11Result result;
  // CLI11 derives its help and version exceptions from `ParseError`, so the general handler has to
  // come last or it would report them as usage errors.
  try {
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    // Flag spellings the caller does not look for itself, such as "-hV".
    result.outcome = Cli11Result::Outcome::Help;
    return result;
  } catch (const CLI::CallForVersion& e) {
    result.outcome = Cli11Result::Outcome::Version;
    result.message = e.what();
    return result;
  } catch (const CLI::ParseError& e) {
    result.outcome = Cli11Result::Outcome::UsageError;
    result.message = e.what();
    return result;
  }
  const std::vector<OptionRow>& rows = option_rows();
  result.given.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const CLI::Option* opt = parser.options[i];
    if (rows[i].kind == Kind::Switch) {
      // A switch has no value, so its presence is stored as an empty text.
      result.given.push_back(opt->count() > 0 ? std::optional<std::string>(std::string())
                                              : std::nullopt);
    } else if (!opt->results().empty()) {
      result.given.push_back(opt->results().back());
    } else {
      result.given.push_back(std::nullopt);
    }
  }
  return result;
}

std::optional<std::vector<std::optional<std::string>>> parse_plain(
    const std::vector<std::string>& argv) {
  const std::vector<OptionRow>& rows = option_rows();
  // Long name or alias to row; the rows live as long as the process.
  static const auto by_name = [&rows] {
    std::unordered_map<std::string_view, size_t> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The positional row has no long name and gets no entry.
      if (rows[i].long_name.empty()) continue;
      out.emplace(rows[i].long_name, i);
      if (!rows[i].alias.empty()) out.emplace(rows[i].alias, i);
    }
    return out;
  }();
  std::vector<std::optional<std::string>> given(rows.size());
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // The size test also turns away a bare "--".
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
    // Kept optional to tell "--name" from "--name=": the second has a joined value that is merely
    // empty.
    std::optional<std::string_view> joined;
    // Cuts at the first "=", so "--query=a=b" gives the name "--query" and the value "a=b".
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      joined = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto found = by_name.find(arg);
    // The long name and the alias lead to the same row, so giving one of each also counts as a
    // repeat.
    if (found == by_name.end() || given[found->second].has_value()) return std::nullopt;
    const OptionRow& row = rows[found->second];
    if (row.kind == Kind::Switch) {
      if (joined) return std::nullopt;
      given[found->second] = std::string();
      continue;
    }
    std::string_view value;
    if (joined) {
      value = *joined;
    } else if (i + 1 < argv.size()) {
      // Advancing `i` keeps the value from being read as the next option.
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    if (value.empty() || value.front() == '-' || !value_problem(row, value).empty()) {
      return std::nullopt;
    }
    given[found->second] = std::string(value);
  }
  // The table check alone would let the conflicting pair through, so it is counted after all
  // arguments are read.
  size_t conflicting = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool pair =
        rows[i].field == kConflictingFields[0] || rows[i].field == kConflictingFields[1];
    if (pair && given[i]) ++conflicting;
  }
  if (conflicting > 1) return std::nullopt;
  return given;
}

std::string cli11_help(std::string_view program_name) {
  return build_parser(program_name).app->help();
}

}  // namespace kelvarin::cli
