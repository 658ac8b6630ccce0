#include "index/model/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "index/index_fixture.hpp"

namespace kelvarin::index::model {
namespace {

using testing::claim;
using testing::record;

MemoryIndex build(std::vector<records::DocRecord> records) {
  return MemoryIndex::from_records_internal(std::move(records),
                                            {.lexical_build = LexicalBuild::kSkip});
}

// Four documents: 0 and 2 carry a=1, b=2; 1 carries a=1 only; 3 carries b=2 and a=9.
MemoryIndex filter_index() {
  std::vector<records::DocRecord> records;
  const std::vector<std::pair<std::string, FilterMap>> docs = {
      {"d0", {{"a", "1"}, {"b", "2"}, {"user_id", "alice"}}},
      {"d1", {{"a", "1"}, {"user_id", "alice"}}},
      {"d2", {{"a", "1"}, {"b", "2"}, {"user_id", "bob"}}},
      {"d3", {{"a", "9"}, {"b", "2"}}},
  };
  for (const auto& [id, filters] : docs) {
    records::DocRecord r = record(id, "text of " + id);
    r.filters = filters;
    records.push_back(std::move(r));
  }
  return build(std::move(records));
}

std::vector<uint32_t> numbers(const query::DocBitmap& bitmap) {
  std::vector<uint32_t> out;
  for (const uint32_t n : bitmap)
    out.push_back(n);
  return out;
}

std::vector<std::string> sorted(const query::DocIdSet& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FiltersTest, StrictAndOfEveryPair) {
  const MemoryIndex index = filter_index();
  struct Case {
    const char* name;
    FilterMap filters;
    std::vector<uint32_t> numbers;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"one pair", {{"a", "1"}}, {0, 1, 2}, {"d0", "d1", "d2"}},
      {"both pairs present", {{"a", "1"}, {"b", "2"}}, {0, 2}, {"d0", "d2"}},
      {"scope of one user", {{"a", "1"}, {"user_id", "alice"}}, {0, 1}, {"d0", "d1"}},
      {"three pairs", {{"a", "1"}, {"b", "2"}, {"user_id", "bob"}}, {2}, {"d2"}},
      {"pairs present, no document carries both", {{"a", "9"}, {"user_id", "bob"}}, {}, {}},
      // A pair no document carries empties the result instead of dropping out of the filter.
      {"unknown key", {{"zzz", "1"}}, {}, {}},
      {"unknown value", {{"a", "7"}}, {}, {}},
      {"a=1 with an unknown b value", {{"a", "1"}, {"b", "3"}}, {}, {}},
      {"known user with an unknown session", {{"session_id", "s9"}, {"user_id", "alice"}}, {}, {}},
      {"unknown pair first in key order", {{"0", "x"}, {"a", "1"}}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto bitmap = doc_bitmap_matching_filters(index, c.filters);
    ASSERT_TRUE(bitmap.has_value()) << c.name;
    EXPECT_EQ(numbers(*bitmap), c.numbers) << c.name;
    const auto ids = doc_ids_matching_filters(index, c.filters);
    ASSERT_TRUE(ids.has_value()) << c.name;
    EXPECT_EQ(sorted(*ids), c.ids) << c.name;
  }
}

TEST(FiltersTest, EmptyMapMeansNoFiltering) {
  const MemoryIndex index = filter_index();
  EXPECT_FALSE(doc_bitmap_matching_filters(index, {}).has_value());
  EXPECT_FALSE(doc_ids_matching_filters(index, {}).has_value());
  const MemoryIndex empty = build({});
  EXPECT_FALSE(doc_bitmap_matching_filters(empty, {}).has_value());
  const auto none = doc_bitmap_matching_filters(empty, {{"a", "1"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isEmpty());
}

TEST(FiltersTest, MatchingLeavesTheIndexBitmapsAlone) {
  const MemoryIndex index = filter_index();
  const query::DocBitmap before = *doc_bitmap_for_single_filter(index, "a", "1");
  (void)doc_bitmap_matching_filters(index, {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(*doc_bitmap_for_single_filter(index, "a", "1"), before);
}

TEST(FiltersTest, SingleFilter) {
  const MemoryIndex index = filter_index();
  struct Case {
    const char* key;
    const char* value;
    std::optional<std::vector<uint32_t>> numbers;
  };
  const std::vector<Case> cases = {
      {"b", "2", std::vector<uint32_t>{0, 2, 3}},
      {"a", "9", std::vector<uint32_t>{3}},
      {"a", "2", std::nullopt},  // known key, unknown value
      {"c", "2", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const query::DocBitmap* bitmap = doc_bitmap_for_single_filter(index, c.key, c.value);
    ASSERT_EQ(bitmap != nullptr, c.numbers.has_value()) << c.key << "=" << c.value;
    if (bitmap != nullptr) {
      EXPECT_EQ(numbers(*bitmap), *c.numbers) << c.key << "=" << c.value;
    }
  }
  // Borrowed from the index, not copied.
  EXPECT_EQ(doc_bitmap_for_single_filter(index, "b", "2"),
            &index.filter_bitmaps().find("b")->second.find("2")->second);
}

TEST(FiltersTest, BitmapsOfIds) {
  const MemoryIndex index = filter_index();
  struct Case {
    std::vector<std::string> ids;
    std::vector<uint32_t> numbers;
  };
  const std::vector<Case> cases = {
      {{"d3", "d1"}, {1, 3}},
      {{"d3", "unknown", "d3"}, {3}},
      {{"unknown"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const query::DocIdSet set(c.ids.begin(), c.ids.end());
    EXPECT_EQ(numbers(doc_bitmap_for_ids(index, set)), c.numbers)
        << ::testing::PrintToString(c.ids);
    EXPECT_EQ(numbers(doc_bitmap_for_id_iter(index, c.ids)), c.numbers)
        << ::testing::PrintToString(c.ids);
    const std::vector<std::string_view> views(c.ids.begin(), c.ids.end());
    EXPECT_EQ(numbers(doc_bitmap_for_id_iter(index, views)), c.numbers)
        << ::testing::PrintToString(c.ids);
  }
}

TEST(FiltersTest, ParticipationObjects) {
  std::vector<records::DocRecord> records;
  {
    records::DocRecord r = record("d0", "club night");
    r.top_claims = {
        claim("we", "tovrin:participated_in", "  Chess Club \t", 0.35f),
        claim("we", "participated_in", "Marathon", 0.34f),  // below the threshold
        claim("we", "participated_in", "   ", 0.9f),        // blank object
        claim("we", "Participated_in", "Jazz Band", 0.9f),  // other case: not participation
        claim("we", "attended", "Book Fair", 0.9f),
        claim("we", "participated_in", "ÉQUIPE", 1.0f),
        claim("we", "participated_in", "Nothing", std::numeric_limits<float>::quiet_NaN()),
    };
    records.push_back(std::move(r));
  }
  {
    records::DocRecord r = record("d1", "again");
    r.top_claims = {claim("i", "participated_in", "chess club", 0.8f),
                    claim("i", "participated_in", "Choir", 0.5f)};
    records.push_back(std::move(r));
  }
  records.push_back(record("d2", "no claims"));
  const MemoryIndex index = build(std::move(records));

  struct Case {
    const char* name;
    std::vector<GroupMember> members;
    std::set<std::string> objects;
  };
  const std::vector<Case> cases = {
      {"one member", {{0, 0.1f}}, {"chess club", "équipe"}},
      {"objects merge across members", {{0, 0.0f}, {1, 9.0f}}, {"chess club", "choir", "équipe"}},
      {"member without claims", {{2, 1.0f}}, {}},
      {"number outside the index", {{3, 1.0f}, {99, 1.0f}}, {}},
      {"no members", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(participation_objects_for_group(index, c.members), c.objects) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::index::model
