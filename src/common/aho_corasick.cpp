#include "common/aho_corasick.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "common/unicode.hpp"

namespace kelvarin::common::aho_corasick {

namespace {

// The trie as it is built: children as small sorted lists.
struct BuildNode {
  std::vector<std::pair<unsigned char, uint32_t>> children;
  std::vector<std::pair<uint32_t, uint32_t>> outputs;  // (id, length) in insertion order
  uint32_t fail = 0;
  uint32_t output_link = static_cast<uint32_t>(-1);
};

uint32_t child_of(const BuildNode& node, unsigned char byte) {
  auto it = std::lower_bound(node.children.begin(), node.children.end(), byte,
                             [](const auto& edge, unsigned char b) { return edge.first < b; });
  if (it != node.children.end() && it->first == byte) return it->second;
  return static_cast<uint32_t>(-1);
}

bool is_word_code_point(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return unicode::is_alphanumeric(cp);
}

}  // namespace

Automaton::Automaton() : nodes_(1) {
  std::fill(std::begin(root_table_), std::end(root_table_), kRoot);
}

Automaton::Automaton(std::span<const Pattern> patterns, Options options) : options_(options) {
  constexpr uint32_t kNoNode = static_cast<uint32_t>(-1);
  std::vector<BuildNode> trie(1);
  for (const Pattern& pattern : patterns) {
    if (pattern.text.empty()) continue;
    uint32_t node = 0;
    for (char c : pattern.text) {
      const auto byte = static_cast<unsigned char>(c);
      uint32_t next = child_of(trie[node], byte);
      if (next == kNoNode) {
        next = static_cast<uint32_t>(trie.size());
        auto& children = trie[node].children;
        auto it = std::lower_bound(
            children.begin(), children.end(), byte,
            [](const auto& edge, unsigned char b) { return edge.first < b; });
        children.insert(it, {byte, next});
        trie.emplace_back();
      }
      node = next;
    }
    trie[node].outputs.emplace_back(pattern.id, static_cast<uint32_t>(pattern.text.size()));
    ++pattern_count_;
  }

  // Failure and output links, breadth first so that every shorter suffix is done before use.
  std::deque<uint32_t> queue;
  for (const auto& [byte, child] : trie[0].children) {
    trie[child].fail = 0;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    for (const auto& [byte, child] : trie[node].children) {
      uint32_t f = trie[node].fail;
      uint32_t target = child_of(trie[f], byte);
      while (target == kNoNode && f != 0) {
        f = trie[f].fail;
        target = child_of(trie[f], byte);
      }
      const uint32_t fail = target == kNoNode ? 0 : target;
      trie[child].fail = fail;
      trie[child].output_link = trie[fail].outputs.empty() ? trie[fail].output_link : fail;
      queue.push_back(child);
    }
  }

  // Flatten into contiguous arrays.
  nodes_.resize(trie.size());
  for (size_t i = 0; i < trie.size(); ++i) {
    Node& node = nodes_[i];
    node.fail = trie[i].fail;
    node.output_link = trie[i].output_link;
    node.edge_begin = static_cast<uint32_t>(edge_bytes_.size());
    for (const auto& [byte, child] : trie[i].children) {
      edge_bytes_.push_back(byte);
      edge_targets_.push_back(child);
    }
    node.edge_end = static_cast<uint32_t>(edge_bytes_.size());
    node.out_begin = static_cast<uint32_t>(outputs_.size());
    for (const auto& [id, length] : trie[i].outputs) outputs_.push_back({id, length});
    node.out_end = static_cast<uint32_t>(outputs_.size());
  }
  std::fill(std::begin(root_table_), std::end(root_table_), kRoot);
  for (const auto& [byte, child] : trie[0].children) root_table_[byte] = child;
}

Automaton Automaton::from_strings(std::span<const std::string> patterns, Options options) {
  std::vector<Pattern> list;
  list.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    list.push_back({patterns[i], static_cast<uint32_t>(i)});
  }
  return Automaton(list, options);
}

std::vector<Match> Automaton::find_all(std::string_view haystack) const {
  std::vector<Match> matches;
  for_each_match(haystack, [&](const Match& m) { matches.push_back(m); });
  return matches;
}

std::vector<Match> Automaton::find_overlapping(std::string_view haystack) const {
  std::vector<Match> matches;
  for_each_overlapping_match(haystack, [&](const Match& m) { matches.push_back(m); });
  return matches;
}

bool Automaton::word_boundary(std::string_view haystack, size_t begin, size_t end) {
  if (begin > 0) {
    size_t start = begin - 1;
    // Back to the first byte of the character before the match.
    while (start > 0 && (static_cast<unsigned char>(haystack[start]) & 0xC0) == 0x80) --start;
    if (is_word_code_point(unicode::decode_next(haystack, start).code_point)) return false;
  }
  if (end < haystack.size()) {
    if (is_word_code_point(unicode::decode_next(haystack, end).code_point)) return false;
  }
  return true;
}

}  // namespace kelvarin::common::aho_corasick
