#include "config.hpp"

#include "common/unicode.hpp"

namespace kelvarin::config {

std::vector<std::string> normalize_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    std::string value = common::unicode::to_lower(common::unicode::trim_white_space(item));
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace kelvarin::config
