/*
 * Builds, updates, saves and queries the claims, the relations between them and the state of each
 * document. A full build extracts the claims, then makes the explicit relations, the chains per
 * claim key and last the states, since later stages read the tables that earlier ones filled. An
 * update runs the same stages for the changed documents, the claim keys they touch and the
 * documents whose relations came or went. A store loaded from a saved state answers from flat
 * lists until an update or a table query needs the working tables. Claims, claim lists and
 * relations are shared by pointer and replaced, not edited, so copies of a store do not disturb
 * one another.
 */
#include "facts/semantic_relations/store.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "facts/semantic_relations/claims.hpp"
#include "facts/semantic_relations/status.hpp"
#include "facts/semantic_relations/text.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

constexpr std::string_view kSupersedesIdFilter = "supersedes_id";

// A text that no normalised text equals: normalize joins words by single spaces, with none at
// either end.
constexpr std::string_view kNoSentence = " ";

// Null when the document lacks the filter. The pointer leads into the document itself, so it lasts
// no longer than the document does.
const std::string* supersedes_filter(const records::source::SourceDocument& document) {
  const auto it = document.filters.find(std::string(kSupersedesIdFilter));
  return it == document.filters.end() ? nullptr : &it->second;
}

// The documents in doc id order, a later document with the same id replacing an earlier one.
std::vector<const records::source::SourceDocument*> by_doc_id(
    std::vector<const records::source::SourceDocument*> sorted) {
  // The sort has to be stable: it keeps documents of equal id in their given order, so the loop
  // below ends with the last one. Ids x, y, x given in that order leave the third document, then
  // the second.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->doc_id < b->doc_id; });
  std::vector<const records::source::SourceDocument*> unique;
  unique.reserve(sorted.size());
  for (const records::source::SourceDocument* document : sorted) {
    if (!unique.empty() && unique.back()->doc_id == document->doc_id) {
      unique.back() = document;
    } else {
      unique.push_back(document);
    }
  }
  return unique;
}

}  // namespace

// A claim key's chain relations, as made, with the claims each joins (which keep them alive, so
// that a later rebuild can recognise an unchanged link by its claims) and an index of the
// documents they touch.
struct SemanticRelationStore::KeyChain {
  // The rule is compared by address when a later rebuild looks the link up again, so it has to
  // point at a rule that outlives the chain.
  struct Link {
    ChainEntry entry;
    ClaimPtr source;
    ClaimPtr target;
    const RelationRule* rule;
  };
  // In the order chain_links gave them. The index below holds positions in this list, so it must
  // not be reordered once the index is made.
  std::vector<Link> links;
  // (doc id, index into links) for the source and the target document of each relation, sorted;
  // the views point into the relations.
  std::vector<std::pair<std::string_view, uint32_t>> by_document;

  // Bisects to the document's first entry and walks on while the id matches, which needs the index
  // sorted. The position is the second part of the pair, so a document's relations come in link
  // order.
  template <typename F>
  void for_each_of(std::string_view doc_id, F&& f) const {
    auto it = std::partition_point(by_document.begin(), by_document.end(),
                                   [&](const auto& entry) { return entry.first < doc_id; });
    for (; it != by_document.end() && it->first == doc_id; ++it)
      f(links[it->second].entry);
  }
};

// The claims and relations of a saved state, with the positions of each document's: a claim
// under its document, a relation under its source and its target document (an index at or past
// the explicit block's size is into the chain block).
struct SemanticRelationStore::Restored {
  // The lists must be complete before the indexes below are made and unchanged afterwards: growing
  // one would move its strings and leave the views dangling.
  std::vector<SemanticClaim> claims;
  std::vector<SemanticRelation> explicit_relations;
  std::vector<SemanticRelation> chain_relations;
  // Of a built store: what its tables are made from (SavedState), by doc id.
  std::vector<std::pair<std::string, DocumentFacts>> facts;
  // Pairs of a document id and the id its filter names, kept whether or not a relation came of
  // them.
  std::vector<std::pair<std::string, std::string>> explicit_supersedes;
  // Sorted; the views point into the lists above.
  std::vector<std::pair<std::string_view, uint32_t>> claims_by_document;
  std::vector<std::pair<std::string_view, uint32_t>> relations_by_document;

  // With 3 explicit relations, index 2 is the last explicit one and index 3 is the first of the
  // chain block.
  const SemanticRelation& relation(uint32_t index) const {
    return index < explicit_relations.size() ? explicit_relations[index]
                                             : chain_relations[index - explicit_relations.size()];
  }

  // The sorted, distinct positions that `index` holds under any of `doc_ids`.
  template <typename Ids>
  static std::vector<uint32_t> positions(
      const std::vector<std::pair<std::string_view, uint32_t>>& index, const Ids& doc_ids) {
    std::vector<uint32_t> out;
    for (const auto& doc_id : doc_ids) {
      const std::string_view id(doc_id);
      auto it = std::partition_point(index.begin(), index.end(),
                                     [&](const auto& entry) { return entry.first < id; });
      for (; it != index.end() && it->first == id; ++it)
        out.push_back(it->second);
    }
    // Positions follow the saved lists, so sorting them brings back the saved order. A relation
    // between two of the documents, or an id asked for twice, puts a position in more than once;
    // it is kept once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

// The store as the rules read it, with the documents of the current build or update. Documents
// the store has no facts for (a caller that did not name a changed document) get theirs worked
// out once per call.
class SemanticRelationStore::Context final : public RuleContext {
 public:
  // With a map, documents are looked up there and the span is ignored; without one, the span must
  // be sorted by doc id. The context refers to the store and the documents, so both have to
  // outlive it.
  Context(const SemanticRelationStore& store, const DocumentParts* map,
          std::span<const records::source::SourceDocument* const> sorted)
      : store_(store), map_(map), sorted_(sorted) {}

  const records::source::SourceDocument* find(std::string_view doc_id) const {
    if (map_ != nullptr) return map_->find(doc_id);
    const auto it = std::partition_point(sorted_.begin(), sorted_.end(),
                                         [&](const auto* d) { return d->doc_id < doc_id; });
    return it != sorted_.end() && (*it)->doc_id == doc_id ? *it : nullptr;
  }

  // Asked for both claims of every pair a rebuilt key compares. A full build reads claims only
  // from its own documents; an update keeps each answer for the call, under the facts that all
  // claims of one document share (held, so that no other facts can take their address).
  bool knows_document_of(const StoredClaim& claim) const override {
    if (map_ == nullptr) return true;
    // The false is a placeholder that the next line replaces for new facts. A document with ten
    // claims in a rebuilt key is looked up once.
    auto [it, inserted] = known_.try_emplace(claim.facts.get(), claim.facts, false);
    if (inserted) it->second.second = find(claim.claim.doc_id) != nullptr;
    return it->second.second;
  }

  DocumentRef document(std::string_view doc_id) const override {
    const records::source::SourceDocument* document = find(doc_id);
    if (document == nullptr) return {};
    // Facts the store holds come first. A document that add_documents_of took over without claims
    // has none there and goes on to the memo.
    if (const auto* entry = store_.facts_.find(doc_id)) return {document, entry->second.get()};
    // The caller gets a pointer into this map. That is sound because an unordered_map does not
    // move its elements when more are added.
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

  // The chain relations of one key. A link between the same two claims by the same rule as one
  // of `old` is the same relation, and keeps it.
  std::shared_ptr<const KeyChain> chain(std::span<const ClaimPtr> claims,
                                        const KeyChain* old) const {
    // The old links by (source, target), to look new ones up in.
    using Pair = std::pair<const StoredClaim*, const StoredClaim*>;
    // Claims are matched by address. A claim read again from a changed document is a new object,
    // so links on it are not found here and are made anew, even if its text stayed the same.
    std::vector<std::pair<Pair, const KeyChain::Link*>> known;
    if (old != nullptr) {
      known.reserve(old->links.size());
      for (const KeyChain::Link& link : old->links)
        known.emplace_back(Pair(link.source.get(), link.target.get()), &link);
      // Sorted by the pair first, which is what lets the search below compare the pair alone.
      std::sort(known.begin(), known.end());
    }

    auto chain = std::make_shared<KeyChain>();
    const std::vector<ChainLink> links = chain_links(claims, *this);
    chain->links.reserve(links.size());
    for (const ChainLink& link : links) {
      const Pair pair(link.source->get(), link.target->get());
      const auto found = std::lower_bound(
          known.begin(), known.end(), pair,
          [](const auto& entry, const Pair& wanted) { return entry.first < wanted; });
      // The same two claims under another rule make a different relation, so the rule has to match
      // too. Reusing the old object matters beyond saving work: update_chain tells kept relations
      // from new ones by their address.
      if (found != known.end() && found->first == pair && found->second->rule == link.rule) {
        chain->links.push_back(*found->second);
        continue;
      }
      chain->links.push_back(
          {ChainEntry{(*link.source)->date,
                      std::make_shared<const SemanticRelation>(make_relation(link))},
           *link.source, *link.target, link.rule});
    }
    // Two entries per relation at most, one for either side. The views are of strings in the
    // shared relation objects, so they stay good when the chain or its list of links moves.
    chain->by_document.reserve(2 * chain->links.size());
    for (uint32_t i = 0; i < chain->links.size(); ++i) {
      const SemanticRelation& relation = *chain->links[i].entry.relation;
      chain->by_document.emplace_back(relation.source_doc_id, i);
      if (relation.target_doc_id != relation.source_doc_id)
        chain->by_document.emplace_back(relation.target_doc_id, i);
    }
    std::sort(chain->by_document.begin(), chain->by_document.end());
    return chain;
  }

 private:
  const SemanticRelationStore& store_;
  const DocumentParts* map_;
  std::span<const records::source::SourceDocument* const> sorted_;
  mutable std::unordered_map<std::string, DocumentFacts> memo_;
  mutable std::unordered_map<const DocumentFacts*, std::pair<FactsPtr, bool>> known_;
};

// ---- the documents ------------------------------------------------------------------------------

const records::source::SourceDocument* DocumentParts::find(std::string_view doc_id) const {
  // The id is copied into a string once for all the maps, and not at all when there are none.
  if (!parts_.empty()) {
    const std::string key(doc_id);
    for (const DocumentMap* part : parts_) {
      if (const auto it = part->find(key); it != part->end()) return &it->second;
    }
  }
  for (const DocumentSource* source : sources_) {
    if (const records::source::SourceDocument* found = source->find(doc_id)) return found;
  }
  return nullptr;
}

std::vector<const records::source::SourceDocument*> DocumentParts::all() const {
  // Counts the maps alone, so the reservation is a lower bound; what the sources return may still
  // grow the list.
  size_t count = 0;
  for (const DocumentMap* part : parts_)
    count += part->size();
  std::vector<const records::source::SourceDocument*> out;
  out.reserve(count);
  for (const DocumentMap* part : parts_) {
    for (const auto& entry : *part)
      out.push_back(&entry.second);
  }
  for (const DocumentSource* source : sources_) {
    const std::vector<const records::source::SourceDocument*> made = source->all();
    out.insert(out.end(), made.begin(), made.end());
  }
  return out;
}

// The views are of the maps' own keys and of what the sources hand out, so they have to be used
// before the documents change.
std::vector<std::string_view> DocumentParts::ids() const {
  std::vector<std::string_view> out;
  for (const DocumentMap* part : parts_) {
    for (const auto& entry : *part)
      out.push_back(entry.first);
  }
  for (const DocumentSource* source : sources_) {
    const std::vector<std::string_view> held = source->ids();
    out.insert(out.end(), held.begin(), held.end());
  }
  return out;
}

// ---- full build ---------------------------------------------------------------------------------

Result<SemanticRelationStore> SemanticRelationStore::try_from_documents(
    std::span<const records::source::SourceDocument> documents,
    const SemanticRelationSettings& settings) {
  // Tested before the thresholds: a disabled store comes back empty and without an error, whatever
  // they are.
  if (!settings.enabled) return SemanticRelationStore();
  if (Status valid = validate(settings); !valid.ok()) return std::move(valid).error();
  std::vector<const records::source::SourceDocument*> pointers;
  pointers.reserve(documents.size());
  for (const records::source::SourceDocument& document : documents)
    pointers.push_back(&document);
  return build(by_doc_id(std::move(pointers)), settings);
}

Result<SemanticRelationStore> SemanticRelationStore::try_from_documents(
    const DocumentParts& documents, const SemanticRelationSettings& settings) {
  if (!settings.enabled) return SemanticRelationStore();
  if (Status valid = validate(settings); !valid.ok()) return std::move(valid).error();
  // The parts are listed one after another, so the whole is not in doc id order until by_doc_id
  // has sorted it.
  return build(by_doc_id(documents.all()), settings);
}

// Expects validated settings and documents sorted by distinct id, as by_doc_id leaves them. The
// context bisects the list, and the facts and states are handed to their tables in the same order
// without another sort.
SemanticRelationStore SemanticRelationStore::build(
    const std::vector<const records::source::SourceDocument*>& documents,
    const SemanticRelationSettings& settings) {
  SemanticRelationStore store;
  store.settings_ = settings;

  std::vector<std::pair<std::string, FactsPtr>> facts;
  facts.reserve(documents.size());
  std::vector<ClaimPtr> claims;
  for (const records::source::SourceDocument* document : documents) {
    // One facts object is shared by the facts table and the document's claims, so its address can
    // stand for this version of the document.
    auto document_facts = std::make_shared<const DocumentFacts>(DocumentFacts::of(*document));
    for (SemanticClaim& claim : extract_claims(*document))
      claims.push_back(std::make_shared<const StoredClaim>(std::move(claim), document_facts));
    facts.emplace_back(document->doc_id, std::move(document_facts));
  }
  store.facts_ = decltype(store.facts_)::from_sorted(std::move(facts));

  // The claim tables have to be filled before the context is used, because explicit relations look
  // up the first claims of their documents through it.
  std::map<ClaimKey, std::vector<ClaimPtr>> claims_by_key = store.set_claims(std::move(claims));

  const Context context(store, nullptr, documents);

  // Explicit relations, one per document at most, in doc id order.
  std::vector<std::pair<std::string, std::string>> supersedes;
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::pair<std::string, RelationPtr>> explicit_relations;
  for (const records::source::SourceDocument* document : documents) {
    const std::string* target = supersedes_filter(*document);
    if (target == nullptr) continue;
    // Noted before it is known whether a relation follows. If the named document is not there yet,
    // a later update that brings it finds this document through the reversed pair and makes the
    // relation then.
    supersedes.emplace_back(document->doc_id, *target);
    sources.emplace_back(*target, document->doc_id);
    if (auto relation = explicit_relation(*document, context)) {
      explicit_relations.emplace_back(
          document->doc_id, std::make_shared<const SemanticRelation>(std::move(*relation)));
    }
  }
  // The reversed pairs were collected in the order of the naming documents, not of the named ones,
  // so they need a sort of their own. The other two lists are in order already.
  std::sort(sources.begin(), sources.end());
  store.explicit_supersedes_ =
      decltype(store.explicit_supersedes_)::from_sorted(std::move(supersedes));
  store.explicit_sources_ = decltype(store.explicit_sources_)::from_sorted(std::move(sources));
  store.explicit_relations_ =
      decltype(store.explicit_relations_)::from_sorted(std::move(explicit_relations));

  // Has to follow the explicit relations, since set_chains keeps chain relations with an explicit
  // relation's id out of the chain block.
  store.set_chains(std::move(claims_by_key), context);

  // Relations by document, in canonical order.
  std::unordered_map<std::string_view, std::vector<const SemanticRelation*>> by_document;
  // A relation with one document on both sides is listed once for it, so it is not weighed twice
  // when the state is worked out.
  auto add = [&](const SemanticRelation& relation) {
    by_document[relation.source_doc_id].push_back(&relation);
    if (relation.target_doc_id != relation.source_doc_id)
      by_document[relation.target_doc_id].push_back(&relation);
  };
  // The explicit block has to go first: among relations of equal confidence the later one wins in
  // document_state_for, so swapping the two loops could change which document is named as the
  // successor.
  for (const auto& [doc_id, relation] : store.explicit_relations_)
    add(*relation);
  for (const ChainEntry& entry : store.chain_block_)
    add(*entry.relation);

  std::vector<std::pair<std::string, DocumentSemanticState>> states;
  std::vector<std::string> superseded;
  states.reserve(documents.size());
  for (const records::source::SourceDocument* document : documents) {
    const auto it = by_document.find(document->doc_id);
    // A document without relations gets a state too: the empty list leaves it Current.
    const std::span<const SemanticRelation* const> relations =
        it == by_document.end() ? std::span<const SemanticRelation* const>() : it->second;
    DocumentSemanticState state =
        document_state_for(document->doc_id, relations, context, settings);
    // The ids are gathered in document order, so this list needs no sort. The status has to be
    // read before the state is moved on the next line.
    if (state.status == SemanticStatus::Superseded) superseded.push_back(document->doc_id);
    states.emplace_back(document->doc_id, std::move(state));
  }
  store.document_states_ = decltype(store.document_states_)::from_sorted(std::move(states));
  store.superseded_ = decltype(store.superseded_)::from_sorted(std::move(superseded));
  // Tells update that the tables are complete and can be changed in place instead of being built
  // anew.
  store.built_ = true;
  return store;
}

// Sorts the claims once and then deals them out, so the lists per document and per key inherit the
// canonical order. The claims by key are returned and not stored, because set_chains needs them
// next and stores them together with the chains.
std::map<ClaimKey, std::vector<ClaimPtr>> SemanticRelationStore::set_claims(
    std::vector<ClaimPtr> claims) {
  std::stable_sort(claims.begin(), claims.end(), ClaimLess());
  std::vector<std::pair<std::string, ClaimPtr>> by_id;
  by_id.reserve(claims.size());
  std::map<std::string, std::vector<std::string>, std::less<>> document_claims;
  std::map<ClaimKey, std::vector<ClaimPtr>> claims_by_key;
  for (const ClaimPtr& claim : claims) {
    by_id.emplace_back(claim->claim.id, claim);
    document_claims[claim->claim.doc_id].push_back(claim->claim.id);
    claims_by_key[claim->key].push_back(claim);
  }
  // The claims are in canonical order, which starts with their time, so the table by id needs its
  // own sort.
  std::sort(by_id.begin(), by_id.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The list is given away here, after the loop that reads it; the other tables hold the same
  // claims through their own pointers.
  claims_ = decltype(claims_)::from_sorted(std::move(claims));
  claims_by_id_ = decltype(claims_by_id_)::from_sorted(std::move(by_id));
  document_claims_ = decltype(document_claims_)::from_sorted(
      std::vector<std::pair<std::string, std::vector<std::string>>>(
          std::make_move_iterator(document_claims.begin()),
          std::make_move_iterator(document_claims.end())));
  return claims_by_key;
}

void SemanticRelationStore::set_chains(std::map<ClaimKey, std::vector<ClaimPtr>> claims_by_key,
                                       const Context& context) {
  // Chain relations per claim key; the chain block leaves out the ids of explicit relations.
  std::vector<std::pair<ClaimKey, ClaimList>> key_claims;
  std::vector<std::pair<ClaimKey, std::shared_ptr<const KeyChain>>> chains;
  std::vector<ChainEntry> chain_block;
  for (auto& [key, key_list] : claims_by_key) {
    // The list is fixed once it is shared. An update that changes the key puts a new list in its
    // place, so a copy of the store that still holds this one sees no change.
    auto list = std::make_shared<const std::vector<ClaimPtr>>(std::move(key_list));
    std::shared_ptr<const KeyChain> chain = context.chain(*list, nullptr);
    for (const KeyChain::Link& link : chain->links) {
      // The key's own chain keeps such a relation. It is left out of the block alone, where it
      // would repeat the explicit one.
      if (!is_explicit_id(*link.entry.relation)) chain_block.push_back(link.entry);
    }
    chains.emplace_back(key, std::move(chain));
    key_claims.emplace_back(key, std::move(list));
  }
  // The loop went through the keys in key order, while the block runs by date across the keys.
  std::stable_sort(chain_block.begin(), chain_block.end(), ChainOrder());
  claims_by_key_ = decltype(claims_by_key_)::from_sorted(std::move(key_claims));
  chain_relations_by_key_ = decltype(chain_relations_by_key_)::from_sorted(std::move(chains));
  chain_block_ = decltype(chain_block_)::from_sorted(std::move(chain_block));
}

// ---- incremental update ---------------------------------------------------------------------

Status SemanticRelationStore::rebuild(const DocumentParts& documents,
                                      const SemanticRelationSettings& settings) {
  // Built apart and moved in on success, so an error leaves this store as it was.
  auto rebuilt = try_from_documents(documents, settings);
  if (!rebuilt.ok()) return std::move(rebuilt).error();
  *this = std::move(rebuilt).value();
  return ok_status();
}

// The claims of changed documents are extracted from the documents themselves; the null says that
// there is no other store to take them from.
Status SemanticRelationStore::update_documents(const DocumentParts& documents,
                                               std::span<const std::string> changed_ids,
                                               std::span<const std::string> removed_ids,
                                               const SemanticRelationSettings& settings) {
  return update(documents, changed_ids, removed_ids, settings, nullptr);
}

// Does the work of an update for the added ids but takes their claims from a store that has read
// the same documents, which spares the extraction. The caller has to see that both mean the same
// version of each document, as nothing is compared here.
Status SemanticRelationStore::add_documents_of(const DocumentParts& documents,
                                               std::span<const std::string> added_ids,
                                               const SemanticRelationStore& other,
                                               const SemanticRelationSettings& settings) {
  // The other store serves when its tables are complete and its settings equal these. Otherwise
  // the claims are extracted as in a plain update, which also deals with disabled settings and an
  // empty list of ids.
  const bool usable =
      !added_ids.empty() && settings.enabled && other.built_ && other.settings_ == settings;
  if (!usable) return update(documents, added_ids, {}, settings, nullptr);
  if (!other.restored_) return update(documents, added_ids, {}, settings, &other);
  // The other store's claims are made on a copy, which stays as it is; only they are read.
  SemanticRelationStore made = other;
  // The false stops after the facts and claims, which are the parts that update takes from the
  // other store.
  made.materialize(false);
  return update(documents, added_ids, {}, settings, &made);
}

// The stages depend on their order: claims are taken out and put in first, then explicit relations
// are redone, then the chains of the touched keys, then the states of the touched documents.
// Earlier stages collect in the two touched sets what the later ones have to work on.
Status SemanticRelationStore::update(const DocumentParts& documents,
                                     std::span<const std::string> changed_ids,
                                     std::span<const std::string> removed_ids,
                                     const SemanticRelationSettings& settings,
                                     const SemanticRelationStore* claims_from) {
  if (!settings.enabled) {
    *this = SemanticRelationStore();
    return ok_status();
  }
  if (Status valid = validate(settings); !valid.ok()) return valid;
  if (changed_ids.empty() && removed_ids.empty()) return ok_status();
  // A restored store gets its tables before they are changed. One whose saved state was not whole
  // has built_ false and goes on to the rebuild below.
  if (restored_ && built_) materialize();
  // Every state follows one pair of thresholds: new thresholds mean new states everywhere.
  if (!built_ || settings.suppress_confidence != settings_.suppress_confidence ||
      settings.conflict_confidence != settings_.conflict_confidence)
    return rebuild(documents, settings);

  // Working sets, iterated in byte order so that every run does the same. Documents are touched
  // when they changed or when a relation they take part in came or went; only their states can
  // differ afterwards.
  const std::set<std::string, std::less<>> changed(changed_ids.begin(), changed_ids.end());
  const std::set<std::string, std::less<>> removed(removed_ids.begin(), removed_ids.end());
  std::set<std::string, std::less<>> touched;
  std::set<ClaimKey> touched_keys;

  for (const std::string& doc_id : removed) {
    touched.insert(doc_id);
    erase_state(doc_id);
    set_explicit_supersedes(doc_id, nullptr);
    facts_.erase(doc_id);
    // The keys that lose a claim are noted, since their chains have to be made again even when no
    // new claim takes its place.
    remove_document_claims(doc_id, touched_keys);
  }

  for (const std::string& doc_id : changed) {
    const records::source::SourceDocument* found = documents.find(doc_id);
    if (found == nullptr) continue;
    const records::source::SourceDocument& document = *found;
    touched.insert(doc_id);
    // The old claims go before the new ones come, and the keys of both are noted. A claim that
    // moves from one key to another therefore has both chains redone.
    remove_document_claims(doc_id, touched_keys);
    std::vector<ClaimPtr> claims;
    if (claims_from != nullptr) {
      // The claims the other store read from this very document, with their facts. A document
      // without claims gets no facts: the rules work them out when they ask for them.
      if (const auto* ids = claims_from->document_claims_.find(doc_id)) {
        for (const std::string& id : ids->second) {
          if (const auto* claim = claims_from->claims_by_id_.find(id))
            claims.push_back(claim->second);
        }
      }
      if (claims.empty()) {
        facts_.erase(doc_id);
      } else {
        // The document's claims share one facts object, so the first claim's stands for the
        // document. Storing that object and not a copy keeps the one address per version that the
        // context relies on.
        facts_.insert_or_assign({doc_id, claims.front()->facts});
      }
    } else {
      auto facts = std::make_shared<const DocumentFacts>(DocumentFacts::of(document));
      facts_.insert_or_assign({doc_id, facts});
      for (SemanticClaim& claim : extract_claims(document))
        claims.push_back(std::make_shared<const StoredClaim>(std::move(claim), facts));
    }
    // The id list and the lists per key are filled in this order, and first_claim expects a
    // document's ids to be canonical.
    std::stable_sort(claims.begin(), claims.end(), ClaimLess());
    std::map<ClaimKey, std::vector<ClaimPtr>> added_by_key;
    std::vector<std::string> ids;
    for (const ClaimPtr& claim : claims) {
      touched_keys.insert(claim->key);
      claims_by_id_.insert_or_assign({claim->claim.id, claim});
      claims_.insert_or_assign(claim);
      added_by_key[claim->key].push_back(claim);
      ids.push_back(claim->claim.id);
    }
    for (auto& [key, added] : added_by_key) {
      // A new list is merged and then put in place of the stored one, which copies of this store
      // may share. The added claims can fall anywhere among the others, hence the sort after the
      // append.
      std::vector<ClaimPtr> merged;
      if (const auto* entry = claims_by_key_.find(key)) merged = *entry->second;
      merged.insert(merged.end(), added.begin(), added.end());
      std::stable_sort(merged.begin(), merged.end(), ClaimLess());
      claims_by_key_.insert_or_assign(
          {key, std::make_shared<const std::vector<ClaimPtr>>(std::move(merged))});
    }
    document_claims_.insert_or_assign({doc_id, std::move(ids)});
    // The document may have gained, lost or changed its filter. A null from supersedes_filter
    // withdraws the old entry and adds none.
    set_explicit_supersedes(doc_id, supersedes_filter(document));
  }

  // Made after the claim tables have changed, as its remembered answers are meant for the new
  // documents and claims.
  const Context context(*this, &documents, {});

  // Explicit relations of the documents that changed, were removed, or name one that did.
  std::set<std::string, std::less<>> explicit_affected;
  for (const auto* ids : {&changed, &removed}) {
    for (const std::string& doc_id : *ids) {
      explicit_affected.insert(doc_id);
      // The pairs are sorted by named document, and the empty second part puts the start before
      // the first of them. If b and c name a, a change of a has all three looked at again.
      for (auto it = explicit_sources_.lower_bound(
               std::pair<std::string_view, std::string_view>(doc_id, std::string_view()));
           it != explicit_sources_.end() && it->first == doc_id; ++it)
        explicit_affected.insert(it->second);
    }
  }
  for (const std::string& doc_id : explicit_affected) {
    // Taken out before it is made again, so a relation that no longer holds is gone without a
    // further step.
    std::optional<std::pair<std::string, RelationPtr>> old = explicit_relations_.take(doc_id);
    std::optional<SemanticRelation> made;
    if (const records::source::SourceDocument* found = documents.find(doc_id))
      made = explicit_relation(*found, context);
    // An equal relation goes back as the same object and touches nobody, so it gives no cause to
    // work out a state again.
    if (old && made && *old->second == *made) {
      explicit_relations_.insert_or_assign(std::move(*old));
      continue;
    }
    // Both the lost and the new relation touch their two sides. When a document stops naming b and
    // names c, b has to be freed and c newly judged.
    if (old) {
      touched.insert(old->second->source_doc_id);
      touched.insert(old->second->target_doc_id);
    }
    if (made) {
      touched.insert(made->source_doc_id);
      touched.insert(made->target_doc_id);
      explicit_relations_.insert_or_assign(
          {doc_id, std::make_shared<const SemanticRelation>(std::move(*made))});
    }
  }

  // Chain relations of every claim key whose claims changed. The explicit block is kept apart
  // (explicit_relations_), so rebuilding a key never drops an explicit relation that shares an id
  // with one of its chain relations. Such a chain relation joins the first claims of the two
  // documents the explicit relation joins, so whenever the explicit relation comes or goes, one
  // of those documents changed or went, and the chain relation is made anew here, or goes.
  for (const ClaimKey& key : touched_keys)
    update_chain(key, context, touched);

  // States of every document whose relations may have changed.
  for (const std::string& doc_id : touched) {
    if (removed.contains(doc_id)) continue;
    // A relation can touch a document that is not among the documents. It gets no state, just as a
    // full build makes states for its given documents alone.
    if (!documents.contains(doc_id)) {
      erase_state(doc_id);
      continue;
    }
    const std::vector<const SemanticRelation*> relations = relations_of(doc_id);
    // The relations are read from the tables as the stages above left them. The store's own
    // settings have the same thresholds as the ones passed in, or the store would have been
    // rebuilt.
    set_state(doc_id, document_state_for(doc_id, relations, context, settings_));
  }
  return ok_status();
}

// Makes one key's chain again and carries just the difference over to the chain block, adding the
// documents of lost and new relations to the touched set.
void SemanticRelationStore::update_chain(const ClaimKey& key, const Context& context,
                                         std::set<std::string, std::less<>>& touched) {
  // Keeps the old relations alive to the end of the call, while their addresses are compared with
  // those of the new chain.
  std::shared_ptr<const KeyChain> old;
  if (const auto* entry = chain_relations_by_key_.find(key)) old = entry->second;
  ClaimList claims;
  if (const auto* entry = claims_by_key_.find(key); entry != nullptr && !entry->second->empty()) {
    claims = entry->second;
  } else {
    // Without claims the key goes. The empty span passed below then gives an empty chain, so the
    // old relations all count as lost.
    claims_by_key_.erase(key);
  }
  std::shared_ptr<const KeyChain> chain = context.chain(
      claims ? std::span<const ClaimPtr>(*claims) : std::span<const ClaimPtr>(), old.get());

  // Only the relations that came or went change the chain block and the states.
  std::vector<const SemanticRelation*> kept;
  // Addresses are enough to compare by, because Context::chain hands back the old object for an
  // unchanged link.
  kept.reserve(chain->links.size());
  for (const KeyChain::Link& link : chain->links)
    kept.push_back(link.entry.relation.get());
  std::sort(kept.begin(), kept.end());
  std::vector<const SemanticRelation*> had;
  if (old != nullptr) {
    had.reserve(old->links.size());
    for (const KeyChain::Link& link : old->links) {
      const SemanticRelation& relation = *link.entry.relation;
      had.push_back(&relation);
      if (std::binary_search(kept.begin(), kept.end(), &relation)) continue;
      touched.insert(relation.source_doc_id);
      touched.insert(relation.target_doc_id);
      // The explicit relations are the new ones by now and cannot tell whether this entry was in
      // the block before, so the erase is tried without asking them.
      chain_block_.erase(link.entry);
    }
    std::sort(had.begin(), had.end());
  }
  // With old relations r1 and r2 and new ones r2 and r3, r1 has left the block above, r3 enters it
  // now, and r2 touches nobody.
  for (const KeyChain::Link& link : chain->links) {
    const SemanticRelation& relation = *link.entry.relation;
    if (std::binary_search(had.begin(), had.end(), &relation)) continue;
    touched.insert(relation.source_doc_id);
    touched.insert(relation.target_doc_id);
    if (!is_explicit_id(relation)) chain_block_.insert_or_assign(link.entry);
  }
  if (chain->links.empty()) {
    chain_relations_by_key_.erase(key);
  } else {
    chain_relations_by_key_.insert_or_assign({key, std::move(chain)});
  }
}

// Takes the document's claims out of the four claim tables and notes their keys for update_chain.
// A document without an entry, such as a new one, is passed over.
void SemanticRelationStore::remove_document_claims(std::string_view doc_id,
                                                   std::set<ClaimKey>& touched_keys) {
  auto ids = document_claims_.take(doc_id);
  if (!ids) return;
  for (const std::string& id : ids->second) {
    auto entry = claims_by_id_.take(id);
    if (!entry) continue;
    // Held by this pointer because the tables drop theirs one after another while the claim and
    // its key are still needed.
    const ClaimPtr claim = std::move(entry->second);
    touched_keys.insert(claim->key);
    claims_.erase(claim);
    if (const auto* key_entry = claims_by_key_.find(claim->key)) {
      // The stored list may be shared with a copy of the store, so a copy is changed and put in
      // its place. A list that becomes empty stays until update_chain removes the key.
      auto list = std::make_shared<std::vector<ClaimPtr>>(*key_entry->second);
      std::erase(*list, claim);
      claims_by_key_.insert_or_assign({claim->key, std::move(list)});
    }
  }
}

// The state and the set of superseded ids are changed together, so that the set stays exactly the
// ids whose state is Superseded. An equal state writes nothing.
void SemanticRelationStore::set_state(const std::string& doc_id, DocumentSemanticState state) {
  if (const auto* entry = document_states_.find(doc_id); entry != nullptr && entry->second == state)
    return;
  if (state.status == SemanticStatus::Superseded) {
    superseded_.insert_or_assign(doc_id);
  } else {
    superseded_.erase(doc_id);
  }
  document_states_.insert_or_assign({doc_id, std::move(state)});
}

// Clears both tables for the same reason that set_state writes both.
void SemanticRelationStore::erase_state(std::string_view doc_id) {
  document_states_.erase(doc_id);
  superseded_.erase(doc_id);
}

// Keeps the two directions in step. The old target is needed to find the reversed pair, so the old
// entry is taken out first: when d changes from naming a to naming b, (a, d) goes and (b, d)
// comes. A null target stops after the removal.
void SemanticRelationStore::set_explicit_supersedes(const std::string& doc_id,
                                                    const std::string* target) {
  if (auto old = explicit_supersedes_.take(doc_id))
    explicit_sources_.erase(std::pair<std::string_view, std::string_view>(old->second, doc_id));
  if (target == nullptr) return;
  explicit_supersedes_.insert_or_assign({doc_id, *target});
  explicit_sources_.insert_or_assign({*target, doc_id});
}

// A source document has at most one explicit relation, so a single lookup finds the one candidate
// whose id can be compared.
bool SemanticRelationStore::is_explicit_id(const SemanticRelation& relation) const {
  const auto* entry = explicit_relations_.find(relation.source_doc_id);
  return entry != nullptr && entry->second->id == relation.id;
}

std::vector<const SemanticRelation*> SemanticRelationStore::relations_of(
    std::string_view doc_id) const {
  // A span of one element over the parameter itself, which lives as long as the call that reads
  // it.
  return relations_touching(std::span<const std::string_view>(&doc_id, 1));
}

// Reaches the relations through the documents' claims and their keys instead of scanning the
// blocks, so the work follows the documents asked for. The pointers returned belong to the store
// and are good until it changes.
std::vector<const SemanticRelation*> SemanticRelationStore::relations_touching(
    std::span<const std::string_view> doc_ids) const {
  // Explicit relations: the documents' own and those of the documents that name them.
  std::vector<const SemanticRelation*> explicit_part;
  // Chain relations: those of the claim keys of the documents' claims that touch them.
  std::vector<ChainEntry> chain_part;
  for (const std::string_view doc_id : doc_ids) {
    if (const auto* entry = explicit_relations_.find(doc_id))
      explicit_part.push_back(entry->second.get());
    // These pairs name the documents whose filter points at this one, including those whose filter
    // made no relation.
    for (auto it = explicit_sources_.lower_bound(
             std::pair<std::string_view, std::string_view>(doc_id, std::string_view()));
         it != explicit_sources_.end() && it->first == doc_id; ++it) {
      // The document's own relation was added above.
      if (it->second == doc_id) continue;
      const auto* entry = explicit_relations_.find(it->second);
      // Whoever names the document may have no relation at all, for instance when the scopes
      // differ, so the entry and its target are both tested.
      if (entry != nullptr && entry->second->target_doc_id == doc_id)
        explicit_part.push_back(entry->second.get());
    }

    const auto* ids = document_claims_.find(doc_id);
    if (ids == nullptr) continue;
    // Two claims of one document can share a key. Its chain is walked once, or its relations would
    // be collected once per claim.
    std::vector<const KeyChain*> chains_seen;
    for (const std::string& id : ids->second) {
      const auto* claim = claims_by_id_.find(id);
      if (claim == nullptr) continue;
      const auto* chain = chain_relations_by_key_.find(claim->second->key);
      if (chain == nullptr) continue;
      const KeyChain* key_chain = chain->second.get();
      if (std::find(chains_seen.begin(), chains_seen.end(), key_chain) != chains_seen.end())
        continue;
      chains_seen.push_back(key_chain);
      key_chain->for_each_of(doc_id, [&](const ChainEntry& entry) {
        if (!is_explicit_id(*entry.relation)) chain_part.push_back(entry);
      });
    }
  }
  std::sort(explicit_part.begin(), explicit_part.end(),
            [](const auto* a, const auto* b) { return explicit_relation_before(*a, *b); });
  // A relation between two of the documents is found from both ends.
  explicit_part.erase(std::unique(explicit_part.begin(), explicit_part.end()), explicit_part.end());
  std::sort(chain_part.begin(), chain_part.end(), ChainOrder());
  chain_part.erase(std::unique(chain_part.begin(), chain_part.end(),
                               [](const ChainEntry& a, const ChainEntry& b) {
                                 // Both ends lead to the same key's chain and so to the same
                                 // relation object, which makes the address enough to find a
                                 // repeat.
                                 return a.relation == b.relation;
                               }),
                   chain_part.end());

  // Explicit relations before chain relations: the canonical order in which document_state_for
  // expects its input.
  std::vector<const SemanticRelation*> out = std::move(explicit_part);
  for (const ChainEntry& entry : chain_part)
    out.push_back(entry.relation.get());
  return out;
}

// ---- reading ------------------------------------------------------------------------------------

SemanticRelationStore::QueryView SemanticRelationStore::query_view() const {
  // Copies the states and a flag that stands in for the relations, which the view does not carry.
  QueryView view;
  view.states.assign(document_states_.begin(), document_states_.end());
  view.holds_relation = holds_relation();
  return view;
}

SemanticRelationStore SemanticRelationStore::from_query_view(QueryView view) {
  // Stable, so that two states of one document keep their given order and the loop below can let
  // the later one replace the earlier.
  std::stable_sort(view.states.begin(), view.states.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of two states of one document the later stands, as when a state is set again.
  std::vector<std::pair<std::string, DocumentSemanticState>> states;
  states.reserve(view.states.size());
  for (auto& entry : view.states) {
    if (!states.empty() && states.back().first == entry.first) {
      states.back() = std::move(entry);
    } else {
      states.push_back(std::move(entry));
    }
  }
  // The superseded ids are not part of the view, so they are read off the states; these are
  // sorted, and the ids come out sorted too.
  std::vector<std::string> superseded;
  for (const auto& [doc_id, state] : states) {
    if (state.status == SemanticStatus::Superseded) superseded.push_back(doc_id);
  }
  SemanticRelationStore store;
  store.document_states_ = decltype(store.document_states_)::from_sorted(std::move(states));
  store.superseded_ = decltype(store.superseded_)::from_sorted(std::move(superseded));
  store.restored_relation_ = view.holds_relation;
  return store;
}

// Copies what saved_state_refs points at, so the result stays good after the store has changed or
// gone.
SemanticRelationStore::SavedState SemanticRelationStore::saved_state() const {
  const SavedStateRefs refs = saved_state_refs();
  SavedState state;
  state.view.holds_relation = refs.holds_relation;
  state.view.states.reserve(refs.states.size());
  for (const auto* entry : refs.states)
    state.view.states.push_back(*entry);
  state.claims.reserve(refs.claims.size());
  for (const SemanticClaim* claim : refs.claims)
    state.claims.push_back(*claim);
  state.explicit_relations.reserve(refs.explicit_relations.size());
  for (const SemanticRelation* relation : refs.explicit_relations)
    state.explicit_relations.push_back(*relation);
  state.chain_relations.reserve(refs.chain_relations.size());
  for (const SemanticRelation* relation : refs.chain_relations)
    state.chain_relations.push_back(*relation);
  state.built = refs.built;
  state.settings = refs.settings;
  state.facts.reserve(refs.facts.size());
  for (const SavedStateRefs::Facts& facts : refs.facts) {
    // Copied field by field because the content comes from the reference and not from the facts:
    // saved_facts may have put another text in its place. A field added to DocumentFacts has to be
    // added here as well.
    DocumentFacts own;
    own.scope = facts.facts->scope;
    own.memory = facts.facts->memory;
    own.correction_cue = facts.facts->correction_cue;
    own.reference = facts.facts->reference;
    own.named_value = facts.facts->named_value;
    own.normalized_content = std::string(facts.normalized_content);
    state.facts.emplace_back(*facts.doc_id, std::move(own));
  }
  state.explicit_supersedes.reserve(refs.explicit_supersedes.size());
  for (const auto* entry : refs.explicit_supersedes)
    state.explicit_supersedes.push_back(*entry);
  return state;
}

// The result points into this store and is good while the store is neither changed nor destroyed.
// A restored store hands out its flat lists, another one the contents of its tables, in the same
// order of blocks.
SemanticRelationStore::SavedStateRefs SemanticRelationStore::saved_state_refs() const {
  SavedStateRefs refs;
  refs.holds_relation = holds_relation();
  refs.built = built_;
  if (built_) refs.settings = settings_;
  // The parts gathered apart from each other, side by side.
  tbb::parallel_invoke(
      [&] {
        // The tasks run at the same time without a lock because no two of them write the same
        // member of refs. A part added later has to keep to that.
        refs.states.reserve(document_states_.size());
        for (const auto& entry : document_states_)
          refs.states.push_back(&entry);
      },
      [&] {
        if (restored_) {
          refs.claims.reserve(restored_->claims.size());
          for (const SemanticClaim& claim : restored_->claims)
            refs.claims.push_back(&claim);
          return;
        }
        refs.claims.reserve(claims_.size());
        for (const ClaimPtr& claim : claims_)
          refs.claims.push_back(&claim->claim);
      },
      [&] {
        if (restored_) {
          refs.explicit_relations.reserve(restored_->explicit_relations.size());
          for (const SemanticRelation& relation : restored_->explicit_relations)
            refs.explicit_relations.push_back(&relation);
          return;
        }
        refs.explicit_relations.reserve(explicit_relations_.size());
        for (const auto& [doc_id, relation] : explicit_relations_)
          refs.explicit_relations.push_back(relation.get());
      },
      [&] {
        if (restored_) {
          refs.chain_relations.reserve(restored_->chain_relations.size());
          for (const SemanticRelation& relation : restored_->chain_relations)
            refs.chain_relations.push_back(&relation);
          return;
        }
        refs.chain_relations.reserve(chain_block_.size());
        for (const ChainEntry& entry : chain_block_)
          refs.chain_relations.push_back(entry.relation.get());
      },
      [&] {
        // Facts and filter values serve to make the tables again, which is possible for a built
        // store alone.
        if (!built_) return;
        if (restored_) {
          refs.facts.reserve(restored_->facts.size());
          for (const auto& [doc_id, facts] : restored_->facts)
            refs.facts.push_back({&doc_id, &facts, facts.normalized_content});
          refs.explicit_supersedes.reserve(restored_->explicit_supersedes.size());
          for (const auto& entry : restored_->explicit_supersedes)
            refs.explicit_supersedes.push_back(&entry);
          return;
        }
        refs.explicit_supersedes.reserve(explicit_supersedes_.size());
        for (const auto& entry : explicit_supersedes_)
          refs.explicit_supersedes.push_back(&entry);
        refs.facts = saved_facts();
      });
  return refs;
}

std::vector<SemanticRelationStore::SavedStateRefs::Facts> SemanticRelationStore::saved_facts()
    const {
  // The facts of the documents with claims, as their claims hold them. The normalised content
  // is read only of a document with one claim, and only to learn whether it says nothing but
  // that claim's sentence: that sentence's form is kept when it does, a text no sentence
  // normalises to when it does not.
  struct Source {
    const std::string* doc_id;
    const StoredClaim* first;
    bool alone;
  };
  // Gathered one after another first, so that the comparisons can then run in parallel by index.
  std::vector<Source> sources;
  for (const auto& [doc_id, ids] : document_claims_) {
    if (ids.empty()) continue;
    const auto* first = claims_by_id_.find(ids.front());
    if (first == nullptr) continue;
    sources.push_back({&doc_id, first->second.get(), ids.size() == 1});
  }
  // Sized up front so that the iterations write to separate places. The results keep the order of
  // the sources, whichever thread finishes first.
  std::vector<SavedStateRefs::Facts> facts(sources.size());
  tbb::parallel_for(size_t{0}, sources.size(), [&](size_t i) {
    const Source& source = sources[i];
    const DocumentFacts& own = *source.first->facts;
    // The count is tested first, so the sentence is not normalised for a document with several
    // claims. Such a document gets the placeholder text, which changes nothing:
    // says_only_the_target refuses it by its count of claims.
    const bool keeps =
        source.alone && own.normalized_content == normalize(source.first->claim.sentence);
    facts[i] = {source.doc_id, &own,
                keeps ? std::string_view(own.normalized_content) : kNoSentence};
  });
  return facts;
}

// Takes the saved lists as they are and indexes them by document. No rule runs while loading; the
// tables are made later, when an update or a table query needs them.
SemanticRelationStore SemanticRelationStore::from_saved_state(SavedState state) {
  SemanticRelationStore store = from_query_view(std::move(state.view));
  // With nothing but states there is nothing to restore. A built state goes on even without
  // claims, because its tables can still be made and updated in place.
  if (!state.built && state.claims.empty() && state.explicit_relations.empty() &&
      state.chain_relations.empty())
    return store;
  auto restored = std::make_shared<Restored>();
  restored->claims = std::move(state.claims);
  restored->explicit_relations = std::move(state.explicit_relations);
  restored->chain_relations = std::move(state.chain_relations);
  restored->facts = std::move(state.facts);
  restored->explicit_supersedes = std::move(state.explicit_supersedes);
  restored->claims_by_document.reserve(restored->claims.size());
  // The lists have been moved to their final place by now, which matters because the views point
  // at strings inside them.
  for (uint32_t i = 0; i < restored->claims.size(); ++i)
    restored->claims_by_document.emplace_back(restored->claims[i].doc_id, i);
  const size_t relation_count =
      restored->explicit_relations.size() + restored->chain_relations.size();
  restored->relations_by_document.reserve(2 * relation_count);
  // One run of indexes goes through both blocks, explicit first, so that sorting positions also
  // puts the relations in their saved order.
  for (uint32_t i = 0; i < relation_count; ++i) {
    const SemanticRelation& relation = restored->relation(i);
    restored->relations_by_document.emplace_back(relation.source_doc_id, i);
    if (relation.target_doc_id != relation.source_doc_id)
      restored->relations_by_document.emplace_back(relation.target_doc_id, i);
  }
  std::sort(restored->claims_by_document.begin(), restored->claims_by_document.end());
  std::sort(restored->relations_by_document.begin(), restored->relations_by_document.end());

  // The tables can be made only from a state that holds them whole: facts and "supersedes_id"
  // values by distinct doc ids, facts for every claim's document, and at most one explicit
  // relation per source document, in explicit order. Otherwise the first update builds anew.
  const auto distinct = [](const auto& list) {
    return std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) {
             return !(a.first < b.first);
           }) == list.end();
  };
  bool whole = state.built && distinct(restored->facts) && distinct(restored->explicit_supersedes);
  // The search in materialize uses the facts it finds without a test, so a claim whose document
  // has none must be caught here.
  for (size_t i = 0; whole && i < restored->claims_by_document.size(); ++i) {
    const std::string_view doc_id = restored->claims_by_document[i].first;
    const auto it = std::partition_point(restored->facts.begin(), restored->facts.end(),
                                         [&](const auto& entry) { return entry.first < doc_id; });
    whole = it != restored->facts.end() && it->first == doc_id;
  }
  // Neighbours with equal source ids fail as well, since the table of explicit relations is keyed
  // by source document.
  for (size_t i = 1; whole && i < restored->explicit_relations.size(); ++i) {
    const SemanticRelation& before = restored->explicit_relations[i - 1];
    const SemanticRelation& after = restored->explicit_relations[i];
    whole = before.source_doc_id < after.source_doc_id;
  }
  // A state that is not whole still answers from its lists. Leaving built_ false is what sends its
  // first update to a full build.
  store.built_ = whole;
  if (whole) store.settings_ = state.settings;
  store.restored_ = std::move(restored);
  return store;
}

// Turns the restored lists into tables, and requires a built store that has such lists. Passing
// false stops after the facts and claims.
void SemanticRelationStore::materialize(bool whole) {
  // The local pointer keeps the lists alive while they are read. Copies of this store may share
  // them, so their contents are copied below and not moved out.
  const std::shared_ptr<const Restored> restored = std::move(restored_);
  restored_.reset();
  restored_relation_ = false;
  const Restored& r = *restored;

  std::vector<std::pair<std::string, FactsPtr>> facts;
  facts.reserve(r.facts.size());
  for (const auto& [doc_id, document_facts] : r.facts)
    facts.emplace_back(doc_id, std::make_shared<const DocumentFacts>(document_facts));
  std::vector<ClaimPtr> claims;
  claims.reserve(r.claims.size());
  for (const SemanticClaim& claim : r.claims) {
    // The facts are in doc id order and cover the document of each claim, as from_saved_state has
    // checked, so this search finds its entry. Claims of one document get the same facts object,
    // as in a build.
    const auto it = std::partition_point(
        facts.begin(), facts.end(), [&](const auto& entry) { return entry.first < claim.doc_id; });
    claims.push_back(std::make_shared<const StoredClaim>(claim, it->second));
  }
  // Given away after the claims have taken their pointers from it.
  facts_ = decltype(facts_)::from_sorted(std::move(facts));
  std::map<ClaimKey, std::vector<ClaimPtr>> claims_by_key = set_claims(std::move(claims));
  if (!whole) return;

  // The reversed pairs are not saved. They are made from these pairs and sorted by the named
  // document.
  std::vector<std::pair<std::string, std::string>> supersedes = r.explicit_supersedes;
  std::vector<std::pair<std::string, std::string>> sources;
  sources.reserve(supersedes.size());
  for (const auto& [doc_id, target] : supersedes)
    sources.emplace_back(target, doc_id);
  std::sort(sources.begin(), sources.end());
  explicit_supersedes_ = decltype(explicit_supersedes_)::from_sorted(std::move(supersedes));
  explicit_sources_ = decltype(explicit_sources_)::from_sorted(std::move(sources));
  std::vector<std::pair<std::string, RelationPtr>> explicit_relations;
  explicit_relations.reserve(r.explicit_relations.size());
  // The source ids were checked to ascend strictly, so the list can go to its table without a
  // sort.
  for (const SemanticRelation& relation : r.explicit_relations)
    explicit_relations.emplace_back(relation.source_doc_id,
                                    std::make_shared<const SemanticRelation>(relation));
  explicit_relations_ = decltype(explicit_relations_)::from_sorted(std::move(explicit_relations));

  // The chains are made again from the claims as a build makes them: every claim's document was
  // known when the state was saved, and the links read nothing but the claims and their facts.
  const Context context(*this, nullptr, {});
  set_chains(std::move(claims_by_key), context);
}

// Leaves this store as it is, so the const readers below can use it. The tables are made again on
// each call for a restored store, so a caller that wants several of them does better to keep one
// such copy and ask that.
SemanticRelationStore SemanticRelationStore::materialized() const {
  SemanticRelationStore copy = *this;
  if (copy.restored_ && copy.built_) copy.materialize();
  return copy;
}

// An unknown document gets a default state and no error. States are in their table even in a
// restored store, so there is no second path.
DocumentSemanticState SemanticRelationStore::document_state(std::string_view doc_id) const {
  const auto* entry = document_states_.find(doc_id);
  return entry == nullptr ? DocumentSemanticState() : entry->second;
}

// The views point at ids the store holds and are good until its superseded set changes.
std::vector<std::string_view> SemanticRelationStore::superseded_document_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(superseded_.size());
  for (const std::string& id : superseded_)
    ids.push_back(id);
  return ids;
}

// Gives a claim once, in the store's order, however often and in whatever order the documents are
// named.
std::vector<SemanticClaim> SemanticRelationStore::claims_of_documents(
    std::span<const std::string> doc_ids) const {
  if (restored_) {
    std::vector<SemanticClaim> out;
    for (const uint32_t i : Restored::positions(restored_->claims_by_document, doc_ids))
      out.push_back(restored_->claims[i]);
    return out;
  }
  std::vector<ClaimPtr> found;
  for (const std::string& doc_id : doc_ids) {
    const auto* ids = document_claims_.find(doc_id);
    if (ids == nullptr) continue;
    for (const std::string& id : ids->second) {
      if (const auto* claim = claims_by_id_.find(id)) found.push_back(claim->second);
    }
  }
  // An id given twice brings in the same claim pointers twice. The canonical order puts them side
  // by side, where unique can drop them.
  std::sort(found.begin(), found.end(), ClaimLess());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<SemanticClaim> out;
  out.reserve(found.size());
  for (const ClaimPtr& claim : found)
    out.push_back(claim->claim);
  return out;
}

std::vector<SemanticRelation> SemanticRelationStore::relations_of_documents(
    std::span<const std::string> doc_ids) const {
  if (restored_) {
    std::vector<SemanticRelation> out;
    for (const uint32_t i : Restored::positions(restored_->relations_by_document, doc_ids))
      out.push_back(restored_->relation(i));
    return out;
  }
  // The views borrow the caller's strings, which outlast the call.
  const std::vector<std::string_view> views(doc_ids.begin(), doc_ids.end());
  std::vector<SemanticRelation> out;
  for (const SemanticRelation* relation : relations_touching(views))
    out.push_back(*relation);
  return out;
}

std::vector<SemanticClaim> SemanticRelationStore::claims() const {
  if (restored_) return restored_->claims;
  std::vector<SemanticClaim> out;
  out.reserve(claims_.size());
  for (const ClaimPtr& claim : claims_)
    out.push_back(claim->claim);
  return out;
}

// The explicit block comes first and the chain block second, whichever form the store is in.
std::vector<SemanticRelation> SemanticRelationStore::relations() const {
  if (restored_) {
    std::vector<SemanticRelation> out = restored_->explicit_relations;
    out.insert(out.end(), restored_->chain_relations.begin(), restored_->chain_relations.end());
    return out;
  }
  std::vector<SemanticRelation> out;
  out.reserve(explicit_relations_.size() + chain_block_.size());
  for (const auto& [doc_id, relation] : explicit_relations_)
    out.push_back(*relation);
  for (const ChainEntry& entry : chain_block_)
    out.push_back(*entry.relation);
  return out;
}

std::vector<SemanticRelation> SemanticRelationStore::explicit_relations() const {
  if (restored_) return restored_->explicit_relations;
  std::vector<SemanticRelation> out;
  out.reserve(explicit_relations_.size());
  for (const auto& [doc_id, relation] : explicit_relations_)
    out.push_back(*relation);
  return out;
}

std::map<std::string, DocumentSemanticState> SemanticRelationStore::document_states() const {
  return {document_states_.begin(), document_states_.end()};
}

// The flat lists hold no table by id, so a restored store that is built answers through a copy
// with tables. That copy has no restored lists left, so the call does not repeat. Without built_
// the tables stay empty, and so does the result.
std::map<std::string, SemanticClaim> SemanticRelationStore::claims_by_id() const {
  if (restored_ && built_) return materialized().claims_by_id();
  std::map<std::string, SemanticClaim> out;
  for (const auto& [id, claim] : claims_by_id_)
    out.emplace(id, claim->claim);
  return out;
}

std::map<std::string, std::vector<std::string>> SemanticRelationStore::document_claims() const {
  if (restored_ && built_) return materialized().document_claims();
  return {document_claims_.begin(), document_claims_.end()};
}

// The ids of a key are listed in the canonical order of its claims, not sorted by id.
std::map<ClaimKey, std::vector<std::string>> SemanticRelationStore::claims_by_key() const {
  if (restored_ && built_) return materialized().claims_by_key();
  std::map<ClaimKey, std::vector<std::string>> out;
  for (const auto& [key, claims] : claims_by_key_) {
    std::vector<std::string>& ids = out[key];
    for (const ClaimPtr& claim : *claims)
      ids.push_back(claim->claim.id);
  }
  return out;
}

std::map<ClaimKey, std::vector<SemanticRelation>> SemanticRelationStore::chain_relations_by_key()
    const {
  if (restored_ && built_) return materialized().chain_relations_by_key();
  // Read from the chains and not from the chain block, so relations that share an id with an
  // explicit one are included.
  std::map<ClaimKey, std::vector<SemanticRelation>> out;
  for (const auto& [key, chain] : chain_relations_by_key_) {
    std::vector<SemanticRelation>& relations = out[key];
    for (const KeyChain::Link& link : chain->links)
      relations.push_back(*link.entry.relation);
  }
  return out;
}

// Includes filters that made no relation, for instance one that names an unknown document.
std::map<std::string, std::string> SemanticRelationStore::explicit_supersedes() const {
  if (restored_ && built_) return materialized().explicit_supersedes();
  return {explicit_supersedes_.begin(), explicit_supersedes_.end()};
}

}  // namespace kelvarin::facts::semantic_relations
