#include "integrations/session_recording.hpp"

#include "common/json.hpp"

namespace kelvarin::integrations::session_recording {

void write_json(common::json::Writer& w, const SessionImportReport& report) {
  w.begin_object();
  w.field("session_id", report.session_id);
  w.field("group_id", report.group_id);
  w.field("imported_document_ids", report.imported_document_ids);
  w.field("skipped_events", report.skipped_events);
  w.end_object();
}

void write_json(common::json::Writer& w, const ReplayReport& report) {
  w.begin_object();
  w.field("provider", report.provider);
  w.field("baseline_session_id", report.baseline_session_id);
  w.field("replay_session_id", report.replay_session_id);
  w.field("replay_archive", report.replay_archive);
  w.field("kelvarin_enabled", report.kelvarin_enabled);
  w.field("exit_code", report.exit_code);
  w.field("output_bytes", report.output_bytes);
  w.field("prompt_count", report.prompt_count);
  w.field("recorded_event_count", report.recorded_event_count);
  w.field("recording_complete", report.recording_complete);
  w.end_object();
}

Result<SessionImportReport> promote_recorded_session(
    cli::SessionProvider /*provider*/, const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*session_root*/,
    const std::string& /*session_id*/) {
  return Error("command not available yet: session promote");
}

Result<ReplayReport> replay_recorded_session(
    cli::SessionProvider /*provider*/, const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*session_root*/, const std::string& /*session_id*/,
    bool /*kelvarin_enabled*/) {
  return Error("command not available yet: session replay");
}

}  // namespace kelvarin::integrations::session_recording
