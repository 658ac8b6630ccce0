// Conversions between the strict reader's values and nlohmann's in-memory JSON tree, so that one
// record reader serves text and trees, and records written by the Writer can become trees. In the
// tree an object keeps its keys sorted by name (and a repeated key of the text keeps its last
// value there).
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::common::json_tree {

// JSON text from outside the program (requests, messages, agents' files) read into a tree. Nesting
// is bounded as the strict reader bounds it: the 128th opening bracket fails with "recursion limit
// exceeded at line L column C", so nothing that later walks the tree recursively can run out of
// stack. A syntax error is returned with the JSON library's own message. Both errors are
// kInvalidArgument.
Result<nlohmann::json> parse_tree(std::string_view text);

// The tree as a Document whose values carry no positions (their errors have no " at line ...").
json::Document from_tree(const nlohmann::json& tree);

// A value as a tree: integers stay exact, other numbers become doubles.
nlohmann::json to_tree(const json::Value& value);

// A record read from a tree with its `read` overload.
template <typename T>
Result<T> read_tree(const nlohmann::json& tree) {
  json::Document doc = from_tree(tree);
  return json::from_value<T>(doc.root());
}

// A record read as the reader of a generic value reads it (json::ReaderKind::kValue): bare
// messages, and a record given as too long an array refused with "invalid length N, expected
// fewer elements in array".
template <typename T>
Result<T> read_value(const nlohmann::json& tree) {
  json::Document doc = from_tree(tree);
  return json::from_generic_value<T>(doc.root());
}

// A record written with its `write` overload and turned into a tree. Going through the written
// text keeps each 32-bit float at its shortest decimal (0.1f becomes the double 0.1).
template <typename T>
nlohmann::json write_tree(const T& value) {
  std::string text = json::to_text(value);
  auto doc = json::Document::parse(text);
  // The writer's output is always valid JSON.
  return doc.ok() ? to_tree(doc->root()) : nlohmann::json();
}

// ---- generic values built from records ------------------------------------------------------
//
// `to_value` builds the tree of a value directly: a record with a field list (json.hpp) becomes
// an object of its fields with the same forms as the writer (kOmitAbsent and kOmitEmpty leave
// keys out), whose keys the tree sorts by byte order. Unlike write_tree, a 32-bit float is widened
// to the double of the same value, so written out 0.8f shows as 0.800000011920929; a non-finite
// float or double becomes null.

nlohmann::json to_value(const std::string& s);
nlohmann::json to_value(bool b);
nlohmann::json to_value(std::uint64_t n);
nlohmann::json to_value(std::int64_t n);
nlohmann::json to_value(float f);
nlohmann::json to_value(double d);
nlohmann::json to_value(const std::map<std::string, std::string>& map);

class ValueFieldWriter;

template <typename T>
concept HasFields = requires(const T& record, ValueFieldWriter& writer) {
  fields(record, writer);
};

template <HasFields T>
nlohmann::json to_value(const T& record);
template <typename T>
nlohmann::json to_value(const std::optional<T>& value);
template <typename T>
nlohmann::json to_value(const std::vector<T>& list);

// The visitor that puts each field of a record into an object.
class ValueFieldWriter {
 public:
  explicit ValueFieldWriter(nlohmann::json& object) : object_(object) {}

  template <typename T>
  void operator()(std::string_view name, const T& value,
                  json::Presence /*presence*/ = json::Presence::kRequired) const {
    object_[std::string(name)] = to_value(value);
  }
  template <typename T>
  void operator()(std::string_view name, const std::optional<T>& value, json::Presence,
                  json::OmitAbsent) const {
    if (value) object_[std::string(name)] = to_value(*value);
  }
  template <typename T>
  void operator()(std::string_view name, const std::vector<T>& value, json::Presence,
                  json::OmitEmpty) const {
    if (!value.empty()) object_[std::string(name)] = to_value(value);
  }
  template <typename T>
  void operator()(std::string_view name, const T& value, json::Presence, json::IntegerOnly) const {
    object_[std::string(name)] = to_value(value);
  }
  void operator()(std::string_view name, std::uint64_t value, json::Presence, json::Usize) const {
    object_[std::string(name)] = to_value(value);
  }
  void operator()(std::string_view name, float value, json::Presence,
                  json::NonFiniteAs form) const {
    object_[std::string(name)] = to_value(std::isfinite(value) ? value : form.value);
  }

 private:
  nlohmann::json& object_;
};

template <HasFields T>
nlohmann::json to_value(const T& record) {
  nlohmann::json object = nlohmann::json::object();
  fields(record, ValueFieldWriter(object));
  return object;
}

template <typename T>
nlohmann::json to_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_value(*value);
}

template <typename T>
nlohmann::json to_value(const std::vector<T>& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const T& element : list)
    array.push_back(to_value(element));
  return array;
}

}  // namespace kelvarin::common::json_tree
