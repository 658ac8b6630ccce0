/*
 * Builds small records in memory and checks the claims drawn from them, in native mode, which
 * keeps what the text patterns yield plus event times, and in conservative mode, which adds
 * heading claims and the record's existing ones. Later tests take single steps on their own:
 * evidence, validity, then sorting with removal of duplicates. Many comparisons go through one
 * text line per claim, in output order, so order and content are pinned together; where evidence
 * beyond the chunk id matters, whole values are compared instead.
 */
#include "facts/claim_extractor/claims.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvarin::facts::claim_extractor {
namespace {

using records::ClaimStatus;

SectionChunk chunk(std::string id, std::string heading, std::string content,
                   std::optional<std::string> timestamp = std::nullopt) {
  SectionChunk c;
  c.chunk_id = std::move(id);
  c.heading = std::move(heading);
  c.content = std::move(content);
  c.timestamp = std::move(timestamp);
  return c;
}

DocRecord record(std::vector<SectionChunk> chunks, std::optional<std::string> timestamp = {}) {
  DocRecord r;
  r.doc_id = "doc:1";
  r.source = "notes/day.md";
  r.timestamp = std::move(timestamp);
  r.section_chunks = std::move(chunks);
  return r;
}

Claim claim(std::string s, std::string p, std::string o, float confidence,
            std::optional<ClaimStatus> status = {}, std::optional<std::string> event_time = {}) {
  Claim c = relation(s, p, o, confidence);
  c.status = status;
  c.event_time = std::move(event_time);
  return c;
}

// "subject | predicate | object | confidence [| status] [@ event time] <- chunk": one line per
// claim.
std::vector<std::string> lines(const std::vector<Claim>& claims) {
  std::vector<std::string> out;
  for (const Claim& c : claims) {
    std::string line =
        fmt::format("{} | {} | {} | {}", c.subject, c.predicate, c.object, c.confidence);
    if (c.status) line += fmt::format(" | {}", records::claim_status_name(*c.status));
    if (c.event_time) line += fmt::format(" @ {}", *c.event_time);
    if (c.evidence) line += fmt::format(" <- {}", c.evidence->source_chunk_id.value_or("-"));
    out.push_back(std::move(line));
  }
  return out;
}

const std::string kWedding = "I attended my cousin's wedding.";

TEST(ClaimExtractionTest, NativeModeEventTimesFromChunkOrRecordTimestamp) {
  struct Case {
    std::string name;
    std::optional<std::string> chunk_timestamp;
    std::optional<std::string> record_timestamp;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> base = {
      "cousin | relative_of | user | 0.72 <- c:1",
      "cousin's wedding | event_of | cousin | 0.76 <- c:1",
      "cousin's wedding | event_type | wedding | 0.78 <- c:1",
  };
  // base is in output order and event_time sorts between event_of and event_type, hence the
  // insertion at index 2. The user claim goes last because subjects are compared first.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = base;
    out.insert(out.begin() + 2, extra.begin(), extra.end());
    out.push_back("user | participated_in | cousin's wedding | 0.82 <- c:1");
    return out;
  };
  // The chunk's timestamp goes first, and the record's is used only when the chunk has none. The
  // value is copied with its blanks, as the doubled spaces in the first case show. A blank one
  // still counts as present: it yields no event_time and no fallback.
  const std::vector<Case> cases = {
      {"chunk timestamp", " 2024-05-04 ", "2023-01-01",
       with({"cousin's wedding | event_time |  2024-05-04  | 0.7 <- c:1"})},
      {"record timestamp", std::nullopt, "2023-01-01",
       with({"cousin's wedding | event_time | 2023-01-01 | 0.7 <- c:1"})},
      {"blank chunk timestamp hides the record's", " ", "2023-01-01", with({})},
      {"no timestamp", std::nullopt, std::nullopt, with({})},
  };
  for (const Case& c : cases) {
    const DocRecord r =
        record({chunk("c:1", "Day", kWedding, c.chunk_timestamp)}, c.record_timestamp);
    EXPECT_EQ(lines(extract_native_event_claims(r)), c.expected) << c.name;
  }
}

TEST(ClaimExtractionTest, ConservativeModeAddsHeadingClaims) {
  DocRecord r =
      record({chunk("c:1", "Running notes", "I bought a new bike yesterday", "2024-05-04"),
              chunk("c:2", "", "Nothing here", "2024-05-05")});
  r.probable_topic = "run";  // a plain substring of the heading
  r.section_chunks[0].key_entities = {"Bike Shop"};
  r.section_chunks[0].important_terms = {"bike"};
  // The second chunk carries an entity, a term and a timestamp, but its heading is empty, so none
  // of its heading claims reach the result.
  r.section_chunks[1].key_entities = {"Alpha"};
  r.section_chunks[1].important_terms = {"beta"};
  EXPECT_EQ(lines(ConservativeClaimExtractor().extract(r)),
            (std::vector<std::string>{
                "Running notes | important_term | bike | 0.4 <- c:1",
                "Running notes | mentions_entity | Bike Shop | 0.45 <- c:1",
                "Running notes | timestamp | 2024-05-04 | 0.5 <- c:1",
                "run | mentions | Running notes | 0.55 <- c:1",
                "user | acquired | new bike | 0.82 | completed <- c:1",
            }));
  // Native mode: headings, entities, terms and the topic make nothing.
  EXPECT_EQ(lines(extract_native_event_claims(r)),
            (std::vector<std::string>{"user | acquired | new bike | 0.82 | completed <- c:1"}));
}

TEST(ClaimExtractionTest, TopicMatchesContentCaseInsensitivelyAndBlankTopicNever) {
  struct Case {
    std::optional<std::string> topic;
    bool mentions;
  };
  const std::vector<Case> cases = {
      {"ATLAS", true}, {"  ", false}, {std::nullopt, false}, {"zeta", false}};
  for (const Case& c : cases) {
    DocRecord r = record({chunk("c:1", "Notes", "Project atlas shipped")});
    r.probable_topic = c.topic;
    const std::vector<Claim> claims = ConservativeClaimExtractor().extract(r);
    const bool found = std::any_of(claims.begin(), claims.end(),
                                   [](const Claim& x) { return x.predicate == "mentions"; });
    EXPECT_EQ(found, c.mentions) << c.topic.value_or("(none)");
  }
}

TEST(ClaimExtractionTest, RecordWithoutChunks) {
  DocRecord r = record({});
  // The two claims for "a" differ only in confidence and collapse to the lower, 0.4. These claims
  // carry no evidence, so the lines end without an arrow, and native mode gives nothing for them.
  r.top_claims = {claim("b", "p", "o", 0.9f), claim("a", "p", "o", 0.5f),
                  claim("a", "p", "o", 0.4f)};
  EXPECT_EQ(lines(ConservativeClaimExtractor().extract(r)),
            (std::vector<std::string>{"a | p | o | 0.4", "b | p | o | 0.9"}));
  EXPECT_TRUE(extract_native_event_claims(r).empty());
}

TEST(ClaimExtractionTest, ExistingClaimsNanOrBlankAreDroppedAndKeepTheirEvidence) {
  DocRecord r = record({});
  Claim kept = claim("user", "likes", "tea", 0.6f);
  // This evidence names doc:0 while the record is doc:1, so the comparisons below would fail if
  // extraction put the record's own evidence in its place.
  kept.evidence = ClaimEvidence{"doc:0", "old.md", std::nullopt, std::nullopt, "tea", 1, 4};
  // One claim of five survives. The others fail on a NaN or infinite confidence, on an object made
  // of white space only, U+3000 included, or on an empty subject.
  r.top_claims = {claim("user", "likes", "coffee", std::numeric_limits<float>::quiet_NaN()),
                  claim("user", "likes", " \t\u3000", 0.6f),
                  claim("user", "likes", "jam", std::numeric_limits<float>::infinity()),
                  claim("", "likes", "jam", 0.6f), kept};
  EXPECT_EQ(ConservativeClaimExtractor::from_existing_claims(r), (std::vector<Claim>{kept}));
  EXPECT_EQ(ConservativeClaimExtractor().extract(r), (std::vector<Claim>{kept}));
}

TEST(ClaimExtractionTest, DuplicatesKeepTheLowestConfidenceAndTheFirstChunksEvidence) {
  // Both chunks hold the same sentence, so eight claims shrink to four. Their confidences are
  // equal in pairs, and on a tie the earlier chunk's evidence stays.
  DocRecord r = record({chunk("c:1", "One", kWedding), chunk("c:2", "Two", kWedding)});
  const std::vector<Claim> claims = extract_native_event_claims(r);
  ASSERT_EQ(claims.size(), 4u);
  for (const Claim& c : claims)
    EXPECT_EQ(c.evidence->source_chunk_id, "c:1") << c.predicate;

  // An existing claim of lower confidence wins over the chunk's; equal confidences keep the first.
  r.top_claims = {claim("user", "participated_in", "cousin's wedding", 0.5f)};
  const std::vector<Claim> conservative = ConservativeClaimExtractor().extract(r);
  const auto participated =
      std::find_if(conservative.begin(), conservative.end(),
                   [](const Claim& c) { return c.predicate == "participated_in"; });
  ASSERT_NE(participated, conservative.end());
  EXPECT_EQ(participated->confidence, 0.5f);
  // The surviving claim is kept as a whole, 0.5 against the chunk's 0.82: it does not take over
  // the evidence of the one it replaces.
  EXPECT_FALSE(participated->evidence.has_value());
}

TEST(ClaimExtractionTest, EvidenceNamesTheChunkAndTurn) {
  DocRecord r = record({chunk("c:7", "Turn", kWedding)});
  // Only turn_id finds its way into the evidence, as the source turn; role leaves no trace there.
  r.filters = {{"turn_id", "t-3"}, {"role", "user"}};
  const ClaimEvidence evidence = claim_evidence(r, r.section_chunks[0], kWedding);
  EXPECT_EQ(evidence, (ClaimEvidence{"doc:1", "notes/day.md", "t-3", "c:7", kWedding, std::nullopt,
                                     std::nullopt}));
  for (const Claim& c : extract_native_event_claims(r))
    EXPECT_EQ(c.evidence, evidence) << c.predicate;

  r.filters.clear();
  EXPECT_FALSE(claim_evidence(r, r.section_chunks[0], "x").source_turn_id.has_value());
}

TEST(ClaimExtractionTest, EmptyHeadingMakesNoHeadingClaims) {
  DocRecord r = record({chunk("c:1", "", "Alpha and beta", "2024-01-01")});
  // "alpha" matches the content, so with the entity, the term and the timestamp there are four
  // heading claims. The mentions claim has the heading as its object and the others as their
  // subject; a blank on either side is enough to be dropped.
  r.probable_topic = "alpha";
  r.section_chunks[0].key_entities = {"Alpha"};
  r.section_chunks[0].important_terms = {"beta"};
  // Before the validity filter the chunk has its heading claims; the blank heading fails them.
  EXPECT_EQ(chunk_claims(r, r.section_chunks[0], ClaimMode::kConservative).size(), 4u);
  EXPECT_TRUE(ConservativeClaimExtractor().extract(r).empty());
}

TEST(ClaimValidityTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A claim passes when its three texts each hold something other than white space and its
  // confidence is finite. U+00A0 counts as white space.
  const std::vector<std::pair<Claim, bool>> cases = {
      {claim("a", "b", "c", 0.5f), true},
      {claim(" a ", "b", "c", -3.0f), true},  // texts are not trimmed, confidence not bounded
      {claim("a", "b", "\u00a0", 0.5f), false},
      {claim("a", " ", "c", 0.5f), false},
      {claim("", "b", "c", 0.5f), false},
      {claim("a", "b", "c", nan), false},
      {claim("a", "b", "c", -inf), false},
      {claim("a", "b", "\u200b", 0.5f), true},  // U+200B is not white space
  };
  for (const auto& [c, expected] : cases)
    EXPECT_EQ(is_valid_claim(c), expected) << lines({c})[0];
}

TEST(DedupeClaimsTest, SortOrderAndDuplicates) {
  // Eight claims go in and seven come out: only the two "a | p | o" claims with neither status nor
  // event time are duplicates, and 0.82 gives way to 0.5. A differing status or event time keeps
  // claims apart.
  std::vector<Claim> claims = {
      claim("a", "p", "o", 0.82f),
      claim("a", "p", "o", 0.5f, ClaimStatus::kNegated),
      claim("a", "p", "o", 0.5f, ClaimStatus::kPlanned),
      claim("a", "p", "o", 0.5f, std::nullopt, "2024"),
      claim("a", "p", "o", 0.5f),
      claim("B", "p", "o", 0.9f),
      claim("a", "p", "o", 0.5f, ClaimStatus::kCompleted),
      claim("a", "p", "O", 0.1f),
  };
  dedupe_claims(claims);
  // Texts sort by bytes, so "B" precedes "a" and "O" precedes "o" whatever the confidence. An
  // unset status comes first, and status weighs more than event time: the 2024 claim without
  // status stands before planned. The statuses do not follow the alphabet.
  EXPECT_EQ(lines(claims), (std::vector<std::string>{
                               "B | p | o | 0.9",
                               "a | p | O | 0.1",
                               "a | p | o | 0.5",
                               "a | p | o | 0.5 @ 2024",
                               "a | p | o | 0.5 | planned",
                               "a | p | o | 0.5 | completed",
                               "a | p | o | 0.5 | negated",
                           }));
}

TEST(DedupeClaimsTest, EqualConfidencesKeepTheFirst) {
  Claim first = claim("a", "p", "o", 0.5f);
  first.evidence =
      ClaimEvidence{"first", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt};
  Claim second = claim("a", "p", "o", 0.5f);
  second.evidence =
      ClaimEvidence{"second", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt};
  // Evidence does not tell claims apart when duplicates are sought, so these two are duplicates.
  // The check below compares whole claims and would fail if the second one stayed, so ties have to
  // keep their input order.
  std::vector<Claim> claims = {first, second};
  dedupe_claims(claims);
  EXPECT_EQ(claims, (std::vector<Claim>{first}));
}

}  // namespace
}  // namespace kelvarin::facts::claim_extractor
