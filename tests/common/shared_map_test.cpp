/*
 * Tests an ordered map whose copies and handed-out values must stay as they were while the map
 * goes on changing. A long random run applies the same edits to std::map and compares the two,
 * also for copies taken on the way. Smaller tests cover lookups at the edges and values held
 * through a shared pointer while the map edits or drops the entry. Comparison helpers check size,
 * order and lookup by key, since an entry could be right in one and wrong in another.
 */
#include "common/shared_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin::common {
namespace {

using Map = SharedMap<std::string, std::string>;

std::map<std::string, std::string> as_std(const Map& map) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map)
    out.emplace(key, value);
  return out;
}

// Zero-padded, so that the keys sort as their numbers do.
std::string fmt_key(int i) {
  // 7 becomes k0007. Numbers must have at most four digits, or the unsigned subtraction wraps
  // around.
  std::string digits = std::to_string(i);
  return "k" + std::string(4 - digits.size(), '0') + digits;
}

void expect_same(const Map& map, const std::map<std::string, std::string>& expected) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(map.size(), expected.size());
  std::vector<std::pair<std::string, std::string>> got(map.begin(), map.end());
  std::vector<std::pair<std::string, std::string>> want(expected.begin(), expected.end());
  ASSERT_EQ(got, want);
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(map.contains(key)) << key;
    ASSERT_EQ(map.at(key), value);
    ASSERT_EQ(map.find(key)->second, value);
  }
}

// Random edits against std::map, with copies taken along the way that must keep what they held
// while the original goes on changing (and that are edited themselves, apart from it).
TEST(SharedMapTest, BehavesAsAnOrderedMapAndCopiesKeepTheirEntries) {
  // The fixed seed repeats the same sequence of edits on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  Map map;
  std::map<std::string, std::string> expected;
  std::vector<std::pair<Map, std::map<std::string, std::string>>> copies;
  for (int step = 0; step < 20000; ++step) {
    // Keys come from only 3000 values over 20000 steps, so edits often meet an entry that is
    // already there. They aren't padded here, so k10 sorts before k9 in both maps.
    const std::string key = "k" + std::to_string(random() % 3000);
    const std::string value = "v" + std::to_string(step);
    switch (random() % 7) {
      case 0:
      case 1:
        map.insert_or_assign(key, value);
        expected.insert_or_assign(key, value);
        break;
      case 2: {
        const bool inserted = map.try_emplace(key, value).second;
        // Both maps must agree on whether the key was new; an existing entry keeps its old value.
        ASSERT_EQ(inserted, expected.try_emplace(key, value).second);
        break;
      }
      case 3:
        ASSERT_EQ(map.erase(key), expected.erase(key));
        break;
      case 4: {
        std::optional<std::string> taken = map.take(key);
        auto found = expected.find(key);
        // take() removes the entry and hands back its value, or gives nothing for an absent key,
        // so the model erases only when something was taken.
        ASSERT_EQ(taken.has_value(), found != expected.end());
        if (taken) {
          ASSERT_EQ(*taken, found->second);
          expected.erase(found);
        }
        break;
      }
      case 5:
        // at() throws for an absent key, so the edit in place is tried only on one that exists.
        if (expected.contains(key)) {
          map.at(key) += "+";
          expected.at(key) += "+";
        }
        break;
      default:
        map[key] = value;
        expected[key] = value;
        break;
    }
    // Taken at steps 0, 2000 and so on up to 18000: ten pairs of a copy and what it must hold.
    if (step % 2000 == 0) copies.emplace_back(map, expected);
    // True at steps 4999, 9999, 14999 and 19999, when the oldest copy, taken at step 0, is edited.
    if (step % 5000 == 4999 && !copies.empty()) {
      // A copy edited on its own changes neither the original nor the other copies.
      auto& [copy, held] = copies.front();
      copy.insert_or_assign("k0", "copy");
      held.insert_or_assign("k0", "copy");
      copy.erase("k1");
      held.erase("k1");
    }
  }
  expect_same(map, expected);
  // Copies are compared only after the last step, so a later edit that leaked into one of them
  // shows up here.
  for (const auto& [copy, held] : copies)
    expect_same(copy, held);
  EXPECT_EQ(as_std(Map(map)), expected);
}

TEST(SharedMapTest, LookupsAtTheEdgesAndErasingByPosition) {
  Map map;
  EXPECT_EQ(map.find("a"), map.end());
  EXPECT_EQ(map.lower_bound("a"), map.end());
  EXPECT_THROW((void)map.at("a"), std::out_of_range);
  // Even numbers from 0 to 498, 250 entries. A bound for 301 therefore lands on 302, and one for
  // 499 runs off the end.
  for (int i = 0; i < 500; i += 2)
    map.insert_or_assign(fmt_key(i), "x");
  EXPECT_EQ(map.lower_bound("")->first, fmt_key(0));
  EXPECT_EQ(map.lower_bound(fmt_key(301))->first, fmt_key(302));
  EXPECT_EQ(map.lower_bound(fmt_key(499)), map.end());
  map.erase(map.find(fmt_key(302)));
  EXPECT_FALSE(map.contains(fmt_key(302)));
  EXPECT_EQ(map.size(), 249u);
  Map other = map;
  EXPECT_TRUE(other == map);
  // Writing through the copy must change its own entry only: the maps now differ and the original
  // still has x.
  other.at(fmt_key(0)) = "y";
  EXPECT_FALSE(other == map);
  EXPECT_EQ(map.at(fmt_key(0)), "x");
}

// A held value is the map's entry itself, and keeps what it held through every way the map can
// change or drop that entry; the map sees its own changes.
TEST(SharedMapTest, AHeldValueKeepsItsValueWhateverTheMapDoes) {
  struct Edit {
    const char* name;
    void (*apply)(Map&);
    std::optional<std::string> after;  // the map's value of "k0001" afterwards
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Edit. An empty
  // last field means that the key must be gone afterwards.
  const Edit edits[] = {
      {"at", [](Map& m) { m.at(std::string("k0001")) = "changed"; }, "changed"},
      {"find_for_edit", [](Map& m) { *m.find_for_edit(std::string("k0001")) += "!"; }, "one!"},
      {"insert_or_assign", [](Map& m) { m.insert_or_assign("k0001", "new"); }, "new"},
      {"operator[]", [](Map& m) { m["k0001"] = "bracket"; }, "bracket"},
      {"take", [](Map& m) { EXPECT_EQ(m.take(std::string("k0001")), "one"); }, std::nullopt},
      {"erase", [](Map& m) { m.erase(std::string("k0001")); }, std::nullopt},
      {"clear", [](Map& m) { m.clear(); }, std::nullopt},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Map map;
    for (int i = 0; i < 300; ++i)
      map.insert_or_assign(fmt_key(i), i == 1 ? "one" : std::to_string(i));
    std::shared_ptr<const std::string> held = map.shared_value(std::string("k0001"));
    ASSERT_NE(held, nullptr);
    // Compares addresses, not text, to show that the value is shared rather than copied. as_const
    // picks the reading at(); the editing one must not hand out the string that `held` points to.
    EXPECT_EQ(held.get(), &std::as_const(map).at(std::string("k0001")));
    edit.apply(map);
    EXPECT_EQ(*held, "one");
    if (edit.after) {
      EXPECT_EQ(map.at(std::string("k0001")), *edit.after);
    } else {
      EXPECT_FALSE(map.contains(std::string("k0001")));
    }
  }
  Map map{{"a", "x"}};
  // An absent key gives a null pointer, in a filled map and in an empty one.
  EXPECT_EQ(map.shared_value(std::string("b")), nullptr);
  EXPECT_EQ(Map().shared_value(std::string("a")), nullptr);
}

}  // namespace
}  // namespace kelvarin::common
