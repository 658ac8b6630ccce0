// Recorded agent sessions: the per-provider recording and memory switches under the project's
// state folder, promotion into the project's memory and replay through the agent's own
// command-line tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::integrations::session_recording {

// ---- the session recording store: folders and switch files -------------------------------------

// The agents whose sessions are recorded and switched.
enum class RecordingProvider {
  Claude,
  Codex,
  GeminiCli,
  Agy,
  Dovi,
  OpenClaw,
  Hermes,
  QuorelRuntime
};

// The provider id used in folder names and in every record: "claude", "codex", "gemini-cli",
// "agy", "dovi", "openclaw", "hermes", "quorel_runtime".
std::string_view as_str(RecordingProvider provider);

// "<root>/.kelvarin/<id>-sessions": the provider's session root, which holds "recording.json" and
// one folder per recorded session. Creates nothing.
std::filesystem::path session_root(RecordingProvider provider, const std::filesystem::path& root);
// "<root>/.kelvarin/<id>-state": the provider state folder, which holds "integration.json".
// Creates nothing.
std::filesystem::path provider_state_dir(RecordingProvider provider,
                                         const std::filesystem::path& root);

// The folder name of a session: ASCII letters, digits and "-" pass, every other character
// (non-ASCII ones and ill-formed UTF-8 sequences included) becomes "_"; the first 120 characters
// are kept; an empty id gives "unknown-session".
std::string safe_component(std::string_view session_id);

// "unix:" and the whole seconds since the Unix epoch by the process clock; 0 before the epoch.
std::string timestamp();

// Replaces the file at `path` with `value` as two-space indented JSON (keys in byte order, no
// final line feed), mode 0600, through the crash-safe writer: a reader, or the file after a
// power loss, holds the complete old or the complete new content. The path must pass
// ensure_safe_output_path; missing parent folders are created.
Status write_manifest(const std::filesystem::path& path, const nlohmann::json& value);

// The recording switch, "recording.json" in the session root, as stored. Without the file:
// {"enabled": false, "project_root": root, "provider": id}, and nothing is written. Read and
// parse errors are returned. Legacy state of the project is migrated first.
Result<nlohmann::json> recording_state(RecordingProvider provider,
                                       const std::filesystem::path& root);
// Writes the recording switch and returns the value written: `schema_version` 1, `provider`,
// `project_root` (the root as text, ill-formed UTF-8 replaced), `enabled` and `updated_at` (a
// timestamp()); other keys of an existing switch object are kept.
Result<nlohmann::json> set_recording_state(RecordingProvider provider,
                                           const std::filesystem::path& root, bool enabled);

// Whether the provider's memory behaviour is on: the boolean `enabled` of "integration.json" in
// the provider state folder; true without the file or when `enabled` is not a boolean. Read and
// parse errors are returned. Legacy state of the project is migrated first.
Result<bool> kelvarin_enabled(RecordingProvider provider, const std::filesystem::path& root);
// Writes the memory switch, as set_recording_state does the recording switch.
Result<nlohmann::json> set_kelvarin_state(RecordingProvider provider,
                                          const std::filesystem::path& root, bool enabled);

// ---- promotion and replay -----------------------------------------------------------------------

// What a promotion imported.
struct SessionImportReport {
  std::string session_id;
  std::string group_id;
  std::vector<std::string> imported_document_ids;  // in event order
  std::uint64_t skipped_events = 0;
};

// What a replay did.
struct ReplayReport {
  std::string provider;
  std::string baseline_session_id;
  std::string replay_session_id;
  std::string replay_archive;
  bool kelvarin_enabled = false;
  std::optional<std::int32_t> exit_code;  // absent when the last turn ended by a signal
  std::uint64_t output_bytes = 0;
  std::uint64_t prompt_count = 0;
  std::uint64_t recorded_event_count = 0;
  bool recording_complete = false;
};

// JSON: the fields in declaration order.
void write_json(common::json::Writer& w, const SessionImportReport& report);
void write_json(common::json::Writer& w, const ReplayReport& report);

// Imports the recorded session `session_id` of `provider` into the project memory. Without
// `session_root` the provider's session folder of the project is read.
Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id);

// Replays the recorded prompts of `session_id` through the agent's own command-line tool, with
// the memory integration switched on or off by `kelvarin_enabled`.
Result<ReplayReport> replay_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id,
    bool kelvarin_enabled);

}  // namespace kelvarin::integrations::session_recording
