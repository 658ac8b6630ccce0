// Evidence claims: grounded relations of the judge become claims of the records they were found in.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_judge.hpp"
#include "index/model/doc_table.hpp"
#include "pipeline/build.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::pipeline::build {
namespace {

using records::Claim;
using records::ClaimEvidence;
using records::ClaimStatus;
using records::DocRecord;
using text::quiset_query::GroundedEvidenceSignal;

// A judge that answers every evidence request with the lists it was given and remembers the texts
// it was asked about.
class EvidenceJudge final : public kelvarin::testing::SilentJudge {
 public:
  // Returned unchanged whatever texts come in, so a test must fill it before the call under test.
  // The outer list goes by record position, the inner one holds that record's signals.
  std::vector<std::vector<GroundedEvidenceSignal>> signals;

  // Returns a copy taken under the lock, one entry per request, each holding the texts of that
  // request in order.
  std::vector<std::vector<std::string>> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

  // Document tagging asks too; the silent judge gives it nothing.
  std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view> texts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Builds owned strings from the views, so the log stays valid after the caller's text is gone.
    asked_.emplace_back(texts.begin(), texts.end());
    return signals;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> asked_;
};

// Installs an EvidenceJudge and sets the switch for a scope.
class EvidenceJudgeScope {
 public:
  explicit EvidenceJudgeScope(bool enabled) : judge_(std::make_shared<EvidenceJudge>()) {
    // The switch and the judge are process-wide state; exchange sets the new value and hands back
    // the old one for the destructor in a single step.
    was_enabled_ = text::quiset_query::TOVRIN_ENABLED.exchange(enabled);
    previous_ = text::quiset_query::set_judge_analyses(judge_);
  }
  // Undoes the constructor's two steps in reverse. Nested scopes work because the inner one ends
  // first and puts back the outer one's judge and switch.
  ~EvidenceJudgeScope() {
    text::quiset_query::set_judge_analyses(previous_);
    text::quiset_query::TOVRIN_ENABLED = was_enabled_;
  }
  // A copy would restore the saved globals a second time, possibly over those of another live
  // scope.
  EvidenceJudgeScope(const EvidenceJudgeScope&) = delete;
  EvidenceJudgeScope& operator=(const EvidenceJudgeScope&) = delete;

  EvidenceJudge& judge() { return *judge_; }

 private:
  std::shared_ptr<EvidenceJudge> judge_;
  std::shared_ptr<text::quiset_query::JudgeAnalyses> previous_;
  bool was_enabled_ = false;
};

// "Then I joined the hackathon in Zürich." with the signal's evidence "I joined the hackathon".
const std::string kContent = "Then I joined the hackathon in Z\xc3\xbcrich.";

// The baseline that is accepted as it stands; tests change single fields of it. Offsets are bytes
// and the end is exclusive: "Then " takes bytes 0 to 4, the 22 bytes of evidence start at 5, and 5
// + 22 = 27.
GroundedEvidenceSignal signal() {
  GroundedEvidenceSignal s;
  s.schema_version = 1;
  s.kind = "relation";
  s.predicate = "participated_in";
  s.subject = "I";
  s.object = "the hackathon";
  s.evidence_text = "I joined the hackathon";
  s.start_byte = 5;
  s.end_byte = 27;
  s.polarity = "positive";
  s.confidence = 0.6f;
  return s;
}

// The "turn_id" filter is where the turn in the claim's evidence comes from, so "t7" here has to
// agree with the default in evidence_of.
DocRecord record(std::string id = "doc:1") {
  DocRecord r;
  r.doc_id = std::move(id);
  r.source = "chat/1";
  r.content = kContent;
  r.filters = {{"turn_id", "t7"}};
  return r;
}

// Expected evidence for a signal found in record(): id and source repeat that helper's defaults,
// while text and offsets come straight from the signal. Pass std::nullopt for a record without a
// "turn_id" filter.
ClaimEvidence evidence_of(const GroundedEvidenceSignal& s, std::optional<std::string> turn = "t7") {
  return ClaimEvidence{"doc:1",         "chat/1",     std::move(turn), std::nullopt,
                       s.evidence_text, s.start_byte, s.end_byte};
}

// The claims that one signal adds to a fresh record.
std::vector<Claim> claims_from(const GroundedEvidenceSignal& s) {
  EvidenceJudgeScope scope(true);
  scope.judge().signals = {{s}};
  std::vector<DocRecord> records = {record()};
  attach_tovrin_evidence_claims(records);
  return records[0].top_claims;
}

TEST(EvidenceClaimsTest, PolarityAndStatusMatrix) {
  // Column order for every outcome list below; each list needs exactly seven entries because it is
  // indexed with the same i.
  const std::vector<std::optional<std::string>> statuses = {
      std::nullopt, "planned", "ongoing", "completed", "negated", "done", ""};
  struct Row {
    std::string polarity;
    // Per status above: the claim's status name, "(none)" for an accepted signal without one, or
    // "rejected".
    std::vector<std::string> outcome;
  };
  // A positive signal needs an absent status or one of planned, ongoing and completed; "negated"
  // contradicts it, and unknown or empty text is refused. A negative signal yields negated unless
  // its status is one of those three, so even "done" passes there. Polarity is case-sensitive:
  // "Positive" matches nothing.
  const std::vector<Row> rows = {
      {"positive",
       {"(none)", "planned", "ongoing", "completed", "rejected", "rejected", "rejected"}},
      {"negative",
       {"negated", "rejected", "rejected", "rejected", "negated", "negated", "negated"}},
      {"neutral", std::vector<std::string>(7, "rejected")},
      {"Positive", std::vector<std::string>(7, "rejected")},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < statuses.size(); ++i) {
      GroundedEvidenceSignal s = signal();
      s.polarity = row.polarity;
      s.status = statuses[i];
      const std::vector<Claim> claims = claims_from(s);
      const std::string outcome = claims.empty() ? "rejected"
                                  : claims[0].status
                                      ? std::string(records::claim_status_name(*claims[0].status))
                                      : "(none)";
      EXPECT_EQ(outcome, row.outcome[i]) << row.polarity << " / " << statuses[i].value_or("absent");
    }
  }
}

TEST(EvidenceClaimsTest, AcceptedSignalBecomesAClaimOfUser) {
  GroundedEvidenceSignal s = signal();
  s.event_time = "last spring";
  // Compared as a whole, so a field left at its default, such as the status, must also be unset in
  // the result. The subject "I" has turned into "user".
  Claim expected;
  expected.subject = "user";
  expected.predicate = "participated_in";
  expected.object = "the hackathon";
  expected.confidence = 0.6f;
  expected.event_time = "last spring";
  expected.evidence = evidence_of(s);
  EXPECT_EQ(claims_from(s), (std::vector<Claim>{expected}));
}

TEST(EvidenceClaimsTest, RejectedSignals) {
  const size_t length = kContent.size();
  // Each case alters the accepted baseline from signal(), so a rejection can be traced to the
  // altered fields. The name only labels a failure.
  struct Case {
    std::string name;
    std::function<void(GroundedEvidenceSignal&)> change;
    bool accepted;
  };
  // Schema versions 1 (the baseline) and 2 pass, while 0 and 3 fail. Blank means whitespace only,
  // and that includes the ideographic space U+3000, not just ASCII blanks.
  const std::vector<Case> cases = {
      {"schema 0", [](auto& s) { s.schema_version = 0; }, false},
      {"schema 2", [](auto& s) { s.schema_version = 2; }, true},
      {"schema 3", [](auto& s) { s.schema_version = 3; }, false},
      {"another kind", [](auto& s) { s.kind = "entity"; }, false},
      {"another predicate", [](auto& s) { s.predicate = "acquired"; }, false},
      {"blank subject", [](auto& s) { s.subject = " \t"; }, false},
      {"blank object", [](auto& s) { s.object = "\u3000"; }, false},
      {"NaN confidence", [](auto& s) { s.confidence = std::numeric_limits<float>::quiet_NaN(); },
       false},
      {"infinite confidence",
       [](auto& s) { s.confidence = std::numeric_limits<float>::infinity(); }, false},
      {"one differing byte", [](auto& s) { s.evidence_text[0] = 'i'; }, false},
      {"start after end",
       [](auto& s) {
         // With unsigned offsets, end minus start would wrap around to a huge length here, so the
         // order has to be checked before any subtraction.
         s.start_byte = 27;
         s.end_byte = 5;
       },
       false},
      {"end beyond the content",
       [&](auto& s) {
         // The content has 39 bytes, so the end is 40. The text is padded to 35 bytes to agree
         // with 40 - 5, which leaves the bound as the reason to reject.
         s.end_byte = length + 1;
         s.evidence_text = kContent.substr(5) + ".";
       },
       false},
      {"huge offsets",
       [](auto& s) {
         // Start equals end and the text is empty, so order and length agree; only a comparison
         // with the content size can refuse these offsets.
         s.start_byte = std::numeric_limits<uint64_t>::max();
         s.end_byte = std::numeric_limits<uint64_t>::max();
         s.evidence_text = "";
       },
       false},
      // "ü" is two bytes, 7 and 6 before the end: ending after its first byte cuts it.
      {"end cuts a character",
       [&](auto& s) {
         // Bytes 31 to 33 hold "Z" and the first byte of "ü". The text equals those bytes exactly,
         // so byte equality alone is not enough to be accepted.
         s.start_byte = length - 8;
         s.end_byte = length - 6;
         s.evidence_text = kContent.substr(length - 8, 2);
       },
       false},
      {"start cuts a character",
       [&](auto& s) {
         // Byte 33 is the second byte of "ü", so the range starts inside a character although it
         // ends properly at the end of the content.
         s.start_byte = length - 6;
         s.end_byte = length;
         s.evidence_text = kContent.substr(length - 6);
       },
       false},
      {"the whole character",
       [&](auto& s) {
         // Bytes 31 to 34 cover "Z" and both bytes of "ü", the smallest change that makes the cut
         // range above valid.
         s.start_byte = length - 8;
         s.end_byte = length - 5;
         s.evidence_text = kContent.substr(length - 8, 3);
       },
       true},
      {"empty evidence at the end",
       [&](auto& s) {
         // An offset equal to the content size is a valid boundary, and an empty range there
         // matches empty text.
         s.start_byte = length;
         s.end_byte = length;
         s.evidence_text = "";
       },
       true},
  };
  for (const Case& c : cases) {
    GroundedEvidenceSignal s = signal();
    c.change(s);
    EXPECT_EQ(claims_from(s).size(), c.accepted ? 1u : 0u) << c.name;
  }
}

TEST(EvidenceClaimsTest, SubjectsAreTakenAsGiven) {
  // Only the exact string "I" maps to "user". Nothing is trimmed or case-folded: " I" keeps its
  // space, and "i" stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"I", "user"}, {" I", " I"}, {"i", "i"}, {"We", "We"}};
  for (const auto& [subject, expected] : cases) {
    GroundedEvidenceSignal s = signal();
    s.subject = subject;
    const std::vector<Claim> claims = claims_from(s);
    ASSERT_EQ(claims.size(), 1u) << subject;
    EXPECT_EQ(claims[0].subject, expected);
  }
}

TEST(EvidenceClaimsTest, SecondSignalRaisesConfidenceAndSetsStatus) {
  EvidenceJudgeScope scope(true);
  GroundedEvidenceSignal first = signal();
  GroundedEvidenceSignal second = signal();
  second.confidence = 0.9f;
  second.status = "completed";
  second.event_time = "2024-03-01";
  // Dropping "I " moves the start from 5 to 7 while the end stays at 27, so the shorter text still
  // matches its bytes and differs from the other two signals' evidence.
  second.evidence_text = "joined the hackathon";
  second.start_byte = 7;
  // Comes last with a lower confidence and a conflicting status and time. None of these may
  // replace what the second signal set, yet its evidence does.
  GroundedEvidenceSignal lower = signal();
  lower.confidence = 0.1f;
  lower.status = "planned";
  lower.event_time = "never";
  scope.judge().signals = {{first, second, lower}};
  std::vector<DocRecord> records = {record()};
  attach_tovrin_evidence_claims(records);
  // All three share subject, predicate and object, so they merge into one claim instead of adding
  // three.
  ASSERT_EQ(records[0].top_claims.size(), 1u);
  const Claim& claim = records[0].top_claims[0];
  EXPECT_EQ(claim.status, ClaimStatus::kCompleted);  // a status, once set, stays
  EXPECT_EQ(claim.confidence, 0.9f);                 // the larger confidence
  EXPECT_EQ(claim.event_time, "2024-03-01");
  EXPECT_EQ(claim.evidence, evidence_of(lower));  // the newest evidence
}

TEST(EvidenceClaimsTest, ExistingClaimTakesTheEvidence) {
  EvidenceJudgeScope scope(true);
  DocRecord r = record();
  r.filters.clear();
  Claim existing;
  existing.subject = "user";
  existing.predicate = "participated_in";
  existing.object = "the hackathon";
  existing.confidence = 0.82f;
  existing.status = ClaimStatus::kOngoing;
  // Differs only in its object and stands first, so updating by position or by subject and
  // predicate alone would change the wrong claim.
  Claim other = existing;
  other.object = "the party";
  r.top_claims = {other, existing};
  GroundedEvidenceSignal s = signal();
  s.status = "completed";
  scope.judge().signals = {{s}};
  std::vector<DocRecord> records = {r};
  attach_tovrin_evidence_claims(records);
  ASSERT_EQ(records[0].top_claims.size(), 2u);
  EXPECT_EQ(records[0].top_claims[0], other);
  const Claim& updated = records[0].top_claims[1];
  // The signal says completed with confidence 0.6, but the status already present and the larger
  // 0.82 both win; just the evidence is taken over.
  EXPECT_EQ(updated.status, ClaimStatus::kOngoing);
  EXPECT_EQ(updated.confidence, 0.82f);
  EXPECT_EQ(updated.evidence, evidence_of(s, std::nullopt));  // no "turn_id" filter
}

TEST(EvidenceClaimsTest, OneJudgePassOverAllRecordsInOrder) {
  EvidenceJudgeScope scope(true);
  std::vector<DocRecord> records = {record("doc:1"), record("doc:2"), record("doc:3")};
  // This text has 13 bytes, so the standard signal's range of 5 to 27 runs past its end and is
  // rejected.
  records[1].content = "I went there.";
  const std::vector<DocRecord> before = records;
  // Signals for the first two records only; the second's do not fit its content.
  scope.judge().signals = {{signal()}, {signal()}};
  attach_tovrin_evidence_claims(records);
  // One request carries all three texts. The repeated content is sent twice, which keeps each
  // text's position equal to its record's, as the matching of signals to records relies on.
  EXPECT_EQ(scope.judge().asked(),
            (std::vector<std::vector<std::string>>{{kContent, "I went there.", kContent}}));
  EXPECT_EQ(records[0].top_claims.size(), 1u);
  EXPECT_EQ(records[1], before[1]);
  // The judge returned two lists for three records; a record without a list is simply left alone.
  EXPECT_EQ(records[2], before[2]);
}

TEST(EvidenceClaimsTest, SwitchOffLeavesRecordsUntouched) {
  EvidenceJudgeScope scope(false);
  // This signal would be accepted with the switch on, so the unchanged record shows the effect of
  // the switch.
  scope.judge().signals = {{signal()}};
  std::vector<DocRecord> records = {record()};
  const std::vector<DocRecord> before = records;
  attach_tovrin_evidence_claims(records);
  EXPECT_EQ(records, before);
  EXPECT_TRUE(scope.judge().asked().empty());

  // No records: nothing asked either.
  EvidenceJudgeScope on(true);
  std::vector<DocRecord> none;
  attach_tovrin_evidence_claims(none);
  EXPECT_TRUE(on.judge().asked().empty());
}

// Runs the whole snapshot build instead of the attach function alone, to show that the build calls
// it and that the claims reach the stored document.
TEST(EvidenceClaimsTest, SnapshotAttachesEvidenceClaims) {
  EvidenceJudgeScope scope(true);
  scope.judge().signals = {{signal()}};
  records::source::SourceDocument d;
  d.doc_id = "doc:1";
  d.source = "chat/1";
  d.content = kContent;
  auto index = build_query_snapshot(std::vector<records::source::SourceDocument>{d}, {});
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(index.ok()) << index.error().message();
  const std::vector<Claim>& claims = index->docs().map().at("doc:1").top_claims;
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].object, "the hackathon");
  // The source document was given no "turn_id", so the evidence carries no turn.
  EXPECT_EQ(claims[0].evidence, evidence_of(signal(), std::nullopt));
}

}  // namespace
}  // namespace kelvarin::pipeline::build
