#include "engine/run.hpp"

#include <string_view>

#include "executables/server.hpp"

namespace kelvarin::engine::run {

namespace {

Error not_available(std::string_view name) {
  return Error::format("command not available yet: {}", name);
}

// The friendly name of the project command that the record selects, in the order the project
// commands test their options.
std::string_view project_command(const cli::Args& a) {
  if (a.query) return "query";
  if (a.llm_context) return "context";
  if (a.show_tier0) return "show-tier0";
  if (a.show_tier1_entities) return "show-tier1-entities";
  if (a.show_tier1_terms) return "show-tier1-terms";
  if (a.index || a.index_redacted) return "index";
  if (a.codex_serve) return "serve codex";
  if (a.codex_verify_mcp) return "verify codex";
  if (a.dovi_serve) return "serve dovi";
  if (a.dovi_verify_mcp) return "verify dovi";
  if (a.show_concepts) return "show-concepts";
  if (a.analyze) return "analyze";
  if (a.debug_matches) return "debug-matches";
  if (a.show_headings) return "show-headings";
  if (a.show_chunk_graph_stats) return "show-chunk-graph-stats";
  if (a.export_graph) return "export graph";
  if (a.export_ontology) return "export ontology";
  return "review";
}

// The friendly name of the command that the record selects after the engine's own checks.
std::string_view command_name(const cli::Args& a) {
  if (a.status) return "status";
  if (a.inspect_index) return "inspect-index";
  if (a.recall_server) return "recall serve";
  if (a.recall) return "recall";
  if (a.promote_session) return "session promote";
  if (a.replay_session) return "session replay";
  if (a.claude_code_statusline) return "statusline claude";
  if (a.claude_code_hook) return "hook claude";
  if (a.codex_statusline) return "statusline codex";
  if (a.codex_hook) return "hook codex";
  if (a.gemini_cli_hook) return "hook gemini";
  if (a.agy_hook) return "hook agy";
  if (a.openclaw_hook) return "hook openclaw";
  if (a.jix_runtime_hook) return "hook jix-runtime";
  if (a.jix_runtime_serve) return "serve jix-runtime";
  if (a.jix_runtime_install) return "install jix-runtime";
  if (a.claude_code_uninstall) return "uninstall claude";
  if (a.codex_uninstall) return "uninstall codex";
  if (a.claude_code_install) return "install claude";
  if (a.codex_install) return "install codex";
  if (a.dovi_install) return "install dovi";
  if (a.dovi_hook) return "hook dovi";
  if (a.gemini_cli_install) return "install gemini";
  if (a.gemini_cli_serve) return "serve gemini";
  if (a.gemini_cli_verify_mcp) return "verify gemini";
  if (a.agy_install) return "install agy";
  if (a.agy_serve) return "serve agy";
  if (a.agy_verify_mcp) return "verify agy";
  if (a.openclaw_install) return "install openclaw";
  if (a.hermes_install) return "install hermes";
  if (a.openclaw_serve) return "serve openclaw";
  if (a.hermes_serve) return "serve hermes";
  if (a.openclaw_verify_mcp) return "verify openclaw";
  if (a.hermes_verify_mcp) return "verify hermes";
  if (a.claude_code_serve) return "serve claude";
  if (a.claude_code_verify_mcp) return "verify claude";
  return project_command(a);
}

}  // namespace

Status run(cli::Args args) {
  if (args.unknown_command) {
    return Error::format("unrecognized command or bare path: {}; see `kelvarin --help`",
                         *args.unknown_command);
  }
  if (args.provider_config || args.provider_settings || args.provider_skills_dir ||
      args.provider_hooks_dir || args.provider_plugin_dir || args.force_skill) {
    return Error(
        "provider options must be used with a supported provider command; see `kelvarin --help`");
  }
  if (args.resident_server) return executables::server::main();
  return not_available(command_name(args));
}

}  // namespace kelvarin::engine::run
