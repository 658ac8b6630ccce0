// Adjudication receipts: what the store's semantic state says about the memories of one request,
// and the receipts file beside the store.
#include "facts/semantic_relations/records.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

memory_api::WriteAdjudicationReceipt MemoryService::build_adjudication_receipt(
    std::string_view request_id, const std::vector<std::string>& doc_ids) const {
  memory_api::WriteAdjudicationReceipt receipt;
  receipt.request_id = std::string(request_id);
  receipt.doc_ids = doc_ids;
  return receipt;
}

void MemoryService::attach_receipt(memory_api::AddResponse&, const RequestKey&,
                                   const std::vector<std::string>&) {}

std::optional<memory_api::WriteAdjudicationReceipt> MemoryService::rebuild_receipt(
    const RequestKey&) const {
  return std::nullopt;
}

void MemoryService::persist_receipts(const std::vector<RequestKey>&) const {}

void MemoryService::load_receipts() {}

std::string MemoryService::linked_turn_evidence(
    const facts::semantic_relations::SemanticClaim& claim) const {
  return claim.sentence;
}

}  // namespace kelvarin::services
