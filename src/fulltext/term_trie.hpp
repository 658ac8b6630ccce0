// The byte trie beside each field's sorted terms, and the word that fuzzy expansion walks it with.
//
// The trie is read in place from the segment image. Single-child chains are collapsed: a node
// stands for the prefix its terms share, `depth` bytes long, and the bytes of the edge into it are
// read from its first term, so the trie holds no bytes of its own beyond one key per node. Nodes
// are stored breadth first, so children always follow their parent, and the children of
// consecutive nodes are consecutive: those of node i are [first_child[i], first_child[i + 1]),
// sorted by key, the first byte of their edge. A node's terms are the ordinals from its
// first_ord up to the next sibling's (for the last child, up to where its parent's end); the
// node holds its prefix as a whole term exactly when its first term is `depth` bytes long.
//
// Section form (little-endian): Node[num_nodes + 1] (the last one only closes the child ranges:
// its first_child is num_nodes), then u8 key[num_nodes], then kKeyPadding zero bytes. The root is
// node 0, at depth 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::fulltext {

namespace term_trie {

struct Node {
  uint32_t first_ord;
  uint32_t first_child;
  uint32_t depth;
};
static_assert(sizeof(Node) == 12);

// Zero bytes after the keys, so that keys can be compared sixteen at a time.
inline constexpr uint64_t kKeyPadding = 16;

// Bytes of the section of a trie of `num_nodes` nodes.
inline uint64_t section_bytes(uint64_t num_nodes) {
  return sizeof(Node) * (num_nodes + 1) + num_nodes + kKeyPadding;
}

// The section of the trie of `terms`, which must be strictly ascending.
struct Built {
  std::vector<Node> nodes;  // num_nodes + 1
  std::string keys;         // num_nodes
  uint32_t num_nodes() const { return static_cast<uint32_t>(keys.size()); }
  // Writes the section to `out` (section_bytes(num_nodes()) bytes, 4-aligned).
  void write(char* out) const;
};
Built build(const std::vector<std::string_view>& terms);

}  // namespace term_trie

// UTF-8 length of the character starting with `lead`; a byte that starts no code point is one.
inline size_t utf8_lead_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  return lead >= 0xC0 ? 2 : 1;
}

// A word prepared once for edit-distance-one expansion, then walked against any number of
// dictionaries (every field and segment a search expands it in). Characters are UTF-8 code
// points; a byte that starts none is a character of its own, and a code point cut short by the
// end of the text is one character of the bytes it has.
class FuzzyWord {
 public:
  explicit FuzzyWord(std::string_view word);

  const std::string& word() const { return word_; }
  size_t num_chars() const { return codes_.size(); }
  // Whether character i has all the bytes its lead byte calls for (only the last one may not).
  bool whole(size_t i) const {
    return (codes_[i] >> 32) == utf8_lead_length(static_cast<unsigned char>(codes_[i]));
  }
  // Byte start of character i (i == num_chars(): the word's size).
  size_t start(size_t i) const { return starts_[i]; }
  // The bytes of characters [i, j).
  std::string_view chars(size_t i, size_t j) const {
    return std::string_view(word_).substr(starts_[i], starts_[j] - starts_[i]);
  }
  // Character i as a number: its bytes, low byte first, and its length above them.
  uint64_t code(size_t i) const { return codes_[i]; }

 private:
  std::string word_;
  std::vector<uint64_t> codes_;
  std::vector<uint32_t> starts_;  // num_chars() + 1
};

}  // namespace kelvarin::fulltext
