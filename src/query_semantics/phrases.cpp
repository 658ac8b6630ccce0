#include "query_semantics/phrases.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace kelvarin::query_semantics {

std::optional<std::int64_t> parse_quantity_word(std::string_view word) {
  if (word.empty() || word == "+" || word == "-") return std::nullopt;
  // from_chars takes no leading "+"; a "+" before a "-" must still fail.
  const std::string_view digits = word.front() == '+' ? word.substr(1) : word;
  if (word.front() != '+' || (!digits.empty() && digits.front() != '-')) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (value < 0) return std::nullopt;
      return value;
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 12> kWords = {{
      {"a", 1},
      {"an", 1},
      {"one", 1},
      {"two", 2},
      {"three", 3},
      {"four", 4},
      {"five", 5},
      {"six", 6},
      {"seven", 7},
      {"eight", 8},
      {"nine", 9},
      {"ten", 10},
  }};
  for (const auto& [name, value] : kWords) {
    if (word == name) return value;
  }
  return std::nullopt;
}

}  // namespace kelvarin::query_semantics
