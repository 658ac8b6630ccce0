#include "common/shared_sorted.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin::common {
namespace {

struct ByFirst {
  static int key(int k) { return k; }
  static int key(const std::pair<int, std::string>& e) { return e.first; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};
using Vector = SharedSortedVector<std::pair<int, std::string>, ByFirst>;

std::map<int, std::string> as_map(const Vector& v) {
  std::map<int, std::string> out;
  int last = -1;
  for (const auto& [k, value] : v) {
    EXPECT_LT(last, k);  // strictly ascending
    last = k;
    out.emplace(k, value);
  }
  EXPECT_EQ(out.size(), v.size());
  return out;
}

// Random inserts, replacements and removals against std::map, with copies taken along the way
// that must keep what they held while the original changes (and the other way round).
TEST(SharedSortedVectorTest, BehavesAsASortedMapAndCopiesStayApart) {
  std::mt19937 random(7);
  Vector v;
  std::map<int, std::string> reference;
  std::vector<std::pair<Vector, std::map<int, std::string>>> copies;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(random() % 600);
    switch (random() % 4) {
      case 0:
      case 1: {
        const std::string value = std::to_string(step);
        EXPECT_EQ(v.insert_or_assign({key, value}), !reference.contains(key));
        reference[key] = value;
        break;
      }
      case 2: {
        const auto taken = v.take(key);
        EXPECT_EQ(taken.has_value(), reference.contains(key));
        if (taken) {
          EXPECT_EQ(taken->second, reference[key]);
        }
        reference.erase(key);
        break;
      }
      default: {
        const auto* found = v.find(key);
        ASSERT_EQ(found != nullptr, reference.contains(key));
        if (found != nullptr) {
          EXPECT_EQ(found->second, reference[key]);
        }
        const auto lower = v.lower_bound(key);
        const auto expected = reference.lower_bound(key);
        ASSERT_EQ(lower == v.end(), expected == reference.end());
        if (expected != reference.end()) {
          EXPECT_EQ(lower->first, expected->first);
        }
        break;
      }
    }
    if (step % 1000 == 0) {
      copies.emplace_back(v, reference);
      // A copy that changes leaves the original alone too.
      Vector changed = v;
      changed.insert_or_assign({key, "changed"});
      changed.erase(key + 1);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(as_map(v), reference) << "step " << step;
    }
  }
  ASSERT_EQ(as_map(v), reference);
  for (const auto& [copy, held] : copies)
    EXPECT_EQ(as_map(copy), held);
  // Emptied and filled again.
  for (const auto& [k, value] : reference)
    v.erase(k);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.begin(), v.end());
  v.insert_or_assign({1, "one"});
  EXPECT_EQ(as_map(v), (std::map<int, std::string>{{1, "one"}}));
}

TEST(SharedSortedVectorTest, FromSorted) {
  std::vector<std::pair<int, std::string>> items;
  for (int i = 0; i < 1000; i += 2)
    items.emplace_back(i, std::to_string(i));
  const Vector v = Vector::from_sorted(items);
  EXPECT_EQ(v.size(), 500u);
  EXPECT_EQ(v.find(500)->second, "500");
  EXPECT_EQ(v.find(501), nullptr);
  EXPECT_EQ(v.lower_bound(501)->first, 502);
  EXPECT_EQ(v.lower_bound(999), v.end());
  EXPECT_TRUE(Vector::from_sorted({}).empty());
}

}  // namespace
}  // namespace kelvarin::common
