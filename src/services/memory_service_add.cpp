// The direct write path of the memory service: add requests become memory documents, and flush
// publishes and persists what is pending.
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

Error not_built() { return Error(ErrorCode::kInternal, "not built yet"); }

}  // namespace

Result<PreparedAdd> MemoryService::prepare_add(const memory_api::AddRequest&) const {
  return not_built();
}

Result<std::pair<memory_api::AddResponse, std::vector<std::string>>> MemoryService::add_unpublished(
    const memory_api::AddRequest&) {
  return not_built();
}

void MemoryService::upsert(records::source::SourceDocument document) {
  store_.upsert(std::move(document));
}

Result<memory_api::AddResponse> MemoryService::add(const memory_api::AddRequest&) {
  return not_built();
}

Result<std::vector<memory_api::AddResponse>> MemoryService::add_batch(
    const std::vector<memory_api::AddRequest>&) {
  return not_built();
}

Result<std::vector<memory_api::AddResponse>> MemoryService::completed_add_responses(
    const std::vector<memory_api::AddRequest>&) const {
  return not_built();
}

Status MemoryService::flush() {
  KELVARIN_TRY_STATUS(store_.refresh_internal(/*persist=*/true));
  store_.mark_persisted(store_.snapshot_revision());
  return ok_status();
}

}  // namespace kelvarin::services
