// Multi-pattern search: an Aho-Corasick automaton over the bytes of UTF-8 text.
//
// Patterns carry ids of the caller's choosing; a match is (pattern id, begin, end) in bytes of the
// haystack. Two ways of scanning:
//   - for_each_match: left to right without overlap. At the first position where some pattern
//     ends, the longest pattern ending there is reported; scanning resumes just after it.
//   - for_each_overlapping_match: every occurrence of every pattern, ordered by end position and,
//     at one end position, longest pattern first.
// Equal patterns under several ids: the overlapping scan reports each id; the non-overlapping scan
// reports the id added first. Empty patterns never match.
//
// With Options::whole_words a match counts only when the characters just before and just after
// it are not word characters (Unicode letters and digits, and '_'); matching stays byte-exact
// (case-sensitive).
//
//   std::vector<aho_corasick::Pattern> patterns = {{"memory index", 0}, {"index", 1}};
//   aho_corasick::Automaton automaton(patterns);
//   automaton.for_each_overlapping_match(text, [](const aho_corasick::Match& m) { ... });
//
// An Automaton is immutable once built; any number of threads may scan with it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvarin::common::aho_corasick {

struct Pattern {
  std::string_view text;
  uint32_t id = 0;
};

struct Match {
  uint32_t pattern_id = 0;
  size_t begin = 0;  // byte offsets into the haystack, [begin, end)
  size_t end = 0;
  bool operator==(const Match&) const = default;
};

struct Options {
  bool whole_words = false;
};

class Automaton {
 public:
  // An automaton without patterns; it matches nothing.
  Automaton();
  explicit Automaton(std::span<const Pattern> patterns, Options options = {});
  // Patterns numbered by their position in the list.
  static Automaton from_strings(std::span<const std::string> patterns, Options options = {});

  size_t pattern_count() const { return pattern_count_; }

  // f(const Match&) for each non-overlapping match, left to right. If f returns bool, false stops
  // the scan.
  template <typename F>
  void for_each_match(std::string_view haystack, F&& f) const {
    uint32_t state = kRoot;
    for (size_t pos = 0; pos < haystack.size(); ++pos) {
      state = next_state(state, static_cast<unsigned char>(haystack[pos]));
      if (!has_any_output(state)) continue;
      // Own outputs first (the longest pattern), then the shorter ones down the output links.
      for (uint32_t node = state; node != kNone; node = outputs_of_[node].output_link) {
        const NodeOutputs& n = outputs_of_[node];
        if (n.out_begin == n.out_end) continue;
        const Output& out = outputs_[n.out_begin];
        const size_t end = pos + 1;
        const size_t begin = end - out.length;
        if (!boundary_ok(haystack, begin, end)) continue;
        if (!invoke(f, Match{out.id, begin, end})) return;
        state = kRoot;
        break;
      }
    }
  }

  // f(const Match&) for every occurrence of every pattern. If f returns bool, false stops.
  template <typename F>
  void for_each_overlapping_match(std::string_view haystack, F&& f) const {
    uint32_t state = kRoot;
    for (size_t pos = 0; pos < haystack.size(); ++pos) {
      state = next_state(state, static_cast<unsigned char>(haystack[pos]));
      for (uint32_t node = has_any_output(state) ? state : kNone; node != kNone;
           node = outputs_of_[node].output_link) {
        const NodeOutputs& n = outputs_of_[node];
        for (uint32_t i = n.out_begin; i < n.out_end; ++i) {
          const size_t end = pos + 1;
          const size_t begin = end - outputs_[i].length;
          if (!boundary_ok(haystack, begin, end)) continue;
          if (!invoke(f, Match{outputs_[i].id, begin, end})) return;
        }
      }
    }
  }

  // f(const Match&) for every pattern that occurs at `begin`, shortest first: the trie walked
  // from there without failure links. Cheaper than a whole scan when only a few positions (word
  // starts, say) can begin a match. If f returns bool, false stops.
  template <typename F>
  void for_each_match_at(std::string_view haystack, size_t begin, F&& f) const {
    uint32_t state = kRoot;
    for (size_t pos = begin; pos < haystack.size(); ++pos) {
      const auto byte = static_cast<unsigned char>(haystack[pos]);
      if (state == kRoot) {
        state = root_table_[byte];
        if (state == kRoot) return;
      } else {
        state = goto_edge(state, byte);
        if (state == kNone) return;
      }
      const NodeOutputs& n = outputs_of_[state];
      for (uint32_t i = n.out_begin; i < n.out_end; ++i) {
        const size_t end = pos + 1;
        if (!boundary_ok(haystack, begin, end)) continue;
        if (!invoke(f, Match{outputs_[i].id, begin, end})) return;
      }
    }
  }

  std::vector<Match> find_all(std::string_view haystack) const;
  std::vector<Match> find_overlapping(std::string_view haystack) const;

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  // What a scan touches at every byte, kept small so that more nodes stay in cache. Nodes are
  // numbered breadth first, so a node's children have consecutive numbers.
  struct Node {
    uint32_t first_child = 0;  // children first_child .. first_child + child_count - 1
    uint32_t fail = kRoot;
    uint32_t dense = kNone;  // row of this node's children in dense_rows_, for nodes with many
    uint16_t child_count = 0;
    bool any_output = false;  // own patterns, or some down the failure chain
  };
  // Looked at only where some pattern ends.
  struct NodeOutputs {
    uint32_t output_link = kNone;  // nearest node down the failure chain with outputs of its own
    uint32_t out_begin = 0;  // this node's own patterns in outputs_ (all of the node's length)
    uint32_t out_end = 0;
  };
  struct Output {
    uint32_t id;
    uint32_t length;
  };

  // The steps of construction, in order (aho_corasick.cpp).
  struct Trie;
  Trie insert_patterns(std::span<const Pattern> patterns);
  std::vector<uint32_t> breadth_first_order(const Trie& trie) const;
  std::vector<uint32_t> renumber_root_table(const std::vector<uint32_t>& bfs);
  void place_outputs(const Trie& trie, const std::vector<uint32_t>& renumbered);
  void place_children(const Trie& trie, const std::vector<uint32_t>& bfs,
                      const std::vector<uint32_t>& renumbered);
  void build_dense_rows();
  void link_failures();

  template <typename F>
  static bool invoke(F& f, const Match& m) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Match&>, bool>) {
      return f(m);
    } else {
      f(m);
      return true;
    }
  }

  bool has_any_output(uint32_t state) const { return nodes_[state].any_output; }

  uint32_t goto_edge(uint32_t state, unsigned char byte) const {
    const Node& n = nodes_[state];
    if (n.dense != kNone) return dense_rows_[(static_cast<size_t>(n.dense) << 8) | byte];
    const uint32_t end = n.first_child + n.child_count;
    for (uint32_t c = n.first_child; c < end; ++c) {
      if (labels_[c] == byte) return c;
    }
    return kNone;
  }

  uint32_t next_state(uint32_t state, unsigned char byte) const {
    while (state != kRoot) {
      const uint32_t target = goto_edge(state, byte);
      if (target != kNone) return target;
      state = nodes_[state].fail;
    }
    return root_table_[byte];
  }

  bool boundary_ok(std::string_view haystack, size_t begin, size_t end) const {
    return !options_.whole_words || word_boundary(haystack, begin, end);
  }
  static bool word_boundary(std::string_view haystack, size_t begin, size_t end);

  Options options_;
  size_t pattern_count_ = 0;
  std::vector<Node> nodes_;
  std::vector<NodeOutputs> outputs_of_;
  std::vector<unsigned char> labels_;  // the byte on the edge into each node
  std::vector<Output> outputs_;
  // Nodes with many children (lists of numbered or lettered names branch widely) look them up
  // in a 256-entry row (kNone where there is no edge) instead of scanning them.
  std::vector<uint32_t> dense_rows_;
  uint32_t root_table_[256];  // the root's transitions, dense (kRoot where there is no edge)
};

}  // namespace kelvarin::common::aho_corasick
