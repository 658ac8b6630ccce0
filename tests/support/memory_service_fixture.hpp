// An in-memory memory service over given documents, as the service and integration tests build
// them.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::testing {

// A memory of `user` in `session` as the add path stores it, with `extra` filters beside the
// owner and request id.
inline records::source::SourceDocument memory_document(
    std::string id, std::string user, std::string session, std::string text,
    std::map<std::string, std::string> extra = {}) {
  records::source::SourceDocument d;
  d.doc_id = std::move(id);
  d.source = fmt::format("memory://{}/{}/0", user, session);
  d.concept_ = "memory";
  d.content = "user: " + text;
  d.doc_length = text.size();
  d.group_id = session;
  d.author_agent = "user";
  d.timestamp = "2024-05-01T10:00:00+00:00";
  d.filters = {{"memory_user_id", user}, {"request_id", "req-" + d.doc_id}};
  for (auto& [key, value] : extra)
    d.filters[key] = std::move(value);
  return d;
}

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
