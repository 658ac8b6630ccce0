/*
 * Turns the process arguments into the Args record that the engine runs on. Command words are
 * first rewritten into plain long flags, so the CLI11 parser sees flags and a positional; the
 * parsed texts are then converted field by field. The option table, expanded from
 * KELVARIN_CLI_OPTIONS, drives parser building, the value checks and the final read, which pair up
 * by position, so a row index must mean the same option in each. Help, version and usage errors
 * travel back from parse_arguments as a ParseExit, and parse is the place that prints one and ends
 * the process.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "engine/run.hpp"
#include "executables.hpp"

namespace kelvarin::cli {

// ---- the argument rewriter
// -------------------------------------------------------------------------

void replace_option(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name) {
  for (std::string& arg : argv) {
    std::string_view a = arg;
    if (a == old_name) {
      // Both spellings of an option are handled. With "--count" to "--result-count", "--count" is
      // replaced whole and "--count=5" becomes "--result-count=5", while "--counter=5" stays
      // because the character after the old name must be '='.
      arg = std::string(new_name);
    } else if (a.size() > old_name.size() && a.substr(0, old_name.size()) == old_name &&
               a[old_name.size()] == '=') {
      arg = std::string(new_name) + std::string(a.substr(old_name.size()));
    }
  }
}

// Matches the whole element only; a switch written with "=value" is left as typed.
void replace_switch(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name) {
  for (std::string& arg : argv) {
    if (arg == old_name) arg = std::string(new_name);
  }
}

namespace {

constexpr std::string_view kProviderVerbs[] = {"install",   "setup", "serve",     "verify",
                                               "uninstall", "hook",  "statusline"};

// Gate for command_kind, which has no answer for a word outside this list.
bool is_provider_verb(std::string_view word) {
  for (std::string_view verb : kProviderVerbs) {
    if (verb == word) return true;
  }
  return false;
}

// The enumerators index ProviderCommands::flags, so their order must match the order of the flags
// in every kProviders row; kKindCount sizes that array.
enum CommandKind { kInstall, kServe, kVerify, kUninstall, kHook, kStatusline, kKindCount };

CommandKind command_kind(std::string_view verb) {
  if (verb == "install" || verb == "setup") return kInstall;
  if (verb == "serve") return kServe;
  if (verb == "verify") return kVerify;
  if (verb == "uninstall") return kUninstall;
  if (verb == "hook") return kHook;
  // Everything not matched above lands here, so callers must have checked is_provider_verb first.
  // A verb added to kProviderVerbs without its own line here would be taken for statusline.
  return kStatusline;
}

// The six generic provider options, in the order of ProviderCommands::generic_options.
constexpr std::string_view kGenericProviderOptions[] = {
    "--provider-config",    "--provider-settings",   "--provider-skills-dir",
    "--provider-hooks-dir", "--provider-plugin-dir", "--force-skill"};

// One agent's flag per command kind (empty: unsupported) and its own name for each generic
// provider option (empty: the generic name stays).
struct ProviderCommands {
  // The agent's name and an optional second spelling, empty when there is none.
  std::string_view words[2];
  std::string_view flags[kKindCount];
  // Parallel to kGenericProviderOptions: entry i is this agent's name for generic option i.
  std::string_view generic_options[6];
};

// An empty flag makes the verb unsupported for that agent: "uninstall gemini" finds "" and is
// reported as an unsupported provider command. The provider lines of kAfterHelp repeat by hand
// which agents have uninstall and statusline, so they must change together with these rows.
constexpr ProviderCommands kProviders[] = {
    {{"claude", ""},
     {"--claude-code-install", "--claude-code-serve", "--claude-code-verify-mcp",
      "--claude-code-uninstall", "--claude-code-hook", "--claude-code-statusline"},
     {"--claude-code-config", "--claude-code-settings", "", "", "", ""}},
    {{"codex", ""},
     {"--codex-install", "--codex-serve", "--codex-verify-mcp", "--codex-uninstall", "--codex-hook",
      "--codex-statusline"},
     {"--codex-config", "--codex-settings", "", "", "", ""}},
    {{"gemini", "gemini-cli"},
     {"--gemini-cli-install", "--gemini-cli-serve", "--gemini-cli-verify-mcp", "",
      "--gemini-cli-hook", ""},
     {"--gemini-cli-config", "--gemini-cli-settings", "", "", "", ""}},
    {{"agy", ""},
     {"--agy-install", "--agy-serve", "--agy-verify-mcp", "", "--agy-hook", ""},
     {"--agy-config", "--agy-settings", "", "", "", "--agy-force-skill"}},
    {{"dovi", ""},
     {"--dovi-install", "--dovi-serve", "--dovi-verify-mcp", "", "--dovi-hook", ""},
     {"--dovi-config", "--dovi-config", "", "", "", ""}},
    {{"openclaw", ""},
     {"--openclaw-install", "--openclaw-serve", "--openclaw-verify-mcp", "", "--openclaw-hook", ""},
     {"--openclaw-config", "", "--openclaw-skill-dir", "--openclaw-hooks-dir",
      "--openclaw-plugin-dir", "--openclaw-force-skill"}},
    {{"hermes", ""},
     {"--hermes-install", "--hermes-serve", "--hermes-verify-mcp", "", "", ""},
     {"--hermes-config", "", "--hermes-skill-dir", "", "", "--hermes-force-skill"}},
    {{"jix-runtime", "quorel-runtime"},
     {"--jix-runtime-install", "--jix-runtime-serve", "", "", "--jix-runtime-hook", ""},
     {"--jix-runtime-config", "--jix-runtime-config", "", "", "", ""}},
};

const ProviderCommands* find_provider(std::string_view word) {
  for (const ProviderCommands& p : kProviders) {
    // The emptiness test keeps an empty argument from matching the unused second word of a row.
    // The returned pointer refers to the static table, so it stays valid.
    if (p.words[0] == word || (!p.words[1].empty() && p.words[1] == word)) return &p;
  }
  return nullptr;
}

// Reduces the command line to the program name plus "--unknown-command <value>", dropping
// everything else the user typed. It needs at least one element in argv, and takes the value as
// its own string because argv is usually being moved in the same call.
std::vector<std::string> unknown_command(std::vector<std::string> argv, std::string value) {
  argv.resize(1);
  argv.push_back("--unknown-command");
  argv.push_back(std::move(value));
  return argv;
}

// Replaces elements 1 and 2 by one flag.
void replace_first_two(std::vector<std::string>& argv, std::string_view flag) {
  // Needs at least three elements; the callers check that. For example {kelvarin, export, graph,
  // json} becomes {kelvarin, --export-graph, json}, so the words after the command keep their
  // order.
  argv[1] = std::string(flag);
  argv.erase(argv.begin() + 2);
}

// Shared by "session replay" and "session promote", whose short option names are too general to be
// used as the real flags.
void replace_session_options(std::vector<std::string>& argv) {
  replace_option(argv, "--provider", "--session-provider");
  replace_option(argv, "--root", "--session-root");
  replace_switch(argv, "--enable-kelvarin", "--replay-enable-kelvarin");
  replace_switch(argv, "--disable-kelvarin", "--replay-disable-kelvarin");
}

// The project command words. Returns true when a row applied.
bool rewrite_project_command(std::vector<std::string>& argv, const std::string& word) {
  // The second word is copied before any row edits argv, since replace_first_two erases that
  // element.
  const bool has_second = argv.size() >= 3;
  const std::string second = has_second ? argv[2] : std::string();
  if (word == "query" || word == "context") {
    argv[1] = word == "query" ? "--query" : "--llm-context";
    replace_option(argv, "--count", "--result-count");
  } else if (word == "recall" && has_second && second == "serve") {
    // This row must come before the plain "recall" row, which would otherwise treat "serve" as the
    // text to recall.
    replace_first_two(argv, "--recall-server");
  } else if (word == "recall") {
    argv[1] = "--recall";
    replace_option(argv, "--count", "--result-count");
  } else if (word == "index") {
    argv[1] = "--index";
    replace_switch(argv, "--redacted", "--index-redacted");
  } else if (word == "status" || word == "info") {
    argv[1] = "--status";
  } else if (word == "review") {
    argv[1] = "--review";
  } else if (word == "analyze") {
    argv[1] = "--analyze";
  } else if (word == "inspect-index") {
    argv[1] = "--inspect-index";
    replace_option(argv, "--view", "--inspect-view");
  } else if (word == "help") {
    // Drops every further argument, so "help query" prints the same general help as "help".
    argv.resize(2);
    argv[1] = "--help";
  } else if (word == "export" && has_second && second == "graph") {
    replace_first_two(argv, "--export-graph");
    replace_option(argv, "--output", "--graph-out");
    replace_option(argv, "--level", "--graph-level");
  } else if (word == "export" && has_second && second == "ontology") {
    replace_first_two(argv, "--export-ontology");
    replace_option(argv, "--output", "--ontology-out");
  } else if (word == "session" && has_second && (second == "replay" || second == "promote")) {
    replace_first_two(argv, second == "replay" ? "--replay-session" : "--promote-session");
    replace_session_options(argv);
  } else {
    // "export" or "session" with a missing or different second word also ends here. argv is still
    // untouched, and rewrite_arguments then reports the first word alone as the unknown command.
    return false;
  }
  return true;
}

// Expects the verb in argv[1], already checked by the caller. It looks up the agent in argv[2],
// folds both words into that agent's flag and then renames the generic options to the agent's own.
std::vector<std::string> rewrite_provider_command(std::vector<std::string> argv) {
  if (argv.size() == 2) return unknown_command(std::move(argv), "provider is required");
  // Copies rather than views, because argv is moved or overwritten below while both words are
  // still needed for the lookup and the error text.
  const std::string verb = argv[1];
  const std::string provider_word = argv[2];
  const ProviderCommands* provider = find_provider(provider_word);
  std::string_view flag = provider ? provider->flags[command_kind(verb)] : std::string_view();
  // An unknown agent and a known agent without this verb both give an empty flag and share one
  // error. Past this point provider is not null, which the loop below relies on.
  if (flag.empty()) {
    return unknown_command(std::move(argv),
                           fmt::format("unsupported provider command: {} {}", verb, provider_word));
  }
  replace_first_two(argv, flag);
  for (std::string& arg : argv) {
    const size_t eq = arg.find('=');
    // With no '=' eq is npos, and substr then yields the whole argument as the name. For codex,
    // "--provider-config=a.toml" splits into the name and "=a.toml" and becomes
    // "--codex-config=a.toml".
    std::string_view name = std::string_view(arg).substr(0, eq);
    for (size_t i = 0; i < std::size(kGenericProviderOptions); ++i) {
      std::string_view own = provider->generic_options[i];
      // An agent without its own name for the option keeps the generic spelling, which goes on to
      // the parser unchanged.
      if (name != kGenericProviderOptions[i] || own.empty()) continue;
      arg = eq == std::string::npos ? std::string(own) : std::string(own) + arg.substr(eq);
      // The loop must stop here: name is a view into the text that arg held before the assignment.
      break;
    }
  }
  replace_option(argv, "--timeout", "--mcp-timeout-ms");
  return argv;
}

}  // namespace

// Tries the project words first, then plain flags, then provider verbs; any other first word
// becomes an unknown command. A command line that already starts with a flag passes through with
// only "--view" renamed.
std::vector<std::string> rewrite_arguments(std::vector<std::string> argv) {
  if (argv.size() < 2) return argv;
  const std::string word = argv[1];
  if (!rewrite_project_command(argv, word)) {
    // Applied before the flag test so that the short "--view" also works next to the plain
    // "--inspect-index" flag, not just after the command word.
    replace_option(argv, "--view", "--inspect-view");
    if (!word.empty() && word[0] == '-') return argv;
    if (!is_provider_verb(word)) return unknown_command(std::move(argv), word);
  }
  // A project row leaves a "--" flag in argv[1], so after a successful project rewrite this test
  // fails and the result is returned as it is.
  if (argv.size() >= 2 && is_provider_verb(argv[1])) {
    return rewrite_provider_command(std::move(argv));
  }
  return argv;
}

// ---- the option table
// ----------------------------------------------------------------------------

namespace {

// Decides how an option is registered and how its text is converted. Switch takes no value, Path
// is the positional, and the Opt kinds may be absent without a default. Count fills a size_t,
// while Number and OptNumber fill a 64-bit value.
enum class Kind { Switch, Path, Text, OptText, Count, Number, OptNumber, Choice, OptChoice };

// Hidden rows are left out of the help but are parsed like the others.
enum class Visibility { Shown, Hidden };

// One entry of the option table. Its index is also the index of the matching CLI::Option in
// Parser::options.
struct OptionRow {
  std::string field;
  Kind kind;
  std::string long_name;   // "--result-count"; empty for the positional
  std::string value_name;  // "RESULT_COUNT"
  std::optional<std::string> default_text;
  std::string help;
  Visibility visibility;
  std::string alias;                 // "--simplifed"; empty when there is none
  std::vector<std::string> choices;  // the possible values of a choice, in order
};

// For a type that is not an enum the list is empty, and build_parser then attaches no choice
// check.
template <typename T>
std::vector<std::string> choice_names() {
  if constexpr (std::is_enum_v<T>) {
    std::vector<std::string> names;
    for (const auto& v : possible_values<T>())
      names.emplace_back(v.name);
    return names;
  } else {
    return {};
  }
}

// nullptr in the table means no default. It needs its own overload, since it would otherwise
// convert to const char* and a string would be built from a null pointer.
std::optional<std::string> default_text(std::nullptr_t) {
  return std::nullopt;
}
std::optional<std::string> default_text(const char* text) {
  return std::string(text);
}
// Catches the true or false of a switch, which is read by its presence. Without this overload a
// bool would promote to int and turn into the text "0" or "1".
std::optional<std::string> default_text(bool) {
  return std::nullopt;
}
// Numeric defaults are rendered as decimal text once, when the table is built, and then converted
// like a typed value.
std::optional<std::string> default_text(int value) {
  return fmt::format("{}", value);
}

// Derives the flag from the field name, so "result_count" gives "--result-count" and renaming a
// field renames its option. Aliases go through here too, so the table holds them without dashes.
std::string option_name(std::string_view field) {
  std::string name = "--";
  for (char c : field)
    name.push_back(c == '_' ? '-' : c);
  return name;
}

// Only a to z are changed, independent of the locale; underscores stay, as in "RESULT_COUNT".
std::string upper_name(std::string_view field) {
  std::string name;
  for (char c : field)
    name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

// Each table entry expands to "+1", so the whole table after a leading 0 becomes a constant sum
// that the compiler can check.
#define KELVARIN_CLI_COUNT_(field, kind, T, def, vis, alias, help) +1
#define KELVARIN_CLI_COUNT_HELP_(field, kind, T, def, vis, alias, help) \
  +(std::string_view(help).empty() ? 0 : 1)
// Adding or removing an option breaks the build until this number is changed as well; the next
// check does the same for entries with a help text.
static_assert(0 KELVARIN_CLI_OPTIONS(KELVARIN_CLI_COUNT_) == 113, "one field per argument");
static_assert(0 KELVARIN_CLI_OPTIONS(KELVARIN_CLI_COUNT_HELP_) == 33, "33 arguments carry a help");
#undef KELVARIN_CLI_COUNT_
#undef KELVARIN_CLI_COUNT_HELP_

// The table is built once per process; building the parser twice reuses its texts.
const std::vector<OptionRow>& option_rows() {
  // A function-local static is initialized once, even with concurrent first calls, and lives until
  // the process ends, so references to the rows stay valid.
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> out;
// The positional gets an empty long name, which keeps it from being registered or looked up as a
// "--" option.
#define KELVARIN_CLI_ROW_(field, kind, T, def, vis, alias, help)                                   \
  out.push_back(OptionRow{#field, Kind::kind, Kind::kind == Kind::Path ? "" : option_name(#field), \
                          upper_name(#field), default_text(def), help, Visibility::vis,            \
                          std::string_view(alias).empty() ? "" : option_name(alias),               \
                          choice_names<T>()});
    KELVARIN_CLI_OPTIONS(KELVARIN_CLI_ROW_)
#undef KELVARIN_CLI_ROW_
    return out;
  }();
  return rows;
}

bool takes_value(Kind kind) {
  // Path has a value too, but no flag in front of it, so check_values must not expect one.
  return kind != Kind::Switch && kind != Kind::Path;
}

bool is_decimal_kind(Kind kind) {
  return kind == Kind::Count || kind == Kind::Number || kind == Kind::OptNumber;
}

// Strict decimal: an optional "+" and then only the digits 0-9; the largest value is the largest
// unsigned 64-bit integer.
Result<std::uint64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  // At most one "+" is removed: "+7" is 7, "++7" fails at the second sign, and a lone "+" is
  // refused as empty.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::format("'{}' is not a decimal number", text);
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return Error::format("'{}' is not a decimal number (digits 0-9, optionally after '+')", text);
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, the digit 5 passes and gives exactly the maximum 18446744073709551615,
    // while for the digit 6 the limit drops to 1844674407370955160 and the text is refused.
    if (value > (kMax - d) / 10) {
      return Error::format("'{}' is too large (the largest value is {})", text, kMax);
    }
    value = value * 10 + d;
  }
  return value;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// CLI11 reads an empty string from a validator as acceptance and any other text as the error
// message. The text itself is left unchanged; read_field converts it later.
CLI::Validator decimal_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_decimal(value);
        return parsed.ok() ? std::string() : parsed.error().message();
      },
      "", "decimal");
}

// The lambda holds its own copy of the choices, so it does not depend on the caller's vector. The
// match is exact, including upper and lower case.
CLI::Validator choice_validator(std::vector<std::string> choices) {
  return CLI::Validator(
      [choices](std::string& value) -> std::string {
        for (const std::string& c : choices) {
          if (c == value) return {};
        }
        return fmt::format("invalid value '{}'; possible values: {}", value, join(choices, ", "));
      },
      "", "choice");
}

constexpr std::string_view kAfterHelp =
    "Project commands:\n"
    "  kelvarin status [PATH]                  Show local index state; does not scan\n"
    "  kelvarin review [PATH]                  Run project lint checks\n"
    "  kelvarin analyze [PATH]                 Analyze project structure\n"
    "  kelvarin index [PATH] [--redacted]     Build or refresh the project index\n"
    "  kelvarin query <TEXT> [PATH] [--count N]\n"
    "  kelvarin context <TEXT> [PATH]          Prepare context for an LLM\n"
    "  kelvarin recall <TEXT> [PATH] [--count N]\n"
    "  kelvarin recall serve [PATH]            Serve recall requests over stdin/stdout\n"
    "  kelvarin inspect-index <PATH> [--view VIEW]\n"
    "  kelvarin session promote <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin session replay <ID> [--provider PROVIDER] [--root PATH]\n"
    "  kelvarin export graph <FORMAT> [PATH] [--output FILE] [--level LEVEL]\n"
    "  kelvarin export ontology [PATH] [--output FILE]\n"
    "\n"
    "Provider commands:\n"
    "  kelvarin install <provider> [PATH]\n"
    "  kelvarin serve <provider> [PATH]\n"
    "  kelvarin verify <provider> [PATH]\n"
    "  kelvarin uninstall <provider> [PATH]\n"
    "  kelvarin hook <provider> <event> [PATH]\n"
    "  kelvarin statusline <claude|codex> [PATH]\n"
    "\n"
    "Provider options: --provider-config, --provider-settings, --provider-skills-dir,\n"
    "--provider-hooks-dir, --provider-plugin-dir, --force-skill, --timeout.\n"
    "Uninstall is supported for: claude, codex. Providers: claude, codex, gemini, agy, dovi, "
    "openclaw, hermes, jix-runtime.";

std::string version_text() {
  return fmt::format("kelvarin {}", KELVARIN_VERSION);
}

// Marks hidden options for HelpFormatter, which filters by this group name.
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
      // Strips whatever line ending or padding make_option left, so that each option ends in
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
  // Owns the options. The pointers below lead into this application and are valid only while it
  // lives; moving a Parser keeps them valid because the application stays at its heap address.
  std::unique_ptr<CLI::App> app;
  std::vector<CLI::Option*> options;
};

// Registers the rows in table order. Defaults are not handed to CLI11, so the validators see typed
// values only and value_text supplies the default afterwards.
Parser build_parser(std::string_view program_name) {
  Parser p;
  p.app = std::make_unique<CLI::App>("CLI arguments for the kelvarin binary",
                                     std::string(program_name));
  CLI::App& app = *p.app;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", version_text(), "Print version");
  app.footer(std::string(kAfterHelp));
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(24);
  for (const OptionRow& row : option_rows()) {
    CLI::Option* opt = nullptr;
    if (row.kind == Kind::Switch) {
      std::string names = row.long_name;
      // CLI11 takes several names for one option as a comma-separated list, so the alias sets the
      // same flag as the main name.
      if (!row.alias.empty()) names += "," + row.alias;
      opt = app.add_flag(names, row.help);
    } else if (row.kind == Kind::Path) {
      // A name without leading dashes makes CLI11 treat the option as positional.
      opt = app.add_option(row.field, row.help);
      opt->type_name(row.value_name);
    } else {
      opt = app.add_option(row.long_name, row.help);
      opt->type_name(row.value_name);
      if (is_decimal_kind(row.kind)) opt->check(decimal_validator());
      if (!row.choices.empty()) opt->check(choice_validator(row.choices));
    }
    // Not CLI11's own hiding (an empty group), which also blanks the name in its error texts.
    if (row.visibility == Visibility::Hidden) opt->group(std::string(kHiddenGroup));
    // Must happen once per row, in row order, since find and read_args pair options with rows by
    // index.
    p.options.push_back(opt);
  }
  auto find = [&](std::string_view field) -> CLI::Option* {
    const auto& rows = option_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].field == field) return p.options[i];
    }
    return nullptr;
  };
  // Giving both switches is a parse error and ends as a usage error. find returns null for an
  // unknown field and its result is used unchecked, so renaming either field in the table means
  // changing it here too.
  find("replay_disable_kelvarin")->excludes(find("replay_enable_kelvarin"));
  return p;
}

// What CLI11 would take without complaint but the command line refuses: a value written after a
// switch ("--status=yes"), and a separate value that begins with "-" ("--query -x"), which must be
// written "--query=-x" so that a forgotten value never swallows the next option.
std::optional<std::string> check_values(const std::vector<std::string>& argv) {
  // Built once from the table; std::less<> lets the sets be searched with a string_view without
  // making a string.
  static const auto names = [] {
    std::pair<std::set<std::string, std::less<>>, std::set<std::string, std::less<>>> sets;
    auto& [switches, valued] = sets;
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
    // Everything after "--" is positional, so the checks stop there.
    if (arg == "--") break;
    if (arg.substr(0, 2) != "--") continue;
    const size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = arg.substr(0, eq);
      if (switches.count(name) > 0) return fmt::format("{}: this switch takes no value", name);
      continue;
    }
    // An option this table does not know is left for CLI11 to report, as is a valued option at the
    // very end with nothing after it.
    if (valued.count(arg) == 0) continue;
    if (i + 1 < argv.size()) {
      std::string_view next = argv[i + 1];
      // In "--query --result-count 5" the text was forgotten, and this reports it instead of
      // searching for "--result-count". A lone "-" and negative numbers are refused in the same
      // way.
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

std::string program_name_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return "kelvarin";
  std::string_view path = argv[0];
  const size_t slash = path.find_last_of('/');
  // "/usr/bin/kelvarin" gives "kelvarin"; a path ending in "/" leaves nothing and falls back to
  // the default name.
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? "kelvarin" : std::string(path);
}

ParseExit usage_error(std::string_view message) {
  // Status 2 with the text meant for stderr; help and version use status 0 and stdout.
  return ParseExit{2, "", fmt::format("{}\nRun with --help for more information.\n", message)};
}

// ---- reading the record
// ----------------------------------------------------------------------------

// The text the parser holds for an option: the value given, else the default; nullopt when neither.
std::optional<std::string> value_text(const OptionRow& row, const CLI::Option* opt) {
  if (!opt->results().empty()) return opt->results().back();
  return row.default_text;
}

Error missing_required(const OptionRow& row) {
  return Error::format("the following required argument was not provided: {}", row.field);
}

// Converts one option's text into its Args field. K selects the conversion at compile time, so
// only the branch that fits the type of Field is instantiated; T is the enum type of a choice.
template <Kind K, typename T, typename Field>
Status read_field(const OptionRow& row, const CLI::Option* opt, Field& out) {
  if constexpr (K == Kind::Switch) {
    out = opt->count() > 0;
  } else {
    std::optional<std::string> text = value_text(row, opt);
    constexpr bool optional = K == Kind::OptText || K == Kind::OptNumber || K == Kind::OptChoice;
    if (!text) {
      // An absent Opt kind resets the field to its empty value, while any other kind without a
      // default is a missing argument.
      if (optional) {
        out = Field{};
        return {};
      }
      return missing_required(row);
    }
    if constexpr (K == Kind::Path || K == Kind::Text || K == Kind::OptText) {
      out = std::move(*text);
    } else if constexpr (K == Kind::Count || K == Kind::Number || K == Kind::OptNumber) {
      // Parsed here even though the validator already accepted typed values, because a default
      // text never passed through it.
      KELVARIN_ASSIGN_OR_RETURN(std::uint64_t value, parse_decimal(*text));
      if constexpr (K == Kind::Count) {
        // Can only be true where size_t is narrower than 64 bits; there the cast below would cut
        // the value.
        if (value > std::numeric_limits<std::size_t>::max()) {
          return Error::format("{}: '{}' is too large", row.long_name, *text);
        }
        out = static_cast<std::size_t>(value);
      } else {
        out = value;
      }
    } else {
      std::optional<T> value = value_from_name<T>(*text);
      if (!value) return Error::format("{}: invalid value '{}'", row.long_name, *text);
      out = *value;
    }
  }
  return {};
}

Result<Args> read_args(const Parser& parser) {
  Args args;
  const auto& rows = option_rows();
  size_t i = 0;
// The doubled parentheses keep the comma in the template arguments from splitting the macro call.
// i advances once per entry, so it stays in step with the rows, which come from the same table.
#define KELVARIN_CLI_READ_(field, kind, T, def, vis, alias, help)                           \
  KELVARIN_TRY_STATUS((read_field<Kind::kind, T>(rows[i], parser.options[i], args.field))); \
  ++i;
  KELVARIN_CLI_OPTIONS(KELVARIN_CLI_READ_)
#undef KELVARIN_CLI_READ_
  return args;
}

}  // namespace

std::string help_text(std::string_view program_name) {
  Parser parser = build_parser(program_name);
  std::string help = parser.app->help();
  // Trailing newlines are removed here so that the callers can add exactly one.
  while (!help.empty() && help.back() == '\n')
    help.pop_back();
  return help;
}

// The order matters: command words are rewritten first, then help and version are looked for, then
// values are checked, and only then does CLI11 parse. Conversion errors from read_args come out as
// the same usage error as parse errors.
ParseOutcome parse_arguments(std::vector<std::string> argv) {
  if (argv.empty()) argv.push_back("kelvarin");
  argv = rewrite_arguments(std::move(argv));
  const std::string program_name = program_name_of(argv);
  Parser parser = build_parser(program_name);
  std::vector<const char*> raw;
  raw.reserve(argv.size());
  // These pointers lead into the strings of argv, which must not change until the parse is done.
  for (const std::string& arg : argv)
    raw.push_back(arg.c_str());
  try {
    // Help and the version flag win over a refused value, as they do over every other problem.
    bool version = false;
    for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
      // Help throws at once while version is only remembered, so "-V --help" prints the help. The
      // exceptions are thrown by hand to share the handlers below with CLI11's own.
      if (argv[i] == "-h" || argv[i] == "--help") throw CLI::CallForHelp();
      version = version || argv[i] == "-V" || argv[i] == "--version";
    }
    if (version) throw CLI::CallForVersion(version_text(), 0);
    if (auto problem = check_values(argv)) return usage_error(*problem);
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(program_name) + "\n", ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  Result<Args> args = read_args(parser);
  if (!args.ok()) return usage_error(args.error().message());
  return std::move(args).value();
}

namespace {

// Writes all of `text` to `stream` and flushes it.
Status write_all(std::FILE* stream, std::string_view text, std::string_view what) {
  // The flush is part of the check: a full disk or closed pipe may show only when the buffered
  // bytes are really written. An empty text succeeds.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return Error::from_errno(errno, fmt::format("writing {}", what));
  }
  return {};
}

}  // namespace

// Returns only for a usable command line. Otherwise it writes both texts, one of which is empty,
// and exits with the stored status, so the caller needs no error path.
Args parse() {
  ParseOutcome outcome = parse_arguments(executables::process_arguments());
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  // A closed stream cannot be reported anywhere; the status still tells.
  (void)write_all(stdout, exit.out, "the help");
  (void)write_all(stderr, exit.err, "the usage error");
  std::exit(exit.status);
}

Status run() {
  // With no argument beyond the program name the help is printed and a failed write is returned as
  // the status; the engine is not started.
  if (executables::process_arguments().size() <= 1) {
    return write_all(stdout, help_text("kelvarin") + "\n", "the help");
  }
  return engine::run::run(parse());
}

}  // namespace kelvarin::cli
