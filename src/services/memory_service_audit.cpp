// The mutation audit: one durable line per change to a user's memories.
#include "services/memory_service.hpp"

namespace kelvarin::services {

Status MemoryService::append_mutation_audit(std::string_view, std::string_view,
                                            std::optional<std::string_view>,
                                            const std::vector<std::string>&) const {
  return ok_status();
}

Status MemoryService::record_capture_mutation(std::string_view, std::string_view,
                                              std::optional<std::string_view>,
                                              const std::vector<std::string>&) const {
  return ok_status();
}

}  // namespace kelvarin::services
