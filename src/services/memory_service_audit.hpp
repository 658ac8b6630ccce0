// A seam of the mutation audit for tests: the file operations that append a line, replaceable so
// that a test can make a write stop midway or a sync fail and see the file left as it was.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace kelvarin::services::memory_service_audit {

struct AuditFileOps {
  Status (*write)(int fd, std::string_view bytes);  // writes all of `bytes`
  Status (*sync)(int fd);                           // flushes data and metadata
};

// Uses `ops` for every audit line while it lives, then the previous ones. For tests only: not
// to be used while another thread appends audit lines.
class ScopedAuditFileOps {
 public:
  explicit ScopedAuditFileOps(AuditFileOps ops);
  ~ScopedAuditFileOps();
  ScopedAuditFileOps(const ScopedAuditFileOps&) = delete;
  ScopedAuditFileOps& operator=(const ScopedAuditFileOps&) = delete;

 private:
  AuditFileOps previous_;
};

}  // namespace kelvarin::services::memory_service_audit
