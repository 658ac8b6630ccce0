/*
 * Keeps a project's query telemetry as a JSON record on disk and turns it into snapshots.
 * Recording is one read-modify-write under a lock: load the stored record, fold a single query
 * into its buckets, replace the file with the result. The snapshot path only reads and takes no
 * lock. Both paths share one pair of JSON conversions, whose field names must stay in step.
 */
#include "telemetry/project.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"
#include "telemetry/lock.hpp"
#include "telemetry/state_files.hpp"

namespace kelvarin::telemetry {

namespace fs = std::filesystem;

void write_json(common::json::Writer& w, const PersistedQueryTelemetry& record) {
  w.begin_object()
      .field("started_at_ms", record.started_at_ms)
      .field("buckets", record.buckets)
      .end_object();
}

Status read_json(const common::json::Value& v, PersistedQueryTelemetry& out) {
  using common::json::field;
  using common::json::Presence;
  return common::json::read_struct(v, "PersistedQueryTelemetry",
                                   field("started_at_ms", out.started_at_ms),
                                   field("buckets", out.buckets, Presence::kOptional));
}

Status record_project_query(const fs::path& root, std::uint64_t latency_ms, bool error,
                            bool empty_result) {
  KELVARIN_ASSIGN_OR_RETURN(detail::StateDir dir, detail::create_state_dir(root));
  const std::string lock_name(kQueryTelemetryLockName);
  // Taken before the read and kept in scope through the replace. Locked any later, two recorders
  // could load the same record and the second write would drop the first one's query.
  KELVARIN_ASSIGN_OR_RETURN(
      TelemetryLock lock, acquire_telemetry_lock_at(dir.fd.get(), lock_name, dir.path / lock_name));

  const std::string name(kQueryTelemetryFileName);
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            detail::read_file_if_present(dir, name));
  PersistedQueryTelemetry record;
  if (!text) {
    record.started_at_ms = now_millis();
  } else if (Result<PersistedQueryTelemetry> parsed =
                 detail::parse_record<PersistedQueryTelemetry>(std::move(*text));
             parsed.ok()) {
    record = std::move(parsed).value();
  }
  // An unreadable record is replaced by a fresh one whose start is unknown (0).

  TelemetryState state{std::move(record.buckets)};
  // The buckets move into the state for folding and back afterwards, so started_at_ms is carried
  // through unchanged.
  fold_query(state, now_millis(), QueryEvent{latency_ms, error, empty_result});
  record.buckets = std::move(state.buckets);
  return detail::replace_file(dir, name, detail::pretty_text(record, 0));
}

// A missing directory or file yields an empty optional, not an error. A record that fails to parse
// is an error here, whereas recording starts over from it.
Result<std::optional<TelemetrySnapshot>> project_query_snapshot(const fs::path& root) {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<detail::StateDir> dir, detail::open_state_dir(root));
  if (!dir) return std::optional<TelemetrySnapshot>();
  KELVARIN_ASSIGN_OR_RETURN(
      std::optional<std::string> text,
      detail::read_file_if_present(*dir, std::string(kQueryTelemetryFileName)));
  if (!text) return std::optional<TelemetrySnapshot>();
  KELVARIN_ASSIGN_OR_RETURN(PersistedQueryTelemetry record,
                            detail::parse_record<PersistedQueryTelemetry>(std::move(*text)));
  return std::optional<TelemetrySnapshot>(snapshot_of(record.started_at_ms, record.buckets));
}

}  // namespace kelvarin::telemetry
