#include "segments/model/manifest.hpp"

#include "common/json.hpp"

namespace kelvarin::segments::model {

namespace json = common::json;

template <json::MaybeConst<SegmentManifestEntry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("segment_id", e.segment_id);
  field("doc_ids", e.doc_ids);
}

template <json::MaybeConst<SegmentManifest> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("generation", m.generation);
  field("segments", m.segments);
}

void write_json(json::Writer& w, const SegmentManifestEntry& entry) {
  json::write_fields(w, entry);
}

Status read_json(const json::Value& v, SegmentManifestEntry& out) {
  return json::read_fields(v, "SegmentManifestEntry", out);
}

void write_json(json::Writer& w, const SegmentManifest& manifest) {
  json::write_fields(w, manifest);
}

Status read_json(const json::Value& v, SegmentManifest& out) {
  return json::read_fields(v, "SegmentManifest", out);
}

std::string SegmentManifest::to_json() const {
  return json::to_text(*this);
}

std::string SegmentManifest::to_json_pretty() const {
  return json::to_text(*this, json::Style::kPretty);
}

Result<SegmentManifest> SegmentManifest::from_json(std::string_view text) {
  return json::from_text<SegmentManifest>(text);
}

Result<SegmentManifest> SegmentManifest::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<SegmentManifest>(bytes);
}

}  // namespace kelvarin::segments::model
