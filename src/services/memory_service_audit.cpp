// The mutation audit: one durable line per change to a user's memories.
#include "services/memory_service_audit.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace memory_service_audit {

namespace {

std::mutex& audit_ops_mutex() {
  static std::mutex mutex;
  return mutex;
}

AuditFileOps& audit_ops_slot() {
  static AuditFileOps ops{common::files::write_all, common::files::sync_fd};
  return ops;
}

AuditFileOps current_audit_file_ops() {
  std::lock_guard<std::mutex> lock(audit_ops_mutex());
  return audit_ops_slot();
}

}  // namespace

ScopedAuditFileOps::ScopedAuditFileOps(AuditFileOps ops) {
  std::lock_guard<std::mutex> lock(audit_ops_mutex());
  previous_ = audit_ops_slot();
  audit_ops_slot() = ops;
}

ScopedAuditFileOps::~ScopedAuditFileOps() {
  std::lock_guard<std::mutex> lock(audit_ops_mutex());
  audit_ops_slot() = previous_;
}

}  // namespace memory_service_audit

namespace {

constexpr const char* kAuditFileName = "mutations.jsonl";

// One compact line, keys in the audit's fixed order.
std::string audit_line(std::uint64_t recorded_at_ms, std::string_view action,
                       std::string_view user_id, std::optional<std::string_view> request_id,
                       const std::vector<std::string>& memory_ids) {
  std::string line;
  common::json::Writer w(line);
  w.begin_object();
  w.key("recorded_at_ms").u64(recorded_at_ms);
  w.key("action").string(action);
  w.key("user_id").string(user_id);
  w.key("request_id");
  if (request_id) {
    w.string(*request_id);
  } else {
    w.null();
  }
  w.key("memory_ids").begin_array();
  for (const std::string& id : memory_ids)
    w.string(id);
  w.end_array();
  w.end_object();
  line.push_back('\n');
  return line;
}

// Appends `line` to the audit file and syncs it. A line that cannot be written and synced whole
// is cut off again, so that the next line does not start inside a torn one.
Status audit_append_line(const std::filesystem::path& path, std::string_view line) {
  const std::string name = path.string();
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(name));
  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(name, /*create_missing=*/false));
  KELVARIN_ASSIGN_OR_RETURN(common::files::AppendFile opened,
                            common::files::open_for_append(parent.dir.get(), parent.leaf, 0600));
  common::files::UniqueFd& file = opened.fd;
  const off_t length = static_cast<off_t>(opened.length);

  const memory_service_audit::AuditFileOps ops = memory_service_audit::current_audit_file_ops();
  Status written = ops.write(file.get(), line);
  if (written.ok()) written = ops.sync(file.get());
  if (!written.ok()) {
    // Best effort: the write's own error is what the caller learns.
    if (::ftruncate(file.get(), length) == 0) (void)ops.sync(file.get());
    return written;
  }
  return file.close();
}

}  // namespace

Status MemoryService::append_mutation_audit(std::string_view action, std::string_view user_id,
                                            std::optional<std::string_view> request_id,
                                            const std::vector<std::string>& memory_ids) const {
  if (!receipts_path_) return ok_status();
  const std::string line = audit_line(common::clock::now_unix_millis_unsigned(), action, user_id,
                                      request_id, memory_ids);
  Status appended = audit_append_line(receipts_path_->parent_path() / kAuditFileName, line);
  if (appended.ok()) return appended;
  const Error& cause = appended.error();
  return Error::with_code(
      cause.code(),
      fmt::format("failed to append durable memory mutation audit: {}", cause.to_string()),
      cause.os_error());
}

Status MemoryService::record_capture_mutation(std::string_view source, std::string_view user_id,
                                              std::optional<std::string_view> request_id,
                                              const std::vector<std::string>& doc_ids) const {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  if (doc_ids.empty()) {
    return Error(ErrorCode::kInvalidArgument, "capture audit requires document IDs");
  }
  return append_mutation_audit(fmt::format("capture:{}", source), user_id, request_id, doc_ids);
}

}  // namespace kelvarin::services
