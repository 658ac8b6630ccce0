// The semantic relation store of one document store: the claims read from every document, the
// relations between claims of different documents (who owns what, what is used for what, which
// configuration value holds: a newer statement supersedes, conflicts with or confirms an older
// one), and every document's resulting state (current, superseded, conflicted).
//
//   auto store = SemanticRelationStore::try_from_documents(documents, settings);  // full build
//   store->update_documents(all_documents, changed_ids, removed_ids, settings);   // after edits
//   store->document_state("doc:…").status;                                        // Superseded
//   auto opened = SemanticRelationStore::from_saved_state(saved);  // no document read again
//   joined.add_documents_of(both_stores_documents, other_ids, other_store, settings);
//
// The update redoes only what the changed and removed documents can affect, and ends with exactly
// what a full build of the same documents gives, up to two differences that nothing reads: a key
// or document without chain relations or claims may have an empty list after a full build where
// an update has no entry (chain_relations_by_key), or an empty list after an update where a full
// build has no entry (document_claims).
//
// A copy costs a few reference counts: the contents sit in shared storage that a change copies
// in small chunks (see common/shared_sorted.hpp), so read views can each hold their own copy. The
// store has no lock: its owner serialises builds and updates; any number of threads may read one
// store (or copies of it) while nobody changes that same object.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/shared_sorted.hpp"
#include "facts/semantic_relations/records.hpp"
#include "facts/semantic_relations/rules.hpp"
#include "facts/semantic_relations/settings.hpp"
#include "records/source.hpp"

namespace kelvarin::facts::semantic_relations {

// A store's documents by id, as the update takes them: the very map type the index store keeps,
// so that it hands over its own map rather than a copy of every document.
using common::SharedSortedVector;
using records::source::DocumentMap;

// Documents that are not held in a map but read on demand (a store opened over files that keep
// them encoded): each document is made on its first lookup and kept. Thread-safe.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  virtual const records::source::SourceDocument* find(std::string_view doc_id) const = 0;
  // Every document, unordered: makes each one that was not made yet.
  virtual std::vector<const records::source::SourceDocument*> all() const = 0;
  // Every doc id, unordered, without making a document.
  virtual std::vector<std::string_view> ids() const = 0;
};

// The documents an update reads: one store's map, or the maps of stores joined in one view (no
// id in two of them), and documents read on demand, read where they are rather than copied into
// one map.
class DocumentParts {
 public:
  DocumentParts(const DocumentMap& documents) : parts_{&documents} {}  // NOLINT: one part
  explicit DocumentParts(std::vector<const DocumentMap*> parts,
                         std::vector<const DocumentSource*> sources = {})
      : parts_(std::move(parts)), sources_(std::move(sources)) {}

  const records::source::SourceDocument* find(std::string_view doc_id) const;
  bool contains(std::string_view doc_id) const { return find(doc_id) != nullptr; }
  // Every document, unordered.
  std::vector<const records::source::SourceDocument*> all() const;
  // Every doc id, unordered: documents read on demand are not read for it.
  std::vector<std::string_view> ids() const;

 private:
  std::vector<const DocumentMap*> parts_;
  std::vector<const DocumentSource*> sources_;
};

namespace detail {

// Orders the store's map entries (key, value) by key and finds them by key; ids as string views.
struct ByKey {
  static std::string_view key(std::string_view id) { return id; }
  static std::string_view key(const std::string& id) { return id; }
  static const ClaimKey& key(const ClaimKey& claim_key) { return claim_key; }
  template <typename V>
  static std::string_view key(const std::pair<std::string, V>& entry) {
    return entry.first;
  }
  template <typename V>
  static const ClaimKey& key(const std::pair<ClaimKey, V>& entry) {
    return entry.first;
  }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

// Orders pairs of ids by the first, then the second.
struct IdPairLess {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};

}  // namespace detail

class SemanticRelationStore {
 public:
  // The empty store: no claims, relations or states, not built.
  SemanticRelationStore() = default;

  // A store built from all `documents` (a later document with the same id replaces an earlier
  // one). Under disabled settings the empty store, without validating; otherwise a settings
  // error of `validate`.
  static Result<SemanticRelationStore> try_from_documents(
      std::span<const records::source::SourceDocument> documents,
      const SemanticRelationSettings& settings);
  static Result<SemanticRelationStore> try_from_documents(const DocumentParts& documents,
                                                          const SemanticRelationSettings& settings);

  // Brings the store up to date with `documents` (all of the store's documents, after the
  // change) when the documents `changed_ids` (duplicates allowed; ids without a document are
  // skipped) changed and `removed_ids` were removed. Disabled settings empty the store without
  // validating; a settings error leaves the store as it was. No ids: nothing changes. A store
  // that was never built is built whole.
  Status update_documents(const DocumentParts& documents, std::span<const std::string> changed_ids,
                          std::span<const std::string> removed_ids,
                          const SemanticRelationSettings& settings);

  // What queries read of a store: every document's state, in byte order of the doc ids, and
  // whether the store holds any relation.
  struct QueryView {
    std::vector<std::pair<std::string, DocumentSemanticState>> states;
    bool holds_relation = false;

    bool operator==(const QueryView&) const = default;
  };
  QueryView query_view() const;
  // A store that answers every query as the store of the view does. It holds no claim or
  // relation and counts as never built, so its first update builds it whole from the documents.
  static SemanticRelationStore from_query_view(QueryView view);

  // What a store keeps on disk between opens: its query view, every claim in canonical claim
  // order, its relations in canonical relation order (the explicit block, then the chain block),
  // and, for a built store, what its updates read besides the documents: the facts of every
  // document with claims and every document's "supersedes_id" filter value, both by doc id.
  struct SavedState {
    QueryView view;
    std::vector<SemanticClaim> claims;
    std::vector<SemanticRelation> explicit_relations;
    std::vector<SemanticRelation> chain_relations;
    // Whether the store was built; the fields below are its, and empty otherwise.
    bool built = false;
    SemanticRelationSettings settings;
    // The facts of a document keep its normalised content only where a rule reads it (see
    // saved_facts in store.cpp).
    std::vector<std::pair<std::string, DocumentFacts>> facts;
    std::vector<std::pair<std::string, std::string>> explicit_supersedes;

    bool operator==(const SavedState&) const = default;
  };
  SavedState saved_state() const;
  // The saved state where the store holds it: the values of saved_state(), in its order, by
  // reference, for a writer that encodes them without copying every claim and relation first.
  // Valid while the store is neither changed nor destroyed.
  struct SavedStateRefs {
    bool holds_relation = false;
    std::vector<const std::pair<std::string, DocumentSemanticState>*> states;
    std::vector<const SemanticClaim*> claims;
    std::vector<const SemanticRelation*> explicit_relations;
    std::vector<const SemanticRelation*> chain_relations;
    bool built = false;
    SemanticRelationSettings settings;
    // A document's saved facts: its facts with `normalized_content` in place of theirs.
    struct Facts {
      const std::string* doc_id = nullptr;
      const DocumentFacts* facts = nullptr;
      std::string_view normalized_content;
    };
    std::vector<Facts> facts;
    std::vector<const std::pair<std::string, std::string>*> explicit_supersedes;
  };
  SavedStateRefs saved_state_refs() const;
  // A store that answers as the store that saved `state` does: every query, and the claims and
  // relations of documents (claims_of_documents, relations_of_documents, claims, relations,
  // explicit_relations). A state of a built store gives a built store: its first update makes
  // its tables from the state (without reading any document again) and then updates as after a
  // build. Any other state gives a store that counts as never built, so that its first update
  // builds it whole from the documents.
  static SemanticRelationStore from_saved_state(SavedState state);

  // Brings the store up to date with `documents` after the documents `added_ids` were added, when
  // `other` is a built store of exactly those documents (as they are in `documents`) under the
  // same settings: as update_documents with them as changed ids, but with their claims and facts
  // taken from `other` instead of being read from the documents again. Otherwise it is
  // update_documents.
  Status add_documents_of(const DocumentParts& documents, std::span<const std::string> added_ids,
                          const SemanticRelationStore& other,
                          const SemanticRelationSettings& settings);

  // ---- what queries read -----------------------------------------------------------------------

  // A copy of the document's state; the empty state (no status) for a document without entry.
  DocumentSemanticState document_state(std::string_view doc_id) const;
  // The ids of the documents whose state is superseded, in byte order. The views point into the
  // store and stay valid until it changes.
  std::vector<std::string_view> superseded_document_ids() const;
  // Whether the store holds any relation, and any document state.
  bool holds_relation() const {
    return restored_relation_ || !explicit_relations_.empty() || !chain_block_.empty();
  }
  bool holds_document_state() const { return !document_states_.empty(); }

  // The claims of these documents, in canonical claim order: the part of claims() that they hold,
  // found without reading the others.
  std::vector<SemanticClaim> claims_of_documents(std::span<const std::string> doc_ids) const;
  // The relations with one of these documents at either end, in canonical relation order: the
  // part of relations() that touches them, found without reading the others.
  std::vector<SemanticRelation> relations_of_documents(std::span<const std::string> doc_ids) const;

  // ---- the contents, as copies (for inspection and tests)
  // ----------------------------------------

  // True once built from documents under enabled settings (or opened from the saved state of
  // such a store).
  bool built() const { return built_; }
  // True while the store answers from a saved state, before its first update.
  bool restored() const { return restored_ != nullptr; }
  // Every claim, in canonical claim order.
  std::vector<SemanticClaim> claims() const;
  // The canonical relation list: the explicit relations in explicit order (source doc id, target
  // doc id, id), then the chain relations in chain order (source claim date, doc id and id, then
  // relation id), each relation id once.
  std::vector<SemanticRelation> relations() const;
  // The relations made from "supersedes_id" filters, by source doc id.
  std::vector<SemanticRelation> explicit_relations() const;
  std::map<std::string, DocumentSemanticState> document_states() const;
  std::map<std::string, SemanticClaim> claims_by_id() const;
  // Each document's claim ids in canonical claim order.
  std::map<std::string, std::vector<std::string>> document_claims() const;
  // Each claim key's claim ids in canonical claim order.
  std::map<ClaimKey, std::vector<std::string>> claims_by_key() const;
  // Each claim key's chain relations, in the order they were made.
  std::map<ClaimKey, std::vector<SemanticRelation>> chain_relations_by_key() const;
  // Each document's "supersedes_id" filter value.
  std::map<std::string, std::string> explicit_supersedes() const;

 private:
  class Context;
  struct KeyChain;
  using RelationPtr = std::shared_ptr<const SemanticRelation>;
  using ClaimList = std::shared_ptr<const std::vector<ClaimPtr>>;
  using FactsPtr = std::shared_ptr<const DocumentFacts>;

  // The facts a saved state keeps of each document with claims, by document id.
  std::vector<SavedStateRefs::Facts> saved_facts() const;

  template <typename K, typename V>
  using Map = SharedSortedVector<std::pair<K, V>, detail::ByKey>;
  struct ClaimLess {
    bool operator()(const ClaimPtr& a, const ClaimPtr& b) const { return claim_before(*a, *b); }
  };

  static SemanticRelationStore build(
      const std::vector<const records::source::SourceDocument*>& documents,
      const SemanticRelationSettings& settings);
  void remove_document_claims(std::string_view doc_id, std::set<ClaimKey>& touched_keys);
  Status rebuild(const DocumentParts& documents, const SemanticRelationSettings& settings);
  Status update(const DocumentParts& documents, std::span<const std::string> changed_ids,
                std::span<const std::string> removed_ids, const SemanticRelationSettings& settings,
                const SemanticRelationStore* claims_from);
  // Sets the claim tables from `claims` and returns the claims by key.
  std::map<ClaimKey, std::vector<ClaimPtr>> set_claims(std::vector<ClaimPtr> claims);
  // Sets the chain tables from the claims by key; the explicit block must be set.
  void set_chains(std::map<ClaimKey, std::vector<ClaimPtr>> claims_by_key, const Context& context);
  // Makes the tables of a restored built store from its saved state: all of them, or (not
  // `whole`) only the claim tables and facts, for a store read only for its claims.
  void materialize(bool whole = true);
  // A copy with its tables made, for the inspection maps.
  SemanticRelationStore materialized() const;
  void set_state(const std::string& doc_id, DocumentSemanticState state);
  void erase_state(std::string_view doc_id);
  void set_explicit_supersedes(const std::string& doc_id, const std::string* target);
  bool is_explicit_id(const SemanticRelation& relation) const;
  void update_chain(const ClaimKey& key, const Context& context,
                    std::set<std::string, std::less<>>& touched);
  std::vector<const SemanticRelation*> relations_of(std::string_view doc_id) const;
  // The relations touching any of `doc_ids`, each once, in canonical relation order.
  std::vector<const SemanticRelation*> relations_touching(
      std::span<const std::string_view> doc_ids) const;

  // Every claim in canonical order; the same claims by id.
  SharedSortedVector<ClaimPtr, ClaimLess> claims_;
  Map<std::string, ClaimPtr> claims_by_id_;
  Map<std::string, std::vector<std::string>> document_claims_;
  Map<ClaimKey, ClaimList> claims_by_key_;
  Map<ClaimKey, std::shared_ptr<const KeyChain>> chain_relations_by_key_;
  // The explicit block of the relation list, under the source doc id (one relation each).
  Map<std::string, RelationPtr> explicit_relations_;
  // The chain block: every chain relation whose id is not an explicit relation's.
  SharedSortedVector<ChainEntry, ChainOrder> chain_block_;
  Map<std::string, DocumentSemanticState> document_states_;
  // The ids whose state is superseded.
  SharedSortedVector<std::string, detail::ByKey> superseded_;
  Map<std::string, std::string> explicit_supersedes_;
  // (the "supersedes_id" value, the document that carries it), for finding who names a document.
  SharedSortedVector<std::pair<std::string, std::string>, detail::IdPairLess> explicit_sources_;
  // What the rules read of each document, worked out when it was built or last changed.
  Map<std::string, FactsPtr> facts_;
  // The thresholds the states were worked out under.
  SemanticRelationSettings settings_;
  bool built_ = false;
  // Set by from_query_view for a view that held a relation.
  bool restored_relation_ = false;
  // The claims and relations of a store opened from its saved state (from_saved_state), until
  // its first update builds it.
  struct Restored;
  std::shared_ptr<const Restored> restored_;
};

}  // namespace kelvarin::facts::semantic_relations
