/*
 * Looks up fields by name and builds schemas. The builder only collects entries; build() validates
 * them and copies them into a shared constant vector, so fields added to the builder later do not
 * alter a schema already built.
 */
#include "fulltext/schema.hpp"

#include <fmt/format.h>

#include <set>

#include "fulltext/error.hpp"

namespace kelvarin::fulltext {

bool operator==(const TextOptions& a, const TextOptions& b) {
  return a.indexed == b.indexed && a.analyzer == b.analyzer && a.record == b.record &&
         a.fieldnorms == b.fieldnorms && a.stored == b.stored;
}

const std::vector<FieldEntry>& Schema::fields() const {
  // A default-constructed schema has no vector; the static one gives the returned reference
  // something lasting to refer to, and makes such a schema equal to one built with no fields.
  static const std::vector<FieldEntry> empty;
  return entries_ ? *entries_ : empty;
}

Result<Field> Schema::get_field(std::string_view name) const {
  const auto& all = fields();
  // A linear scan; build() rejects duplicate names, so the first match is the only one.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) return Field{static_cast<uint32_t>(i)};
  }
  return make_error(ErrorKind::kInvalidArgument,
                    fmt::format("the schema has no field named \"{}\"", name));
}

bool Schema::has_field(std::string_view name) const {
  return get_field(name).ok();
}

Field SchemaBuilder::add_text_field(std::string name, TextOptions options) {
  entries_.push_back(FieldEntry{std::move(name), std::move(options)});
  return Field{static_cast<uint32_t>(entries_.size() - 1)};
}

Result<Schema> SchemaBuilder::build() const {
  // The views point into entries_, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& entry : entries_) {
    if (entry.name.empty()) {
      return make_error(ErrorKind::kInvalidArgument, "a field name is empty");
    }
    if (!seen.insert(entry.name).second) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("the field \"{}\" is declared twice", entry.name));
    }
    if (entry.options.indexed && entry.options.analyzer.empty()) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("the indexed field \"{}\" names no analyzer", entry.name));
    }
  }
  Schema schema;
  schema.entries_ = std::make_shared<const std::vector<FieldEntry>>(entries_);
  return schema;
}

}  // namespace kelvarin::fulltext
