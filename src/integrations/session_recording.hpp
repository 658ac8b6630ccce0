// Recorded agent sessions: promotion into the project's memory and replay through the agent's
// own command-line tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::integrations::session_recording {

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
