#include "index/model/trie.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace kelvarin::index::model {
namespace {

// Edge labels for bytes that do not start a well-formed UTF-8 sequence: above every scalar value.
constexpr char32_t kIllFormedByteBase = 0x110000;

// The edge label of the character at `pos` and its length in bytes.
std::pair<char32_t, size_t> next_char(std::string_view text, size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {byte, 1};
  const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
  if (d.valid) return {d.code_point, d.length};
  return {kIllFormedByteBase + byte, 1};
}

using Children = std::vector<std::pair<char32_t, uint32_t>>;

Children::const_iterator lower_bound_char(const Children& children, char32_t c) {
  return std::lower_bound(
      children.begin(), children.end(), c,
      [](const std::pair<char32_t, uint32_t>& e, char32_t k) { return e.first < k; });
}

}  // namespace

LexiconTrie::LexiconTrie() : nodes_(1) {}

void LexiconTrie::insert(std::string_view text, uint32_t id) {
  uint32_t node = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [c, len] = next_char(text, pos);
    pos += len;
    Children& children = nodes_[node].children;
    auto it = lower_bound_char(children, c);
    if (it != children.end() && it->first == c) {
      node = it->second;
      continue;
    }
    const auto child = static_cast<uint32_t>(nodes_.size());
    children.insert(it, {c, child});
    nodes_.emplace_back();  // may reallocate: `children` is not used after this
    node = child;
  }
  nodes_[node].terminal_id = id;
}

std::optional<uint32_t> LexiconTrie::find_node(std::string_view text) const {
  uint32_t node = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [c, len] = next_char(text, pos);
    pos += len;
    const Children& children = nodes_[node].children;
    auto it = lower_bound_char(children, c);
    if (it == children.end() || it->first != c) return std::nullopt;
    node = it->second;
  }
  return node;
}

std::optional<uint32_t> LexiconTrie::get(std::string_view text) const {
  const std::optional<uint32_t> node = find_node(text);
  if (!node) return std::nullopt;
  return nodes_[*node].terminal_id;
}

std::vector<uint32_t> LexiconTrie::prefix_ids(std::string_view prefix) const {
  const std::optional<uint32_t> start = find_node(prefix);
  if (!start) return {};
  // Depth first with the smallest character on top of the stack, so the first terminal reached
  // is the smallest text below the prefix (a text comes before its own extensions).
  std::vector<uint32_t> stack{*start};
  while (!stack.empty()) {
    const LexiconTrieNode& node = nodes_[stack.back()];
    stack.pop_back();
    if (node.terminal_id) return {*node.terminal_id};
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
      stack.push_back(it->second);
  }
  return {};
}

}  // namespace kelvarin::index::model
