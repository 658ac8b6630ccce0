/*
 * Checks how document text becomes claims, and which scope a claim is filed under. A test fills a
 * Doc, make() turns it into a SourceDocument, and the extraction or scope function runs on that.
 * The pattern tables compare through said(), which cuts a claim down to the fields that depend on
 * the wording; the remaining record fields have a test of their own. The scope tests set the group
 * id, headings and concept after make(), because Doc has no members for them. Table rows print
 * their input or expected value on failure, so a broken row can be found without counting.
 */
#include "facts/semantic_relations/claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facts/semantic_relations/documents.hpp"

namespace kelvarin::facts::semantic_relations {
namespace {

// The parts of a claim the extraction decides.
struct Said {
  // The document id, "::claim-" and a number counted from 0 within the document, so the first
  // claim of document "d" is "d::claim-0".
  std::string id;
  // Subject and value are cleaned phrases in lower case without a leading article, whereas
  // sentence keeps the wording and case of the text.
  std::string subject;
  std::string predicate;
  std::string value;
  std::string sentence;
  // Compares the five fields exactly, so vectors of Said also differ when the order or the number
  // of claims does.
  bool operator==(const Said&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails; without it the
// fields would not be readable in the message.
std::ostream& operator<<(std::ostream& out, const Said& s) {
  return out << "{" << s.id << " | " << s.subject << " | " << s.predicate << " | " << s.value
             << " | " << s.sentence << "}";
}

// Keeps the order and length of the input, so a missing, extra or swapped claim fails the
// comparison. Scope, timestamp and confidence are dropped here and checked in ClaimRecordFields.
std::vector<Said> said(const std::vector<SemanticClaim>& claims) {
  std::vector<Said> out;
  for (const auto& c : claims)
    out.push_back({c.id, c.subject, c.predicate, c.value, c.sentence});
  return out;
}

// A full stop with a digit directly on both sides does not cut, so "1.5" survives, while "1. 5",
// "1 .5" and "1.x" are each cut at the stop. Pieces are trimmed and empty ones dropped, which is
// why a text of only stops, line feeds and blanks gives no sentence at all.
TEST(SentencesTest, CutsAtLineFeedsAndSentenceMarks) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Version 1.5 is live. Alice owns it.", {"Version 1.5 is live", "Alice owns it"}},
      {"Done! Really?  Yes\nno", {"Done", "Really", "Yes", "no"}},
      {"v1. 5 and 1 .5 and 1.x", {"v1", "5 and 1", "5 and 1", "x"}},
      {"...\n\n  ", {}},
      {"no end mark", {"no end mark"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each piece is copied into a std::string so that the result has the same type as the expected
    // vector.
    for (auto s : split_sentences(c.content))
      got.emplace_back(s);
    EXPECT_EQ(got, c.expected) << c.content;
  }
}

// The subject is the thing spoken about, not the grammatical subject: in "Alice is now responsible
// for deploys" it is "deploys", and in "We use Postgres instead of MySQL for storage" it is
// "storage", with the value cut before "instead of". Without a "for" part the user becomes the
// subject, as in "The api uses Redis 7.2". A bullet mark is left out of the subject but stays in
// the sentence. A "name: value" line needs a value such as "30s", "3" or "enabled"; "thirty
// seconds" gives no claim.
TEST(ExtractClaimsTest, SevenPatterns) {
  struct Case {
    std::string content;
    std::vector<Said> expected;
  };
  const Case cases[] = {
      {"The payments team owns the billing service.",
       {{"d::claim-0", "billing service", "owner", "payments team",
         "The payments team owns the billing service"}}},
      {"Alice is now responsible for deploys",
       {{"d::claim-0", "deploys", "owner", "alice", "Alice is now responsible for deploys"}}},
      {"The billing service is owned by the payments team.",
       {{"d::claim-0", "billing service", "owner", "payments team",
         "The billing service is owned by the payments team"}}},
      {"We assigned the pager rotation to Bob.",
       {{"d::claim-0", "pager rotation", "owner", "bob", "We assigned the pager rotation to Bob"}}},
      {"We use Postgres instead of MySQL for storage.",
       {{"d::claim-0", "storage", "implementation", "postgres",
         "We use Postgres instead of MySQL for storage"}}},
      {"The api uses Redis 7.2",
       {{"d::claim-0", "api", "implementation", "redis 7.2", "The api uses Redis 7.2"}}},
      {"- timeout: 30s", {{"d::claim-0", "timeout", "value", "30s", "- timeout: 30s"}}},
      {"* retries = 3", {{"d::claim-0", "retries", "value", "3", "* retries = 3"}}},
      {"cache: enabled", {{"d::claim-0", "cache", "value", "enabled", "cache: enabled"}}},
      {"timeout: thirty seconds", {}},
      {"timeout: 30s please", {}},  // the value must end the sentence
      {"Version 1.5 is live. Alice owns it.",
       {{"d::claim-0", "it", "owner", "alice", "Alice owns it"}}},
      // One sentence can say several things; n counts the claims made so far.
      {"Ops owns deploys; assigned the pager to Bob; we use Go for tooling",
       {{"d::claim-0", "deploys", "owner", "ops",
         "Ops owns deploys; assigned the pager to Bob; we use Go for tooling"},
        {"d::claim-1", "pager", "owner", "bob",
         "Ops owns deploys; assigned the pager to Bob; we use Go for tooling"},
        {"d::claim-2", "tooling", "implementation", "go",
         "Ops owns deploys; assigned the pager to Bob; we use Go for tooling"}}},
      // A repeated statement is dropped and its number skipped.
      {"Alice owns billing. ALICE owns the billing! Bob owns payments.",
       {{"d::claim-0", "billing", "owner", "alice", "Alice owns billing"},
        {"d::claim-2", "payments", "owner", "bob", "Bob owns payments"}}},
      {"", {}},
      {"Nothing to see here.", {}},
  };
  for (const auto& c : cases) {
    // The document is a temporary that is gone after this statement, so the claims have to own
    // their text rather than point into it.
    const auto claims = extract_claims(Doc{"d", c.content}.make());
    EXPECT_EQ(said(claims), c.expected) << c.content;
  }
}

// The blanks around the text are gone from the sentence, and the memory_user_id filter "u1"
// becomes the scope "user:u1". The relation key takes scope, subject and predicate but not the
// value, so two claims that disagree on the owner of deploys still meet under one key.
TEST(ExtractClaimsTest, ClaimRecordFields) {
  const auto claims = extract_claims(
      Doc{"doc:1", "  Alice owns deploys  ", "notes/a.md", "2024-05-01", {{"memory_user_id", "u1"}}}
          .make());
  // Stops the test here if nothing was extracted, since the lines below index the first claim.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].doc_id, "doc:1");
  EXPECT_EQ(claims[0].scope, "user:u1");
  EXPECT_EQ(claims[0].timestamp, "2024-05-01");
  EXPECT_FLOAT_EQ(claims[0].confidence, 0.85f);
  EXPECT_EQ(claims[0].sentence, "Alice owns deploys");
  EXPECT_EQ(relation_key(claims[0]), (ClaimKey{"user:u1", "deploys", "owner"}));
}

// Claim 0 has no subject and claim 1 no value, so both go. Claim 3 equals claim 2 once "the", the
// capital and the "!" are normalized away, and the first of the two stays. Claims 4 and 5 differ
// from claim 2 in predicate and in value, which is enough to keep them. Survivors hold their order
// and their old ids; nothing is renumbered.
TEST(ExtractClaimsTest, DedupeDropsEmptyAndRepeatedClaims) {
  // Sets only the fields that differ between the rows; scope and the rest keep the same defaults,
  // so they cannot be what tells two claims apart.
  auto claim = [](std::string id, std::string subject, std::string predicate, std::string value) {
    SemanticClaim c;
    c.id = std::move(id);
    c.subject = std::move(subject);
    c.predicate = std::move(predicate);
    c.value = std::move(value);
    return c;
  };
  std::vector<SemanticClaim> claims = {
      claim("d::claim-0", "", "owner", "alice"),
      claim("d::claim-1", "billing", "owner", ""),
      claim("d::claim-2", "billing", "owner", "alice"),
      claim("d::claim-3", "the billing", "owner", "Alice!"),  // same under normalize
      claim("d::claim-4", "billing", "implementation", "alice"),
      claim("d::claim-5", "billing", "owner", "bob"),
  };
  dedupe_claims(claims);
  std::vector<std::string> ids;
  for (const auto& c : claims)
    ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d::claim-2", "d::claim-4", "d::claim-5"}));
}

// Blanks and ASCII punctuation are trimmed at both ends, letters are lower-cased beyond ASCII too,
// and then one leading "the", "current" or "new" is removed. "New the cluster" therefore keeps its
// "the", and a phrase of punctuation alone becomes empty.
TEST(ExtractClaimsTest, CleanPhrase) {
  EXPECT_EQ(clean_phrase("  ...The Billing Service!! "), "billing service");
  EXPECT_EQ(clean_phrase("current owner"), "owner");
  EXPECT_EQ(clean_phrase("New the cluster"), "the cluster");  // one prefix at most
  EXPECT_EQ(clean_phrase("«Ünïcode»"), "«ünïcode»");          // only ASCII punctuation trims
  EXPECT_EQ(clean_phrase("--"), "");
}

// The order of the checks shows in rows that set several filters: semantic_scope wins over
// memory_user_id, and a session context with a project wins over the user. Blank values are not
// treated alike: a project of " " falls through to the user scope, yet an empty memory_user_id
// still gives "user:". For captures the group id replaces only an absent session id; a session id
// of blanks gives "store" even with group "g7".
TEST(SemanticScopeTest, FromFilters) {
  using Filters = std::map<std::string, std::string>;
  struct Case {
    Filters filters;
    std::optional<std::string> group_id;
    std::string expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, "store"},
      {{{"color", "blue"}}, std::nullopt, "store"},
      {{{"semantic_scope", "team"}, {"memory_user_id", "u"}}, std::nullopt, "scope:team"},
      {{{"document_type", "session-context"}, {"project_id", "p1"}},
       std::nullopt,
       "session-context:p1:shared"},
      {{{"document_type", "session-context"}, {"project_id", "p1"}, {"memory_user_id", "u"}},
       std::nullopt,
       "session-context:p1:u"},
      {{{"document_type", "session-context"}, {"project_id", " "}, {"memory_user_id", "u"}},
       std::nullopt,
       "user:u"},
      {{{"memory_user_id", ""}}, std::nullopt, "user:"},
      {{{"provider", "codex"}, {"session_id", "s1"}}, std::nullopt, "capture:codex:unknown:s1"},
      {{{"provider", "codex"}, {"session_id", "s1"}, {"project_id", "p"}},
       std::nullopt,
       "capture:codex:p:s1"},
      {{{"provider", "codex"}}, "g7", "capture:codex:unknown:g7"},
      {{{"provider", "codex"}, {"session_id", "s1"}}, "g7", "capture:codex:unknown:s1"},
      {{{"provider", "codex"}}, std::nullopt, "store"},
      {{{"provider", " "}, {"session_id", "s1"}}, std::nullopt, "store"},
      {{{"provider", "codex"}, {"session_id", "  "}}, "g7", "store"},
  };
  for (const auto& c : cases) {
    records::source::SourceDocument d = Doc{"d", "x", "notes/x.md", std::nullopt, c.filters}.make();
    d.group_id = c.group_id;
    EXPECT_EQ(semantic_scope(d), c.expected) << c.expected;
  }
}

// Only the plain "store" scope is narrowed; "scope:team" comes back unchanged although a group is
// set. A group id is tried first, normalized, so "Team-B" gives "team b" and "--" counts as none.
// A memory document then gets its own id, even with a heading. Other documents combine their
// parent folders with a heading, or with the concept when the heading is as general as "Defaults"
// or "Options". With neither, the document id is used. Slashes and backslashes give the same
// parent.
TEST(SemanticScopeTest, ConfigurationScope) {
  struct Case {
    Doc doc;
    std::optional<std::string> group_id;
    std::vector<std::string> headings;
    std::string concept_text;
    std::string expected;
  };
  const Case cases[] = {
      {{"d", "", "docs/ops/a.md", std::nullopt, {{"semantic_scope", "team"}}},
       "g",
       {},
       "",
       "scope:team"},
      {{"d", "", "docs/ops/a.md"}, "Team-B", {"Cache"}, "", "store::group:team b"},
      {{"d", "", "kelvarin://memory/d"}, std::nullopt, {"Cache"}, "", "store::doc:d"},
      {{"d", "", "docs/ops/a.md"},
       "--",
       {"Settings", "Cache Layer"},
       "",
       "store::parent:docs ops::heading:cache layer"},
      {{"d", "", "docs\\ops\\a.md"},
       std::nullopt,
       {"The Config", "Defaults"},
       "Cache",
       "store::parent:docs ops::concept:cache"},
      {{"d", "", "a.md"}, std::nullopt, {"Options"}, "Cache", "store::parent:::concept:cache"},
      {{"d", "", "a.md"}, std::nullopt, {}, "", "store::doc:d"},
  };
  for (const auto& c : cases) {
    records::source::SourceDocument d = c.doc.make();
    d.group_id = c.group_id;
    d.headings = c.headings;
    d.concept_ = c.concept_text;
    EXPECT_EQ(configuration_scope(d, semantic_scope(d)), c.expected) << c.expected;
  }
  // Configuration claims carry it; other claims keep the document's scope.
  const auto claims =
      extract_claims(Doc{"d", "- timeout: 30s\nAlice owns deploys", "kelvarin://memory/d"}.make());
  // The bullet line yields the value claim and the next line the ownership claim. Both come from
  // one document, so the differing scopes below are due to the kind of claim.
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].scope, "store::doc:d");
  EXPECT_EQ(claims[1].scope, "store");
}

// Either the scheme of the source or the mere presence of a document_type filter makes a memory:
// an empty value is enough for "notes/a.md", which is not one without it.
TEST(SemanticScopeTest, MemoryDocuments) {
  EXPECT_TRUE(is_memory_document(Doc{"d", "", "kelvarin://memory/d"}.make()));
  EXPECT_TRUE(is_memory_document(Doc{"d", "", "vostrel://memory/d"}.make()));
  EXPECT_TRUE(is_memory_document(Doc{"d", "", "codex://turn/1"}.make()));
  EXPECT_TRUE(
      is_memory_document(Doc{"d", "", "notes/a.md", std::nullopt, {{"document_type", ""}}}.make()));
  EXPECT_FALSE(is_memory_document(Doc{"d", "", "notes/a.md"}.make()));
}

// The subject is the cleaned concept and the value is the document id in lower case, while the
// claim id keeps the capital of "Doc:1". The sentence is the start of the content, cut after 240
// characters, so " tail" never shows.
TEST(DocumentClaimTest, StandsInForADocumentWithoutClaims) {
  records::source::SourceDocument d = Doc{
      "Doc:1",
      std::string(300, 'x') + " tail",
      "notes/a.md",
      "2024-01-02",
      {{"semantic_scope", "s"}}}.make();
  d.concept_ = "The Runbook";
  const SemanticClaim claim = document_claim(d);
  EXPECT_EQ(claim.id, "Doc:1::claim-0");
  EXPECT_EQ(claim.predicate, "document_state");
  EXPECT_EQ(claim.subject, "runbook");
  EXPECT_EQ(claim.value, "doc:1");
  EXPECT_EQ(claim.sentence, std::string(240, 'x'));
  EXPECT_EQ(claim.scope, "scope:s");
  EXPECT_EQ(claim.timestamp, "2024-01-02");
  // Characters, not bytes.
  d.content = std::string(239, 'x') + "éé";
  // An é takes two bytes in UTF-8, so the expected text has 240 characters but 241 bytes; a cut at
  // 240 bytes would split the first é.
  EXPECT_EQ(document_claim(d).sentence, std::string(239, 'x') + "é");
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
