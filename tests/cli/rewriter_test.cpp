#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/rewrite.hpp"

namespace kelvarin::cli {
namespace {

using Argv = std::vector<std::string>;

Argv with_program(Argv args) {
  args.insert(args.begin(), "kelvarin");
  return args;
}

Argv unknown(std::string value) {
  return {"--unknown-command", std::move(value)};
}

TEST(RewriterTest, Table) {
  struct Case {
    Argv in;
    Argv out;
  };
  const Case cases[] = {
      // Nothing to rewrite; an empty word is a bare word.
      {{}, {}},
      {{""}, unknown("")},
      // Project command words.
      {{"help", "query", "--count", "3"}, {"--help"}},
      {{"query", "two words", "docs", "--count=7"},
       {"--query", "two words", "docs", "--result-count=7"}},
      {{"context", "TEXT", "--count", "3"}, {"--llm-context", "TEXT", "--result-count", "3"}},
      {{"recall", "serve", "docs"}, {"--recall-server", "docs"}},
      {{"recall", "TEXT", "--count", "4"}, {"--recall", "TEXT", "--result-count", "4"}},
      {{"recall", "serve", "--count", "2"}, {"--recall-server", ".", "--count", "2"}},
      {{"recall", "serve"}, {"--recall-server", "."}},
      {{"recall"}, {"--recall"}},
      {{"index", "--redacted"}, {"--index", "--index-redacted"}},
      {{"index", "--redacted=yes"}, {"--index", "--redacted=yes"}},
      {{"status", "docs"}, {"--status", "docs"}},
      {{"info"}, {"--status"}},
      {{"review", "."}, {"--review", "."}},
      {{"analyze"}, {"--analyze"}},
      {{"inspect-index", "store", "--view", "records"},
       {"--inspect-index", "store", "--inspect-view", "records"}},
      {{"query", "x", "--view", "records"}, {"--query", "x", "--view", "records"}},
      {{"query", "x", "--timeout", "5"}, {"--query", "x", "--timeout", "5"}},
      {{"export", "graph", "json", "--output", "g.json", "--level", "chunk"},
       {"--export-graph", "json", "--graph-out", "g.json", "--graph-level", "chunk"}},
      {{"export", "ontology", "--output=o.json"}, {"--export-ontology", "--ontology-out=o.json"}},
      {{"export", "graph"}, {"--export-graph"}},
      {{"export"}, unknown("export")},
      {{"export", "tables", "x"}, unknown("export")},
      {{"session", "replay", "ID", "--provider", "codex", "--root", "r", "--enable-kelvarin"},
       {"--replay-session", "ID", "--session-provider", "codex", "--session-root", "r",
        "--replay-enable-kelvarin"}},
      {{"session", "promote", "ID", "--provider=gemini", "--root=r", "--disable-kelvarin"},
       {"--promote-session", "ID", "--session-provider=gemini", "--session-root=r",
        "--replay-disable-kelvarin"}},
      {{"session", "replay", "ID", "--enable-kelvarin=1"},
       {"--replay-session", "ID", "--enable-kelvarin=1"}},
      {{"session"}, unknown("session")},
      {{"session", "list"}, unknown("session")},
      // Flat options pass through, apart from "--view".
      {{"--claude-code-hook", "stop"}, {"--claude-code-hook", "stop"}},
      {{"--inspect-index", "store", "--view", "records"},
       {"--inspect-index", "store", "--inspect-view", "records"}},
      {{"--inspect-index", "store", "--view=records", "--viewer"},
       {"--inspect-index", "store", "--inspect-view=records", "--viewer"}},
      // Bare words and paths; matching is case-sensitive.
      {{"docs/notes", "--status"}, unknown("docs/notes")},
      {{"Query", "x"}, unknown("Query")},
      {{"verify-mcp", "claude"}, unknown("verify-mcp")},
      // Provider commands.
      {{"hook", "claude", "user-prompt-submit"}, {"--claude-code-hook", "user-prompt-submit"}},
      {{"hook", "codex", "stop", "docs"}, {"--codex-hook", "stop", "docs"}},
      {{"setup", "gemini"}, {"--gemini-cli-install"}},
      {{"serve", "gemini-cli", "docs"}, {"--gemini-cli-serve", "docs"}},
      {{"verify", "hermes", "--timeout=500"}, {"--hermes-verify-mcp", "--mcp-timeout-ms=500"}},
      {{"verify", "claude", "--timeout", "500"},
       {"--claude-code-verify-mcp", "--mcp-timeout-ms", "500"}},
      {{"statusline", "codex"}, {"--codex-statusline"}},
      {{"uninstall", "claude"}, {"--claude-code-uninstall"}},
      {{"install", "codex", "--view", "x"}, {"--codex-install", "--inspect-view", "x"}},
      {{"hook"}, unknown("provider is required")},
      {{"uninstall", "gemini"}, unknown("unsupported provider command: uninstall gemini")},
      {{"setup", "hermes-cli"}, unknown("unsupported provider command: setup hermes-cli")},
      {{"install", "Claude"}, unknown("unsupported provider command: install Claude")},
      {{"hook", "--verbose"}, unknown("unsupported provider command: hook --verbose")},
      {{"verify", "jix-runtime"}, unknown("unsupported provider command: verify jix-runtime")},
      {{"statusline", "agy", "docs"}, unknown("unsupported provider command: statusline agy")},
      // Generic provider options become the agent's own.
      {{"install", "openclaw", "--provider-hooks-dir=h", "--force-skill"},
       {"--openclaw-install", "--openclaw-hooks-dir=h", "--openclaw-force-skill"}},
      {{"install", "openclaw", "--provider-skills-dir", "s", "--provider-plugin-dir=p=q"},
       {"--openclaw-install", "--openclaw-skill-dir", "s", "--openclaw-plugin-dir=p=q"}},
      {{"install", "claude", "--force-skill", "--provider-settings", "f"},
       {"--claude-code-install", "--force-skill", "--claude-code-settings", "f"}},
      {{"install", "dovi", "--provider-config", "a", "--provider-settings=b"},
       {"--dovi-install", "--dovi-config", "a", "--dovi-config=b"}},
      {{"serve", "quorel-runtime", "--provider-config=a", "--provider-settings=b"},
       {"--jix-runtime-serve", "--jix-runtime-config=a", "--jix-runtime-config=b"}},
      {{"install", "agy", "--force-skill", "--provider-settings", "s"},
       {"--agy-install", "--agy-force-skill", "--agy-settings", "s"}},
      {{"install", "hermes", "--provider-settings", "s", "--provider-skills-dir=d"},
       {"--hermes-install", "--provider-settings", "s", "--hermes-skill-dir=d"}},
      {{"hook", "codex", "stop", "--provider-config-x=1"},
       {"--codex-hook", "stop", "--provider-config-x=1"}},
  };
  for (const Case& c : cases) {
    const Argv in = with_program(c.in);
    EXPECT_EQ(rewrite_arguments(in), with_program(c.out)) << ::testing::PrintToString(c.in);
  }
}

TEST(RewriterTest, ReplaceOptionAndSwitch) {
  Argv argv = {"--count", "--count=3", "--count", "--counter", "x--count", "--count="};
  replace_option(argv, "--count", "--result-count");
  EXPECT_EQ(argv, (Argv{"--result-count", "--result-count=3", "--result-count", "--counter",
                        "x--count", "--result-count="}));
  Argv flags = {"--redacted", "--redacted=1", "--redacted"};
  replace_switch(flags, "--redacted", "--index-redacted");
  EXPECT_EQ(flags, (Argv{"--index-redacted", "--redacted=1", "--index-redacted"}));
}

TEST(RewriterTest, ProgramPathStaysInFront) {
  EXPECT_EQ(rewrite_arguments({"/opt/bin/kv", "status"}), (Argv{"/opt/bin/kv", "--status"}));
  EXPECT_EQ(rewrite_arguments({"/opt/bin/kv", "x", "y"}),
            (Argv{"/opt/bin/kv", "--unknown-command", "x"}));
}

}  // namespace
}  // namespace kelvarin::cli
