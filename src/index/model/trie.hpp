// A character trie over one lexicon of the memory index (a map from key text to a 32-bit id).
// The index keeps one over its terms and one over its entity keys; queries look a key up exactly
// and, for longer terms without an exact entry, ask for some key that starts with it.
//
//   LexiconTrie trie;
//   trie.insert("deploy", 4);
//   trie.get("deploy");        // 4
//   trie.prefix_ids("depl");   // {4}
//
// Characters are Unicode scalar values decoded from UTF-8, never single bytes ("é" is one edge).
// A byte that does not start a well-formed sequence is an edge of its own, distinct from every
// scalar value, so two different byte strings never share a path.
//
// Built once from a complete lexicon and read-only afterwards; reads are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::index::model {

struct LexiconTrieNode {
  // The id of the text that ends here; absent when no inserted text ends at this node.
  std::optional<uint32_t> terminal_id;
  // (character, node position), sorted by character, one entry per next character. A sorted
  // vector keeps nodes small and makes every walk deterministic.
  std::vector<std::pair<char32_t, uint32_t>> children;

  bool operator==(const LexiconTrieNode&) const = default;
};

class LexiconTrie {
 public:
  // A new trie holds exactly one node: the empty root at position 0.
  LexiconTrie();

  // Adds the text with the id; a text inserted again keeps the later id. The empty text marks
  // the root.
  void insert(std::string_view text, uint32_t id);

  // The id of the text if it was inserted.
  std::optional<uint32_t> get(std::string_view text) const;

  // At most one id: the prefix's own id when the prefix was inserted, otherwise the id of the
  // smallest inserted text (in code-point order) that starts with it; empty when none does.
  // The prefix should not be empty (the empty prefix is treated like any other: the root first).
  std::vector<uint32_t> prefix_ids(std::string_view prefix) const;

  // All nodes; position 0 is the root, and new nodes are appended in creation order.
  const std::vector<LexiconTrieNode>& nodes() const { return nodes_; }

  bool operator==(const LexiconTrie&) const = default;

 private:
  // The node reached by walking the text from the root, if every character has an edge.
  std::optional<uint32_t> find_node(std::string_view text) const;

  std::vector<LexiconTrieNode> nodes_;
};

}  // namespace kelvarin::index::model
