#include "fulltext/term_trie.hpp"

#include <algorithm>
#include <cstring>

namespace kelvarin::fulltext {

namespace term_trie {

void Built::write(char* out) const {
  std::memcpy(out, nodes.data(), sizeof(Node) * nodes.size());
  std::memcpy(out + sizeof(Node) * nodes.size(), keys.data(), keys.size());
  std::memset(out + sizeof(Node) * nodes.size() + keys.size(), 0, kKeyPadding);
}

Built build(const std::vector<std::string_view>& terms) {
  Built b;
  // Per node, one past its last ordinal; nodes are made breadth first, so each node's children
  // are appended when the node's turn comes.
  std::vector<uint32_t> ends;
  b.nodes.push_back(Node{0, 0, 0});
  b.keys.push_back('\0');
  ends.push_back(static_cast<uint32_t>(terms.size()));
  for (size_t i = 0; i < b.nodes.size(); ++i) {
    const uint32_t hi = ends[i];
    const uint32_t d = b.nodes[i].depth;
    b.nodes[i].first_child = static_cast<uint32_t>(b.nodes.size());
    uint32_t t = b.nodes[i].first_ord;
    if (t < hi && terms[t].size() == d) ++t;  // the node's prefix is a term itself
    // Every term of [t, hi) is longer than d and they share their first d bytes, so byte d
    // ascends through them.
    while (t < hi) {
      const auto key = static_cast<unsigned char>(terms[t][d]);
      const auto e = static_cast<uint32_t>(
          std::partition_point(
              terms.begin() + t, terms.begin() + hi,
              [&](std::string_view s) { return static_cast<unsigned char>(s[d]) <= key; }) -
          terms.begin());
      // The node of [t, e) stands for the longest prefix its terms share.
      const std::string_view a = terms[t];
      const std::string_view z = terms[e - 1];
      size_t depth = d + 1;
      const size_t n = std::min(a.size(), z.size());
      while (depth < n && a[depth] == z[depth])
        ++depth;
      b.nodes.push_back(Node{t, 0, static_cast<uint32_t>(depth)});
      b.keys.push_back(static_cast<char>(key));
      ends.push_back(e);
      t = e;
    }
  }
  // The closing entry.
  b.nodes.push_back(Node{0, static_cast<uint32_t>(b.keys.size()), 0});
  return b;
}

}  // namespace term_trie

FuzzyWord::FuzzyWord(std::string_view word) : word_(word) {
  for (size_t i = 0; i < word_.size();) {
    const size_t len =
        std::min(utf8_lead_length(static_cast<unsigned char>(word_[i])), word_.size() - i);
    uint64_t code = uint64_t{len} << 32;
    for (size_t j = 0; j < len; ++j)
      code |= uint64_t{static_cast<unsigned char>(word_[i + j])} << (8 * j);
    codes_.push_back(code);
    starts_.push_back(static_cast<uint32_t>(i));
    i += len;
  }
  starts_.push_back(static_cast<uint32_t>(word_.size()));
}

}  // namespace kelvarin::fulltext
