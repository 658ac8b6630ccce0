// Recorded agent sessions: the per-provider recording and memory switches under the project's
// state folder, promotion into the project's memory and replay through the agent's own
// command-line tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"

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

// ---- redaction and bounding ---------------------------------------------------------------------
//
// The "default-v1" policy every recorded payload passes: credentials replaced by the marker, long
// strings and arrays cut, and the places redacted listed. Pure: no I/O, no shared state.

inline constexpr std::string_view kRedactionMarker = "[REDACTED]";

// The value with credentials (and every value under a sensitive key) replaced by the marker,
// strings cut to 8,192 bytes plus "…" and arrays to their first 128 items; each redacted place
// is appended to `redactions` as a path rooted at `path` ("payload.items[2].api_key").
nlohmann::json redact_and_bound(nlohmann::json value, std::vector<std::string>& redactions,
                                std::string_view path);
// Whether the text holds a PEM begin line, a bearer credential, a token with a vendor's
// credential prefix at its minimum length, or a compact JSON Web Token.
bool contains_credential_material(std::string_view text);

// ---- the event store ----------------------------------------------------------------------------

// A session's ".lock" file, held while one event is recorded; dropping it deletes the file.
class RecordingLock {
 public:
  explicit RecordingLock(std::filesystem::path path) : path_(std::move(path)) {}
  RecordingLock(RecordingLock&& other) noexcept;
  RecordingLock& operator=(RecordingLock&&) = delete;
  RecordingLock(const RecordingLock&) = delete;
  RecordingLock& operator=(const RecordingLock&) = delete;
  ~RecordingLock();

 private:
  std::filesystem::path path_;  // empty once moved from
};

// Creates the lock file exclusively (mode 0600), waiting up to 500 x 2 ms while another process
// holds it; a lock left 30 s or more ago by a process that died is broken once.
Result<RecordingLock> acquire_lock(const std::filesystem::path& path);
// Appends one redacted, bounded event line to the session's "events.jsonl" under the session lock
// and updates its "manifest.json" (a SessionStart first marks older open sessions interrupted).
Status record_event(RecordingProvider provider, const std::filesystem::path& session_root,
                    const std::filesystem::path& project_root, std::string_view session_id,
                    std::string_view event_name, nlohmann::json payload);
// The kind recorded for an agent's raw event name ("provider_event" for names not known).
std::string_view normalized_kind(std::string_view event_name);
// Marks the project's other sessions that stayed "active" for 1,800 s or more as interrupted.
Status mark_interrupted_sessions(const std::filesystem::path& session_root,
                                 const std::filesystem::path& project_root,
                                 std::string_view current_session_id);
// The lines of a file (a final piece without a line feed counts); 0 for a missing file.
Result<std::uint64_t> count_complete_lines(const std::filesystem::path& path);
// The agent events of an "events.jsonl" (lines that are JSON, replay markers left out).
Result<std::uint64_t> provider_event_count(const std::filesystem::path& events_path);
// Sets mode 0600 on an open file.
Status restrict_file_permissions(int fd);
// Appends `bytes` (ill-formed UTF-8 replaced) while the buffer holds less than 8 MiB, then
// "\n[output truncated]" when some were left out.
void append_bounded(std::string& buffer, std::string_view bytes);

// ---- hook event recording -----------------------------------------------------------------------

// The replay's session variable: when set and not blank, events are recorded under its session.
inline constexpr const char* kReplaySessionVariable = "KELVARIN_REPLAY_SESSION_ID";

// Updates the provider's lifecycle telemetry, then records the event when the provider's
// recording switch is on.
Status record_event_if_enabled(RecordingProvider provider, const std::filesystem::path& root,
                               std::string_view session_id, std::string_view event_name,
                               nlohmann::json payload);
// The transcript a turn's token usage is read from, and what the "TurnUsage" event says of it.
struct TranscriptUsage {
  std::optional<std::filesystem::path> transcript_path{};  // none: nothing to record
  std::optional<std::string> turn_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> agent_type{};
  std::string_view source_label{};  // the event's and the usage's "source"
};
// Records the last token usage of the agent's transcript as a "TurnUsage" event; true only when a
// usage was found and recorded with the switch on.
Result<bool> record_transcript_usage_if_available(RecordingProvider provider,
                                                  const std::filesystem::path& root,
                                                  std::string_view session_id,
                                                  const TranscriptUsage& usage);

// ---- promotion and replay -----------------------------------------------------------------------

// The recording provider of a session command's provider.
RecordingProvider recording_provider(cli::SessionProvider provider);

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

// Imports the recorded session `session_id` of `provider` into the project memory: every event of
// its "events.jsonl" but the session start and end becomes one document of the group
// "<provider>-session:<session id>", all posted to the resident service in one call (none when
// there is nothing to post). Lines that are not JSON are counted as skipped, never fatal. Without
// `session_root` the provider's session root of the project is read.
Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id);
// The same, posting the documents through `transport` (tests put their own in place).
Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id,
    const mcp_tools::ResidentTransport& transport);

// Copies a project tree for a replay: folders and regular files (contents and permissions), without
// ".git", "target", ".kelvarin", "node_modules", symbolic links and other kinds of entries. The
// first failure ends the copy.
Status copy_replay_tree(const std::filesystem::path& source,
                        const std::filesystem::path& destination);
// Whether a replay's archived events show a complete recording: some agent event, and a
// "user_prompt" event unless no prompt was replayed.
Result<bool> replay_recording_complete(const std::filesystem::path& events_path,
                                       std::uint64_t prompt_count);
// Reads a child's output stream (a pipe end; -1 for none, which gives nothing) to its end in
// 16 KiB chunks, keeping the first 8 MiB and appending "\n[output truncated]" when more came.
Result<std::string> bounded_reader(int fd);

// The command line of turn `turn` (counting from 1) of a replay that passes `prompt` to the
// agent's program: "claude", "codex", "gemini" or "agy" and their arguments; later Codex turns
// resume `codex_session_id`. Dovi Code, OpenClaw, Hermes and Jix Runtime sessions are refused, as
// is a prompt that begins with "-" (the program would read it as an option) and a later Codex
// turn without a session id.
Result<std::vector<std::string>> replay_command_line(
    RecordingProvider provider, std::string_view prompt, std::uint64_t turn,
    const std::optional<std::string>& codex_session_id);

// How long one replay turn may run: an agent's turn of many tool calls takes minutes, one that
// has not ended after half an hour waits on something that will not come.
inline constexpr std::chrono::milliseconds kReplayTurnLimit = std::chrono::minutes(30);

// Replays the recorded prompts of `session_id` through the agent's own command-line tool, with
// the memory integration switched on or off by `kelvarin_enabled`. A turn still running after
// `turn_limit` is stopped (the agent's process group killed and reaped) and fails the replay with
// an error of code kTimedOut naming the turn; the archive's manifest is then "failed".
Result<ReplayReport> replay_recorded_session(
    cli::SessionProvider provider, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& session_root, const std::string& session_id,
    bool kelvarin_enabled, std::chrono::milliseconds turn_limit = kReplayTurnLimit);

}  // namespace kelvarin::integrations::session_recording
