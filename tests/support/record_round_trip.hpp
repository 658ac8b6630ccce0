// Checks shared by the tests of the records' JSON forms.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::testing {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// `value` reads back equal from each of its JSON forms (compact, pretty, and the tree form
// printed with its keys sorted), both as text and as bytes.
template <typename T>
void expect_round_trip(const T& value, const std::string& name) {
  for (std::string text : {value.to_json(), value.to_json_pretty(), value.to_json_tree().dump()}) {
    auto back = T::from_json(text);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, value) << name << "\n" << text;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto from_bytes = T::from_json_bytes(bytes);
    ASSERT_TRUE(from_bytes.ok()) << name << ": " << from_bytes.error().message();
    EXPECT_EQ(*from_bytes, value) << name;
  }
}

// The message of reading `text` as a T, or "<ok>" when it reads.
template <typename T>
std::string read_error(std::string_view text) {
  auto r = T::from_json(text);
  return r.ok() ? "<ok>" : r.error().message();
}

}  // namespace kelvarin::testing
