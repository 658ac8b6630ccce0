/*
 * Checks which relations the rules draw between claims of different documents, and the order of
 * claims those rules build on. The table tests run whole documents through the store, so
 * extraction, scoping, ordering and rules act together, and a change in claim extraction can break
 * rows here as well. The order tests call the comparison directly on hand-made claims. Claims
 * about the same thing are lined up from earliest to latest, and a later one is compared with
 * earlier ones.
 */
#include "facts/semantic_relations/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "facts/semantic_relations/documents.hpp"
#include "facts/semantic_relations/store.hpp"

namespace kelvarin::facts::semantic_relations {
namespace {

// The parts of a relation the rules decide.
struct Made {
  // The source claim id, the kind of relation and the target claim id, joined by "::". The source
  // is the claim that confirms, supersedes or conflicts, so the id also fixes the direction.
  std::string id;
  std::string rule;
  // Compared exactly, so expected values need the f suffix: 0.95 as a double is not the same
  // number as 0.95f.
  float confidence;
  std::string evidence;
  bool operator==(const Made&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Made& m) {
  return out << "{" << m.id << " " << m.rule << " " << m.confidence << " \"" << m.evidence << "\"}";
}

// Builds a store with default settings and returns its relations in the order the store lists
// them, which the table therefore checks too.
std::vector<Made> relations_of(const std::vector<Doc>& docs) {
  std::vector<records::source::SourceDocument> documents;
  for (const Doc& d : docs)
    documents.push_back(d.make());
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  EXPECT_TRUE(store.ok());
  std::vector<Made> out;
  for (const auto& r : store->relations()) {
    // A failed EXPECT does not stop the function, so the line after it still has to handle a
    // relation with no evidence before taking the first entry.
    EXPECT_EQ(r.evidence.size(), 1u) << r;
    out.push_back({r.id, r.rule, r.confidence, r.evidence.empty() ? "" : r.evidence[0]});
  }
  return out;
}

// An equal normalized value confirms with 0.95. A cue supersedes with 0.95 if it names the old
// value or names none, and conflicts with 0.85 if it names another or breaks off. Without a cue,
// two dated claims supersede by time with 0.9, and the remaining disagreements are conflicts of
// 0.75. An explicit supersedes_id gives 1.0, but only towards another known document in the same
// scope.
TEST(RelationRulesTest, RuleTable) {
  // A Markdown path makes a document that is not a memory, unlike the empty source in other rows.
  // A memory and a page conflict even when both are dated; time decides between two memories or
  // two pages.
  const std::string page = "docs/storage.md";
  struct Case {
    // Printed when the row fails, as the documents themselves are not.
    const char* name;
    // An empty source makes a memory document, and a missing timestamp leaves it undated; both
    // change which rule applies.
    std::vector<Doc> docs;
    // Empty where nothing may relate: claims inside one document, documents in different scopes,
    // and an explicit id that names the document itself or no known one.
    std::vector<Made> expected;
  };
  const Case cases[] = {
      {"same value, written differently",
       {{"a", "We use Postgres 15 for storage.", "", "2024-01-01"},
        {"b", "We use postgres-15 for storage.", "", "2024-02-01"}},
       {{"b::claim-0::Confirms::a::claim-0", "canonical_claim", 0.95f,
         "same canonical claim and value"}}},
      {"correction cue without a named value",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We now use MySQL for storage, no longer Postgres.", "", "2024-03-01"}},
       {{"b::claim-0::Supersedes::a::claim-0", "correction_cue", 0.95f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"correction cue naming the old value",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We use MySQL for storage; it replaces Postgres.", "", "2024-03-01"}},
       {{"b::claim-0::Supersedes::a::claim-0", "correction_cue", 0.95f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"correction cue naming another value",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We use MySQL for storage; it replaces Redis.", "", "2024-03-01"}},
       {{"b::claim-0::ConflictsWith::a::claim-0", "correction_cue_mismatch", 0.85f,
         "storage: correction cue references a different value than 'postgres'"}}},
      {"a text ending in the cue",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We use MySQL for storage. This supersedes", "", "2024-03-01"}},
       {{"b::claim-0::ConflictsWith::a::claim-0", "correction_cue_mismatch", 0.85f,
         "storage: correction cue references a different value than 'postgres'"}}},
      {"two dated memories",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We use MySQL for storage.", "", "2024-03-01"}},
       {{"b::claim-0::Supersedes::a::claim-0", "canonical_claim_and_time", 0.9f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"two undated memories",
       {{"a", "We use Postgres for storage."}, {"b", "We use MySQL for storage."}},
       {{"b::claim-0::ConflictsWith::a::claim-0", "canonical_claim_conflict", 0.75f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"a memory against a Markdown page",
       {{"a", "We use Postgres for storage.", page, "2024-01-01"},
        {"b", "We use MySQL for storage.", "", "2024-03-01"}},
       {{"b::claim-0::ConflictsWith::a::claim-0", "canonical_claim_conflict", 0.75f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"two dated pages",
       {{"a", "We use Postgres for storage.", page, "2024-01-01"},
        {"b", "We use MySQL for storage.", "docs/b.md", "2024-03-01"}},
       {{"b::claim-0::Supersedes::a::claim-0", "canonical_claim_and_time", 0.9f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"same day, only the earlier claim's document corrects",
       {{"a", "We now use MySQL for storage, no longer Postgres.", "", "2024-01-01"},
        {"b", "We use Postgres for storage.", "", "2024-01-01T00:00:00Z"}},
       {{"a::claim-0::Supersedes::b::claim-0", "correction_cue", 0.95f,
         "storage changed from 'postgres' to 'mysql'"}}},
      {"x, y, x: the look-back pair is the neighbour pair, recorded once",
       {{"c1", "We use Xdb for storage.", "", "2024-01-01"},
        {"c2", "We use Ydb for storage.", "", "2024-02-01"},
        {"c3", "We use Xdb for storage instead of Ydb.", "", "2024-03-01"}},
       {{"c2::claim-0::Supersedes::c1::claim-0", "canonical_claim_and_time", 0.9f,
         "storage changed from 'xdb' to 'ydb'"},
        {"c3::claim-0::Supersedes::c2::claim-0", "correction_cue", 0.95f,
         "storage changed from 'ydb' to 'xdb'"}}},
      {"the look-back reaches past the neighbour",
       {{"c1", "We use Xdb for storage.", "", "2024-01-01"},
        {"c2", "We use Ydb for storage.", "", "2024-02-01"},
        {"c3", "We use Zdb for storage instead of Xdb.", "", "2024-03-01"}},
       {{"c2::claim-0::Supersedes::c1::claim-0", "canonical_claim_and_time", 0.9f,
         "storage changed from 'xdb' to 'ydb'"},
        {"c3::claim-0::ConflictsWith::c2::claim-0", "correction_cue_mismatch", 0.85f,
         "storage: correction cue references a different value than 'ydb'"},
        {"c3::claim-0::Supersedes::c1::claim-0", "correction_cue", 0.95f,
         "storage changed from 'xdb' to 'zdb'"}}},
      {"claims of one document never relate",
       {{"a", "We use Postgres for storage. We use MySQL for storage."}},
       {}},
      {"other scopes never relate",
       {{"a", "We use Postgres for storage.", "", "2024-01-01", {{"memory_user_id", "u1"}}},
        {"b", "We use MySQL for storage.", "", "2024-03-01", {{"memory_user_id", "u2"}}}},
       {}},
      {"explicit, in scope, with claims",
       {{"d1", "Alice owns deploys."},
        {"d2", "Bob owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {{"d2::claim-0::Supersedes::d1::claim-0", "explicit", 1.0f, "d2 explicitly supersedes d1"},
        {"d2::claim-0::ConflictsWith::d1::claim-0", "canonical_claim_conflict", 0.75f,
         "deploys changed from 'alice' to 'bob'"}}},
      {"explicit, in scope, without claims",
       {{"e1", "Just a note."},
        {"e2", "Another note.", "", std::nullopt, {{"supersedes_id", "e1"}}}},
       {{"e2::claim-0::Supersedes::e1::claim-0", "explicit", 1.0f, "e2 explicitly supersedes e1"}}},
      {"explicit, out of scope",
       {{"d1", "Just a note."},
        {"d2",
         "Another note.",
         "",
         std::nullopt,
         {{"supersedes_id", "d1"}, {"semantic_scope", "x"}}}},
       {}},
      {"explicit, out of scope, with claims",
       {{"d1", "Alice owns deploys."},
        {"d2",
         "Bob owns deploys.",
         "",
         std::nullopt,
         {{"supersedes_id", "d1"}, {"semantic_scope", "x"}}}},
       {}},
      {"explicit, naming the document itself",
       {{"d1", "Alice owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {}},
      {"explicit, naming no known document",
       {{"d2", "Another note.", "", std::nullopt, {{"supersedes_id", "nope"}}}},
       {}},
      {"an explicit and a chain relation of one id, once, as explicit",
       {{"e", "We use Postgres for storage.", "", "2024-01-01"},
        {"d", "We use MySQL for storage.", "", "2024-03-01", {{"supersedes_id", "e"}}}},
       {{"d::claim-0::Supersedes::e::claim-0", "explicit", 1.0f, "d explicitly supersedes e"}}},
  };
  // Whole vectors are compared, so a relation too many fails a row just as a missing one does.
  for (const auto& c : cases)
    EXPECT_EQ(relations_of(c.docs), c.expected) << c.name;
}

// The full list shows one relation for this pair, the explicit one, as the last row of the table
// above checks. The lists by key still hold the time-based relation with the same id, so dropping
// the duplicate there would lose it from the chain.
TEST(RelationRulesTest, ExplicitRelationKeepsItsChainTwinInTheKey) {
  std::vector<records::source::SourceDocument> documents = {
      Doc{"e", "We use Postgres for storage.", "", "2024-01-01"}.make(),
      Doc{"d", "We use MySQL for storage.", "", "2024-03-01", {{"supersedes_id", "e"}}}.make()};
  auto store = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->explicit_relations().size(), 1u);
  const auto chains = store->chain_relations_by_key();
  // Both claims share scope, subject "storage" and predicate, hence a single key. The check also
  // has to come before begin() is dereferenced.
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(chains.begin()->second.size(), 1u);
  EXPECT_EQ(chains.begin()->second[0].rule, "canonical_claim_and_time");
  EXPECT_EQ(chains.begin()->second[0].id, store->explicit_relations()[0].id);
}

// Fills only what the comparison needs: the time, the document id and the claim id. The number n
// tells two claims of one document apart.
SemanticClaim claim(std::string doc_id, std::optional<std::string> timestamp, int n = 0) {
  SemanticClaim c;
  c.doc_id = std::move(doc_id);
  // Reads c.doc_id because the parameter has just been moved from.
  c.id = c.doc_id + "::claim-" + std::to_string(n);
  c.timestamp = std::move(timestamp);
  return c;
}

// Claims are ordered by time, then document id, then claim id, and a timestamp that cannot be read
// counts as none. Offsets are applied first: 01:00 at +05:00 on 2 January is 20:00 UTC on 1
// January, before 22:00. Fractions count by value, so .25 comes after .125 although 25 is less
// than 125. The row of 12:00 at +02:00 against 10:00 UTC is a tie in time, and the document ids
// decide it. "2024-01-01T23:59:59" has no zone and is taken as its date, so it ties with
// "2024-01-01".
TEST(CanonicalClaimOrderTest, TimeThenDocThenId) {
  struct Case {
    SemanticClaim a;
    SemanticClaim b;
    int expected;  // the sign of the comparison
  };
  const Case cases[] = {
      {claim("b", std::nullopt), claim("a", "2024-01-01"), -1},  // undated first
      {claim("b", "not a date"), claim("a", "2024-01-01"), -1},
      {claim("b", std::nullopt), claim("a", "garbage"), 1},  // both undated: doc ids decide
      {claim("a", "2024-01-02"), claim("b", "2024-01-01"), 1},
      // Date-times as UTC instants, fractions included.
      {claim("a", "2024-01-01T10:00:00.25Z"), claim("b", "2024-01-01T10:00:00.125Z"), 1},
      {claim("b", "2024-01-01T12:00:00+02:00"), claim("a", "2024-01-01T10:00:00Z"), 1},
      {claim("a", "2024-01-02T01:00:00+05:00"), claim("b", "2024-01-01T22:00:00Z"), -1},
      {claim("a", "2024-01-01", 1), claim("a", "2024-01-01", 0), 1},
      {claim("a", "2024-01-01"), claim("a", "2024-01-01"), 0},
      // A date counts as the start of its day, other readings of a date as their date.
      {claim("b", "2024-01-01"), claim("a", "2024-01-01T00:00:01Z"), -1},
      {claim("b", "2024-01-01"), claim("a", "2024-01-01T00:00:00Z"), 1},
      {claim("b", "1704067200"), claim("a", "2024-01-01"), 1},
      {claim("a", "2024-01-01T23:59:59"), claim("b", "2024-01-01"), -1},
  };
  for (const auto& c : cases) {
    const auto got = canonical_claim_cmp(c.a, c.b);
    // Reduced to -1, 0 or 1 so that the result can be compared with the table and printed as a
    // number.
    const int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a.id << " " << c.a.timestamp.value_or("-") << " vs " << c.b.id
                                << " " << c.b.timestamp.value_or("-");
  }
}

// A date-only timestamp and date-times of the same day: compared as the start of the day, so the
// order stays one total order whatever the mix (else a date equal to both date-times would tie
// with each and leave the three in a cycle, and the sorted order would depend on input order).
TEST(CanonicalClaimOrderTest, MixedTimestampsSortTheSameFromAnyInputOrder) {
  std::vector<SemanticClaim> claims = {claim("1", "2024-01-01T10:00:00Z"), claim("2", "2024-01-01"),
                                       claim("3", "2024-01-01T05:00:00Z"),
                                       claim("0", "2024-01-01T05:00:00+01:00"),
                                       claim("4", std::nullopt)};
  // The undated claim 4 leads, then the bare date 2 as the start of its day. Claim 0 is 05:00 at
  // +01:00, which is 04:00 UTC and so before claim 3 at 05:00 and claim 1 at 10:00.
  std::vector<std::string> expected = {"4", "2", "0", "3", "1"};
  auto by_doc = [](const auto& a, const auto& b) { return a.doc_id < b.doc_id; };
  // next_permutation returns false after the last arrangement in sorted order, so starting from
  // the sorted one is what makes the loop visit all 120 orders of the five claims.
  std::sort(claims.begin(), claims.end(), by_doc);
  do {
    // Sorts a copy, because the next step needs the current arrangement untouched.
    std::vector<SemanticClaim> sorted = claims;
    // A stable sort keeps tied claims in input order, so a wrong tie would show up as a result
    // that changes with the arrangement.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return canonical_claim_cmp(a, b) < 0; });
    std::vector<std::string> got;
    for (const auto& c : sorted)
      got.push_back(c.doc_id);
    ASSERT_EQ(got, expected);
  } while (std::next_permutation(claims.begin(), claims.end(), by_doc));
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
