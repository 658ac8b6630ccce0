/*
 * Follows one pair of memories through the relation store: a newer text that corrects an older
 * one, the removal of the newer text, and an edit that makes both agree. After each step the
 * relations, the state of each document and the superseded ids must tell the same story. The
 * caller changes its document map first and then names the edited or removed ids to
 * update_documents.
 */
#include "semantic_relations/store.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "semantic_relations/documents.hpp"
#include "semantic_relations/text.hpp"

namespace kelvarin::semantic_relations {
namespace {

DocumentMap map_of(const std::vector<Doc>& docs) {
  DocumentMap map;
  // Keyed by id, so a later entry with the same id would replace the earlier one.
  for (const Doc& d : docs)
    map[d.id] = d.make();
  return map;
}

TEST(SemanticRelationStoreTest, NewerMemorySupersedesOlderOneAndFollowsEdits) {
  const Doc a{"a", "We use Postgres for storage.", "kelvarin://memory/a", "2024-01-01"};
  Doc b{"b", "We now use MySQL for storage, no longer Postgres.", "kelvarin://memory/b",
        "2024-03-01"};
  DocumentMap documents = map_of({a, b});
  auto built = SemanticRelationStore::try_from_documents(documents, {});
  ASSERT_TRUE(built.ok()) << built.error().message();
  SemanticRelationStore store = std::move(built).value();

  const auto relations = store.relations();
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].rule, "correction_cue");
  EXPECT_EQ(relations[0].kind, SemanticRelationKind::Supersedes);
  EXPECT_FLOAT_EQ(relations[0].confidence, 0.95f);
  // The relation points from the newer memory to the older one, and its id joins both ends and the
  // kind in that order.
  EXPECT_EQ(relations[0].source_doc_id, "b");
  EXPECT_EQ(relations[0].target_doc_id, "a");
  EXPECT_EQ(relations[0].id, "b::claim-0::Supersedes::a::claim-0");

  const DocumentSemanticState state_a = store.document_state("a");
  EXPECT_EQ(state_a.status, SemanticStatus::Superseded);
  EXPECT_EQ(state_a.superseded_by, "b");
  EXPECT_EQ(state_a.relation_confidence, 0.95f);
  EXPECT_EQ(state_a.relation_evidence,
            std::vector<std::string>{"storage changed from 'postgres' to 'mysql'"});
  EXPECT_EQ(store.document_state("b").status, SemanticStatus::Current);
  EXPECT_EQ(store.superseded_document_ids(), std::vector<std::string_view>{"a"});
  EXPECT_TRUE(store.holds_relation());
  EXPECT_TRUE(store.holds_document_state());

  // Removing the newer memory gives the older one back.
  SemanticRelationStore removed = store;
  const DocumentMap only_a = map_of({a});
  // The map passed in no longer holds b, and b is named as removed. a returns to Current, while b
  // has no status at all, which differs from Current.
  ASSERT_TRUE(removed.update_documents(only_a, {}, std::vector<std::string>{"b"}, {}).ok());
  EXPECT_EQ(removed.document_state("a").status, SemanticStatus::Current);
  EXPECT_EQ(removed.document_state("b").status, std::nullopt);
  EXPECT_TRUE(removed.superseded_document_ids().empty());
  EXPECT_FALSE(removed.holds_relation());
  // The copy it was made from is untouched.
  EXPECT_EQ(store.document_state("a").status, SemanticStatus::Superseded);

  // Saying the same again confirms it.
  b.content = "We use Postgres for storage.";
  documents = map_of({a, b});
  ASSERT_TRUE(store.update_documents(documents, std::vector<std::string>{"b"}, {}, {}).ok());
  // Still one relation: the edit replaces the earlier Supersedes and does not add a Confirms
  // beside it.
  ASSERT_EQ(store.relations().size(), 1u);
  EXPECT_EQ(store.relations()[0].kind, SemanticRelationKind::Confirms);
  EXPECT_EQ(store.relations()[0].rule, "canonical_claim");
  EXPECT_EQ(store.document_state("a").status, SemanticStatus::Current);
  EXPECT_EQ(store.document_state("b").status, SemanticStatus::Current);
  EXPECT_TRUE(store.superseded_document_ids().empty());

  EXPECT_TRUE(is_historical_query("What changed for storage?"));
  EXPECT_FALSE(is_historical_query("before changing"));

  const SemanticRelationStore empty;
  EXPECT_FALSE(empty.holds_relation());
  EXPECT_FALSE(empty.holds_document_state());
  EXPECT_FALSE(empty.built());
}

}  // namespace
}  // namespace kelvarin::semantic_relations
