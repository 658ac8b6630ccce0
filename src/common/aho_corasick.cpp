#include "common/aho_corasick.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"

namespace kelvarin::common::aho_corasick {

namespace {

bool is_word_code_point(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return unicode::is_alphanumeric(cp);
}

}  // namespace

Automaton::Automaton() : nodes_(1), outputs_of_(1), labels_(1, 0) {
  std::fill(std::begin(root_table_), std::end(root_table_), kRoot);
}

// The trie as it is built: children as sibling lists (the root's children in root_table_), the
// edge byte into each node, and each pattern's node with its output, in insertion order.
struct Automaton::Trie {
  struct PendingOutput {
    uint32_t node;
    Output output;
  };
  std::vector<uint32_t> first_child = std::vector<uint32_t>(1, kNone);
  std::vector<uint32_t> next_sibling = std::vector<uint32_t>(1, kNone);
  std::vector<unsigned char> label = std::vector<unsigned char>(1, 0);
  std::vector<PendingOutput> pending;

  size_t node_count() const { return label.size(); }
};

Automaton::Automaton(std::span<const Pattern> patterns, Options options) : options_(options) {
  const Trie trie = insert_patterns(patterns);
  const std::vector<uint32_t> bfs = breadth_first_order(trie);
  const std::vector<uint32_t> renumbered = renumber_root_table(bfs);
  const size_t node_count = trie.node_count();
  nodes_.assign(node_count, Node{});
  outputs_of_.assign(node_count, NodeOutputs{});
  labels_.resize(node_count);
  for (uint32_t i = 0; i < node_count; ++i)
    labels_[i] = trie.label[bfs[i]];
  place_outputs(trie, renumbered);
  place_children(trie, bfs, renumbered);
  build_dense_rows();
  link_failures();
}

// The trie of the patterns, inserted in byte order; counts the patterns that are not empty.
Automaton::Trie Automaton::insert_patterns(std::span<const Pattern> patterns) {
  Trie trie;
  std::vector<uint32_t>& first_child = trie.first_child;
  std::vector<uint32_t>& next_sibling = trie.next_sibling;
  std::vector<unsigned char>& label = trie.label;
  std::fill(std::begin(root_table_), std::end(root_table_), kRoot);
  // Patterns are inserted in byte order, so a node's child for a byte, if there is one yet, is the
  // child it got last: one comparison instead of a search.
  auto child_of = [&](uint32_t node, unsigned char byte) -> uint32_t {
    if (node == kRoot) return root_table_[byte] == kRoot ? kNone : root_table_[byte];
    const uint32_t last = first_child[node];
    return last != kNone && label[last] == byte ? last : kNone;
  };
  size_t total = 0;
  for (const Pattern& pattern : patterns)
    total += pattern.text.size();
  first_child.reserve(total + 1);
  next_sibling.reserve(total + 1);
  label.reserve(total + 1);

  std::vector<uint32_t> order(patterns.size());
  for (uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return patterns[a].text < patterns[b].text; });
  for (uint32_t index : order) {
    const Pattern& pattern = patterns[index];
    if (pattern.text.empty()) continue;
    uint32_t node = kRoot;
    for (char c : pattern.text) {
      const auto byte = static_cast<unsigned char>(c);
      uint32_t next = child_of(node, byte);
      if (next == kNone) {
        next = static_cast<uint32_t>(label.size());
        label.push_back(byte);
        first_child.push_back(kNone);
        if (node == kRoot) {
          next_sibling.push_back(kNone);
          root_table_[byte] = next;
        } else {
          next_sibling.push_back(first_child[node]);
          first_child[node] = next;
        }
      }
      node = next;
    }
    // Equal patterns arrive in the given order: the sort is stable.
    trie.pending.push_back({node, {pattern.id, static_cast<uint32_t>(pattern.text.size())}});
    ++pattern_count_;
  }
  return trie;
}

// The trie's nodes in breadth-first order (new number -> trie number), each node's children in
// ascending byte order. The shallow nodes, where a scan spends most of its steps, then sit
// together in memory, and so do the edges of neighbouring nodes; the order also finishes every
// shorter suffix before the failure links need it.
std::vector<uint32_t> Automaton::breadth_first_order(const Trie& trie) const {
  std::vector<uint32_t> bfs;
  bfs.reserve(trie.node_count());
  bfs.push_back(kRoot);
  for (unsigned byte = 0; byte < 256; ++byte) {
    if (root_table_[byte] != kRoot) bfs.push_back(root_table_[byte]);
  }
  // The sibling lists run newest (highest byte) first.
  std::vector<uint32_t> children;
  for (size_t head = 1; head < bfs.size(); ++head) {
    children.clear();
    for (uint32_t c = trie.first_child[bfs[head]]; c != kNone; c = trie.next_sibling[c])
      children.push_back(c);
    bfs.insert(bfs.end(), children.rbegin(), children.rend());
  }
  return bfs;
}

// The new number of each trie node (trie number -> new number); the root's table goes over to
// the new numbers.
std::vector<uint32_t> Automaton::renumber_root_table(const std::vector<uint32_t>& bfs) {
  std::vector<uint32_t> renumbered(bfs.size());
  for (uint32_t i = 0; i < bfs.size(); ++i)
    renumbered[bfs[i]] = i;
  for (unsigned byte = 0; byte < 256; ++byte)
    root_table_[byte] = renumbered[root_table_[byte]];
  return renumbered;
}

// Own outputs of every node, in the order the patterns were given.
void Automaton::place_outputs(const Trie& trie, const std::vector<uint32_t>& renumbered) {
  const size_t node_count = trie.node_count();
  std::vector<uint32_t> output_count(node_count + 1, 0);
  for (const Trie::PendingOutput& p : trie.pending)
    ++output_count[renumbered[p.node] + 1];
  for (size_t i = 1; i <= node_count; ++i)
    output_count[i] += output_count[i - 1];
  outputs_.resize(trie.pending.size());
  for (size_t i = 0; i < node_count; ++i) {
    outputs_of_[i].out_begin = output_count[i];
    outputs_of_[i].out_end = output_count[i];
  }
  for (const Trie::PendingOutput& p : trie.pending)
    outputs_[outputs_of_[renumbered[p.node]].out_end++] = p.output;
}

// Children: consecutive numbers, in ascending byte order.
void Automaton::place_children(const Trie& trie, const std::vector<uint32_t>& bfs,
                               const std::vector<uint32_t>& renumbered) {
  for (size_t i = 1; i < trie.node_count(); ++i) {
    uint16_t count = 0;
    uint32_t lowest = kNone;
    for (uint32_t c = trie.first_child[bfs[i]]; c != kNone; c = trie.next_sibling[c]) {
      ++count;
      lowest = std::min(lowest, renumbered[c]);
    }
    nodes_[i].first_child = count > 0 ? lowest : 0;
    nodes_[i].child_count = count;
  }
}

// A dense row of children for each node whose scan would be long; a row costs 1 KiB, so only
// those get one.
void Automaton::build_dense_rows() {
  constexpr uint32_t kDenseChildren = 6;
  for (size_t i = 1; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    if (n.child_count < kDenseChildren) continue;
    n.dense = static_cast<uint32_t>(dense_rows_.size() >> 8);
    dense_rows_.resize(dense_rows_.size() + 256, kNone);
    uint32_t* row = dense_rows_.data() + (static_cast<size_t>(n.dense) << 8);
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
      row[labels_[c]] = c;
  }
}

// Failure and output links in breadth-first order (the node numbering), so that every shorter
// suffix is done before use; then which nodes have any output.
void Automaton::link_failures() {
  const size_t node_count = nodes_.size();
  for (size_t node = 1; node < node_count; ++node) {
    const Node& n = nodes_[node];
    for (uint32_t child = n.first_child; child < n.first_child + n.child_count; ++child) {
      const uint32_t fail = next_state(n.fail, labels_[child]);
      nodes_[child].fail = fail;
      const NodeOutputs& f = outputs_of_[fail];
      outputs_of_[child].output_link = f.out_begin != f.out_end ? fail : f.output_link;
    }
  }
  for (size_t node = 0; node < node_count; ++node) {
    const NodeOutputs& o = outputs_of_[node];
    nodes_[node].any_output = o.out_begin != o.out_end || o.output_link != kNone;
  }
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
    while (start > 0 && unicode::is_continuation_byte(haystack[start]))
      --start;
    if (is_word_code_point(unicode::decode_next(haystack, start).code_point)) return false;
  }
  if (end < haystack.size()) {
    if (is_word_code_point(unicode::decode_next(haystack, end).code_point)) return false;
  }
  return true;
}

}  // namespace kelvarin::common::aho_corasick
