// An in-memory memory service over given documents, as the service and integration tests build
// them.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::testing {

// A service over a new in-memory store holding `documents`, flushed so that they are searchable;
// a failed flush fails the test.
inline services::MemoryService memory_service_of(
    const std::vector<records::source::SourceDocument>& documents,
    pipeline::config::PipelineOptions options = {}) {
  pipeline::store::IndexStore store = pipeline::store::IndexStore::new_(std::move(options));
  for (const records::source::SourceDocument& document : documents)
    store.upsert(document);
  services::MemoryService service = services::MemoryService::new_(std::move(store));
  const Status flushed = service.flush();
  EXPECT_TRUE(flushed.ok()) << flushed.error().to_string();
  return service;
}

}  // namespace kelvarin::testing
