/*
 * Picks one action for a parsed command line and runs it, returning that action's status as the
 * result. The choice is made by walking tables of rows, each a test on the options paired with a
 * handler, and the first test that holds decides. Refusals are tried first, then the resident
 * service passed in by the caller, then the main table, whose last row accepts whatever is left.
 * The handlers are thin: they load the configuration where they need it, turn options into
 * arguments for the integration, query, project and status modules, and print a report or message.
 * Installs share one routine that runs a list of steps in order.
 */
#include "engine/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "common/json.hpp"
#include "engine/project.hpp"
#include "engine/query.hpp"
#include "engine/status.hpp"
#include "engine/support.hpp"
#include "integrations/agy.hpp"
#include "integrations/agy/hooks.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/claude_code/hooks.hpp"
#include "integrations/codex.hpp"
#include "integrations/codex/hooks.hpp"
#include "integrations/dovi_code.hpp"
#include "integrations/dovi_code/hooks.hpp"
#include "integrations/gemini_cli.hpp"
#include "integrations/gemini_cli/hooks.hpp"
#include "integrations/hermes.hpp"
#include "integrations/jix_runtime.hpp"
#include "integrations/mcp_health.hpp"
#include "integrations/openclaw.hpp"
#include "integrations/openclaw/hooks.hpp"
#include "integrations/recall.hpp"
#include "integrations/session_recording.hpp"
#include "services/state_paths.hpp"

namespace kelvarin::engine::run {

namespace {

namespace fs = std::filesystem;
namespace claude_code = integrations::claude_code;
namespace codex = integrations::codex;
namespace dovi_code = integrations::dovi_code;
namespace gemini_cli = integrations::gemini_cli;
namespace agy = integrations::agy;
namespace openclaw = integrations::openclaw;
namespace hermes = integrations::hermes;
namespace jix_runtime = integrations::jix_runtime;
using support::optional_path;

// Works for a type that common::json::to_text can serialise; the recall output and both session
// reports go through it.
template <typename T>
Status print_pretty_json(const T& value) {
  // The line feed is added here so that the shell prompt starts on its own line after the JSON.
  return support::print(common::json::to_text(value, common::json::Style::kPretty) + "\n");
}

// ---- recall and sessions ------------------------------------------------------------------------

Status recall_server(const cli::Args& a) {
  // The option's value is the project root, so the configuration is loaded from there and not from
  // a.path. The dereference relies on the row's has_value test having passed.
  const fs::path root = *a.recall_server;
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config, support::load_config(a, root));
  return integrations::recall::run_recall_server(root, support::walk_limits(a, config));
}

// Runs one recall and prints its result as JSON. Of the configuration only the ignored paths are
// used: the four walk limits are taken straight from the options, whereas the servers below
// combine options and configuration through support::walk_limits.
Status recall(const cli::Args& a) {
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config, support::load_config(a, a.path));
  // The request is built with designated initialisers, which C++ requires in the order the struct
  // declares its fields; a field moved there must be moved here too.
  const integrations::recall::RecallRequest request{
      .root = a.path,
      .query = *a.recall,
      .ignore_paths = config.ignore_paths,
      .store_name = "memory",
      .result_count = std::clamp<std::uint64_t>(a.result_count, 1, 50),
      .max_bytes = a.max_bytes,
      .max_files = a.max_files,
      .max_depth = a.max_depth,
      .max_total_bytes = a.max_total_bytes,
  };
  // A failed recall returns here, so nothing is printed to standard output as JSON in that case.
  KELVARIN_ASSIGN_OR_RETURN(integrations::recall::RecallOutput output,
                            integrations::recall::recall(request));
  return print_pretty_json(output);
}

// Must run only when promote_session holds a value, since it is dereferenced without a check; the
// row in kChain guarantees that. The report is printed only once the promotion has succeeded.
Status promote_session(const cli::Args& a) {
  KELVARIN_ASSIGN_OR_RETURN(
      integrations::session_recording::SessionImportReport report,
      integrations::session_recording::promote_recorded_session(
          a.session_provider, a.path, optional_path(a.session_root), *a.promote_session));
  return print_pretty_json(report);
}

// Takes its session by the same provider, project path and session root as promote_session, with
// replay_enable_kelvarin handed on as an extra switch.
Status replay_session(const cli::Args& a) {
  KELVARIN_ASSIGN_OR_RETURN(integrations::session_recording::ReplayReport report,
                            integrations::session_recording::replay_recorded_session(
                                a.session_provider, a.path, optional_path(a.session_root),
                                *a.replay_session, a.replay_enable_kelvarin));
  return print_pretty_json(report);
}

// ---- servers and health checks ------------------------------------------------------------------

// The MCP server that Gemini CLI, AGY, OpenClaw, Hermes and Jix Runtime share.
Status shared_server(const cli::Args& a, std::size_t provider_index, std::string_view provider_id,
                     std::string_view display_name) {
  // The configuration is read before the server starts, because its limits are fixed as an
  // argument of the call; a configuration that fails to load means no server at all.
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config, support::load_config(a, a.path));
  return gemini_cli::run_server_for(a.path, provider_index, provider_id, display_name,
                                    support::walk_limits(a, config));
}

// Claude Code has its own server function, so it needs no provider index, id or display name, but
// it derives its walk limits as shared_server does.
Status claude_code_serve(const cli::Args& a) {
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config, support::load_config(a, a.path));
  return claude_code::run_server(a.path, support::walk_limits(a, config));
}

// The flag travels as plain text such as "--agy-serve", so the compiler cannot tie it to the
// option it names: renaming a serve option means changing the string in its verify row as well.
Status verify(const cli::Args& a, std::string_view serve_flag) {
  return integrations::mcp_health::verify(a.path, serve_flag, a.mcp_timeout_ms);
}

// ---- installs and uninstalls --------------------------------------------------------------------

// One installer call and the message printed with the path it returns.
struct InstallStep {
  // A format string with one "{}", which receives the path that the step returned. It ends with
  // its own line feed, since install adds none.
  std::string_view message;
  // Called once, when its turn comes, so a step after a failed one never touches the disk. The
  // installers' lambdas capture their locals by reference and must therefore not outlive the
  // install call.
  std::function<Result<fs::path>()> run;
};

// Sets up the project's state directory (unless `initialize` is off), then runs the steps in
// order, printing each one's message. The first failure ends the install; what earlier steps
// wrote and printed stays.
Status install(const cli::Args& a, bool initialize, std::initializer_list<InstallStep> steps) {
  // State is set up before the steps, so a project whose state cannot be made gets no agent files
  // written by them.
  if (initialize) {
    KELVARIN_ASSIGN_OR_RETURN(fs::path settings,
                              services::state_paths::initialize_project_state(a.path));
    // A failed print counts as a failure too: the settings already exist by then, but no step is
    // run.
    KELVARIN_TRY_STATUS(support::print(
        fmt::format("Initialized Kelvarin project settings at {}\n", support::display(settings))));
  }
  // For example, if the second of three steps fails, the first one's file and message remain, the
  // third is not run, and the second's error is returned.
  for (const InstallStep& step : steps) {
    KELVARIN_ASSIGN_OR_RETURN(fs::path written, step.run());
    // fmt checks literal format strings at compile time; this one is known only at run time, so it
    // needs fmt::runtime. A message with more placeholders than the one argument would throw when
    // its step has already written.
    KELVARIN_TRY_STATUS(
        support::print(fmt::format(fmt::runtime(step.message), support::display(written))));
  }
  return ok_status();
}

// The config and settings options used here are the same two that uninstall_claude_code reads, so
// an install given custom paths has to be uninstalled with the same options.
Status install_claude_code(const cli::Args& a) {
  const fs::path root = a.path;
  return install(
      a, true,
      {{"Wrote Claude Code memory skill to {}\n",
        [&] { return claude_code::install_memory_skill(root); }},
       {"Wrote Claude Code config to {}\n",
        [&] {
          return claude_code::install_user_config(root, optional_path(a.claude_code_config));
        }},
       {"Wrote Claude Code hook settings to {}\n", [&] {
          return claude_code::install_hook_settings(root, optional_path(a.claude_code_settings));
        }}});
}

// Only the user config and the hook settings take a path from the options; the project config and
// the memory policy are located from the project root alone.
Status install_codex(const cli::Args& a) {
  const fs::path root = a.path;
  return install(
      a, true,
      {{"Wrote Codex config to {}\n",
        [&] { return codex::install_user_config(root, optional_path(a.codex_config)); }},
       {"Wrote Codex project config to {}\n", [&] { return codex::install_project_config(root); }},
       {"Wrote Codex hook settings to {}\n",
        [&] { return codex::install_hook_settings(root, optional_path(a.codex_settings)); }},
       {"Wrote Codex memory policy to {}\n", [&] { return codex::install_memory_policy(root); }}});
}

// Both of the first two steps receive dovi_config, so the second edits a file that the first has
// just written, and must leave the MCP entry in place.
Status install_dovi_code(const cli::Args& a) {
  const fs::path root = a.path;
  // The hook settings live in the same file as the MCP entry.
  return install(
      a, true,
      {{"Wrote Dovi Code config to {}\n",
        [&] { return dovi_code::install_user_config(root, optional_path(a.dovi_config)); }},
       {"Wrote Dovi Code hook settings to {}\n",
        [&] { return dovi_code::install_hook_settings(root, optional_path(a.dovi_config)); }},
       {"Wrote Dovi Code memory policy to {}\n",
        [&] { return dovi_code::install_memory_policy(root); }}});
}

// Has two steps only: unlike the Claude Code and Codex installs, it writes neither a skill nor a
// memory policy.
Status install_gemini_cli(const cli::Args& a) {
  const fs::path root = a.path;
  return install(
      a, true,
      {{"Wrote Gemini CLI config to {}\n",
        [&] { return gemini_cli::install_user_config(root, optional_path(a.gemini_cli_config)); }},
       {"Wrote Gemini CLI hook settings to {}\n", [&] {
          return gemini_cli::install_hook_settings(root, optional_path(a.gemini_cli_settings));
        }}});
}

// The force option reaches only the skill step. The last step is given no path, as there is no
// option here that redirects it.
Status install_agy(const cli::Args& a) {
  const fs::path root = a.path;
  return install(a, true,
                 {{"Wrote AGY memory skill to {}\n",
                   [&] { return agy::install_memory_skill(root, a.agy_force_skill); }},
                  {"Wrote AGY MCP config to {}\n",
                   [&] { return agy::install_user_config(root, optional_path(a.agy_config)); }},
                  {"Wrote AGY hook settings to {}\n",
                   [&] { return agy::install_hook_settings(root, optional_path(a.agy_settings)); }},
                  {"Configured AGY update approval in {}\n",
                   [&] { return agy::install_update_permission(std::nullopt); }}});
}

Status install_openclaw(const cli::Args& a) {
  const fs::path root = a.path;
  // Shared by the skill, hook wrapper and plugin steps. The two config steps do not receive it, so
  // forcing has no effect on how they treat an existing config.
  const bool force = a.openclaw_force_skill;
  // The plugin config and the MCP config both go to the path in openclaw_config, one after the
  // other, so each of those steps must keep the other's entries.
  return install(
      a, true,
      {{"Wrote OpenClaw memory skill to {}\n",
        [&] { return openclaw::install_memory_skill(optional_path(a.openclaw_skill_dir), force); }},
       {"Wrote OpenClaw hook wrapper to {}\n",
        [&] { return openclaw::install_hooks(optional_path(a.openclaw_hooks_dir), root, force); }},
       {"Wrote OpenClaw typed plugin to {}\n",
        [&] { return openclaw::install_plugin(optional_path(a.openclaw_plugin_dir), force); }},
       {"Wrote OpenClaw plugin config to {}\n",
        [&] { return openclaw::install_plugin_config(root, optional_path(a.openclaw_config)); }},
       {"Wrote OpenClaw MCP config to {}\n",
        [&] { return openclaw::install_user_config(root, optional_path(a.openclaw_config)); }}});
}

// Skill first, then MCP config; hermes_force_skill affects the first step alone.
Status install_hermes(const cli::Args& a) {
  const fs::path root = a.path;
  return install(a, true,
                 {{"Wrote Hermes memory skill to {}\n",
                   [&] {
                     return hermes::install_memory_skill(optional_path(a.hermes_skill_dir),
                                                         a.hermes_force_skill);
                   }},
                  {"Wrote Hermes MCP config to {}\n", [&] {
                     return hermes::install_user_config(root, optional_path(a.hermes_config));
                   }}});
}

// Jix Runtime keeps no state in the project: its install writes only the user's hooks file.
Status install_jix_runtime(const cli::Args& a) {
  // Passing false skips the state setup and its "Initialized" message, so the hooks line is the
  // only output of a successful run.
  return install(a, false,
                 {{"Wrote Jix Runtime hooks to {}\n", [&] {
                     // No project root is passed, which is why this install gives the same result
                     // from whichever project it is started.
                     return jix_runtime::install_hooks(optional_path(a.jix_runtime_config));
                   }}});
}

// Takes the project path and the two path options that the install used. The closing message is
// fixed text, printed only after the removal reported success.
Status uninstall_claude_code(const cli::Args& a) {
  KELVARIN_TRY_STATUS(claude_code::uninstall(a.path, optional_path(a.claude_code_config),
                                             optional_path(a.claude_code_settings)));
  return support::print(
      "Removed the Claude Code Kelvarin integration. Project memory data and the Kelvarin "
      "executable were kept.\n");
}

// Mirrors uninstall_claude_code with the Codex options; a failed removal returns its error without
// the closing message.
Status uninstall_codex(const cli::Args& a) {
  KELVARIN_TRY_STATUS(
      codex::uninstall(a.path, optional_path(a.codex_config), optional_path(a.codex_settings)));
  return support::print(
      "Removed the Codex Kelvarin integration. Project memory data and the Kelvarin executable "
      "were kept.\n");
}

// ---- the last row -------------------------------------------------------------------------------

Status query_or_project(const cli::Args& a) {
  // Loaded ahead of the choice because both branches need it, so a bad configuration stops a query
  // and a project command alike.
  KELVARIN_ASSIGN_OR_RETURN(workspace::config::Config config, support::load_config(a, a.path));
  // Either option is enough. A query given along with a project command wins, as project::run is
  // then not reached.
  if (a.query || a.llm_context) return query::run(a, config);
  return project::run(a, config);
}

// ---- the chain ----------------------------------------------------------------------------------

struct Row {
  // Plain function pointers, which named functions and lambdas without captures convert to; this
  // lets the tables be constexpr. A test or action can therefore use only what Args carries, not
  // local state.
  bool (*selected)(const cli::Args&);
  // Called only after the same row's test returned true for the same options. Several actions
  // depend on this, dereferencing an optional that the test has just found set.
  Status (*action)(const cli::Args&);
};

// Every command line reaches exactly one row: the first whose test matches. The order decides
// what wins when several commands are asked for at once.
constexpr Row kBeforeServer[] = {
    // 1, 2: what the front end could not place, before any file is read.
    {[](const cli::Args& a) { return a.unknown_command.has_value(); },
     [](const cli::Args& a) -> Status {
       // With unknown_command holding "foo", the text reads "unrecognized command or bare path:
       // foo" followed by the pointer to the help.
       return Error::format("unrecognized command or bare path: {}; see `kelvarin --help`",
                            *a.unknown_command);
     }},
    {[](const cli::Args& a) {
       // One of these six being set is enough to refuse, even beside a valid command, since this
       // row is tried before kChain. A provider command can thus run only if the generic options
       // have been unset by the time run is called.
       return a.provider_config || a.provider_settings || a.provider_skills_dir ||
              a.provider_hooks_dir || a.provider_plugin_dir || a.force_skill;
     },
     [](const cli::Args&) -> Status {
       return Error(
           "provider options must be used with a supported provider command; see `kelvarin "
           "--help`");
     }},
};

// 3 is the resident service, whose body the program passes in (see run); then 4-9: status and
// inspection, recall, recorded sessions.
constexpr Row kChain[] = {
    {[](const cli::Args& a) { return a.status; }, status::print_status},
    {[](const cli::Args& a) { return a.inspect_index.has_value(); }, status::inspect_index},
    {[](const cli::Args& a) { return a.recall_server.has_value(); }, recall_server},
    {[](const cli::Args& a) { return a.recall.has_value(); }, recall},
    {[](const cli::Args& a) { return a.promote_session.has_value(); }, promote_session},
    {[](const cli::Args& a) { return a.replay_session.has_value(); }, replay_session},
    // 10-17: status lines and hooks, handed over whole.
    {[](const cli::Args& a) { return a.claude_code_statusline; },
     [](const cli::Args&) { return claude_code::run_status_line(); }},
    {[](const cli::Args& a) { return a.claude_code_hook.has_value(); },
     [](const cli::Args& a) { return claude_code::hooks::run_hook(*a.claude_code_hook, a.path); }},
    {[](const cli::Args& a) { return a.codex_statusline; },
     [](const cli::Args&) { return codex::run_status_line(); }},
    {[](const cli::Args& a) { return a.codex_hook.has_value(); },
     [](const cli::Args& a) { return codex::hooks::run_hook(*a.codex_hook, a.path); }},
    {[](const cli::Args& a) { return a.gemini_cli_hook.has_value(); },
     [](const cli::Args& a) {
       return gemini_cli::hooks::run_hook_for(*a.gemini_cli_hook, a.path);
     }},
    {[](const cli::Args& a) { return a.agy_hook.has_value(); },
     [](const cli::Args& a) { return agy::hooks::run_hook(*a.agy_hook, a.path); }},
    {[](const cli::Args& a) { return a.openclaw_hook.has_value(); },
     [](const cli::Args& a) { return openclaw::hooks::run_hook(*a.openclaw_hook, a.path); }},
    {[](const cli::Args& a) { return a.jix_runtime_hook.has_value(); },
     [](const cli::Args& a) { return jix_runtime::run_hook(*a.jix_runtime_hook); }},
    // 18-39: serve, uninstall, install and verify per agent.
    {[](const cli::Args& a) { return a.jix_runtime_serve; },
     [](const cli::Args& a) { return shared_server(a, 7, "quorel_runtime", "Jix Runtime"); }},
    {[](const cli::Args& a) { return a.jix_runtime_install; }, install_jix_runtime},
    {[](const cli::Args& a) { return a.claude_code_uninstall; }, uninstall_claude_code},
    {[](const cli::Args& a) { return a.codex_uninstall; }, uninstall_codex},
    {[](const cli::Args& a) { return a.claude_code_install; }, install_claude_code},
    {[](const cli::Args& a) { return a.codex_install; }, install_codex},
    {[](const cli::Args& a) { return a.dovi_install; }, install_dovi_code},
    {[](const cli::Args& a) { return a.dovi_hook.has_value(); },
     [](const cli::Args& a) { return dovi_code::hooks::run_hook(*a.dovi_hook, a.path); }},
    {[](const cli::Args& a) { return a.gemini_cli_install; }, install_gemini_cli},
    {[](const cli::Args& a) { return a.gemini_cli_serve; },
     [](const cli::Args& a) { return shared_server(a, 2, "gemini-cli", "Gemini"); }},
    {[](const cli::Args& a) { return a.gemini_cli_verify_mcp; },
     [](const cli::Args& a) { return verify(a, "--gemini-cli-serve"); }},
    {[](const cli::Args& a) { return a.agy_install; }, install_agy},
    // AGY is served under Gemini's display name.
    {[](const cli::Args& a) { return a.agy_serve; },
     [](const cli::Args& a) { return shared_server(a, 3, "agy", "Gemini"); }},
    {[](const cli::Args& a) { return a.agy_verify_mcp; },
     [](const cli::Args& a) { return verify(a, "--agy-serve"); }},
    {[](const cli::Args& a) { return a.openclaw_install; }, install_openclaw},
    {[](const cli::Args& a) { return a.hermes_install; }, install_hermes},
    {[](const cli::Args& a) { return a.openclaw_serve; },
     [](const cli::Args& a) { return shared_server(a, 5, "openclaw", "OpenClaw"); }},
    {[](const cli::Args& a) { return a.hermes_serve; },
     [](const cli::Args& a) { return shared_server(a, 6, "hermes", "Hermes"); }},
    {[](const cli::Args& a) { return a.openclaw_verify_mcp; },
     [](const cli::Args& a) { return verify(a, "--openclaw-serve"); }},
    {[](const cli::Args& a) { return a.hermes_verify_mcp; },
     [](const cli::Args& a) { return verify(a, "--hermes-serve"); }},
    {[](const cli::Args& a) { return a.claude_code_serve; }, claude_code_serve},
    {[](const cli::Args& a) { return a.claude_code_verify_mcp; },
     [](const cli::Args& a) { return verify(a, "--claude-code-serve"); }},
    // 40: query and context, else the project commands (Codex and Dovi Code serve and verify
    // among them), ending with the lint review.
    {[](const cli::Args&) { return true; }, query_or_project},
};

}  // namespace

// The caller supplies the resident service as a function pointer, or null when its program has
// none, so this code does not name the service itself.
Status run(cli::Args args, Status (*resident_server)()) {
  for (const Row& row : kBeforeServer) {
    // The action's status is final: a failure is returned as it is and does not fall through to
    // later rows.
    if (row.selected(args)) return row.action(args);
  }
  // Placed between the tables so that a misplaced option or unknown command is still refused,
  // while the service wins over the rows of kChain.
  if (args.resident_server) {
    // Calling a null function pointer would be undefined behaviour, so a program without the
    // service gets an error status instead.
    if (resident_server == nullptr)
      return Error(ErrorCode::kInternal, "the resident service is not part of this program");
    return resident_server();
  }
  // Table order settles conflicts: with both status and recall set, status runs and recall is
  // ignored; with both codex_uninstall and codex_install set, only the uninstall runs. A new row
  // must stand before the last one, whose test always holds, or it is never reached.
  for (const Row& row : kChain) {
    if (row.selected(args)) return row.action(args);
  }
  return ok_status();  // unreachable: the last row always matches
}

}  // namespace kelvarin::engine::run
