#include "facts/claim_extractor/relations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvarin::facts::claim_extractor {
namespace {

// "subject | predicate | object | confidence [| status]": one line per claim, so a failure shows
// the whole list.
std::vector<std::string> relation_lines(const std::vector<Claim>& claims) {
  std::vector<std::string> out;
  for (const Claim& c : claims) {
    std::string line =
        fmt::format("{} | {} | {} | {}", c.subject, c.predicate, c.object, c.confidence);
    if (c.status) line += fmt::format(" | {}", records::claim_status_name(*c.status));
    EXPECT_FALSE(c.event_time.has_value()) << line;
    EXPECT_FALSE(c.evidence.has_value()) << line;
    out.push_back(std::move(line));
  }
  return out;
}

struct Case {
  std::string text;
  std::vector<std::string> expected;
};

TEST(EventRelationsTest, Table) {
  const std::vector<Case> cases = {
      {"I attended my cousin's wedding.",
       {"user | participated_in | cousin's wedding | 0.82",
        "cousin's wedding | event_type | wedding | 0.78",
        "cousin's wedding | event_of | cousin | 0.76", "cousin | relative_of | user | 0.72"}},
      // The owner may also end at a typographic apostrophe.
      {"I attended my sister’s graduation",
       {"user | participated_in | sister’s graduation | 0.82",
        "sister’s graduation | event_type | graduation | 0.78",
        "sister’s graduation | event_of | sister | 0.76", "sister | relative_of | user | 0.72"}},
      {"Yesterday I attended the funeral", {}},
      {"We attended the party", {}},
      {"I will participate in the race",
       {"user | participated_in | race | 0.82 | planned", "race | event_type | race | 0.78"}},
      {"I volunteered as a photographer at the wedding",
       {"user | participated_in | wedding | 0.82", "user | participant_role | photographer | 0.78",
        "wedding | event_type | wedding | 0.78"}},
      {"I attended as a guest", {}},
      // Role form with an empty role.
      {"I came as  at the party", {}},
      {"I completed the race at the Boston Marathon",
       {"user | participated_in | Boston Marathon | 0.82",
        "Boston Marathon | event_type | Marathon | 0.78"}},
      // Without the named-event preference the first event noun wins.
      {"I attended the race at the Boston Marathon",
       {"user | participated_in | race | 0.82", "race | event_type | race | 0.78"}},
      // The preference needs an event noun after " at ".
      {"I completed the race at the park",
       {"user | participated_in | race | 0.82", "race | event_type | race | 0.78"}},
      // Names keep the text's letter case: a capitalised article or possessive is not stripped.
      {"I attended The Wedding of the year",
       {"user | participated_in | The Wedding | 0.82",
        "The Wedding | event_type | Wedding | 0.78"}},
      {"I attended My cousin's Wedding!",
       {"user | participated_in | My cousin's Wedding | 0.82",
        "My cousin's Wedding | event_type | Wedding | 0.78",
        "My cousin's Wedding | event_of | My cousin | 0.76",
        "My cousin | relative_of | user | 0.72"}},
      // The event phrase ends at the clause; the prefix may hold action words after the last " i ".
      {"and then i finally attended the reunion, which was fun",
       {"user | participated_in | reunion | 0.82", "reunion | event_type | reunion | 0.78"}},
      {"I attended the meeting, then a party", {}},
      // "i" needs a blank after it to be a first-person word.
      {"Ana went to the party and so did i", {}},
      // Sentences end at ".", "!", "?" and line feeds.
      {"I attended the party? I went to the concert\nWe joined the race",
       {"user | participated_in | party | 0.82", "party | event_type | party | 0.78",
        "user | participated_in | concert | 0.82", "concert | event_type | concert | 0.78"}},
      // "İ" lower-cases to three bytes: the cut still lands on the text as written.
      {"Met İlknur and I finally attended my cousin's wedding",
       {"user | participated_in | cousin's wedding | 0.82",
        "cousin's wedding | event_type | wedding | 0.78",
        "cousin's wedding | event_of | cousin | 0.76", "cousin | relative_of | user | 0.72"}},
      {"I attended the İzmir Marathon",
       {"user | participated_in | İzmir Marathon | 0.82",
        "İzmir Marathon | event_type | Marathon | 0.78"}},
      // "İ" is not "i": it lower-cases to "i̇".
      {"İ attended the party", {}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relation_lines(extract_event_relations(c.text)), c.expected) << c.text;
}

TEST(AcquisitionRelationsTest, Table) {
  const std::vector<Case> cases = {
      {"I bought a new bike yesterday", {"user | acquired | new bike | 0.82 | completed"}},
      {"I just purchased the blue jacket, finally",
       {"user | acquired | blue jacket | 0.82 | completed"}},
      {"I got a puppy last week", {"user | acquired | puppy | 0.82 | completed"}},
      {"I got three weeks ago", {}},
      {"I bought one two weeks ago", {}},
      {"I bought 3 days ago", {}},
      {"I bought it two weeks ago", {"user | acquired | it two weeks ago | 0.82 | completed"}},
      {"We bought a car", {}},
      {"Yesterday I bought a car", {}},
      {"I bought yesterday", {}},
      // "3.5" ends a sentence at the point.
      {"I bought version 3.5 of the app", {"user | acquired | version 3 | 0.82 | completed"}},
      {"Met İlknur and I just bought a new bike yesterday",
       {"user | acquired | new bike | 0.82 | completed"}},
      {"I bought İzmir figs today", {"user | acquired | İzmir figs | 0.82 | completed"}},
      {"Ana bought a lamp and so did i", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relation_lines(extract_acquisition_relations(c.text)), c.expected) << c.text;
}

TEST(FirstPersonActionPrefixTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"i", true},
      {"i have", true},
      {"i just recently", true},
      {"and then i finally", true},
      {"yesterday i", false},
      {"we", false},
      {"i really", false},
      {"", false},
      {"(i", true},
      {"i've", false},
      {"  i  will  ", true},
  };
  for (const auto& [prefix, expected] : cases)
    EXPECT_EQ(is_first_person_action_prefix(prefix), expected) << prefix;
}

TEST(RelationTest, CopiesTextsWithoutStatusOrEvidence) {
  const Claim claim = relation("a", "b", "c", 0.5f);
  EXPECT_EQ(claim.subject, "a");
  EXPECT_EQ(claim.predicate, "b");
  EXPECT_EQ(claim.object, "c");
  EXPECT_EQ(claim.confidence, 0.5f);
  EXPECT_FALSE(claim.status || claim.event_time || claim.evidence);
}

}  // namespace
}  // namespace kelvarin::facts::claim_extractor
