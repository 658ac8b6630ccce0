/*
 * Checks how the relations touching a document become its state (current, superseded or
 * conflicted), and how the settings are validated or switch the store off. The status table builds
 * a store from documents and asks for one document's state, so it relies on the relation rules as
 * well. One test passes relations straight to the state function, to reach combinations and orders
 * that are awkward to get from texts. The settings tests cover a fresh build and an update of an
 * existing store.
 */
#include "facts/semantic_relations/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "facts/semantic_relations/documents.hpp"
#include "facts/semantic_relations/store.hpp"

namespace kelvarin::facts::semantic_relations {
namespace {

// Builds the store the table and the disabled test use; the default settings apply unless a test
// passes its own.
SemanticRelationStore build(const std::vector<Doc>& docs, SemanticRelationSettings settings = {}) {
  std::vector<records::source::SourceDocument> documents;
  for (const Doc& d : docs)
    documents.push_back(d.make());
  auto store = SemanticRelationStore::try_from_documents(documents, settings);
  // The message is evaluated only when the check fails, so error() is not called on a store that
  // was built.
  EXPECT_TRUE(store.ok()) << store.error().message();
  // On failure the caller gets an empty store and its test runs on, with the failure already
  // recorded. On success the store is moved out, not copied.
  return store.ok() ? std::move(store).value() : SemanticRelationStore();
}

// A supersession counts from suppress_confidence up, a conflict from conflict_confidence up, and a
// confirmation changes nothing. An explicit supersession retires the whole document. One drawn
// from a claim does so only if the document says nothing beyond that claim; otherwise the document
// becomes conflicted and names no successor. A superseded document is not turned back into a
// conflicted one.
TEST(DocumentStatusTest, StatusTable) {
  // With new_storage this gives one supersession by time of confidence 0.9, the number the
  // threshold rows are set around.
  const Doc old_storage{"old", "We use Postgres for storage.", "", "2024-01-01"};
  const Doc new_storage{"new", "We use MySQL for storage.", "", "2024-03-01"};
  // The evidence of that relation, and also of the conflict between undated memories with the same
  // two values.
  const std::string and_time = "storage changed from 'postgres' to 'mysql'";
  struct Case {
    const char* name;
    std::vector<Doc> docs;
    // Designated initializers leave the fields they do not name at their defaults.
    SemanticRelationSettings settings;
    std::string doc_id;
    // Status, successor, confidence and evidence, in that order. Plain {} has no status at all,
    // which is the answer for an unknown id and differs from Current.
    DocumentSemanticState expected;
  };
  // The threshold 0.9 is met by the relation of 0.9, while 0.91 is not. For d2, the conflict of
  // 0.75 with d1 is ignored because d2 names d1 as superseded, and a copy is ignored only if its
  // id is in the JSON list under supersedes_copies; without that entry d1-copy makes d2
  // conflicted.
  const Case cases[] = {
      {"untouched document",
       {{"solo", "Nothing to relate."}},
       {},
       "solo",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"unknown id", {{"solo", "Nothing to relate."}}, {}, "nope", {}},
      {"threshold equality counts",
       {old_storage, new_storage},
       {.suppress_confidence = 0.9f},
       "old",
       {SemanticStatus::Superseded, "new", 0.9f, {and_time}}},
      {"below the threshold nothing happens",
       {old_storage, new_storage},
       {.suppress_confidence = 0.91f},
       "old",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"only the source stays current",
       {old_storage, new_storage},
       {},
       "new",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"a document saying more than the superseded claim is conflicted",
       {{"old", "We use Postgres for storage. Alice owns deploys.", "", "2024-01-01"}, new_storage},
       {},
       "old",
       {SemanticStatus::Conflicted, std::nullopt, 0.9f, {and_time}}},
      {"headings aside, the document says only the superseded claim",
       {{"old", "## Storage\n We use Postgres for storage ", "", "2024-01-01"}, new_storage},
       {},
       "old",
       {SemanticStatus::Superseded, "new", 0.9f, {and_time}}},
      {"explicit always qualifies",
       {{"old", "We use Postgres for storage. Alice owns deploys.", "", "2024-01-01"},
        {"new", "Whatever.", "", "2024-03-01", {{"supersedes_id", "old"}}}},
       {},
       "old",
       {SemanticStatus::Superseded, "new", 1.0f, {"new explicitly supersedes old"}}},
      {"a document naming itself stays current",
       {{"d1", "Alice owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {},
       "d1",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"superseded stays over a later conflict",
       {{"d1", "Alice owns deploys."},
        {"d2", "Bob owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {},
       "d1",
       {SemanticStatus::Superseded, "d2", 1.0f, {"d2 explicitly supersedes d1"}}},
      {"a correction is not conflicted by the memory it names",
       {{"d1", "Alice owns deploys."},
        {"d2", "Bob owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {},
       "d2",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"nor by the copies of it that it retired",
       {{"d1", "Alice owns deploys."},
        {"d1-copy", "Alice owns deploys."},
        {"d2",
         "Bob owns deploys.",
         "",
         std::nullopt,
         {{"supersedes_id", "d1"}, {"supersedes_copies", R"(["d1-copy"])"}}}},
       {},
       "d2",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"the copy it did not retire still conflicts with it",
       {{"d1", "Alice owns deploys."},
        {"d1-copy", "Alice owns deploys."},
        {"d2", "Bob owns deploys.", "", std::nullopt, {{"supersedes_id", "d1"}}}},
       {},
       "d2",
       {SemanticStatus::Conflicted,
        std::nullopt,
        0.75f,
        {"deploys changed from 'alice' to 'bob'"}}},
      {"a conflict marks both sides",
       {{"a", "We use Postgres for storage."}, {"b", "We use MySQL for storage."}},
       {},
       "b",
       {SemanticStatus::Conflicted, std::nullopt, 0.75f, {and_time}}},
      {"a conflict below its threshold is ignored",
       {{"a", "We use Postgres for storage."}, {"b", "We use MySQL for storage."}},
       {.suppress_confidence = 0.9f, .conflict_confidence = 0.8f},
       "a",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
      {"confirmation changes nothing",
       {{"a", "We use Postgres for storage.", "", "2024-01-01"},
        {"b", "We use postgres for storage.", "", "2024-03-01"}},
       {},
       "a",
       {SemanticStatus::Current, std::nullopt, std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    const SemanticRelationStore store = build(c.docs, c.settings);
    EXPECT_EQ(store.document_state(c.doc_id), c.expected) << c.name;
  }
}

// The state function takes relations in the order given, so the order of the vectors below is part
// of the test.
TEST(DocumentStatusTest, HigherConfidenceWinsAndTiesGoToTheLaterRelation) {
  // Relations handed over directly: a qualifying explicit relation of 0.95 after one of 1.0 does
  // not override it; one of equal confidence does.
  struct NoStore final : RuleContext {
    // Each lookup finds nothing, so the resulting state can come only from the relations passed
    // in.
    DocumentRef document(std::string_view) const override { return {}; }
    bool knows_document_of(const StoredClaim&) const override { return false; }
    const StoredClaim* claim(std::string_view) const override { return nullptr; }
    const std::vector<std::string>* document_claims(std::string_view) const override {
      return nullptr;
    }
  } context;
  auto relation = [](std::string source, float confidence, SemanticRelationKind kind) {
    SemanticRelation r;
    r.source_doc_id = std::move(source);
    r.target_doc_id = "d";
    r.rule = "explicit";
    r.kind = kind;
    r.confidence = confidence;
    // The evidence repeats the source id, so the evidence in the result tells which relation won.
    // It is read from r because the parameter has been moved from.
    r.evidence = {r.source_doc_id};
    return r;
  };
  const SemanticRelation first = relation("x", 1.0f, SemanticRelationKind::Supersedes);
  const SemanticRelation lower = relation("y", 0.95f, SemanticRelationKind::Supersedes);
  const SemanticRelation tie = relation("z", 1.0f, SemanticRelationKind::Supersedes);
  const SemanticRelation conflict = relation("w", 0.99f, SemanticRelationKind::ConflictsWith);
  // Holds pointers to the locals above, which have to outlive the call. Of the supersessions, x
  // with 1.0 comes first, y with 0.95 is too low to replace it, and z replaces it with an equal
  // 1.0. The conflict from w changes nothing although it stands between them.
  const std::vector<const SemanticRelation*> relations = {&first, &lower, &conflict, &tie};
  const DocumentSemanticState state = document_state_for("d", relations, context, {});
  EXPECT_EQ(state, (DocumentSemanticState{SemanticStatus::Superseded, "z", 1.0f, {"z"}}));

  // Not superseded: the last conflict gives the confidence and evidence.
  const SemanticRelation conflict2 = relation("v", 0.7f, SemanticRelationKind::ConflictsWith);
  // Unlike supersessions, conflicts are not ranked: v with 0.7 comes last and replaces w with
  // 0.99.
  const std::vector<const SemanticRelation*> conflicts = {&conflict, &conflict2};
  EXPECT_EQ(document_state_for("d", conflicts, context, {}),
            (DocumentSemanticState{SemanticStatus::Conflicted, std::nullopt, 0.7f, {"v"}}));
}

// Both ends of the range are allowed, and so are equal thresholds. NaN has to be rejected as out
// of range even though it compares false with both 0 and 1.
TEST(SettingsTest, Validation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string range = "semantic relationship confidence thresholds must be between 0 and 1";
  const std::string order = "conflict confidence must not exceed suppress confidence";
  struct Case {
    float suppress;
    float conflict;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0.9f, 0.65f, ""},   {0.9f, 0.9f, ""},     {0.9f, 0.95f, order},
      {1.0f, 0.0f, ""},    {nan, 0.5f, range},   {0.9f, nan, range},
      {1.1f, 0.5f, range}, {0.9f, -0.1f, range}, {1.5f, 1.2f, range},  // range before order
  };
  for (const auto& c : cases) {
    const SemanticRelationSettings settings{.suppress_confidence = c.suppress,
                                            .conflict_confidence = c.conflict};
    const Status valid = validate(settings);
    EXPECT_EQ(valid.ok() ? "" : valid.error().message(), c.error)
        << c.suppress << " " << c.conflict;
    // The same settings go through the store without any document, so an error cannot depend on
    // there being something to relate.
    auto store = SemanticRelationStore::try_from_documents(
        std::vector<records::source::SourceDocument>{}, settings);
    EXPECT_EQ(store.ok() ? "" : store.error().message(), c.error);
  }
}

// The conflict confidence 7.0 would be rejected if the settings were checked, so a successful
// build shows that the switch is looked at first.
TEST(SettingsTest, DisabledGivesTheEmptyStoreWithoutValidating) {
  const SemanticRelationSettings disabled{
      .suppress_confidence = 0.1f, .conflict_confidence = 7.0f, .enabled = false};
  const std::vector<Doc> docs = {{"a", "We use Postgres for storage.", "", "2024-01-01"},
                                 {"b", "We use MySQL for storage.", "", "2024-03-01"}};
  const SemanticRelationStore store = build(docs, disabled);
  EXPECT_FALSE(store.built());
  EXPECT_FALSE(store.holds_relation());
  EXPECT_FALSE(store.holds_document_state());
  EXPECT_TRUE(store.claims().empty());

  // Starts from a store built with default settings from the same two documents, so there is
  // something for the update to clear.
  SemanticRelationStore updated = build(docs);
  // Without this check, the false results after the update could also come from a store that was
  // never built.
  ASSERT_TRUE(updated.built());
  DocumentMap map;
  for (const Doc& d : docs)
    map[d.id] = d.make();
  // Only "a" is named in the list of ids, yet the whole store is emptied, including what it held
  // about "b".
  ASSERT_TRUE(updated.update_documents(map, std::vector<std::string>{"a"}, {}, disabled).ok());
  EXPECT_FALSE(updated.built());
  EXPECT_FALSE(updated.holds_relation());
  EXPECT_FALSE(updated.holds_document_state());
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
