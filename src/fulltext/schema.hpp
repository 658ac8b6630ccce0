// Schema of a full-text index: named text fields in a fixed order, each with its indexing options.
// A field is addressed by its handle, the field's place in the schema.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::fulltext {

// Handle of a field: its place in the schema, counted from 0.
struct Field {
  uint32_t id = 0;
  friend auto operator<=>(const Field&, const Field&) = default;
};

// Which postings a field records.
enum class IndexRecordOption : uint8_t {
  kBasic = 0,                  // document ids only
  kWithFreqs = 1,              // document ids and term frequencies
  kWithFreqsAndPositions = 2,  // and the positions of every occurrence
};

struct TextOptions {
  bool indexed = true;  // false: the field is only stored
  std::string analyzer = "default";
  IndexRecordOption record = IndexRecordOption::kWithFreqsAndPositions;
  bool fieldnorms = true;  // keep every document's token count of the field
  bool stored = false;     // keep the values for read-back
};

struct FieldEntry {
  std::string name;
  TextOptions options;

  bool has_freqs() const { return options.record != IndexRecordOption::kBasic; }
  bool has_positions() const { return options.record == IndexRecordOption::kWithFreqsAndPositions; }
};

bool operator==(const TextOptions& a, const TextOptions& b);
inline bool operator==(const FieldEntry& a, const FieldEntry& b) {
  return a.name == b.name && a.options == b.options;
}

class Schema {
 public:
  Schema() = default;

  size_t num_fields() const { return entries_ ? entries_->size() : 0; }
  const FieldEntry& field_entry(Field field) const { return (*entries_)[field.id]; }
  const std::vector<FieldEntry>& fields() const;

  // The field named `name`; an error of kind kInvalidArgument when there is none.
  Result<Field> get_field(std::string_view name) const;
  bool has_field(std::string_view name) const;

  friend bool operator==(const Schema& a, const Schema& b) { return a.fields() == b.fields(); }

 private:
  friend class SchemaBuilder;
  std::shared_ptr<const std::vector<FieldEntry>> entries_;  // shared: schemas are copied freely
};

class SchemaBuilder {
 public:
  // Adds a field at the next place and returns its handle. Names must be unique and non-empty;
  // build() reports a violation.
  Field add_text_field(std::string name, TextOptions options);
  Result<Schema> build() const;

 private:
  std::vector<FieldEntry> entries_;
};

}  // namespace kelvarin::fulltext

template <>
struct std::hash<kelvarin::fulltext::Field> {
  size_t operator()(const kelvarin::fulltext::Field& f) const noexcept { return f.id; }
};
