#include "index/model/trie.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace kelvarin::index::model {
namespace {

// Characters for bytes that do not start a well-formed UTF-8 sequence: above every scalar value.
constexpr char32_t kIllFormedByteBase = 0x110000;

// The character at `pos` and its length in bytes.
std::pair<char32_t, size_t> next_char(std::string_view text, size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {byte, 1};
  const common::unicode::Decoded d = common::unicode::decode_next(text, pos);
  if (d.valid) return {d.code_point, d.length};
  return {kIllFormedByteBase + byte, 1};
}

// How `text` relates to `prefix` by characters: whether it starts with it.
bool starts_with_characters(std::string_view text, std::string_view prefix) {
  size_t i = 0;
  while (i < prefix.size()) {
    if (i >= text.size()) return false;
    const auto [a, len_a] = next_char(text, i);
    const auto [b, len_b] = next_char(prefix, i);
    // Equal characters have equal encodings, so both texts stay aligned.
    if (a != b) return false;
    i += len_a;
  }
  return true;
}

}  // namespace

int compare_by_character(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    const auto [c, len_c] = next_char(a, i);
    const auto [d, len_d] = next_char(b, j);
    if (c != d) return c < d ? -1 : 1;
    i += len_c;
    j += len_d;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

LexiconTrie LexiconTrie::from_entries(std::vector<std::pair<std::string, uint32_t>> entries) {
  // Stable, so that of equal texts the later entry comes last and is the one kept.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return compare_by_character(a.first, b.first) < 0;
  });
  std::vector<std::string_view> keys;
  auto ids = std::make_shared<std::vector<uint32_t>>();
  keys.reserve(entries.size());
  ids->reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    keys.push_back(entries[i].first);
    ids->push_back(entries[i].second);
  }
  LexiconTrie trie;
  trie.keys_ = TextTable::from_texts(keys);
  trie.ids_ = *ids;
  trie.keep_ = std::move(ids);
  return trie;
}

std::optional<LexiconTrie> LexiconTrie::from_sorted(TextTable keys, std::span<const uint32_t> ids,
                                                    std::shared_ptr<const void> keep) {
  if (keys.size() != ids.size()) return std::nullopt;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (compare_by_character(keys[i - 1], keys[i]) >= 0) return std::nullopt;
  }
  LexiconTrie trie;
  trie.keys_ = std::move(keys);
  trie.ids_ = ids;
  trie.keep_ = std::move(keep);
  return trie;
}

size_t LexiconTrie::lower_bound(std::string_view text) const {
  size_t low = 0;
  size_t high = keys_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (compare_by_character(keys_[mid], text) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

std::optional<uint32_t> LexiconTrie::get(std::string_view text) const {
  const size_t i = lower_bound(text);
  if (i < keys_.size() && keys_[i] == text) return ids_[i];
  return std::nullopt;
}

std::vector<uint32_t> LexiconTrie::prefix_ids(std::string_view prefix) const {
  // A key comes before its own extensions, so the first key not below the prefix is the prefix
  // itself when it is a key, else the smallest key that starts with it, if any does.
  const size_t i = lower_bound(prefix);
  if (i < keys_.size() && starts_with_characters(keys_[i], prefix)) return {ids_[i]};
  return {};
}

}  // namespace kelvarin::index::model
