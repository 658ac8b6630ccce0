/*
 * Keeps the latest failure to run an interpreter as one JSON record on disk and answers later
 * lookups from it. remember() stamps the failure with the current time and replaces the record;
 * recall() reads it back and gives the reason only if version, interpreter identity and age all
 * pass. The memory object holds just a path, so separate runs share state through the file alone.
 */
#include "engine/spacy_probe.hpp"

#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace kelvarin::engine::spacy_probe {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxProbeFileBytes = size_t{64} << 10;

// Each failure becomes an empty result, so recall() treats a missing file and a damaged one alike.
std::optional<std::string> read_probe_file(const fs::path& path) {
  auto opened = common::files::open_regular_file(path.string());
  if (!opened.ok()) return std::nullopt;
  auto text = common::files::read_all(opened.value().get(), kMaxProbeFileBytes);
  if (!text.ok() || !common::unicode::is_valid_utf8(text.value())) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

// These keys must match the ones to_json() writes: each is required, so renaming one on one side
// makes every new record unreadable.
Status read_json(const json::Value& v, ProbeRecord& out) {
  return json::read_struct(
      v, "ProbeRecord", json::field("version", out.version),
      json::field("interpreter", out.interpreter), json::field("size", out.size),
      json::field("modified_ns", out.modified_ns), json::field("failed_at_ms", out.failed_at_ms),
      json::field("reason", out.reason));
}

std::string ProbeRecord::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("version", version);
  w.field("interpreter", interpreter);
  w.field("size", size);
  w.field("modified_ns", modified_ns);
  w.field("failed_at_ms", failed_at_ms);
  w.field("reason", reason);
  w.end_object();
  return out;
}

Result<ProbeRecord> ProbeRecord::from_json(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(text));
  ProbeRecord record;
  KELVARIN_TRY_STATUS(read_json(doc.root(), record));
  return record;
}

std::optional<std::string> FileProbeMemory::recall(
    const tier1::InterpreterIdentity& interpreter) const {
  const std::optional<std::string> text = read_probe_file(file_);
  if (!text) return std::nullopt;
  auto record = ProbeRecord::from_json(*text);
  if (!record.ok()) return std::nullopt;
  // Size and modification time are compared too, so a different interpreter installed at the same
  // path is tried afresh.
  if (record->version != kProbeVersion || record->interpreter != interpreter.path ||
      record->size != interpreter.size || record->modified_ns != interpreter.modified_ns) {
    return std::nullopt;
  }
  const int64_t age_ms = common::clock::now_unix_millis() - record->failed_at_ms;
  // The lifetime is 3,600,000 ms: an age of 3,599,999 still answers, 3,600,000 does not. A
  // negative age means the clock was set back; without that test the record would outlive its
  // hour.
  if (age_ms < 0 || age_ms >= std::chrono::milliseconds(kProbeLifetime).count()) {
    return std::nullopt;
  }
  return std::move(record->reason);
}

void FileProbeMemory::remember(const tier1::InterpreterIdentity& interpreter,
                               std::string_view reason) const {
  // The values follow the member order of ProbeRecord; swapping two of the strings would still
  // compile.
  const ProbeRecord record{std::string(kProbeVersion),
                           interpreter.path,
                           interpreter.size,
                           interpreter.modified_ns,
                           common::clock::now_unix_millis(),
                           std::string(reason)};
  // A memory that cannot be kept only costs the next run a start of the interpreter.
  (void)common::atomic_write::write_bytes_file_atomic_with_permissions(file_.string(),
                                                                       record.to_json(), true);
}

fs::path probe_file() {
  return fs::path(kCacheDir) / kProbeFileName;
}

std::shared_ptr<const tier1::SpacyProbeMemory> command_line_probe_memory() {
  return std::make_shared<const FileProbeMemory>(probe_file());
}

}  // namespace kelvarin::engine::spacy_probe
