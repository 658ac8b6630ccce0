// One document an OpenClaw hook captures (a finished turn's outcome or a reset session's summary)
// and its conversion into the source document the resident service stores.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::openclaw::document {

struct OpenClawDocument {
  // Unique within the session and memory type: the run id of an outcome, the session and content
  // id of a session summary.
  std::string document_key;
  std::string session_id;
  std::string content;
  std::filesystem::path working_directory;  // the workspace root
  std::string timestamp;
  std::optional<std::string> channel;  // stored as a filter when not blank
  agent_hooks::MemoryType memory_type = agent_hooks::MemoryType::Outcome;

  // The source document "openclaw://{project id}/{session}/{type}" whose id is the stable id of
  // that source, a slash and the document key; its content "OpenClaw {type}", a line feed and
  // the trimmed content. The project id is the stable id of the canonical working directory
  // without its "doc:" prefix. Fails with "failed to canonicalize OpenClaw working directory {}".
  Result<records::source::SourceDocument> into_source_document() &&;
};

}  // namespace kelvarin::integrations::openclaw::document
