// Reads and mutations of stored memories: visibility, get, list, update, delete, expire and
// supersede.
#include "services/memory_service.hpp"

namespace kelvarin::services {

bool MemoryService::is_visible(const records::source::SourceDocument&) const { return true; }

void MemoryService::rebuild_superseded_ids() {}

std::set<std::string> MemoryService::visible_doc_ids_matching(const FilterMap&) const {
  return {};
}

Result<std::optional<memory_api::MemoryRecord>> MemoryService::get(
    const memory_api::GetRequest&) const {
  return Error(ErrorCode::kInternal, "not built yet");
}

Result<memory_api::ListResponse> MemoryService::list(const memory_api::ListRequest&) const {
  return Error(ErrorCode::kInternal, "not built yet");
}

Result<std::optional<memory_api::MemoryRecord>> MemoryService::update(
    const memory_api::UpdateRequest&) {
  return Error(ErrorCode::kInternal, "not built yet");
}

Result<bool> MemoryService::delete_(std::string_view, std::string_view) { return Error(ErrorCode::kInternal, "not built yet"); }

Result<uint64_t> MemoryService::expire(std::string_view) { return Error(ErrorCode::kInternal, "not built yet"); }

Result<bool> MemoryService::supersede(std::string_view, std::string_view, std::string_view) {
  return Error(ErrorCode::kInternal, "not built yet");
}

}  // namespace kelvarin::services
