#include "engine/llm_context.hpp"

#include "common/json.hpp"

namespace kelvarin::engine::llm_context {

void write_json(common::json::Writer& w, const Tier0IndexFile& file) {
  w.begin_object();
  w.field("tier", file.tier);
  w.field("generated_at_unix", file.generated_at_unix);
  w.field("path", file.path);
  w.field("document_count", file.document_count);
  w.key("documents_by_id").begin_object();
  for (const auto& [id, record] : file.documents_by_id)
    w.field(id, record);
  w.end_object();
  w.end_object();
}

}  // namespace kelvarin::engine::llm_context
