// What the agents' hook runtimes call on every lifecycle event: the event itself is recorded when
// the provider's recording switch is on, and at the end of a turn the latest token usage of the
// agent's transcript is recorded as an event of its own. A replay sets the replay session
// variable so that the replayed agent's events are collected under the replay's session id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "integrations/session_recording.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/usage.hpp"

namespace kelvarin::integrations::session_recording {

namespace {

namespace fs = std::filesystem;

// Transcript lines carry whole tool outputs and pasted images; a line longer than this is skipped
// without being held whole, so a transcript of any size is read in bounded memory.
constexpr size_t kHooksTranscriptMaxLineBytes = size_t{64} << 20;

// Whether the switch value says recording is on: only the boolean true does.
bool hooks_switch_on(const nlohmann::json& state) {
  if (!state.is_object()) return false;
  const auto enabled = state.find("enabled");
  return enabled != state.end() && enabled->is_boolean() && enabled->get<bool>();
}

// The session id events are recorded under: the replay's when it set one, else the agent's.
std::string hooks_recorded_session_id(std::string_view session_id) {
  const char* replay = std::getenv(kReplaySessionVariable);
  if (replay != nullptr && !common::unicode::trim_white_space(replay).empty()) return replay;
  return std::string(session_id);
}

// The usage reported by one transcript line, if any.
std::optional<nlohmann::json> hooks_line_usage(std::string_view provider, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Every key that holds a report ("usage", "tokenUsage", ...) ends in "sage", which the line
  // spells out unless it writes a letter as an escape: a line with neither is not parsed, as
  // most lines of a long transcript (tool output, file text) report nothing.
  if (line.find("sage") == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  const nlohmann::json value =
      nlohmann::json::parse(common::unicode::from_utf8_lossy(line), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return services::telemetry::normalize_usage(provider, value);
}

// The last usage reported in the transcript, read line by line.
Result<std::optional<nlohmann::json>> hooks_last_transcript_usage(std::string_view provider,
                                                                  const fs::path& path) {
  const std::string shown = common::unicode::from_utf8_lossy(path.native());
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error::from_errno(errno).context(
        fmt::format("failed to open provider transcript {}", shown));
  }
  const common::files::UniqueFd file(fd);

  std::optional<nlohmann::json> last;
  Status read = common::files::read_lines(
      file.get(), kHooksTranscriptMaxLineBytes, [&](std::optional<std::string_view> line) {
        if (!line) return;
        if (std::optional<nlohmann::json> usage = hooks_line_usage(provider, *line)) {
          last = std::move(usage);
        }
      });
  if (!read.ok()) {
    return std::move(read).error().context(
        fmt::format("failed to read provider transcript {}", shown));
  }
  return last;
}

nlohmann::json hooks_optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return common::unicode::from_utf8_lossy(*text);
}

}  // namespace

Status record_event_if_enabled(RecordingProvider provider, const std::filesystem::path& root,
                               std::string_view session_id, std::string_view event_name,
                               nlohmann::json payload) {
  // The telemetry is the integration's sign of life, kept whatever the recording switch says; a
  // failure there must not stop the hook.
  (void)services::telemetry::record_provider_lifecycle_event(root, as_str(provider), session_id,
                                                             event_name, payload);
  KELVARIN_ASSIGN_OR_RETURN(const nlohmann::json state, recording_state(provider, root));
  if (!hooks_switch_on(state)) return ok_status();

  const std::string recorded_id = hooks_recorded_session_id(session_id);
  if (recorded_id != session_id && payload.is_object())
    payload["provider_session_id"] = common::unicode::from_utf8_lossy(session_id);
  return record_event(provider, session_root(provider, root), root, recorded_id, event_name,
                      std::move(payload));
}

Result<bool> record_transcript_usage_if_available(RecordingProvider provider,
                                                  const std::filesystem::path& root,
                                                  std::string_view session_id,
                                                  const TranscriptUsage& turn) {
  KELVARIN_ASSIGN_OR_RETURN(const nlohmann::json state, recording_state(provider, root));
  const bool switch_on = hooks_switch_on(state);

  const std::optional<std::filesystem::path>& transcript_path = turn.transcript_path;
  if (!transcript_path) return false;
  struct stat st {};
  if (::stat(transcript_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  KELVARIN_ASSIGN_OR_RETURN(std::optional<nlohmann::json> usage,
                            hooks_last_transcript_usage(as_str(provider), *transcript_path));
  if (!usage) return false;
  const std::string label = common::unicode::from_utf8_lossy(turn.source_label);
  if (usage->is_object()) (*usage)["source"] = label;

  nlohmann::json payload = nlohmann::json::object();
  payload["agent_id"] = hooks_optional_text(turn.agent_id);
  payload["agent_type"] = hooks_optional_text(turn.agent_type);
  payload["source"] = label;
  payload["transcript_path"] = common::unicode::from_utf8_lossy(transcript_path->native());
  payload["turn_id"] = hooks_optional_text(turn.turn_id);
  payload["usage"] = std::move(*usage);
  KELVARIN_TRY_STATUS(
      record_event_if_enabled(provider, root, session_id, "TurnUsage", std::move(payload)));
  return switch_on;
}

}  // namespace kelvarin::integrations::session_recording
