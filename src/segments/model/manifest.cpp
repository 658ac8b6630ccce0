/*
 * Maps the segment manifest and its nested records to and from JSON. Each type has one fields
 * template that names its keys, and the write_json and read_json pairs hand the work to shared
 * helpers that walk it. The manifest's own text and byte conversions build on those pairs.
 */
#include "segments/model/manifest.hpp"

#include "common/json.hpp"

namespace kelvarin::segments::model {

namespace json = common::json;

// Self is const when writing and mutable when reading, so one list serves both directions and they
// cannot drift apart. The order of the calls matters twice: it is the key order written, and the
// position of each value when an object is given as an array.
template <json::MaybeConst<SegmentRecordsDigest> Self, typename Field>
void fields(Self& d, Field&& field) {
  field("length", d.length);
  field("crc32c", d.crc32c);
}

template <json::MaybeConst<RecordsFileChecksum> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("length", c.length);
  field("crc32", c.crc32);
}

template <json::MaybeConst<SegmentManifestEntry> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("segment_id", e.segment_id);
  field("doc_ids", e.doc_ids);
  // An entry without a digest leaves the key out instead of writing null, and reading accepts its
  // absence, so manifests without digests still load.
  field("records", e.records, json::Presence::kDefault, json::kOmitAbsent);
}

template <json::MaybeConst<SegmentManifest> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("generation", m.generation);
  field("segments", m.segments);
  field("records_file", m.records_file, json::Presence::kDefault, json::kOmitAbsent);
}

void write_json(json::Writer& w, const SegmentRecordsDigest& digest) {
  json::write_fields(w, digest);
}

Status read_json(const json::Value& v, SegmentRecordsDigest& out) {
  // The name given here is the one an error reports for a value of the wrong shape.
  return json::read_fields(v, "SegmentRecordsDigest", out);
}

void write_json(json::Writer& w, const RecordsFileChecksum& checksum) {
  json::write_fields(w, checksum);
}

Status read_json(const json::Value& v, RecordsFileChecksum& out) {
  return json::read_fields(v, "RecordsFileChecksum", out);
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

// Malformed text comes back as the Result's error, so callers must check it before using the
// manifest.
Result<SegmentManifest> SegmentManifest::from_json(std::string_view text) {
  return json::from_text<SegmentManifest>(text);
}

Result<SegmentManifest> SegmentManifest::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<SegmentManifest>(bytes);
}

}  // namespace kelvarin::segments::model
