// A document to index: text values per field, several values per field allowed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fulltext/schema.hpp"

namespace kelvarin::fulltext {

class Document {
 public:
  // Adds one value; an empty text is a value too (stored, no tokens).
  void add_text(Field field, std::string value) { values_.emplace_back(field, std::move(value)); }
  const std::vector<std::pair<Field, std::string>>& values() const { return values_; }

  // The first value of `field`, or null.
  const std::string* first(Field field) const {
    for (const auto& [f, v] : values_) {
      if (f == field) return &v;
    }
    return nullptr;
  }
  // Every value of `field`, in the order added.
  std::vector<std::string_view> all(Field field) const {
    std::vector<std::string_view> out;
    for (const auto& [f, v] : values_) {
      if (f == field) out.push_back(v);
    }
    return out;
  }

  friend bool operator==(const Document&, const Document&) = default;

 private:
  std::vector<std::pair<Field, std::string>> values_;
};

}  // namespace kelvarin::fulltext
