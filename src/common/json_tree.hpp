// Conversions between the strict reader's values and nlohmann's in-memory JSON tree, so that one
// record reader serves text and trees, and records written by the Writer can become trees. In the
// tree an object keeps its keys sorted by name (and a repeated key of the text keeps its last
// value there).
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::common::json_tree {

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

// A record written with its `write` overload and turned into a tree. Going through the written
// text keeps each 32-bit float at its shortest decimal (0.1f becomes the double 0.1).
template <typename T>
nlohmann::json write_tree(const T& value) {
  std::string text = json::to_text(value);
  auto doc = json::Document::parse(text);
  // The writer's output is always valid JSON.
  return doc.ok() ? to_tree(doc->root()) : nlohmann::json();
}

}  // namespace kelvarin::common::json_tree
