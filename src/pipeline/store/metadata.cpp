#include "pipeline/store/metadata.hpp"

#include "common/json.hpp"

namespace kelvarin::pipeline::store {

namespace json = common::json;
using json::MaybeConst;

template <MaybeConst<StoreMetadata> Self, typename Field>
void fields(Self& m, Field&& field) {
  field("schema_version", m.schema_version);
  field("layout_version", m.layout_version);
  field("crate_version", m.crate_version);
  field("index_location", m.index_location);
}

void write_json(json::Writer& w, const StoreMetadata& metadata) {
  json::write_fields(w, metadata);
}

Status read_json(const json::Value& v, StoreMetadata& out) {
  return json::read_fields(v, "StoreMetadata", out);
}

std::string StoreMetadata::to_json_pretty() const {
  return json::to_text(*this, json::Style::kPretty);
}

Result<StoreMetadata> StoreMetadata::from_json(std::string_view text) {
  return json::from_text<StoreMetadata>(text);
}

std::string_view index_location_word(const config::IndexLocation& location) {
  switch (location.kind) {
    case config::IndexLocation::Kind::InMemory:
      return "in_memory";
    case config::IndexLocation::Kind::UnderCorpusRoot:
      return "under_corpus_root";
    case config::IndexLocation::Kind::Explicit:
      return "explicit";
  }
  return "in_memory";
}

}  // namespace kelvarin::pipeline::store
