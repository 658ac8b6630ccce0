/*
 * Translates the friendly command words into the flat options that the parser knows, working only
 * on the strings of the argument vector. A project command is tried first; otherwise a leading
 * option passes through and a provider verb is looked up in a table of agents. Whatever fits
 * neither becomes `--unknown-command` with a text, so this stage reports no error itself. Generic
 * option names are replaced only within the command they belong to, apart from `--view`, which is
 * also replaced when no project command matched.
 */
#include "cli/rewrite.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace kelvarin::cli {

// Handles both "--count 5" and "--count=5". The character after the name must be "=", so
// "--counter" is not mistaken for "--count". Every element is compared, including those that are
// values of other options.
void replace_option(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name) {
  for (std::string& arg : argv) {
    std::string_view a = arg;
    if (a == old_name) {
      arg = std::string(new_name);
    } else if (a.size() > old_name.size() && a.substr(0, old_name.size()) == old_name &&
               a[old_name.size()] == '=') {
      // `a` views the string being replaced, so the new text is complete before it is assigned.
      arg = std::string(new_name) + std::string(a.substr(old_name.size()));
    }
  }
}

// Matches whole arguments only; "--redacted=yes" stays as written.
void replace_switch(std::vector<std::string>& argv, std::string_view old_name,
                    std::string_view new_name) {
  for (std::string& arg : argv) {
    if (arg == old_name) arg = std::string(new_name);
  }
}

namespace {

constexpr std::string_view kProviderVerbs[] = {"install",   "setup", "serve",     "verify",
                                               "uninstall", "hook",  "statusline"};

bool is_provider_verb(std::string_view word) {
  for (std::string_view verb : kProviderVerbs) {
    if (verb == word) return true;
  }
  return false;
}

// The values index `ProviderCommands::flags`, so their order must match the columns of
// `kProviders`. `kKindCount` is the size of that array, not a command.
enum CommandKind { kInstall, kServe, kVerify, kUninstall, kHook, kStatusline, kKindCount };

// Whatever is not matched counts as "statusline", so callers must have checked the word with
// `is_provider_verb`.
CommandKind command_kind(std::string_view verb) {
  if (verb == "install" || verb == "setup") return kInstall;
  if (verb == "serve") return kServe;
  if (verb == "verify") return kVerify;
  if (verb == "uninstall") return kUninstall;
  if (verb == "hook") return kHook;
  return kStatusline;
}

// The six generic provider options, in the order of ProviderCommands::generic_options.
constexpr std::string_view kGenericProviderOptions[] = {
    "--provider-config",    "--provider-settings",   "--provider-skills-dir",
    "--provider-hooks-dir", "--provider-plugin-dir", "--force-skill"};

// One agent's flag per command kind (empty: unsupported) and its own name for each generic
// provider option (empty: the generic name stays).
struct ProviderCommands {
  // The second word is another accepted spelling, empty when there is none.
  std::string_view words[2];
  std::string_view flags[kKindCount];
  std::string_view generic_options[6];
};

// Flags stand in the order install, serve, verify, uninstall, hook, statusline. The two empty
// texts for "agy" thus mean that it has no uninstall and no statusline. Two generic options may
// share one name, as "dovi" does for its config and settings.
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
    // The emptiness test keeps an empty argument from matching a provider that has no second word.
    if (p.words[0] == word || (!p.words[1].empty() && p.words[1] == word)) return &p;
  }
  return nullptr;
}

// Keeps only the program path and drops the remaining arguments, so that none of them can raise a
// different error first.
std::vector<std::string> unknown_command(std::vector<std::string> argv, std::string value) {
  argv.resize(1);
  argv.push_back("--unknown-command");
  argv.push_back(std::move(value));
  return argv;
}

// Replaces elements 1 and 2 by one flag.
void replace_first_two(std::vector<std::string>& argv, std::string_view flag) {
  // Needs at least three elements. "export graph json" becomes "--export-graph json", with the
  // later arguments moved down by one.
  argv[1] = std::string(flag);
  argv.erase(argv.begin() + 2);
}

void replace_session_options(std::vector<std::string>& argv) {
  replace_option(argv, "--provider", "--session-provider");
  replace_option(argv, "--root", "--session-root");
  replace_switch(argv, "--enable-kelvarin", "--replay-enable-kelvarin");
  replace_switch(argv, "--disable-kelvarin", "--replay-disable-kelvarin");
}

// The project command words. Returns true when a row applied.
bool rewrite_project_command(std::vector<std::string>& argv, const std::string& word) {
  // The second word is copied because the rows below overwrite and erase elements of `argv`.
  const bool has_second = argv.size() >= 3;
  const std::string second = has_second ? argv[2] : std::string();
  if (word == "query" || word == "context") {
    argv[1] = word == "query" ? "--query" : "--llm-context";
    replace_option(argv, "--count", "--result-count");
  } else if (word == "recall" && has_second && second == "serve") {
    replace_first_two(argv, "--recall-server");
    // The folder is optional ("recall serve [PATH]") but the option needs a value.
    if (argv.size() < 3 || argv[2].starts_with('-')) argv.insert(argv.begin() + 2, ".");
  } else if (word == "recall") {
    // Tested after "recall serve", which would otherwise be read as a search for the word "serve".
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
    // Drops everything after the word, so "help query" gives the general help.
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
    // Nothing has been changed at this point. A bare "export" or "session" also ends here and
    // becomes an unknown command in the caller.
    return false;
  }
  return true;
}

std::vector<std::string> rewrite_provider_command(std::vector<std::string> argv) {
  // Callers guarantee at least two elements, so this is the case of a verb with nothing after it.
  if (argv.size() == 2) return unknown_command(std::move(argv), "provider is required");
  // Copies, because the first elements are about to be replaced and the error text needs both
  // words.
  const std::string verb = argv[1];
  const std::string provider_word = argv[2];
  const ProviderCommands* provider = find_provider(provider_word);
  // An unknown provider and a known one without this command both give an empty flag and share one
  // error. Past that check `provider` is not null.
  std::string_view flag = provider ? provider->flags[command_kind(verb)] : std::string_view();
  if (flag.empty()) {
    return unknown_command(std::move(argv),
                           fmt::format("unsupported provider command: {} {}", verb, provider_word));
  }
  replace_first_two(argv, flag);
  for (std::string& arg : argv) {
    const size_t eq = arg.find('=');
    // Without "=", `eq` is `npos` and the name is the whole argument.
    std::string_view name = std::string_view(arg).substr(0, eq);
    for (size_t i = 0; i < std::size(kGenericProviderOptions); ++i) {
      std::string_view own = provider->generic_options[i];
      // An empty entry leaves the generic name in place.
      if (name != kGenericProviderOptions[i] || own.empty()) continue;
      // For "claude", "--provider-config=x" becomes "--claude-code-config=x". The loop must stop
      // after this, because `name` still views the old text of `arg`.
      arg = eq == std::string::npos ? std::string(own) : std::string(own) + arg.substr(eq);
      break;
    }
  }
  replace_option(argv, "--timeout", "--mcp-timeout-ms");
  return argv;
}

}  // namespace

std::vector<std::string> rewrite_arguments(std::vector<std::string> argv) {
  if (argv.size() < 2) return argv;
  // A copy, since `argv[1]` is rewritten and `argv` may be moved from while the word is still
  // needed.
  const std::string word = argv[1];
  if (!rewrite_project_command(argv, word)) {
    replace_option(argv, "--view", "--inspect-view");
    // Arguments that already start with an option need no translation.
    if (!word.empty() && word[0] == '-') return argv;
    if (!is_provider_verb(word)) return unknown_command(std::move(argv), word);
  }
  // Only provider verbs get through here: a matched project command has left an option beginning
  // with "--" in `argv[1]`.
  if (argv.size() >= 2 && is_provider_verb(argv[1])) {
    return rewrite_provider_command(std::move(argv));
  }
  return argv;
}

}  // namespace kelvarin::cli
