/*
 * Derives claims, relations and per-document states from a set of documents and keeps them indexed
 * for reading. A full build extracts facts and claims, indexes the claims, makes the explicit
 * relations, then the chains of each claim key, and last the states. An update runs the same steps
 * for the documents and keys a change touches. Both give the rules a Context over the
 * half-finished store, so each step may rely only on indexes filled before it. Explicit relations
 * come before the chain block, because the block leaves out relations whose id an explicit one
 * already has.
 */
#include "semantic_relations/store.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "semantic_relations/claims.hpp"
#include "semantic_relations/status.hpp"

namespace kelvarin::semantic_relations {

namespace {

// The key explicit_relation in rules.cpp looks up as well. The two must stay equal, or the
// recorded filter targets would no longer match the relations made from them.
constexpr std::string_view kSupersedesId = "supersedes_id";

// The result points into the document's own filters, so it lives only as long as they stay
// unchanged.
const std::string* supersedes_filter(const source::SourceDocument& document) {
  const auto it = document.filters.find(std::string(kSupersedesId));
  return it == document.filters.end() ? nullptr : &it->second;
}

// The documents in doc id order, a later document with the same id replacing an earlier one.
std::vector<const source::SourceDocument*> by_doc_id(
    std::vector<const source::SourceDocument*> sorted) {
  // The sort must be stable: it keeps equal ids in input order, so the loop below ends up with the
  // last of them. Input b, a (first), a (second) becomes a (second), b.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->doc_id < b->doc_id; });
  std::vector<const source::SourceDocument*> unique;
  unique.reserve(sorted.size());
  for (const source::SourceDocument* document : sorted) {
    if (!unique.empty() && unique.back()->doc_id == document->doc_id) {
      unique.back() = document;
    } else {
      unique.push_back(document);
    }
  }
  return unique;
}

}  // namespace

// A claim key's chain relations, as made, with an index of the documents they touch.
struct SemanticRelationStore::KeyChain {
  // Relations that share an id with an explicit one are kept here too; those who read the chain
  // filter them with is_explicit_id. That way a key's chain does not depend on the explicit
  // relations.
  std::vector<ChainEntry> relations;
  // (doc id, index into relations) for the source and the target document of each relation,
  // sorted; the views point into the relations.
  std::vector<std::pair<std::string_view, uint32_t>> by_document;

  template <typename F>
  void for_each_of(std::string_view doc_id, F&& f) const {
    // Binary search for the document's first entry, then a walk over its neighbours. It relies on
    // by_document being sorted, which Context::chain does last.
    auto it = std::partition_point(by_document.begin(), by_document.end(),
                                   [&](const auto& entry) { return entry.first < doc_id; });
    for (; it != by_document.end() && it->first == doc_id; ++it)
      f(relations[it->second]);
  }
};

// The store as the rules read it, with the documents of the current build or update. Documents
// the store has no facts for (a caller that did not name a changed document) get theirs worked
// out once per call.
class SemanticRelationStore::Context final : public RuleContext {
 public:
  // Documents come from one of two places: an update passes the map, a full build passes null and
  // the sorted list. The context keeps references only, so the store and the documents must
  // outlive it.
  Context(const SemanticRelationStore& store, const DocumentMap* map,
          std::span<const source::SourceDocument* const> sorted)
      : store_(store), map_(map), sorted_(sorted) {}

  const source::SourceDocument* find(std::string_view doc_id) const {
    if (map_ != nullptr) {
      const auto it = map_->find(doc_id);
      return it == map_->end() ? nullptr : &it->second;
    }
    // Needs the list sorted by doc id without duplicates, as by_doc_id returns it.
    const auto it = std::partition_point(sorted_.begin(), sorted_.end(),
                                         [&](const auto* d) { return d->doc_id < doc_id; });
    return it != sorted_.end() && (*it)->doc_id == doc_id ? *it : nullptr;
  }

  DocumentRef document(std::string_view doc_id) const override {
    const source::SourceDocument* document = find(doc_id);
    if (document == nullptr) return {};
    // Stored facts are preferred. During a full build every document already has them, so the memo
    // below fills only during updates.
    if (const auto* entry = store_.facts_.find(doc_id)) return {document, &entry->second};
    // The returned reference points into the memo. Elements of an unordered_map keep their address
    // when it grows, so an earlier DocumentRef stays valid while further documents are added.
    auto [it, inserted] = memo_.try_emplace(std::string(doc_id));
    if (inserted) it->second = DocumentFacts::of(*document);
    return {document, &it->second};
  }

  const StoredClaim* claim(std::string_view claim_id) const override {
    const auto* entry = store_.claims_by_id_.find(claim_id);
    return entry == nullptr ? nullptr : entry->second.get();
  }

  const std::vector<std::string>* document_claims(std::string_view doc_id) const override {
    const auto* entry = store_.document_claims_.find(doc_id);
    return entry == nullptr ? nullptr : &entry->second;
  }

  // The chain relations of one key, with their sort keys and document index.
  std::shared_ptr<const KeyChain> chain(std::span<const std::string> ids) const {
    auto chain = std::make_shared<KeyChain>();
    for (SemanticRelation& relation : build_chain_relations(ids, *this)) {
      // The date has to be fetched before the relation is moved away in the next statement, since
      // the lookup uses its source_claim_id.
      const StoredClaim* source = claim(relation.source_claim_id);
      chain->relations.push_back({source != nullptr ? source->date : std::nullopt,
                                  std::make_shared<const SemanticRelation>(std::move(relation))});
    }
    // Runs once all relations are in place. Each relation sits in its own shared allocation, so
    // the string views taken here stay valid however the vectors are moved.
    for (uint32_t i = 0; i < chain->relations.size(); ++i) {
      const SemanticRelation& relation = *chain->relations[i].relation;
      chain->by_document.emplace_back(relation.source_doc_id, i);
      // A relation within one document gets a single entry, or for_each_of would report it twice.
      if (relation.target_doc_id != relation.source_doc_id)
        chain->by_document.emplace_back(relation.target_doc_id, i);
    }
    // Sorting the pairs also orders by index within a document, so for_each_of yields relations in
    // the order they were made.
    std::sort(chain->by_document.begin(), chain->by_document.end());
    return chain;
  }

 private:
  const SemanticRelationStore& store_;
  const DocumentMap* map_;
  std::span<const source::SourceDocument* const> sorted_;
  mutable std::unordered_map<std::string, DocumentFacts> memo_;
};

// ---- full build ---------------------------------------------------------------------------------

Result<SemanticRelationStore> SemanticRelationStore::try_from_documents(
    std::span<const source::SourceDocument> documents, const SemanticRelationSettings& settings) {
  // Checked before validation, so thresholds are not judged when the store is disabled; the caller
  // gets an empty store rather than an error.
  if (!settings.enabled) return SemanticRelationStore();
  if (Status valid = validate(settings); !valid.ok()) return std::move(valid).error();
  std::vector<const source::SourceDocument*> pointers;
  pointers.reserve(documents.size());
  for (const source::SourceDocument& document : documents)
    pointers.push_back(&document);
  return build(by_doc_id(std::move(pointers)), settings);
}

Result<SemanticRelationStore> SemanticRelationStore::try_from_documents(
    const DocumentMap& documents, const SemanticRelationSettings& settings) {
  // Same steps as the span overload. The build goes by each document's doc_id, while updates look
  // documents up by map key, so key and doc_id have to agree.
  if (!settings.enabled) return SemanticRelationStore();
  if (Status valid = validate(settings); !valid.ok()) return std::move(valid).error();
  std::vector<const source::SourceDocument*> pointers;
  pointers.reserve(documents.size());
  for (const auto& entry : documents)
    pointers.push_back(&entry.second);
  return build(by_doc_id(std::move(pointers)), settings);
}

// Expects the documents as by_doc_id returns them, sorted and with unique ids. Several vectors
// below are filled in that order and passed to from_sorted without another sort.
SemanticRelationStore SemanticRelationStore::build(
    const std::vector<const source::SourceDocument*>& documents,
    const SemanticRelationSettings& settings) {
  SemanticRelationStore store;

  std::vector<std::pair<std::string, DocumentFacts>> facts;
  facts.reserve(documents.size());
  std::vector<ClaimPtr> claims;
  for (const source::SourceDocument* document : documents) {
    facts.emplace_back(document->doc_id, DocumentFacts::of(*document));
    for (SemanticClaim& claim : extract_claims(*document))
      claims.push_back(std::make_shared<const StoredClaim>(std::move(claim)));
  }
  store.facts_ = Map<std::string, DocumentFacts>::from_sorted(std::move(facts));
  // This one sort puts every list made from the claims into canonical order: the loop below
  // appends ids per document and per key in the sequence it meets them.
  std::stable_sort(claims.begin(), claims.end(), ClaimLess());

  std::vector<std::pair<std::string, ClaimPtr>> by_id;
  by_id.reserve(claims.size());
  std::map<std::string, std::vector<std::string>, std::less<>> document_claims;
  std::map<ClaimKey, std::vector<std::string>> claims_by_key;
  for (const ClaimPtr& claim : claims) {
    by_id.emplace_back(claim->claim.id, claim);
    document_claims[claim->claim.doc_id].push_back(claim->claim.id);
    claims_by_key[claim->key].push_back(claim->claim.id);
  }
  // The claims are in canonical order, which is not id order, so the index by id needs its own
  // sort.
  std::sort(by_id.begin(), by_id.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  store.claims_ = decltype(store.claims_)::from_sorted(std::move(claims));
  store.claims_by_id_ = decltype(store.claims_by_id_)::from_sorted(std::move(by_id));
  store.document_claims_ = decltype(store.document_claims_)::from_sorted(
      std::vector<std::pair<std::string, std::vector<std::string>>>(
          std::make_move_iterator(document_claims.begin()),
          std::make_move_iterator(document_claims.end())));

  // Created after the claim indexes are filled, because the rules look up claims and first claims
  // through it.
  const Context context(store, nullptr, documents);

  // Explicit relations, one per document at most, in doc id order.
  std::vector<std::pair<std::string, std::string>> supersedes;
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::pair<std::string, RelationPtr>> explicit_relations;
  for (const source::SourceDocument* document : documents) {
    const std::string* target = supersedes_filter(*document);
    if (target == nullptr) continue;
    // Recorded even if no relation results, for instance because the target is not known yet. When
    // that target is added later, the reverse index leads the update back to this document.
    supersedes.emplace_back(document->doc_id, *target);
    sources.emplace_back(*target, document->doc_id);
    if (auto relation = explicit_relation(*document, context)) {
      explicit_relations.emplace_back(
          document->doc_id, std::make_shared<const SemanticRelation>(std::move(*relation)));
    }
  }
  // The pairs start with the target, so the doc id order of the loop does not sort them.
  std::sort(sources.begin(), sources.end());
  store.explicit_supersedes_ =
      decltype(store.explicit_supersedes_)::from_sorted(std::move(supersedes));
  store.explicit_sources_ = decltype(store.explicit_sources_)::from_sorted(std::move(sources));
  // Has to be in place before the loop over the keys, where is_explicit_id reads it.
  store.explicit_relations_ =
      decltype(store.explicit_relations_)::from_sorted(std::move(explicit_relations));

  // Chain relations per claim key; the chain block leaves out the ids of explicit relations.
  std::vector<std::pair<ClaimKey, IdList>> key_ids;
  std::vector<std::pair<ClaimKey, std::shared_ptr<const KeyChain>>> chains;
  std::vector<ChainEntry> chain_block;
  for (auto& [key, ids] : claims_by_key) {
    std::shared_ptr<const KeyChain> chain = context.chain(ids);
    for (const ChainEntry& entry : chain->relations) {
      // The entry stays in the key's chain but not in the block, so relations() lists an id shared
      // with an explicit relation once.
      if (!store.is_explicit_id(*entry.relation)) chain_block.push_back(entry);
    }
    chains.emplace_back(key, std::move(chain));
    // The ids are moved out only now, after the chain has been built from them.
    key_ids.emplace_back(key, std::make_shared<const std::vector<std::string>>(std::move(ids)));
  }
  std::stable_sort(chain_block.begin(), chain_block.end(), ChainOrder());
  store.claims_by_key_ = decltype(store.claims_by_key_)::from_sorted(std::move(key_ids));
  store.chain_relations_by_key_ =
      decltype(store.chain_relations_by_key_)::from_sorted(std::move(chains));
  store.chain_block_ = decltype(store.chain_block_)::from_sorted(std::move(chain_block));

  // Relations by document, in canonical order.
  std::unordered_map<std::string_view, std::vector<const SemanticRelation*>> by_document;
  // Holds views and pointers into relations the store owns, so it is usable only while those
  // relations stay in place.
  auto add = [&](const SemanticRelation& relation) {
    by_document[relation.source_doc_id].push_back(&relation);
    if (relation.target_doc_id != relation.source_doc_id)
      by_document[relation.target_doc_id].push_back(&relation);
  };
  // Explicit relations first, then the chain block, each in its own order. relations_of returns
  // the same sequence, so states computed by a build and by an update see their relations in the
  // same order.
  for (const auto& [doc_id, relation] : store.explicit_relations_)
    add(*relation);
  for (const ChainEntry& entry : store.chain_block_)
    add(*entry.relation);

  std::vector<std::pair<std::string, DocumentSemanticState>> states;
  std::vector<std::string> superseded;
  states.reserve(documents.size());
  for (const source::SourceDocument* document : documents) {
    const auto it = by_document.find(document->doc_id);
    // A document without relations still gets a state, computed from an empty span.
    const std::span<const SemanticRelation* const> relations =
        it == by_document.end() ? std::span<const SemanticRelation* const>() : it->second;
    DocumentSemanticState state =
        document_state_for(document->doc_id, relations, context, settings);
    // Collected in document order and therefore already sorted for from_sorted.
    if (state.status == SemanticStatus::Superseded) superseded.push_back(document->doc_id);
    states.emplace_back(document->doc_id, std::move(state));
  }
  store.document_states_ = decltype(store.document_states_)::from_sorted(std::move(states));
  store.superseded_ = decltype(store.superseded_)::from_sorted(std::move(superseded));
  // Tells update_documents that there is a complete store to update; without it the next update
  // does a full build.
  store.built_ = true;
  return store;
}

// ---- incremental update ---------------------------------------------------------------------

Status SemanticRelationStore::update_documents(const DocumentMap& documents,
                                               std::span<const std::string> changed_ids,
                                               std::span<const std::string> removed_ids,
                                               const SemanticRelationSettings& settings) {
  if (!settings.enabled) {
    *this = SemanticRelationStore();
    return ok_status();
  }
  // Nothing has been modified at this point, so rejected settings leave the store as it was.
  if (Status valid = validate(settings); !valid.ok()) return valid;
  if (changed_ids.empty() && removed_ids.empty()) return ok_status();
  // With no complete store to start from, everything is built from the full document map. The
  // result replaces this store only on success.
  if (!built_) {
    auto rebuilt = try_from_documents(documents, settings);
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    *this = std::move(rebuilt).value();
    return ok_status();
  }

  // Working sets, iterated in byte order so that every run does the same.
  const std::set<std::string, std::less<>> changed(changed_ids.begin(), changed_ids.end());
  const std::set<std::string, std::less<>> removed(removed_ids.begin(), removed_ids.end());
  // touched collects the documents whose state is computed again at the end, touched_keys the
  // claim keys whose chains are rebuilt. The steps below only add to them, and the recomputation
  // waits until all indexes are current.
  std::set<std::string, std::less<>> touched;
  std::set<ClaimKey> touched_keys;

  for (const std::string& doc_id : removed) {
    touched.insert(doc_id);
    erase_state(doc_id);
    set_explicit_supersedes(doc_id, nullptr);
    facts_.erase(doc_id);
    remove_document_claims(doc_id, touched_keys);
  }

  for (const std::string& doc_id : changed) {
    const auto found = documents.find(doc_id);
    if (found == documents.end()) continue;
    const source::SourceDocument& document = found->second;
    touched.insert(doc_id);
    // The old claims go first, so claims the new version no longer makes disappear. The call also
    // notes their keys: if a document stops making a claim under some key, that key's chain must
    // be rebuilt although nothing is added to it.
    remove_document_claims(doc_id, touched_keys);
    facts_.insert_or_assign({doc_id, DocumentFacts::of(document)});

    std::vector<ClaimPtr> claims;
    for (SemanticClaim& claim : extract_claims(document))
      claims.push_back(std::make_shared<const StoredClaim>(std::move(claim)));
    // Gives the id list stored for the document its canonical order.
    std::stable_sort(claims.begin(), claims.end(), ClaimLess());
    // Grouped by key so that each key's list is merged and sorted once, however many claims the
    // document adds to it.
    std::map<ClaimKey, std::vector<const StoredClaim*>> added_by_key;
    std::vector<std::string> ids;
    for (const ClaimPtr& claim : claims) {
      touched_keys.insert(claim->key);
      claims_by_id_.insert_or_assign({claim->claim.id, claim});
      claims_.insert_or_assign(claim);
      added_by_key[claim->key].push_back(claim.get());
      ids.push_back(claim->claim.id);
    }
    for (const auto& [key, added] : added_by_key) {
      std::vector<const StoredClaim*> merged;
      if (const auto* entry = claims_by_key_.find(key)) {
        // This document's old ids were taken out of the list above, so what is found here belongs
        // to other documents and the merge adds no second copy.
        for (const std::string& id : *entry->second) {
          if (const auto* claim = claims_by_id_.find(id)) merged.push_back(claim->second.get());
        }
      }
      merged.insert(merged.end(), added.begin(), added.end());
      std::stable_sort(merged.begin(), merged.end(),
                       [](const auto* a, const auto* b) { return claim_before(*a, *b); });
      // Builds a new list instead of editing the stored one, which is shared and const: whoever
      // still holds the old list keeps seeing it unchanged.
      auto list = std::make_shared<std::vector<std::string>>();
      list->reserve(merged.size());
      for (const StoredClaim* claim : merged)
        list->push_back(claim->claim.id);
      claims_by_key_.insert_or_assign({key, std::move(list)});
    }
    document_claims_.insert_or_assign({doc_id, std::move(ids)});
    // Passes null when the filter is gone, which clears the target recorded for the previous
    // version.
    set_explicit_supersedes(doc_id, supersedes_filter(document));
  }

  // Made only after facts, claims and filters are up to date, because it hands out pointers into
  // the store and the rules must see the new state.
  const Context context(*this, &documents, {});

  // Explicit relations of the documents that changed, were removed, or name one that did.
  std::set<std::string, std::less<>> explicit_affected;
  for (const auto* ids : {&changed, &removed}) {
    for (const std::string& doc_id : *ids) {
      explicit_affected.insert(doc_id);
      // An explicit relation depends on its target's scope and first claim, so a change to the
      // target affects documents that did not change themselves. If a names b and only b changed,
      // the pair (b, a) brings a in here.
      for (auto it = explicit_sources_.lower_bound(
               std::pair<std::string_view, std::string_view>(doc_id, std::string_view()));
           it != explicit_sources_.end() && it->first == doc_id; ++it)
        explicit_affected.insert(it->second);
    }
  }
  for (const std::string& doc_id : explicit_affected) {
    // Both ends are touched before the relation is gone. A document that is no longer superseded
    // would otherwise keep its old state.
    if (auto entry = explicit_relations_.take(doc_id)) {
      touched.insert(entry->second->source_doc_id);
      touched.insert(entry->second->target_doc_id);
    }
  }
  for (const std::string& doc_id : explicit_affected) {
    const auto found = documents.find(doc_id);
    // Removed documents drop out here: their relation was taken above and no new one is made.
    if (found == documents.end()) continue;
    if (auto relation = explicit_relation(found->second, context)) {
      touched.insert(relation->source_doc_id);
      touched.insert(relation->target_doc_id);
      explicit_relations_.insert_or_assign(
          {doc_id, std::make_shared<const SemanticRelation>(std::move(*relation))});
    }
  }

  // Chain relations of every claim key whose claims changed. The explicit block is kept apart
  // (explicit_relations_), so rebuilding a key never drops an explicit relation that shares an id
  // with one of the key's chain relations. A chain relation with an explicit twin always lies in
  // a key touched here whenever the twin comes or goes, since both its claims are first claims of
  // the two documents the explicit relation joins, and one of them changed.
  for (const ClaimKey& key : touched_keys) {
    if (const auto* entry = chain_relations_by_key_.find(key)) {
      // Its own reference keeps the old chain alive while its entries are taken out of the block.
      const std::shared_ptr<const KeyChain> old = entry->second;
      for (const ChainEntry& chain_entry : old->relations) {
        touched.insert(chain_entry.relation->source_doc_id);
        touched.insert(chain_entry.relation->target_doc_id);
        chain_block_.erase(chain_entry);
      }
    }
    // Stays null when the key has no claims left. Removing claims can leave an empty list behind,
    // and the branch below drops the key in that case.
    IdList ids;
    if (const auto* entry = claims_by_key_.find(key); entry != nullptr && !entry->second->empty()) {
      ids = entry->second;
    } else {
      claims_by_key_.erase(key);
    }
    // An empty span yields an empty chain, so a key that lost its claims takes the same path and
    // its stored chain is erased at the end.
    std::shared_ptr<const KeyChain> chain =
        context.chain(ids ? std::span<const std::string>(*ids) : std::span<const std::string>());
    for (const ChainEntry& chain_entry : chain->relations) {
      touched.insert(chain_entry.relation->source_doc_id);
      touched.insert(chain_entry.relation->target_doc_id);
      // Relies on the explicit relations having been renewed above, since they decide what the
      // block leaves out.
      if (!is_explicit_id(*chain_entry.relation)) chain_block_.insert_or_assign(chain_entry);
    }
    if (chain->relations.empty()) {
      chain_relations_by_key_.erase(key);
    } else {
      chain_relations_by_key_.insert_or_assign({key, std::move(chain)});
    }
  }

  // States of every document whose relations may have changed.
  for (const std::string& doc_id : touched) {
    // The state of a removed document was erased at the start; computing one here would bring it
    // back.
    if (removed.contains(doc_id)) continue;
    // The other end of an old relation may itself be absent from the map. It gets no state.
    if (!documents.contains(doc_id)) {
      erase_state(doc_id);
      continue;
    }
    // Reads the finished explicit and chain indexes, which is why states come after both have been
    // updated.
    const std::vector<const SemanticRelation*> relations = relations_of(doc_id);
    set_state(doc_id, document_state_for(doc_id, relations, context, settings));
  }
  built_ = true;
  return ok_status();
}

// Takes a document's claims out of all claim indexes and adds their keys to touched_keys. Chain
// relations are left alone: update_documents rebuilds them from those keys, so a caller must not
// discard the set.
void SemanticRelationStore::remove_document_claims(std::string_view doc_id,
                                                   std::set<ClaimKey>& touched_keys) {
  auto ids = document_claims_.take(doc_id);
  if (!ids) return;
  for (const std::string& id : ids->second) {
    auto entry = claims_by_id_.take(id);
    if (!entry) continue;
    // Holds the claim itself, because its key is still needed after the indexes have let go of it.
    const ClaimPtr claim = std::move(entry->second);
    touched_keys.insert(claim->key);
    claims_.erase(claim);
    if (const auto* key_entry = claims_by_key_.find(claim->key)) {
      // Copy, edit, replace: the stored list is shared and const. The result may be empty, and the
      // key is then dropped when its chain is rebuilt.
      auto list = std::make_shared<std::vector<std::string>>(*key_entry->second);
      std::erase(*list, id);
      claims_by_key_.insert_or_assign({claim->key, std::move(list)});
    }
  }
}

void SemanticRelationStore::set_state(const std::string& doc_id, DocumentSemanticState state) {
  // An equal state needs no write. superseded_ already agrees with it, as the two are kept in step
  // wherever states are written or erased.
  if (const auto* entry = document_states_.find(doc_id); entry != nullptr && entry->second == state)
    return;
  if (state.status == SemanticStatus::Superseded) {
    superseded_.insert_or_assign(doc_id);
  } else {
    // Needed when a document leaves the Superseded status, for example after the document that
    // replaced it was removed.
    superseded_.erase(doc_id);
  }
  document_states_.insert_or_assign({doc_id, std::move(state)});
}

void SemanticRelationStore::erase_state(std::string_view doc_id) {
  document_states_.erase(doc_id);
  superseded_.erase(doc_id);
}

// Keeps the filter targets and their reverse index in step; a null target only clears. If a's
// filter changes from b to c, the pair (b, a) is erased before (c, a) is added. Left in place, the
// old pair would keep tying a to changes of b.
void SemanticRelationStore::set_explicit_supersedes(const std::string& doc_id,
                                                    const std::string* target) {
  if (auto old = explicit_supersedes_.take(doc_id))
    explicit_sources_.erase(std::pair<std::string_view, std::string_view>(old->second, doc_id));
  if (target == nullptr) return;
  explicit_supersedes_.insert_or_assign({doc_id, *target});
  explicit_sources_.insert_or_assign({*target, doc_id});
}

// One lookup is enough: explicit relations are stored under the document that carries the filter,
// at most one for each. A chain relation matches when it has the same two claims and the same
// kind, which its id spells out.
bool SemanticRelationStore::is_explicit_id(const SemanticRelation& relation) const {
  const auto* entry = explicit_relations_.find(relation.source_doc_id);
  return entry != nullptr && entry->second->id == relation.id;
}

// Collects a document's relations from the indexes, without going through the whole chain block,
// in the order the full build uses. The pointers refer to relations owned by the store and are
// meant for use before it changes again.
std::vector<const SemanticRelation*> SemanticRelationStore::relations_of(
    std::string_view doc_id) const {
  // Explicit relations: the document's own and those of the documents that name it.
  std::vector<const SemanticRelation*> explicit_part;
  if (const auto* entry = explicit_relations_.find(doc_id))
    explicit_part.push_back(entry->second.get());
  for (auto it = explicit_sources_.lower_bound(
           std::pair<std::string_view, std::string_view>(doc_id, std::string_view()));
       it != explicit_sources_.end() && it->first == doc_id; ++it) {
    // A document that names itself was already covered by the lookup of its own relation above.
    if (it->second == doc_id) continue;
    const auto* entry = explicit_relations_.find(it->second);
    // The reverse index holds every filter target, including those that led to no relation, so the
    // entry may be missing.
    if (entry != nullptr && entry->second->target_doc_id == doc_id)
      explicit_part.push_back(entry->second.get());
  }
  std::sort(explicit_part.begin(), explicit_part.end(),
            [](const auto* a, const auto* b) { return explicit_relation_before(*a, *b); });

  // Chain relations: those of the claim keys of the document's claims that touch it.
  std::vector<ChainEntry> chain_part;
  if (const auto* ids = document_claims_.find(doc_id)) {
    // Several claims of the document can share a key. Each key is stored once in the chain index,
    // so its address identifies it and the chain is visited a single time.
    std::set<const ClaimKey*> keys_seen;
    for (const std::string& id : ids->second) {
      const auto* claim = claims_by_id_.find(id);
      if (claim == nullptr) continue;
      const auto* chain = chain_relations_by_key_.find(claim->second->key);
      if (chain == nullptr || !keys_seen.insert(&chain->first).second) continue;
      chain->second->for_each_of(doc_id, [&](const ChainEntry& entry) {
        if (!is_explicit_id(*entry.relation)) chain_part.push_back(entry);
      });
    }
  }
  std::sort(chain_part.begin(), chain_part.end(), ChainOrder());
  // Compares pointers, so only the very same relation object counts as a repeat, not one with
  // equal contents.
  chain_part.erase(std::unique(chain_part.begin(), chain_part.end(),
                               [](const ChainEntry& a, const ChainEntry& b) {
                                 return a.relation == b.relation;
                               }),
                   chain_part.end());

  std::vector<const SemanticRelation*> out = std::move(explicit_part);
  // The raw pointers outlive chain_part because the store's own chains keep the relations alive.
  for (const ChainEntry& entry : chain_part)
    out.push_back(entry.relation.get());
  return out;
}

// ---- reading ------------------------------------------------------------------------------------

DocumentSemanticState SemanticRelationStore::document_state(std::string_view doc_id) const {
  // A document without a stored state gets a default-constructed one, so callers cannot tell an
  // unknown document from one whose state equals the default.
  const auto* entry = document_states_.find(doc_id);
  return entry == nullptr ? DocumentSemanticState() : entry->second;
}

// The views point into the store, so they must not be kept across an update.
std::vector<std::string_view> SemanticRelationStore::superseded_document_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(superseded_.size());
  for (const std::string& id : superseded_)
    ids.push_back(id);
  return ids;
}

std::vector<SemanticClaim> SemanticRelationStore::claims() const {
  std::vector<SemanticClaim> out;
  out.reserve(claims_.size());
  for (const ClaimPtr& claim : claims_)
    out.push_back(claim->claim);
  return out;
}

// Copies of the explicit block followed by the chain block. Chain relations with an explicit twin
// were left out when the block was filled, so no filter is needed here.
std::vector<SemanticRelation> SemanticRelationStore::relations() const {
  std::vector<SemanticRelation> out;
  out.reserve(explicit_relations_.size() + chain_block_.size());
  for (const auto& [doc_id, relation] : explicit_relations_)
    out.push_back(*relation);
  for (const ChainEntry& entry : chain_block_)
    out.push_back(*entry.relation);
  return out;
}

std::vector<SemanticRelation> SemanticRelationStore::explicit_relations() const {
  std::vector<SemanticRelation> out;
  out.reserve(explicit_relations_.size());
  for (const auto& [doc_id, relation] : explicit_relations_)
    out.push_back(*relation);
  return out;
}

std::map<std::string, DocumentSemanticState> SemanticRelationStore::document_states() const {
  return {document_states_.begin(), document_states_.end()};
}

// Copies the claims out of their shared records; the derived key, time and normalized value are
// not included.
std::map<std::string, SemanticClaim> SemanticRelationStore::claims_by_id() const {
  std::map<std::string, SemanticClaim> out;
  for (const auto& [id, claim] : claims_by_id_)
    out.emplace(id, claim->claim);
  return out;
}

std::map<std::string, std::vector<std::string>> SemanticRelationStore::document_claims() const {
  return {document_claims_.begin(), document_claims_.end()};
}

std::map<ClaimKey, std::vector<std::string>> SemanticRelationStore::claims_by_key() const {
  std::map<ClaimKey, std::vector<std::string>> out;
  for (const auto& [key, ids] : claims_by_key_)
    out.emplace(key, *ids);
  return out;
}

// Unlike relations(), this includes chain relations that share an id with an explicit one, because
// the chains are stored unfiltered.
std::map<ClaimKey, std::vector<SemanticRelation>> SemanticRelationStore::chain_relations_by_key()
    const {
  std::map<ClaimKey, std::vector<SemanticRelation>> out;
  for (const auto& [key, chain] : chain_relations_by_key_) {
    std::vector<SemanticRelation>& relations = out[key];
    for (const ChainEntry& entry : chain->relations)
      relations.push_back(*entry.relation);
  }
  return out;
}

// Gives the targets as the filters state them, including those for which no relation could be
// made.
std::map<std::string, std::string> SemanticRelationStore::explicit_supersedes() const {
  return {explicit_supersedes_.begin(), explicit_supersedes_.end()};
}

}  // namespace kelvarin::semantic_relations
