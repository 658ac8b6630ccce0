#include "services/memory_service.hpp"

namespace kelvarin::services {

KeyPhraseEnrichment::~KeyPhraseEnrichment() {
  {
    std::lock_guard lock(mutex);
    stop_requested = true;
  }
  if (worker.joinable()) worker.join();
}

// No enrichment is queued yet, so nothing ever waits to be applied or dropped.
void MemoryService::drain_enrichment_inbox() {}
void MemoryService::drop_enrichment_for_doc(std::string_view /*doc_id*/) {}

// Key phrases are extracted only through the enrichment queue, which is not there yet.
void MemoryService::backfill_key_phrases() {}

}  // namespace kelvarin::services
