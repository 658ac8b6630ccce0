/*
 * Feeds command lines to cli::parse and checks which of two outcomes comes back: an Args record,
 * or a ParseExit with a status and the texts for output and errors. Helpers put the program name
 * in front and unwrap the expected outcome, recording a failure that shows the arguments when the
 * other one arrives. One test also runs the plain reader and CLI11 on the same arguments and
 * compares what they collected. The remaining tests look at enum names and the help text directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli11_parser.hpp"
#include "cli/parse.hpp"

namespace kelvarin::cli {
namespace {

using Argv = std::vector<std::string>;

// Takes the vector by value, so the program name goes into a copy and the caller's case stays as
// listed. This function hides the one in the outer namespace; without the `cli::` below it would
// call itself.
ParseOutcome parse(Argv args) {
  args.insert(args.begin(), "kelvarin");
  return cli::parse(std::move(args));
}

// The record, or a test failure naming the exit.
Args parsed(const Argv& args) {
  ParseOutcome outcome = parse(args);
  if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << ::testing::PrintToString(args) << " exited " << exit->status << ": "
                  << exit->err;
    // The failure is already recorded, so a default record lets the calling test go on to its
    // other checks.
    return Args{};
  }
  return std::get<Args>(std::move(outcome));
}

// The usage error's text, or a test failure when the command line was accepted.
std::string usage_error(const Argv& args) {
  // Checks the status and the empty standard output itself, so a caller that ignores the returned
  // text still tests that the line was refused.
  ParseOutcome outcome = parse(args);
  const auto* exit = std::get_if<ParseExit>(&outcome);
  if (exit == nullptr) {
    ADD_FAILURE() << ::testing::PrintToString(args) << " was accepted";
    return {};
  }
  EXPECT_EQ(exit->status, 2) << ::testing::PrintToString(args);
  EXPECT_EQ(exit->out, "") << ::testing::PrintToString(args);
  return exit->err;
}

TEST(ParseTest, DefaultsRecord) {
  const Args args = parsed({});
  // Compares the parser's defaults with the record's own. The checks below pin the values, so
  // changing a default in both places still shows up.
  EXPECT_EQ(args, Args{});
  EXPECT_EQ(args.path, ".");
  EXPECT_EQ(args.result_count, 5u);
  EXPECT_EQ(args.graph_out, "kelvarin-graph.dot");
  EXPECT_EQ(args.ontology_out, "kelvarin-ontology.json");
  EXPECT_EQ(args.tier0_index_out, "tier0-index.json");
  EXPECT_FALSE(args.tier0_index_out_given);
  EXPECT_EQ(args.spacy_model, "en_core_web_sm");
  EXPECT_EQ(args.export_graph, std::nullopt);
  EXPECT_EQ(args.query, std::nullopt);
  EXPECT_EQ(args.config, std::nullopt);
  EXPECT_EQ(args.mcp_timeout_ms, std::nullopt);
  EXPECT_EQ(args.claude_code_hook, std::nullopt);
  EXPECT_EQ(args.llm_chunk_strategy, LlmChunkStrategy::All);
  EXPECT_EQ(args.graph_level, GraphLevel::Doc);
  EXPECT_EQ(args.tier1_ner_provider, pipeline::config::Tier1NerProvider::Spacy);
  EXPECT_EQ(args.tier1_term_ranker, pipeline::config::Tier1TermRankerKind::Yake);
  EXPECT_EQ(args.lang, text::lang::Lang::Auto);
  EXPECT_EQ(args.chunk_strategy, pipeline::config::ChunkStrategy::Heading);
  EXPECT_EQ(args.session_provider, SessionProvider::Claude);
  EXPECT_EQ(args.inspect_view, IndexInspectView::Summary);
  EXPECT_EQ(args.chunk_lines, 40u);
  EXPECT_EQ(args.chunk_overlap, 10u);
  EXPECT_EQ(args.chunk_target_tokens, 450u);
  EXPECT_EQ(args.chunk_max_tokens, 800u);
  EXPECT_EQ(args.max_bytes, 5000000u);
  EXPECT_EQ(args.max_files, 50000u);
  EXPECT_EQ(args.max_depth, 20u);
  EXPECT_EQ(args.max_total_bytes, 100000000u);
  EXPECT_EQ(args.max_config_bytes, 2000000u);
  EXPECT_FALSE(args.no_update_check || args.status || args.simplified || args.force_skill ||
               args.resident_server || args.replay_enable_kelvarin);
}

// The default fills the tier-0 output name either way; the record also says whether it was given.
TEST(ParseTest, Tier0IndexOutGiven) {
  // The second case passes the default's own text, so its value equals that of the first case and
  // only the flag tells them apart.
  const struct {
    Argv args;
    std::string value;
    bool given;
  } cases[] = {
      {{}, "tier0-index.json", false},
      {{"--tier0-index-out", "tier0-index.json"}, "tier0-index.json", true},
      {{"--tier0-index-out=out/idx", "--analyze"}, "out/idx", true},
  };
  for (const auto& c : cases) {
    const Args args = parsed(c.args);
    EXPECT_EQ(args.tier0_index_out, c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(args.tier0_index_out_given, c.given) << ::testing::PrintToString(c.args);
  }
}

// The values 9 and "chunk" differ from the defaults 5 and "doc", so a variable that got through
// would show in the comparison.
TEST(ParseTest, NoEnvironmentVariableChangesTheRecord) {
  ::setenv("RESULT_COUNT", "9", 1);
  ::setenv("KELVARIN_RESULT_COUNT", "9", 1);
  ::setenv("GRAPH_LEVEL", "chunk", 1);
  // Parsing has to happen while the variables are set. They are removed before the comparison, so
  // later tests in this process do not see them.
  const Args args = parsed({});
  ::unsetenv("RESULT_COUNT");
  ::unsetenv("KELVARIN_RESULT_COUNT");
  ::unsetenv("GRAPH_LEVEL");
  EXPECT_EQ(args, Args{});
}

TEST(ParseTest, HiddenAliasAndSwitches) {
  EXPECT_TRUE(parsed({"--simplifed"}).simplified);
  EXPECT_TRUE(parsed({"--simplified"}).simplified);
  // A repeated switch is accepted.
  EXPECT_TRUE(parsed({"--status", "--status"}).status);
  // A switch takes no value.
  EXPECT_NE(usage_error({"--status=true"}).find("--status"), std::string::npos);
  // The message must name the spelling that was typed: "--simplified" does not contain
  // "--simplifed", so naming the main option would fail here.
  EXPECT_NE(usage_error({"--simplifed=1"}).find("--simplifed"), std::string::npos);
}

TEST(ParseTest, Counts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Argv args;
    std::optional<std::uint64_t> value;  // nullopt: usage error
  };
  // The largest accepted number and both overflowing ones have twenty digits, so a digit count
  // cannot separate them; the value itself must be checked. Leading zeros do not select another
  // base: "007" is 7. Signs other than one leading "+", separators, blanks and trailing letters
  // are refused.
  const Case cases[] = {
      {{"--result-count", "0"}, 0},
      {{"--result-count", "+5"}, 5},
      {{"--result-count=007"}, 7},
      {{"--result-count", "18446744073709551615"}, kMax},
      {{"--result-count", "18446744073709551616"}, std::nullopt},
      {{"--result-count", "99999999999999999999"}, std::nullopt},
      {{"--result-count", "-1"}, std::nullopt},
      {{"--result-count=-1"}, std::nullopt},
      {{"--result-count", "5x"}, std::nullopt},
      {{"--result-count", "0x10"}, std::nullopt},
      {{"--result-count", "1_000"}, std::nullopt},
      {{"--result-count", "1,000"}, std::nullopt},
      {{"--result-count", " 5"}, std::nullopt},
      {{"--result-count", "++5"}, std::nullopt},
      {{"--result-count", "+"}, std::nullopt},
      {{"--result-count", ""}, std::nullopt},
      {{"--result-count", "\xd9\xa5"}, std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    ParseOutcome outcome = parse(c.args);
    // Tests whether a number is expected, not whether it is nonzero; the first case expects 0 and
    // still takes this branch.
    if (c.value) {
      const Args* args = std::get_if<Args>(&outcome);
      // The pointer is dereferenced next, so a null one must end the test.
      ASSERT_NE(args, nullptr) << ::testing::PrintToString(c.args);
      EXPECT_EQ(args->result_count, *c.value) << ::testing::PrintToString(c.args);
    } else {
      const ParseExit* exit = std::get_if<ParseExit>(&outcome);
      ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
      EXPECT_EQ(exit->status, 2);
      EXPECT_NE(exit->err.find("--result-count"), std::string::npos) << exit->err;
    }
  }
}

TEST(ParseTest, Numbers) {
  EXPECT_EQ(parsed({"--max-config-bytes", "18446744073709551615"}).max_config_bytes,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_NE(usage_error({"--max-config-bytes", "18446744073709551616"}).find("--max-config-bytes"),
            std::string::npos);
  EXPECT_EQ(parsed({"--max-config-bytes=+0"}).max_config_bytes, 0u);
  // The field is empty by default, so this also shows that a given number fills it.
  EXPECT_EQ(parsed({"--mcp-timeout-ms", "250"}).mcp_timeout_ms, 250u);
  // The text is not needed here or on the next line; the helper itself fails the test if a
  // fraction or an exponent is accepted.
  usage_error({"--mcp-timeout-ms", "2.5"});
  usage_error({"--chunk-lines", "1e3"});
}

TEST(ParseTest, TheOneConflict) {
  // The message has to name both options, whichever of them the parser noticed first. Each one
  // alone is accepted, as the last two checks show.
  const std::string err = usage_error({"--replay-enable-kelvarin", "--replay-disable-kelvarin"});
  EXPECT_NE(err.find("--replay-enable-kelvarin"), std::string::npos) << err;
  EXPECT_NE(err.find("--replay-disable-kelvarin"), std::string::npos) << err;
  EXPECT_TRUE(parsed({"--replay-enable-kelvarin"}).replay_enable_kelvarin);
  EXPECT_TRUE(parsed({"--replay-disable-kelvarin"}).replay_disable_kelvarin);
}

// The plain forms are read without CLI11 and must give what CLI11 gives; every other vector is
// left to CLI11 (which accepts some of them and refuses others).
TEST(ParseTest, PlainFormsReadAsCli11ReadsThem) {
  struct Case {
    Argv args;
    bool plain;
  };
  // False means that the plain reader steps aside, not that the line is wrong. A repeated
  // "--status" and "--query=-x" are false here although the full parse accepts them, while
  // "--query" without a value is refused there. The alias "--simplifed" counts as plain and must
  // give the same result as CLI11 gives.
  const Case cases[] = {
      {{}, true},
      {{"--claude-code-statusline"}, true},
      {{"--claude-code-hook", "user-prompt-submit"}, true},
      {{"--claude-code-hook=stop", "--status"}, true},
      {{"--simplifed", "--query", "why X", "--result-count=7"}, true},
      {{"--query", "a b", "--graph-level", "chunk"}, true},
      {{"--replay-enable-kelvarin"}, true},
      {{"--status", "--status"}, false},
      {{"--query", "a", "--query", "b"}, false},
      {{"--query=-x"}, false},
      {{"--query="}, false},
      {{"--result-count", "seven"}, false},
      {{"--claude-code-hook", "no-such-event"}, false},
      {{"--graph-level", "Chunk"}, false},
      {{"--replay-enable-kelvarin", "--replay-disable-kelvarin"}, false},
      {{"--no-such-option"}, false},
      {{"--query"}, false},
      {{"/some/project"}, false},
      {{"--status", "/some/project"}, false},
      {{"--status", "--", "x"}, false},
  };
  for (const Case& c : cases) {
    Argv argv = c.args;
    argv.insert(argv.begin(), "kelvarin");
    // Both readers get the same vector, program name included.
    const auto plain = parse_plain(argv);
    EXPECT_EQ(plain.has_value(), c.plain) << ::testing::PrintToString(c.args);
    // With no plain result there is nothing to compare. If one was expected, the line above has
    // already recorded the failure.
    if (!plain) continue;
    const Cli11Result full = parse_with_cli11(argv, "kelvarin");
    ASSERT_EQ(full.outcome, Cli11Result::Outcome::Parsed) << ::testing::PrintToString(c.args);
    // Compares what the two readers collected, not finished Args records; the check after the loop
    // covers the record.
    EXPECT_EQ(*plain, full.given) << ::testing::PrintToString(c.args);
  }
  // And through the whole parse, the record of a hook's command line.
  const Args hook = parsed({"--claude-code-hook", "user-prompt-submit"});
  EXPECT_EQ(hook.claude_code_hook, ClaudeCodeHook::UserPromptSubmit);
}

TEST(ParseTest, ChoicesMatchExactly) {
  EXPECT_EQ(parsed({"--graph-level", "chunk"}).graph_level, GraphLevel::Chunk);
  EXPECT_EQ(parsed({"--export-graph", "cytoscape-html"}).export_graph,
            GraphExportFormat::CytoscapeHtml);
  EXPECT_EQ(parsed({"--inspect-view", "segments"}).inspect_view, IndexInspectView::Segments);
  EXPECT_EQ(parsed({"--session-provider", "openclaw"}).session_provider, SessionProvider::OpenClaw);
  EXPECT_EQ(parsed({"--codex-hook", "post-compact"}).codex_hook, CodexHook::PostCompact);
  EXPECT_EQ(parsed({"--lang", "zh"}).lang, text::lang::Lang::Zh);
  EXPECT_EQ(parsed({"--tier1-term-ranker", "textrank"}).tier1_term_ranker,
            pipeline::config::Tier1TermRankerKind::Textrank);
  EXPECT_EQ(parsed({"--llm-chunk-strategy=by-doc"}).llm_chunk_strategy, LlmChunkStrategy::ByDoc);
  EXPECT_EQ(parsed({"--openclaw-hook", "before-reset"}).openclaw_hook, OpenClawHook::BeforeReset);

  struct Refused {
    Argv args;
    std::string possible;  // the possible values, in declaration order
  };
  // An option takes its own values only: "post-compact" is a Codex hook above but is refused for
  // Claude Code. Neither a different case ("Doc") nor a beginning ("do") is matched to "doc".
  const Refused refused[] = {
      {{"--graph-level", "Doc"}, "doc, chunk, entity"},
      {{"--graph-level", "do"}, "doc, chunk, entity"},
      {{"--session-provider", "jix-runtime"}, "claude, codex, gemini, agy, dovi, openclaw, hermes"},
      {{"--claude-code-hook", "post-compact"},
       "session-start, user-prompt-submit, user-prompt-expansion, pre-tool-use, post-tool-use, "
       "pre-compact, stop, session-end, subagent-start, subagent-stop"},
      {{"--agy-hook", "Stop"},
       "pre-tool-use, post-tool-use, pre-invocation, post-invocation, stop"},
      {{"--lang", "ZH"}, "auto, en, zh, ko, es"},
      {{"--chunk-strategy=lines"}, "heading, line, hybrid"},
  };
  for (const Refused& r : refused) {
    const std::string err = usage_error(r.args);
    // Cuts the value off a joined argument, so "--chunk-strategy=lines" is looked up as
    // "--chunk-strategy". Without "=" find returns npos and substr keeps the whole argument.
    EXPECT_NE(err.find(r.args[0].substr(0, r.args[0].find('='))), std::string::npos) << err;
    // Searches for the list as one text, so the order of the values counts as well as their
    // presence.
    EXPECT_NE(err.find("possible values: " + r.possible), std::string::npos) << err;
  }
  EXPECT_NE(usage_error({"--graph-level", "Doc"}).find("'Doc'"), std::string::npos);
}

TEST(ParseTest, EnumTables) {
  // Each enumerator has two names: one spelled like the code and one typed on the command line.
  // Reading a name back accepts the second kind, so "Doc" finds nothing.
  EXPECT_EQ(debug_name(GraphLevel::Doc), "Doc");
  EXPECT_EQ(value_name(GraphLevel::Doc), "doc");
  EXPECT_EQ(debug_name(GraphExportFormat::CytoscapeHtml), "CytoscapeHtml");
  EXPECT_EQ(value_from_name<GraphLevel>("Doc"), std::nullopt);
  // These counts are exact; a new hook event needs its number changed here.
  EXPECT_EQ(possible_values<CodexHook>().size(), 11u);
  EXPECT_EQ(possible_values<ClaudeCodeHook>().size(), 10u);
  EXPECT_EQ(possible_values<DoviHook>().size(), 7u);
  EXPECT_EQ(possible_values<GeminiCliHook>().size(), 9u);
  EXPECT_EQ(possible_values<JixRuntimeHook>().size(), 6u);
  // The three escaped bytes are a dash in UTF-8. The blank after them also ends the last escape,
  // which would otherwise take in the "b" of "bounded" as another hexadecimal digit.
  EXPECT_EQ(possible_value(OpenClawHook::Shutdown).help,
            "Gateway shutdown \xE2\x80\x94 bounded pending-capture flush");
  EXPECT_EQ(possible_value(text::lang::Lang::Auto).help,
            "Auto-detect from script statistics (plus Spanish signals for Latin text). Default");
  EXPECT_EQ(possible_value(text::lang::Lang::En).help, "");
}

TEST(ParseTest, UsageErrors) {
  // An option name or a lone "-" is not taken as the value of the option before it, so "--query
  // --status" is an error and not a query for "--status". Friendly options such as "--count" are
  // refused both without a command word and after one that does not have them.
  const Argv refused[] = {
      {"--bogus"},
      {"--dovi-uninstall"},  // options an agent does not have
      {"--hermes-hook", "stop"},
      {"--jix-runtime-verify-mcp"},
      {"--status", "a", "b"},            // a second positional
      {"--query"},                       // no value
      {"--query", "a", "--query", "b"},  // a repeated option that takes one value
      {"--query", "-x"},                 // a separate value that begins with "-"
      {"--query", "--status"},
      {"--config", "-"},
      {"--count", "3"},  // friendly options only exist after their command word
      {"recall", "serve", ".", "--count", "3"},
      {"query", "x", "--timeout", "5"},
      {"index", "--redacted=yes"},
      {"export", "graph"},
      {"-x"},
  };
  for (const Argv& args : refused) {
    // The cases share only the closing hint, so that is what is searched for; the helper checks
    // the status.
    const std::string err = usage_error(args);
    EXPECT_NE(err.find("Run with --help for more information."), std::string::npos) << err;
  }
  // The message shows the joined spelling that would be accepted.
  EXPECT_NE(usage_error({"--query", "-x"}).find("--query=-x"), std::string::npos);
}

TEST(ParseTest, ValuesAsGiven) {
  EXPECT_EQ(parsed({"--query=-x"}).query, "-x");
  // Brackets and commas stay part of the text and are not read as a list.
  EXPECT_EQ(parsed({"--query", "[a,b]"}).query, "[a,b]");
  // The empty text is a given value and differs from nullopt, which is what the field holds when
  // the option is absent.
  EXPECT_EQ(parsed({"--query", ""}).query, "");
  EXPECT_EQ(parsed({"--query", "a=b", "docs"}).path, "docs");
  // "--" ends the options, so a word with a leading dash can be the path.
  EXPECT_EQ(parsed({"--status", "--", "-docs"}).path, "-docs");
  EXPECT_EQ(parsed({""}).unknown_command, "");
  // A bare word on its own is recorded as an unknown command. The same word after an option, as in
  // the "a=b" case above, becomes the path.
  EXPECT_EQ(parsed({"docs"}).unknown_command, "docs");
}

TEST(ParseTest, FriendlyCommandsReachTheirFields) {
  // The command word, its text and the path fill the same fields as the long options do, and the
  // hidden alias works after a command word too.
  const Args query = parsed({"query", "two words", "docs", "--count", "3", "--simplifed"});
  EXPECT_EQ(query.query, "two words");
  EXPECT_EQ(query.path, "docs");
  EXPECT_EQ(query.result_count, 3u);
  EXPECT_TRUE(query.simplified);

  // The general provider options land in the fields of the named provider, so the plain
  // force_skill stays false. For "claude" further down the same switch does set force_skill.
  const Args install =
      parsed({"install", "openclaw", "--provider-skills-dir", "s", "--force-skill"});
  EXPECT_TRUE(install.openclaw_install);
  EXPECT_EQ(install.openclaw_skill_dir, "s");
  EXPECT_TRUE(install.openclaw_force_skill);
  EXPECT_FALSE(install.force_skill);

  EXPECT_EQ(parsed({"hook", "claude", "stop"}).claude_code_hook, ClaudeCodeHook::Stop);
  EXPECT_EQ(parsed({"verify", "claude", "--timeout", "100"}).mcp_timeout_ms, 100u);
  // A provider name in another case is not a usage error: parsing succeeds, and the record carries
  // the complaint in unknown_command.
  EXPECT_EQ(parsed({"install", "Claude"}).unknown_command,
            "unsupported provider command: install Claude");
  EXPECT_TRUE(parsed({"install", "claude", "--force-skill"}).force_skill);

  // Behind "session replay" the short names reach longer fields: "--provider" sets
  // session_provider and "--disable-kelvarin" sets replay_disable_kelvarin.
  const Args replay =
      parsed({"session", "replay", "ID", "--provider", "dovi", "--disable-kelvarin"});
  EXPECT_EQ(replay.replay_session, "ID");
  EXPECT_EQ(replay.session_provider, SessionProvider::Dovi);
  EXPECT_TRUE(replay.replay_disable_kelvarin);

  const Args graph = parsed({"export", "graph", "json", "--level", "entity", "--output", "g"});
  EXPECT_EQ(graph.export_graph, GraphExportFormat::Json);
  EXPECT_EQ(graph.graph_level, GraphLevel::Entity);
  EXPECT_EQ(graph.graph_out, "g");
}

TEST(ParseTest, HelpAndVersion) {
  struct Case {
    Argv args;
    std::string out;
  };
  // help_text() has no line break at its end, while the printed form has one.
  const std::string help = help_text() + "\n";
  // Help and version win over mistakes elsewhere on the line: "--bogus" alone is refused with
  // status 2, but with "-V" it prints the version and exits with 0. When both letters are joined
  // in "-hV", the version is printed.
  const Case cases[] = {
      {{"--version"}, "kelvarin 0.6.0\n"},
      {{"-V"}, "kelvarin 0.6.0\n"},
      {{"--status=1", "--version"}, "kelvarin 0.6.0\n"},
      {{"--bogus", "-V"}, "kelvarin 0.6.0\n"},
      {{"-h"}, help},
      {{"--help"}, help},
      {{"help", "query"}, help},
      {{"--bogus", "--help"}, help},
      {{"--query", "-x", "-h"}, help},
      // Spellings that only the parser library recognises as its help or version flag.
      {{"-hx"}, help},
      {{"-hV"}, "kelvarin 0.6.0\n"},
  };
  for (const Case& c : cases) {
    ParseOutcome outcome = parse(c.args);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit->err, "");
  }
}

TEST(ParseTest, HelpListsOnlyTheVisibleOptions) {
  const std::string help = help_text();
  EXPECT_NE(help.find("  --no-update-check     Skip the interactive release update check for this "
                      "invocation\n"),
            std::string::npos);
  EXPECT_NE(help.find("  --config CONFIG\n"), std::string::npos);
  EXPECT_EQ(help.find("--status"), std::string::npos);
  EXPECT_EQ(help.find("--result-count"), std::string::npos);
  EXPECT_EQ(help.find("--unknown-command"), std::string::npos);
  // 37 is the length of the expected sentence, so the help must begin with exactly this text.
  EXPECT_EQ(help.substr(0, 37), "CLI arguments for the kelvarin binary");
  const std::string tail =
      "Uninstall is supported for: claude, codex. Providers: claude, codex, gemini, agy, dovi, "
      "openclaw, hermes, jix-runtime.";
  // Compares the very end of the help, so anything added after this list, even a line break,
  // fails. A help text shorter than the tail would make the subtraction wrap and substr throw.
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

TEST(ParseTest, ProgramNameIsTheLastPathComponent) {
  // Calls the real parser directly, because the helper would put "kelvarin" in front and
  // "/opt/tools/kv" would no longer be the program name.
  ParseOutcome outcome = cli::parse({"/opt/tools/kv", "--help"});
  const ParseExit* exit = std::get_if<ParseExit>(&outcome);
  ASSERT_NE(exit, nullptr);
  EXPECT_NE(exit->out.find("Usage: kv [OPTIONS] [PATH]\n"), std::string::npos) << exit->out;
}

}  // namespace
}  // namespace kelvarin::cli
