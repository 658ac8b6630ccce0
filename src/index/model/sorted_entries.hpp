// The entries of a hash map in byte order of their keys, the order tables are written in, so that
// equal tables give equal files and dumps whatever the hash seeds.
#pragma once

#include <algorithm>
#include <vector>

namespace kelvarin::index::model {

template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map)
    entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace kelvarin::index::model
