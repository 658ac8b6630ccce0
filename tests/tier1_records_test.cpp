#include "tier1_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelvarin::tier1 {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

template <typename T>
void expect_round_trip(const T& value, const std::string& name) {
  for (std::string text : {value.to_json(), value.to_json_pretty(), value.to_json_tree().dump()}) {
    auto back = T::from_json(text);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, value) << name << "\n" << text;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto from_bytes = T::from_json_bytes(bytes);
    ASSERT_TRUE(from_bytes.ok()) << name << ": " << from_bytes.error().message();
    EXPECT_EQ(*from_bytes, value) << name;
  }
}

TEST(Tier1RoundTripTest, EveryRecordReadsBackEqual) {
  expect_round_trip(Tier1Entity{}, "empty entity");
  expect_round_trip(Tier1Entity{"Deploy \"blue\"", "CONCEPT", 0, kU64Max, 0.1f, "heuristic-scored"},
                    "full entity");
  expect_round_trip(Tier1Entity{"caf\xc3\xa9", "PROPN", 3, 7, std::nullopt, "spacy"},
                    "entity without score");
  expect_round_trip(Tier1Entity{"x", "DOC", 0, 0, -3.4028235e38f, "quiset-np"}, "lowest score");
  expect_round_trip(RankedTerm{}, "empty term");
  expect_round_trip(RankedTerm{"run deploy", 0.1f, "rake-style"}, "term");
  expect_round_trip(RankedTerm{"x", 1e-7f, "yake-style"}, "tiny score");
  expect_round_trip(RankedTerm{"x", 3.4028235e38f, "cvalue-style"}, "largest score");

  const std::vector<Tier1Entity> entities = {{"a", "PROPN", 1, 2, 2.5f, "spacy"},
                                             {"b", "DOC", 0, 0, std::nullopt, "heuristic-scored"}};
  for (const std::string& text :
       {to_json(entities), to_json_pretty(entities), to_json_tree(entities).dump()}) {
    auto back = entities_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, entities);
  }
  const std::vector<RankedTerm> terms = {{"a", 1.0f, "yake-style"}, {"b", 0.25f, "rake-style"}};
  for (const std::string& text :
       {to_json(terms), to_json_pretty(terms), to_json_tree(terms).dump()}) {
    auto back = terms_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, terms);
  }
  EXPECT_EQ(to_json(std::vector<RankedTerm>{}), "[]");
  EXPECT_EQ(to_json_pretty(std::vector<Tier1Entity>{}), "[]");
}

}  // namespace
}  // namespace kelvarin::tier1
