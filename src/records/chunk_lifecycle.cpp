#include "records/chunk_lifecycle.hpp"

#include "common/json.hpp"
#include "common/json_stream.hpp"

namespace kelvarin::records {

namespace json = common::json;
namespace json_stream = common::json_stream;
using json::MaybeConst;
using json::Presence;

template <MaybeConst<ChunkLifecycleMeta> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("chunk_id", m.chunk_id);
  field("doc_id", m.doc_id);
  field("lineage_key", m.lineage_key);
  field("version", m.version);
  field("is_latest", m.is_latest);
  field("supersedes_chunk_id", m.supersedes_chunk_id, Presence::kOptional);
  field("updated_at_ms", m.updated_at_ms);
  field("change_reason", m.change_reason, Presence::kOptional);
}

void write_json(json::Writer& w, const ChunkLifecycleMeta& meta) {
  json::write_fields(w, meta);
}

Status read_json(const json::Value& v, ChunkLifecycleMeta& out) {
  return json::read_fields(v, "ChunkLifecycleMeta", out);
}

Status read_json(json::Stream& s, ChunkLifecycleMeta& out) {
  return json_stream::read_fields(s, "ChunkLifecycleMeta", out);
}

std::string ChunkLifecycleMeta::to_json() const {
  return json::to_text(*this);
}

Result<ChunkLifecycleMeta> ChunkLifecycleMeta::from_json(std::string_view text) {
  return json::from_text<ChunkLifecycleMeta>(text);
}

namespace {

std::string write_list(std::span<const ChunkLifecycleMeta> entries, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  w.begin_array();
  for (const ChunkLifecycleMeta& entry : entries)
    write_json(w, entry);
  w.end_array();
  return out;
}

}  // namespace

std::string chunk_lifecycle_to_json(std::span<const ChunkLifecycleMeta> entries) {
  return write_list(entries, json::Style::kCompact);
}

std::string chunk_lifecycle_to_json_pretty(std::span<const ChunkLifecycleMeta> entries) {
  return write_list(entries, json::Style::kPretty);
}

Result<std::vector<ChunkLifecycleMeta>> chunk_lifecycle_from_json(std::string_view text) {
  return json::from_text<std::vector<ChunkLifecycleMeta>>(text);
}

}  // namespace kelvarin::records
