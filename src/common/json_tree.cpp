/*
 * Converts JSON between nlohmann trees and the strict reader's Documents, and turns plain C++
 * values into trees. Text enters through parse_tree, which measures nesting before it parses.
 * from_tree and to_tree then walk in opposite directions, one recursive call per level, so their
 * stack use grows with the depth of what they are given. The to_value overloads are the leaves on
 * which the header's templates for records, lists and optionals end.
 */
#include "common/json_tree.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace kelvarin::common::json_tree {

using json::Document;
using json::DocumentBuilder;
using json::Kind;
using json::Member;
using json::NumberKind;
using json::Value;

namespace {

// Works bottom-up: the children of an array or object are built first, then handed to the builder
// together. A discarded value, nlohmann's mark for a failed parse, becomes null.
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
      // A tree can hold 5 as signed or unsigned. Sending non-negative numbers down the unsigned
      // path gives both the same kind, and leaves negative_number with values below zero only.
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
    // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xff turns into
    // [1,255].
    case nlohmann::json::value_t::binary: {
      std::vector<Value> items;
      for (std::uint8_t byte : j.get_binary())
        items.push_back(b.unsigned_number(byte));
      return b.array(items);
    }
  }
  return b.null();
}

// Where the first opening bracket beyond the strict reader's depth stands, if any: one pass over the
// text that skips strings, so the JSON library never builds a tree deeper than the reader allows.
std::optional<std::pair<std::size_t, std::size_t>> too_deep_at(std::string_view text) {
  constexpr std::size_t kMaxDepth = 127;  // as common/json: the 128th opening bracket fails
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return std::pair(line, i - line_start + 1);
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth around, which would look like
        // excessive nesting. The parser reports it afterwards.
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> parse_tree(std::string_view text) {
  // Has to precede the parse, and so wins over a syntax error elsewhere in the text.
  if (auto at = too_deep_at(text)) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("recursion limit exceeded at line {} column {}", at->first, at->second));
  }
  try {
    // nlohmann reports bad syntax by throwing; the catch turns that into a Result, so callers see
    // no exception from it.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorCode::kInvalidArgument, e.what());
  }
}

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
      // Strings and keys are copied, so the tree stays valid after the Document is gone;
      // write_tree relies on this.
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
  // Goes through the double overload so that its check for non-finite values covers floats too.
  return to_value(static_cast<double>(f));
}

nlohmann::json to_value(double d) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

nlohmann::json to_value(const std::map<std::string, std::string>& map) {
  // Starts as an explicit object because a default-made nlohmann value is null; an empty map thus
  // gives {}.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : map)
    object[key] = value;
  return object;
}

}  // namespace kelvarin::common::json_tree
