#include "common/json_tree.hpp"

#include <charconv>
#include <vector>

namespace kelvarin::common::json_tree {

using json::Document;
using json::DocumentBuilder;
using json::Kind;
using json::Member;
using json::NumberKind;
using json::Value;

namespace {

Value build(DocumentBuilder& b, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return b.null();
    case nlohmann::json::value_t::boolean:
      return b.boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return b.unsigned_number(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto n = j.get<std::int64_t>();
      if (n >= 0) return b.unsigned_number(static_cast<std::uint64_t>(n));
      return b.negative_number(n);
    }
    case nlohmann::json::value_t::number_float:
      return b.float_number(j.get<double>());
    case nlohmann::json::value_t::string:
      return b.string(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j)
        items.push_back(build(b, item));
      return b.array(items);
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      for (const auto& [key, item] : j.items()) {
        members.emplace_back(key, build(b, item));  // the builder copies the key
      }
      return b.object(members);
    }
    case nlohmann::json::value_t::binary: {
      std::vector<Value> items;
      for (std::uint8_t byte : j.get_binary())
        items.push_back(b.unsigned_number(byte));
      return b.array(items);
    }
  }
  return b.null();
}

}  // namespace

Document from_tree(const nlohmann::json& tree) {
  DocumentBuilder builder;
  Value root = build(builder, tree);
  return std::move(builder).finish(root);
}

nlohmann::json to_tree(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return value.as_bool();
    case Kind::kNumber:
      switch (value.number_kind()) {
        case NumberKind::kUnsigned:
          return value.as_unsigned();
        case NumberKind::kNegative:
          return value.as_negative();
        case NumberKind::kFloat:
          return value.to_double();
      }
      break;
    case Kind::kString:
      return std::string(value.as_string());
    case Kind::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : value.items())
        out.push_back(to_tree(item));
      return out;
    }
    case Kind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : value.members())
        out[std::string(m.key())] = to_tree(m.value);
      return out;
    }
  }
  return nullptr;
}

nlohmann::json to_value(const std::string& s) {
  return s;
}

nlohmann::json to_value(bool b) {
  return b;
}

nlohmann::json to_value(std::uint64_t n) {
  return n;
}

nlohmann::json to_value(std::int64_t n) {
  return n;
}

nlohmann::json to_value(float f) {
  return to_value(static_cast<double>(f));
}

nlohmann::json to_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

nlohmann::json to_value(const std::map<std::string, std::string>& map) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map)
    object[key] = value;
  return object;
}

}  // namespace kelvarin::common::json_tree
