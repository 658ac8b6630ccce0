// The Dovi Code hook runtime: one lifecycle event per process. The event's JSON record comes on
// standard input and is handed to session recording, which keeps it only while recording is
// switched on for Dovi Code. The hook retrieves nothing, captures nothing into memory and writes
// nothing to standard output; every failure is a warning on standard error, never an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::integrations::dovi_code::hooks::protocol {

// The event record Dovi Code writes to the hook's standard input.
struct DoviHookInput {
  std::string session_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> cwd;
  std::string hook_event_name;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::optional<std::string> prompt;
  std::optional<std::string> turn_id;
  std::optional<std::string> last_assistant_message;
  std::optional<std::string> tool_use_id;
  bool stop_hook_active = false;
  std::optional<nlohmann::json> tool_input;
  std::optional<nlohmann::json> tool_response;
  std::optional<bool> is_interrupt;
  std::optional<std::uint64_t> duration_ms;
  // Every other member of the record, with its value.
  nlohmann::json extra = nlohmann::json::object();
};

// Decodes the record: `session_id` and `hook_event_name` must be texts; every other known member
// must have its type or be null (null counts as absent).
Result<DoviHookInput> decode_input(const nlohmann::json& value);

// The recorded event: the known members but the session id, the transcript and the working
// directory, absent ones null, and `extra`.
nlohmann::json recorded_payload(const DoviHookInput& input);

}  // namespace kelvarin::integrations::dovi_code::hooks::protocol

namespace kelvarin::integrations::dovi_code::hooks {

using protocol::DoviHookInput;

// The settings member name of the event ("SessionStart", "PostToolUseFailure", ...).
std::string_view event_name(cli::DoviHook event);

// One run on the input text: decodes it, settles the root (the canonical `cwd` when it is given
// and not empty, else the canonical `root`) and records the event. Every failure is printed to
// `err` as "warning: Kelvarin Dovi hook failed open: {error}"; nothing is written elsewhere.
// With a `starter`, SessionStart with memory switched on then warms the resident service of that
// root when it lies within `root` (mcp_tools::warm_resident_service), without waiting for it.
void run_hook_text(cli::DoviHook event, std::string_view input_text,
                   const std::filesystem::path& root, std::FILE* err,
                   const mcp_tools::ResidentStarter& starter = {});

// The command behind `--dovi-hook`: the input on standard input. Always succeeds.
Status run_hook(cli::DoviHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::dovi_code::hooks
