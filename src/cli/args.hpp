// The record of the `kelvarin` command line: the flat option record `Args` and the value enums its
// options accept. The option table is written once, in KELVARIN_CLI_OPTIONS below; the record, the
// parser's table and the help are all generated from it so they cannot drift apart.
//
// The command engine includes this header, so it holds data only: the rewriter is in
// cli/rewrite.hpp, the parser in cli/parse.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/config.hpp"
#include "text/lang.hpp"

namespace kelvarin::cli {

// ---- value enums -------------------------------------------------------------------------------

// One value of an enum as the command line names it. `debug_name` is the variant's own name, which
// diagnostics print when they format the variant itself.
template <typename E>
struct PossibleValue {
  // The row macro fills these four members by position, so their order must match the braces in
  // KELVARIN_CLI_ENUM_VALUE_. The last three share one type, so swapping two of them would still
  // compile and merely exchange, say, the name and the help.
  E value;
  std::string_view name;
  std::string_view help;
  std::string_view debug_name;
};

// The values of every enum the command line accepts, in declaration order (the order in which a
// word is matched and in which the possible values are listed). Specialised below.
template <typename E>
struct EnumValues;

// Each list is X(Variant, "command-line name", "help text or empty").
#define KELVARIN_CLI_GRAPH_LEVEL(X) \
  X(Doc, "doc", "")                 \
  X(Chunk, "chunk", "")             \
  X(Entity, "entity", "")

// Variant and command-line name are spelled separately and neither is derived from the other:
// CytoscapeHtml needs its hyphen written out here, while OpenClaw in the session provider list
// maps to "openclaw" with none.
#define KELVARIN_CLI_GRAPH_EXPORT_FORMAT(X) \
  X(Dot, "dot", "")                         \
  X(Json, "json", "")                       \
  X(CytoscapeHtml, "cytoscape-html", "")

// The word "summary" is also the default of `inspect_view` in the option table. Defaults are
// looked up by name, so renaming a row means changing the default that quotes it.
#define KELVARIN_CLI_INDEX_INSPECT_VIEW(X)   \
  X(Summary, "summary", "")                  \
  X(SourceDocuments, "source-documents", "") \
  X(Records, "records", "")                  \
  X(Segments, "segments", "")

// A list of its own, separate from KELVARIN_CLI_CHUNK_STRATEGY further down: the two generate
// tables for unrelated enums and share no words, so "heading" is not accepted for
// `llm_chunk_strategy`, nor "by-doc" for `chunk_strategy`.
#define KELVARIN_CLI_LLM_CHUNK_STRATEGY(X) \
  X(All, "all", "")                        \
  X(ByDoc, "by-doc", "")

// `session_provider` takes its default from the row named "claude", found by name, so reordering
// the rows leaves the default alone but changes the numeric values and the listing order.
#define KELVARIN_CLI_SESSION_PROVIDER(X) \
  X(Claude, "claude", "")                \
  X(Codex, "codex", "")                  \
  X(Gemini, "gemini", "")                \
  X(Agy, "agy", "")                      \
  X(Dovi, "dovi", "")                    \
  X(OpenClaw, "openclaw", "")            \
  X(Hermes, "hermes", "")

// The hook lists repeat many of the same variants. That is no clash, because each list becomes a
// scoped enum with its own table, and a word is matched only against the table of the enum being
// asked for.
#define KELVARIN_CLI_CLAUDE_CODE_HOOK(X)              \
  X(SessionStart, "session-start", "")                \
  X(UserPromptSubmit, "user-prompt-submit", "")       \
  X(UserPromptExpansion, "user-prompt-expansion", "") \
  X(PreToolUse, "pre-tool-use", "")                   \
  X(PostToolUse, "post-tool-use", "")                 \
  X(PreCompact, "pre-compact", "")                    \
  X(Stop, "stop", "")                                 \
  X(SessionEnd, "session-end", "")                    \
  X(SubagentStart, "subagent-start", "")              \
  X(SubagentStop, "subagent-stop", "")

// The rows overlap with the Claude Code list but the order differs, so the numbers do too:
// PreToolUse is 2 here and 3 there. Convert between hook enums by name or by an explicit switch,
// not by casting.
#define KELVARIN_CLI_CODEX_HOOK(X)                    \
  X(SessionStart, "session-start", "")                \
  X(UserPromptSubmit, "user-prompt-submit", "")       \
  X(PreToolUse, "pre-tool-use", "")                   \
  X(PostToolUse, "post-tool-use", "")                 \
  X(UserPromptExpansion, "user-prompt-expansion", "") \
  X(PreCompact, "pre-compact", "")                    \
  X(PostCompact, "post-compact", "")                  \
  X(Stop, "stop", "")                                 \
  X(SessionEnd, "session-end", "")                    \
  X(SubagentStart, "subagent-start", "")              \
  X(SubagentStop, "subagent-stop", "")

// PostToolUseFailure appears in this list alone. The compaction and subagent events of the two
// lists above are absent, so "pre-compact" finds no value for `dovi_hook`.
#define KELVARIN_CLI_DOVI_HOOK(X)                    \
  X(SessionStart, "session-start", "")               \
  X(UserPromptSubmit, "user-prompt-submit", "")      \
  X(PreToolUse, "pre-tool-use", "")                  \
  X(PostToolUse, "post-tool-use", "")                \
  X(PostToolUseFailure, "post-tool-use-failure", "") \
  X(Stop, "stop", "")                                \
  X(SessionEnd, "session-end", "")

// Only "session-start" and "session-end" are shared with the Claude Code list. Tool events are
// "before-tool" and "after-tool" here, so "pre-tool-use" finds no value, and the compaction event
// is "pre-compress" rather than "pre-compact".
#define KELVARIN_CLI_GEMINI_CLI_HOOK(X)               \
  X(SessionStart, "session-start", "")                \
  X(BeforeAgent, "before-agent", "")                  \
  X(AfterAgent, "after-agent", "")                    \
  X(BeforeModel, "before-model", "")                  \
  X(BeforeToolSelection, "before-tool-selection", "") \
  X(BeforeTool, "before-tool", "")                    \
  X(AfterTool, "after-tool", "")                      \
  X(PreCompress, "pre-compress", "")                  \
  X(SessionEnd, "session-end", "")

// There are no session events in this list. "session-start" therefore finds nothing for
// `agy_hook`, although most of the other hook lists accept it.
#define KELVARIN_CLI_AGY_HOOK(X)           \
  X(PreToolUse, "pre-tool-use", "")        \
  X(PostToolUse, "post-tool-use", "")      \
  X(PreInvocation, "pre-invocation", "")   \
  X(PostInvocation, "post-invocation", "") \
  X(Stop, "stop", "")

// Runs and agent turns take the place of sessions here; the two tool events keep the same words as
// in the Claude Code list.
#define KELVARIN_CLI_JIX_RUNTIME_HOOK(X)    \
  X(RunStart, "run-start", "")              \
  X(AgentTurnStart, "agent-turn-start", "") \
  X(AgentTurnEnd, "agent-turn-end", "")     \
  X(RunEnd, "run-end", "")                  \
  X(PreToolUse, "pre-tool-use", "")         \
  X(PostToolUse, "post-tool-use", "")

#define KELVARIN_CLI_OPEN_CLAW_HOOK(X)                                                          \
  X(Bootstrap, "bootstrap", "Internal `agent:bootstrap` \u2014 retrieve and inject memory")     \
  X(AgentEnd, "agent-end", "Typed `agent_end` \u2014 capture a per-turn Outcome")               \
  X(BeforeReset, "before-reset",                                                                \
    "Typed `before_reset` \u2014 capture the authoritative SessionSummary")                     \
  X(SessionStart, "session-start", "Typed `session_start` \u2014 session registry bookkeeping") \
  X(SessionEnd, "session-end", "Typed `session_end` \u2014 session registry bookkeeping")       \
  X(Shutdown, "shutdown", "Gateway shutdown \u2014 bounded pending-capture flush")

// The enums owned by other modules, as the command line names them.
#define KELVARIN_CLI_LANG(X)                                                             \
  X(Auto, "auto",                                                                        \
    "Auto-detect from script statistics (plus Spanish signals for Latin text). Default") \
  X(En, "en", "")                                                                        \
  X(Zh, "zh", "")                                                                        \
  X(Ko, "ko", "")                                                                        \
  X(Es, "es", "")

// This enum is declared elsewhere, so the list has to be kept in step by hand. A row naming a
// missing variant fails to compile, but a variant without a row compiles: its name could not be
// typed, and `possible_value` would report it as the first row, "heading".
#define KELVARIN_CLI_CHUNK_STRATEGY(X) \
  X(Heading, "heading", "")            \
  X(Line, "line", "")                  \
  X(Hybrid, "hybrid", "")

// `tier1_ner_provider` defaults to "spacy", the second row. Being first in a list does not make a
// value the default; the option table decides that.
#define KELVARIN_CLI_TIER1_NER_PROVIDER(X) \
  X(Heuristic, "heuristic", "")            \
  X(Spacy, "spacy", "")

// As with the other enums declared elsewhere, the order here sets only the matching and listing
// order. The numeric values come from the enum's own declaration, which this list does not affect.
#define KELVARIN_CLI_TIER1_TERM_RANKER(X) \
  X(Yake, "yake", "")                     \
  X(Rake, "rake", "")                     \
  X(Cvalue, "cvalue", "")                 \
  X(Textrank, "textrank", "")

// The comma after every variant leaves a trailing one at the end of the list, which an enum body
// allows, so the last row needs no special case.
#define KELVARIN_CLI_ENUM_VARIANT_(variant, name, help) variant,
// `Type` is not a parameter: it resolves to the alias inside the specialisation where the row is
// expanded. X(Doc, "doc", "") becomes {Type::Doc, "doc", "", "Doc"}, the last string being the
// variant's spelling turned into text.
#define KELVARIN_CLI_ENUM_VALUE_(variant, name, help) {Type::variant, name, help, #variant},
// The list macro is handed the row macro's name and applies it to every row. The `Type` alias
// tells the rows which enum they belong to, since LIST passes only the three row arguments. A
// static constexpr member is implicitly inline, so including this header in many source files
// still gives one table.
#define KELVARIN_CLI_DEFINE_VALUES_(EnumType, LIST)                                   \
  template <>                                                                         \
  struct EnumValues<EnumType> {                                                       \
    using Type = EnumType;                                                            \
    static constexpr PossibleValue<Type> values[] = {LIST(KELVARIN_CLI_ENUM_VALUE_)}; \
  };
// Enum and table come from the same list, so here a variant cannot lack a row. Values count up
// from 0 in row order, and the one-byte underlying type limits a list to 256 variants. The
// expansion ends in its own semicolon, which is why the uses below have none.
#define KELVARIN_CLI_DEFINE_ENUM_(EnumType, LIST)                          \
  enum class EnumType : std::uint8_t { LIST(KELVARIN_CLI_ENUM_VARIANT_) }; \
  KELVARIN_CLI_DEFINE_VALUES_(EnumType, LIST)

// For GraphLevel this yields Doc = 0, Chunk = 1, Entity = 2 and a three-row table. The enums of
// this module go through DEFINE_ENUM_. The last four uses go through DEFINE_VALUES_ alone, because
// those types already exist in the included headers and defining them again would create different
// types.
KELVARIN_CLI_DEFINE_ENUM_(GraphLevel, KELVARIN_CLI_GRAPH_LEVEL)
KELVARIN_CLI_DEFINE_ENUM_(GraphExportFormat, KELVARIN_CLI_GRAPH_EXPORT_FORMAT)
KELVARIN_CLI_DEFINE_ENUM_(IndexInspectView, KELVARIN_CLI_INDEX_INSPECT_VIEW)
KELVARIN_CLI_DEFINE_ENUM_(LlmChunkStrategy, KELVARIN_CLI_LLM_CHUNK_STRATEGY)
KELVARIN_CLI_DEFINE_ENUM_(SessionProvider, KELVARIN_CLI_SESSION_PROVIDER)
KELVARIN_CLI_DEFINE_ENUM_(ClaudeCodeHook, KELVARIN_CLI_CLAUDE_CODE_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(CodexHook, KELVARIN_CLI_CODEX_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(DoviHook, KELVARIN_CLI_DOVI_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(GeminiCliHook, KELVARIN_CLI_GEMINI_CLI_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(AgyHook, KELVARIN_CLI_AGY_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(JixRuntimeHook, KELVARIN_CLI_JIX_RUNTIME_HOOK)
KELVARIN_CLI_DEFINE_ENUM_(OpenClawHook, KELVARIN_CLI_OPEN_CLAW_HOOK)
KELVARIN_CLI_DEFINE_VALUES_(text::lang::Lang, KELVARIN_CLI_LANG)
KELVARIN_CLI_DEFINE_VALUES_(pipeline::config::ChunkStrategy, KELVARIN_CLI_CHUNK_STRATEGY)
KELVARIN_CLI_DEFINE_VALUES_(pipeline::config::Tier1NerProvider, KELVARIN_CLI_TIER1_NER_PROVIDER)
KELVARIN_CLI_DEFINE_VALUES_(pipeline::config::Tier1TermRankerKind, KELVARIN_CLI_TIER1_TERM_RANKER)

// The values of `E` in declaration order.
template <typename E>
constexpr std::span<const PossibleValue<E>> possible_values() {
  // The array converts to a span that carries its length, so callers need not know the row count.
  // The array has static storage, so spans and references into it stay valid for the whole run.
  return EnumValues<E>::values;
}

// The first value whose command-line name equals `word` exactly (case-sensitive, no prefixes).
template <typename E>
constexpr std::optional<E> value_from_name(std::string_view word) {
  // A linear scan is enough for tables this short. For GraphLevel, "chunk" fails against "doc",
  // then matches the second row and gives Chunk, while "Chunk" and "chu" run off the end. If two
  // rows had the same name, the earlier one would win and the later could not be selected.
  for (const auto& v : possible_values<E>()) {
    if (v.name == word) return v.value;
  }
  // An empty word also ends here, since no row has an empty name. Callers have to test the result
  // before using it.
  return std::nullopt;
}

// The reverse of `value_from_name`: finds the row of a value by comparing variants, not by using
// the number as an index, so it also works for enums whose numbering this header does not control.
// The returned reference points into the static table.
template <typename E>
constexpr const PossibleValue<E>& possible_value(E value) {
  for (const auto& v : possible_values<E>()) {
    if (v.value == value) return v;
  }
  // The reference return type leaves no way to say "not found", so a value without a row gets the
  // first one: a GraphLevel cast from 7 would be named "doc". `front` needs a non-empty table.
  return possible_values<E>().front();  // unreachable: every variant is in its table
}

// The command-line name of a value ("doc").
template <typename E>
constexpr std::string_view value_name(E value) {
  // The result is the exact word `value_from_name` accepts, so with unique names a value turned
  // into its name and back comes out unchanged.
  return possible_value(value).name;
}

// The variant's own name ("Doc"), as diagnostics print it.
template <typename E>
constexpr std::string_view debug_name(E value) {
  // The result is not meant to be parsed back: GraphExportFormat::CytoscapeHtml gives
  // "CytoscapeHtml" here, but only "cytoscape-html" is matched as input.
  return possible_value(value).debug_name;
}

// ---- the option table --------------------------------------------------------------------------

// X(field, kind, value type, default, visibility, alias, help), in declaration order.
// Kinds: Switch (bool, false unless given), Path (the positional project folder), Text, OptText,
// Count (strict decimal, machine word), Number (strict decimal, 64 bits), OptNumber, Choice and
// OptChoice (a value enum). A default of nullptr means "absent when not given". The long option is
// the field name with hyphens; only Shown options are listed in the help.
// clang-format off
#define KELVARIN_CLI_OPTIONS(X) \
  X(no_update_check, Switch, void, false, Shown, "", "Skip the interactive release update check for this invocation") \
  X(path, Path, void, ".", Hidden, "", "") \
  X(show_concepts, Switch, void, false, Hidden, "", "") \
  X(show_headings, Switch, void, false, Hidden, "", "") \
  X(show_tier0, Switch, void, false, Hidden, "", "") \
  X(show_tier1_entities, Switch, void, false, Hidden, "", "") \
  X(show_tier1_terms, Switch, void, false, Hidden, "", "") \
  X(index, Switch, void, false, Hidden, "", "") \
  X(index_redacted, Switch, void, false, Hidden, "", "") \
  X(query, OptText, void, nullptr, Hidden, "", "") \
  X(llm_context, OptText, void, nullptr, Hidden, "", "") \
  X(result_count, Count, void, 5, Hidden, "", "") \
  X(simplified, Switch, void, false, Hidden, "simplifed", "") \
  X(llm_chunk_strategy, Choice, LlmChunkStrategy, "all", Hidden, "", "") \
  X(export_graph, OptChoice, GraphExportFormat, nullptr, Hidden, "", "") \
  X(graph_out, Text, void, "kelvarin-graph.dot", Hidden, "", "") \
  X(graph_level, Choice, GraphLevel, "doc", Hidden, "", "") \
  X(show_chunk_graph_stats, Switch, void, false, Hidden, "", "") \
  X(export_ontology, Switch, void, false, Hidden, "", "") \
  X(ontology_out, Text, void, "kelvarin-ontology.json", Hidden, "", "") \
  X(tier0_index_out, OptText, void, "tier0-index.json", Hidden, "", "") \
  X(tier1_ner_provider, Choice, ::kelvarin::pipeline::config::Tier1NerProvider, "spacy", Hidden, "", "") \
  X(tier1_term_ranker, Choice, ::kelvarin::pipeline::config::Tier1TermRankerKind, "yake", Hidden, "", "") \
  X(spacy_model, Text, void, "en_core_web_sm", Hidden, "", "") \
  X(lang, Choice, ::kelvarin::text::lang::Lang, "auto", Hidden, "", "Content language. `auto` (default) detects per text from script statistics (plus Spanish signals for Latin text); pass `zh`/`ko`/`es`/`en` to force it. Drives per-language defaults such as the spaCy model when `--spacy-model` is not given") \
  X(chunk_strategy, Choice, ::kelvarin::pipeline::config::ChunkStrategy, "heading", Hidden, "", "") \
  X(chunk_lines, Count, void, 40, Hidden, "", "") \
  X(chunk_overlap, Count, void, 10, Hidden, "", "") \
  X(chunk_target_tokens, Count, void, 450, Hidden, "", "") \
  X(chunk_max_tokens, Count, void, 800, Hidden, "", "") \
  X(debug_matches, Switch, void, false, Hidden, "", "") \
  X(config, OptText, void, nullptr, Shown, "", "") \
  X(analyze, Switch, void, false, Hidden, "", "") \
  X(review, Switch, void, false, Hidden, "", "Run the lint checks with the project search index prepared") \
  X(max_bytes, Count, void, 5000000, Hidden, "", "") \
  X(max_files, Count, void, 50000, Hidden, "", "") \
  X(max_depth, Count, void, 20, Hidden, "", "") \
  X(strict_config, Switch, void, false, Hidden, "", "") \
  X(mcp_timeout_ms, OptNumber, void, nullptr, Hidden, "", "") \
  X(status, Switch, void, false, Hidden, "", "Show the index state for a project folder without scanning its files") \
  X(unknown_command, OptText, void, nullptr, Hidden, "", "Internal parser target for rejecting ambiguous bare paths and commands") \
  X(provider_config, OptText, void, nullptr, Hidden, "", "Override the selected provider's MCP configuration file") \
  X(provider_settings, OptText, void, nullptr, Hidden, "", "Override the selected provider's hooks or settings file") \
  X(provider_skills_dir, OptText, void, nullptr, Hidden, "", "Override the selected provider's skills directory") \
  X(provider_hooks_dir, OptText, void, nullptr, Hidden, "", "Override the selected provider's hooks directory") \
  X(provider_plugin_dir, OptText, void, nullptr, Hidden, "", "Override the selected provider's plugin directory") \
  X(force_skill, Switch, void, false, Hidden, "", "Replace a user-modified provider memory skill during setup") \
  X(claude_code_install, Switch, void, false, Hidden, "", "") \
  X(claude_code_uninstall, Switch, void, false, Hidden, "", "") \
  X(claude_code_serve, Switch, void, false, Hidden, "", "") \
  X(claude_code_statusline, Switch, void, false, Hidden, "", "") \
  X(claude_code_verify_mcp, Switch, void, false, Hidden, "", "") \
  X(claude_code_hook, OptChoice, ClaudeCodeHook, nullptr, Hidden, "", "") \
  X(claude_code_config, OptText, void, nullptr, Hidden, "", "") \
  X(claude_code_settings, OptText, void, nullptr, Hidden, "", "") \
  X(codex_install, Switch, void, false, Hidden, "", "") \
  X(codex_uninstall, Switch, void, false, Hidden, "", "") \
  X(codex_serve, Switch, void, false, Hidden, "", "") \
  X(codex_statusline, Switch, void, false, Hidden, "", "") \
  X(codex_verify_mcp, Switch, void, false, Hidden, "", "") \
  X(codex_hook, OptChoice, CodexHook, nullptr, Hidden, "", "") \
  X(codex_config, OptText, void, nullptr, Hidden, "", "") \
  X(codex_settings, OptText, void, nullptr, Hidden, "", "") \
  X(dovi_install, Switch, void, false, Hidden, "", "") \
  X(dovi_serve, Switch, void, false, Hidden, "", "") \
  X(dovi_verify_mcp, Switch, void, false, Hidden, "", "") \
  X(dovi_config, OptText, void, nullptr, Hidden, "", "") \
  X(dovi_hook, OptChoice, DoviHook, nullptr, Hidden, "", "") \
  X(gemini_cli_install, Switch, void, false, Hidden, "", "") \
  X(gemini_cli_serve, Switch, void, false, Hidden, "", "") \
  X(gemini_cli_verify_mcp, Switch, void, false, Hidden, "", "") \
  X(gemini_cli_hook, OptChoice, GeminiCliHook, nullptr, Hidden, "", "") \
  X(gemini_cli_settings, OptText, void, nullptr, Hidden, "", "") \
  X(gemini_cli_config, OptText, void, nullptr, Hidden, "", "") \
  X(agy_install, Switch, void, false, Hidden, "", "") \
  X(agy_force_skill, Switch, void, false, Hidden, "", "") \
  X(agy_serve, Switch, void, false, Hidden, "", "") \
  X(agy_verify_mcp, Switch, void, false, Hidden, "", "") \
  X(agy_hook, OptChoice, AgyHook, nullptr, Hidden, "", "") \
  X(agy_settings, OptText, void, nullptr, Hidden, "", "") \
  X(agy_config, OptText, void, nullptr, Hidden, "", "") \
  X(openclaw_install, Switch, void, false, Hidden, "", "Install the kelvarin MCP server and memory skill for OpenClaw") \
  X(openclaw_force_skill, Switch, void, false, Hidden, "", "Replace an existing user-modified OpenClaw kelvarin skill") \
  X(openclaw_serve, Switch, void, false, Hidden, "", "Run the kelvarin MCP server over stdio for OpenClaw") \
  X(openclaw_verify_mcp, Switch, void, false, Hidden, "", "Spawn `--openclaw-serve` and verify the MCP handshake") \
  X(openclaw_config, OptText, void, nullptr, Hidden, "", "Override the OpenClaw config path (default `~/.openclaw/openclaw.json`)") \
  X(openclaw_skill_dir, OptText, void, nullptr, Hidden, "", "Override the OpenClaw skills directory (default `~/.openclaw/skills`)") \
  X(openclaw_hook, OptChoice, OpenClawHook, nullptr, Hidden, "", "Handle one OpenClaw lifecycle hook event: read the event JSON from stdin, write the response JSON to stdout. Spawned by the installed hook wrappers; fail-open on any error") \
  X(openclaw_hooks_dir, OptText, void, nullptr, Hidden, "", "Override the OpenClaw internal-hooks directory (default `$OPENCLAW_STATE_DIR/hooks` or `~/.openclaw/hooks`)") \
  X(openclaw_plugin_dir, OptText, void, nullptr, Hidden, "", "Override the OpenClaw plugin (extensions) directory (default `~/.openclaw/extensions`)") \
  X(hermes_install, Switch, void, false, Hidden, "", "Install the kelvarin MCP server and memory skill for Hermes") \
  X(hermes_force_skill, Switch, void, false, Hidden, "", "Replace an existing user-modified Hermes kelvarin skill") \
  X(hermes_serve, Switch, void, false, Hidden, "", "Run the kelvarin MCP server over stdio for Hermes") \
  X(hermes_verify_mcp, Switch, void, false, Hidden, "", "Spawn `--hermes-serve` and verify the MCP handshake") \
  X(hermes_config, OptText, void, nullptr, Hidden, "", "Override the Hermes config path (default `~/.hermes/config.yaml`)") \
  X(hermes_skill_dir, OptText, void, nullptr, Hidden, "", "Override the Hermes skills directory (default `~/.hermes/skills`)") \
  X(jix_runtime_install, Switch, void, false, Hidden, "", "Install Jix Runtime lifecycle hooks in the user hooks configuration") \
  X(jix_runtime_serve, Switch, void, false, Hidden, "", "Run the shared workspace memory MCP server over stdio for Jix Runtime") \
  X(jix_runtime_hook, OptChoice, JixRuntimeHook, nullptr, Hidden, "", "Handle one Jix Runtime hook invocation from stdin") \
  X(jix_runtime_config, OptText, void, nullptr, Hidden, "", "Override Jix Runtime's hooks.json path (default ~/.quorel/hooks.json)") \
  X(recall, OptText, void, nullptr, Hidden, "", "Query the unified store (project documents and recorded memories) once and print chunk-level hits as JSON. Reads no stdin and starts no server") \
  X(recall_server, OptText, void, nullptr, Hidden, "", "Keep the project recall indexes open and answer newline-delimited JSON requests") \
  X(resident_server, Switch, void, false, Hidden, "", "Internal mode used by the provider clients to start the local resident memory owner") \
  X(inspect_index, OptText, void, nullptr, Hidden, "", "") \
  X(promote_session, OptText, void, nullptr, Hidden, "", "") \
  X(replay_session, OptText, void, nullptr, Hidden, "", "") \
  X(replay_enable_kelvarin, Switch, void, false, Hidden, "", "") \
  X(replay_disable_kelvarin, Switch, void, false, Hidden, "", "") \
  X(session_provider, Choice, SessionProvider, "claude", Hidden, "", "") \
  X(session_root, OptText, void, nullptr, Hidden, "", "") \
  X(inspect_view, Choice, IndexInspectView, "summary", Hidden, "", "") \
  X(max_config_bytes, Number, void, 2000000, Hidden, "", "") \
  X(max_total_bytes, Count, void, 100000000, Hidden, "", "")
// clang-format on

namespace detail {

// Overload resolution on the default written in the table picks between these two functions: a
// literal nullptr comes here and leaves the field empty.
inline std::optional<std::string> optional_text(std::nullptr_t) {
  return std::nullopt;
}
// A string literal comes here and gives a field that already holds a value. In the table only
// `tier0_index_out` does this, with "tier0-index.json", so testing that field for a value cannot
// show whether the option was given. The pointer must not be null.
inline std::optional<std::string> optional_text(const char* text) {
  return std::string(text);
}

// Turns a default written as a command-line name into its variant, for example "yake" into
// Tier1TermRankerKind::Yake. The result is dereferenced unchecked, so the name must match a row of
// E's table exactly.
template <typename E>
constexpr E choice_default(std::string_view name) {
  return *value_from_name<E>(name);
}

}  // namespace detail

// One macro per kind, selected by pasting the kind's name onto the prefix; a new kind needs both a
// FIELD_TYPE_ and a FIELD_INIT_ macro. All take T so they can be called alike, and those that
// ignore it let the table write `void` there.
#define KELVARIN_CLI_FIELD_TYPE_Switch(T) bool
#define KELVARIN_CLI_FIELD_TYPE_Path(T) std::string
#define KELVARIN_CLI_FIELD_TYPE_Text(T) std::string
// The optional keeps "not given" apart from "given as an empty string", which a plain string would
// merge.
#define KELVARIN_CLI_FIELD_TYPE_OptText(T) std::optional<std::string>
// The width follows the platform, so on a 32-bit build a count tops out at 4294967295. The largest
// default, 100000000, fits either way.
#define KELVARIN_CLI_FIELD_TYPE_Count(T) std::size_t
#define KELVARIN_CLI_FIELD_TYPE_Number(T) std::uint64_t
#define KELVARIN_CLI_FIELD_TYPE_OptNumber(T) std::optional<std::uint64_t>
// T is pasted in as written, so it must resolve from inside kelvarin::cli. Enums of this module
// are named bare, those of others from the global scope.
#define KELVARIN_CLI_FIELD_TYPE_Choice(T) T
#define KELVARIN_CLI_FIELD_TYPE_OptChoice(T) std::optional<T>

#define KELVARIN_CLI_FIELD_INIT_Switch(T, d) d
#define KELVARIN_CLI_FIELD_INIT_Path(T, d) d
#define KELVARIN_CLI_FIELD_INIT_Text(T, d) d
// The default goes through the overload pair because the same kind accepts either nullptr or a
// string.
#define KELVARIN_CLI_FIELD_INIT_OptText(T, d) detail::optional_text(d)
#define KELVARIN_CLI_FIELD_INIT_Count(T, d) d
#define KELVARIN_CLI_FIELD_INIT_Number(T, d) d
// The default argument is dropped, so writing a number in the table for an OptNumber row would not
// reach the record. The same holds for OptChoice below.
#define KELVARIN_CLI_FIELD_INIT_OptNumber(T, d) std::nullopt
#define KELVARIN_CLI_FIELD_INIT_Choice(T, d) detail::choice_default<T>(d)
#define KELVARIN_CLI_FIELD_INIT_OptChoice(T, d) std::nullopt

// The parsed command line: plain data, consumed once by the command engine. A default-constructed
// record holds the table's defaults, the same values a parse of an empty command line yields.
struct Args {
// Turns one table row into one member. X(result_count, Count, void, 5, ...) becomes `std::size_t
// result_count = 5;`, and a Choice row such as `graph_level` becomes `GraphLevel graph_level =
// detail::choice_default<GraphLevel>("doc");`. Visibility, alias and help are accepted but unused,
// since every user of the table receives the full row.
#define KELVARIN_CLI_ARGS_FIELD_(field, kind, T, def, vis, alias, help) \
  KELVARIN_CLI_FIELD_TYPE_##kind(T) field = KELVARIN_CLI_FIELD_INIT_##kind(T, def);
  // Members are declared in table order, so moving a row changes the layout and the meaning of any
  // positional initialisation. The helper macro is needed for this one expansion only and is
  // undefined right after.
  KELVARIN_CLI_OPTIONS(KELVARIN_CLI_ARGS_FIELD_)
#undef KELVARIN_CLI_ARGS_FIELD_

  // Whether --tier0-index-out was on the command line: its default fills `tier0_index_out`
  // either way, and only a given option selects the tier-0 export.
  bool tier0_index_out_given = false;

  // Compares member by member, so new table rows are covered automatically.
  // `tier0_index_out_given` counts too: a record where the option was given with its default file
  // name differs from one where it was left out, though both hold "tier0-index.json".
  bool operator==(const Args&) const = default;
};

}  // namespace kelvarin::cli
