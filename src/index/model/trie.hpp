// The lookup structure of one lexicon of the memory index (a map from key text to a 32-bit id).
// The index keeps one over its terms and one over its entity keys; queries look a key up exactly
// and, for longer terms without an exact entry, ask for some key that starts with it.
//
//   auto trie = LexiconTrie::from_entries({{"deploy", 4}, {"deployment", 9}});
//   trie.get("deploy");        // 4
//   trie.prefix_ids("depl");   // {4}
//
// Keys are compared as sequences of characters: Unicode scalar values decoded from UTF-8, never
// single bytes ("é" is one character). A byte that does not start a well-formed sequence is a
// character of its own, above every scalar value, so two different byte strings never compare
// equal. The keys are held sorted in that order beside their ids (flat_tables.hpp), which is what
// a walk of a character trie would visit, so the same table reads in place from a query image.
//
// Immutable once made; reads are safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/model/flat_tables.hpp"

namespace kelvarin::index::model {

// Orders two texts by their characters (see above): negative, zero or positive.
int compare_by_character(std::string_view a, std::string_view b);

class LexiconTrie {
 public:
  // The empty lexicon.
  LexiconTrie() = default;

  // A lexicon of the entries; of entries with the same text the later one's id is kept.
  static LexiconTrie from_entries(std::vector<std::pair<std::string, uint32_t>> entries);

  // Over keys already sorted by character (strictly ascending) and their ids, kept alive by
  // `keep`. Fails (nothing) when the keys are not strictly ascending or the counts differ.
  static std::optional<LexiconTrie> from_sorted(TextTable keys, std::span<const uint32_t> ids,
                                                std::shared_ptr<const void> keep);

  // The id of the text if it is a key.
  std::optional<uint32_t> get(std::string_view text) const;

  // At most one id: the prefix's own id when the prefix is a key, otherwise the id of the
  // smallest key (in character order) that starts with it; empty when none does.
  std::vector<uint32_t> prefix_ids(std::string_view prefix) const;

  size_t size() const { return keys_.size(); }
  // The keys in character order and their ids, as a query image stores them.
  const TextTable& keys() const { return keys_; }
  std::span<const uint32_t> ids() const { return ids_; }

  friend bool operator==(const LexiconTrie& a, const LexiconTrie& b) {
    return a.keys_ == b.keys_ && std::equal(a.ids_.begin(), a.ids_.end(), b.ids_.begin(),
                                            b.ids_.end());
  }

 private:
  // The position of the first key not below `text`.
  size_t lower_bound(std::string_view text) const;

  TextTable keys_;
  std::span<const uint32_t> ids_;
  std::shared_ptr<const void> keep_;
};

}  // namespace kelvarin::index::model
