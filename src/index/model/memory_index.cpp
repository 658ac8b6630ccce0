#include "index/model/memory_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "index/helpers.hpp"
#include "index/memory_build.hpp"
#include "index/model/doc_dates.hpp"
#include "index/model/global_stats.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index_tables.hpp"
#include "index/model/semantic_aggregate.hpp"
#include "records/document.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::model {

namespace {

constexpr float kImportantTermWeight = 0.8f;
constexpr float kContentTokenWeight = 0.4f;
constexpr float kEntityWeight = 0.9f;
constexpr uint64_t kDocPostingLimit = 500;

// Of records sharing a doc_id, only the last survives, at its own position.
std::vector<records::DocRecord> keep_last_of_each_id(std::vector<records::DocRecord> records) {
  std::unordered_set<std::string_view> seen;  // views of the ids, which stay put here
  seen.reserve(records.size());
  std::vector<bool> keep(records.size(), false);
  bool any_dropped = false;
  for (size_t i = records.size(); i-- > 0;) {
    keep[i] = seen.insert(records[i].doc_id).second;
    any_dropped = any_dropped || !keep[i];
  }
  if (!any_dropped) return records;
  std::vector<records::DocRecord> kept;
  kept.reserve(seen.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(records[i]));
  }
  return kept;
}

// The number of a lexicon key, adding it (with an empty posting list) when new.
uint32_t lexicon_number(TextMap<uint32_t>& lexicon,
                        std::vector<std::vector<ChunkPosting>>& postings, std::string_view key) {
  if (auto it = lexicon.find(key); it != lexicon.end()) return it->second;
  const auto number = static_cast<uint32_t>(postings.size());
  postings.emplace_back();
  lexicon.emplace(std::string(key), number);
  return number;
}

// Lexicon keys by number; a number without a key (never in a valid core) stays null.
std::vector<const std::string*> keys_by_number(const TextMap<uint32_t>& lexicon, size_t count) {
  std::vector<const std::string*> keys(count, nullptr);
  for (const auto& [key, number] : lexicon) {
    if (number < count && (keys[number] == nullptr || key < *keys[number])) keys[number] = &key;
  }
  return keys;
}

void add_filters(TextMap<TextMap<query::DocBitmap>>& bitmaps, const records::DocRecord& record,
                 uint32_t n) {
  for (const auto& [key, value] : record.filters)
    bitmaps[key][value].add(n);
  if (record.group_id) bitmaps["group_id"][*record.group_id].add(n);
}

DocRerankValues doc_helper_values(const records::DocRecord& record) {
  DocRerankValues v;
  auto [text, tokens] = helpers::build_doc_rerank_cache(record);
  v.has_number = helpers::contains_number_like(text);
  v.tokens = std::move(tokens);
  v.routing_text = helpers::build_doc_routing_text(record);
  return v;
}

// The full-text index of the documents, made from `base` with the documents `changed` names
// analysed again when there is a base (see build_index_lexical).
void build_and_attach_lexical(MemoryIndexTables& index, const MemoryIndexOptions& options,
                              const LexicalIndex* base = nullptr,
                              const std::set<std::string>* changed = nullptr) {
  if (options.lexical_build == LexicalBuild::kSkip) return;
  std::vector<const records::DocRecord*> sorted;
  sorted.reserve(index.heavy->docs.size());
  for (const auto& [id, record] : index.heavy->docs.entries())
    sorted.push_back(&record);
  std::sort(sorted.begin(), sorted.end(),
            [](const records::DocRecord* a, const records::DocRecord* b) {
              return a->doc_id < b->doc_id;
            });
  index.lexical = build_index_lexical(sorted, options, base, changed);
}

void fill_scoring_tokens(MemoryIndexTables& index) {
  memory_build::DocScoringTokens tokens = memory_build::build_doc_scoring_tokens(
      index.heavy->docs, index.doc_id_to_u32, index.doc_u32_to_id.size(), index.index_claim_tokens);
  index.doc_topic_tokens = TextLists::from_lists(tokens.topic_tokens);
  index.doc_type_tokens = TextLists::from_lists(tokens.type_tokens);
  index.doc_claim_tokens = std::move(tokens.claim_tokens);
}

// The entity keys of every document, as the rerank values are made (load_prepared): by number
// when every record sits under its own number, else by each record's number.
void fill_entity_keys(MemoryIndexTables& index, bool numbered_by_own_id) {
  std::vector<std::vector<std::string>> keys(index.doc_u32_to_id.size());
  if (numbered_by_own_id) {
    tbb::parallel_for(size_t{0}, keys.size(), [&](size_t n) {
      auto number = index.doc_id_to_u32.find(index.doc_u32_to_id[n]);
      if (number == index.doc_id_to_u32.end() || number->second != n) return;
      if (const records::DocRecord* record = index.heavy->docs.find(index.doc_u32_to_id[n]))
        keys[n] = helpers::normalized_entity_keys(record->key_entities);
    });
  } else {
    for (const auto& [id, record] : index.heavy->docs.map()) {
      auto number = index.doc_id_to_u32.find(id);
      if (number != index.doc_id_to_u32.end())
        keys[number->second] = helpers::normalized_entity_keys(record.key_entities);
    }
  }
  index.doc_entity_keys = TextLists::from_lists(keys);
}

// The per-document fields of every number, from the record its id names (as record() finds it).
void fill_doc_fields(MemoryIndexTables& index) {
  const size_t count = index.doc_u32_to_id.size();
  std::vector<std::string_view> sources(count);
  std::vector<std::vector<std::string_view>> groups(count), topics(count), types(count);
  for (uint32_t n = 0; n < count; ++n) {
    const records::DocRecord* record = index.heavy->docs.find(index.doc_u32_to_id[n]);
    if (record == nullptr) continue;
    sources[n] = record->source;
    if (record->group_id) groups[n].push_back(*record->group_id);
    if (record->probable_topic) topics[n].push_back(*record->probable_topic);
    if (record->doc_type_guess) types[n].push_back(*record->doc_type_guess);
  }
  index.doc_sources = TextTable::from_texts(sources);
  index.doc_group_ids = TextLists::from_lists(groups);
  index.doc_topics = TextLists::from_lists(topics);
  index.doc_types = TextLists::from_lists(types);
}

// The date of every numbered document that has a record (index/model/doc_dates.hpp).
void fill_doc_dates(MemoryIndexTables& index) {
  index.doc_dates.assign(index.doc_u32_to_id.size(), std::nullopt);
  for (size_t n = 0; n < index.doc_u32_to_id.size(); ++n) {
    if (const records::DocRecord* record = index.heavy->docs.find(index.doc_u32_to_id[n]))
      index.doc_dates[n] = document_date(*record);
  }
}

// Registers one chunk row (no postings).
uint32_t register_chunk_row(MemoryIndexTables& index, uint32_t n, const std::string& chunk_id,
                            uint64_t start_line, uint64_t end_line) {
  const auto m = static_cast<uint32_t>(index.chunks.size());
  index.chunk_id_to_u32.insert_or_assign(chunk_id, m);
  index.chunks.push_back(ChunkMeta{n, chunk_id, start_line, end_line});
  index.doc_to_chunks[n].push_back(m);
  index.chunk_terms.emplace_back();
  index.chunk_entities.emplace_back();
  return m;
}

// A chunk's index keys, which depend on the chunk alone: its important terms' keys, its content
// tokens and its entities' keys, each in the chunk's order (empty keys left out).
struct ChunkKeys {
  std::vector<std::string> important_terms;
  std::vector<std::string> content_tokens;
  std::vector<std::string> entities;
  // For a chunk read back from an earlier index, instead of the terms and tokens: its whole row
  // there, the important terms' keys and then the content tokens, as numbers, and how many of
  // them are important terms.
  std::span<const uint32_t> earlier_content;
  uint32_t earlier_important = 0;
  bool earlier_row = false;
};

// A trie of keys by number (none null), inserted in number order.
LexiconTrie trie_of_keys(std::span<const std::string* const> keys) {
  std::vector<std::pair<std::string, uint32_t>> keyed;
  keyed.reserve(keys.size());
  for (size_t n = 0; n < keys.size(); ++n)
    keyed.emplace_back(*keys[n], static_cast<uint32_t>(n));
  return LexiconTrie::from_entries(std::move(keyed));
}

// A trie of a lexicon, its keys inserted in number order, so that a built and a loaded index hold
// identical tries whatever the hash order of their lexicons.
LexiconTrie trie_of_lexicon(const TextMap<uint32_t>& lexicon) {
  std::vector<std::pair<uint32_t, const std::string*>> entries;
  entries.reserve(lexicon.size());
  for (const auto& [key, id] : lexicon)
    entries.emplace_back(id, &key);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  std::vector<std::pair<std::string, uint32_t>> keyed;
  keyed.reserve(entries.size());
  for (const auto& [id, key] : entries)
    keyed.emplace_back(*key, id);
  return LexiconTrie::from_entries(std::move(keyed));
}

// The term numbering of a build that reads chunks back from an earlier index. A key gets one
// working number: an earlier term its number there, a key the earlier index lacks the next one
// after those. The rows are numbered by first occurrence over the working numbers, so that an
// earlier term costs an array read and no hashing; the lexicon is then made from the keys in
// number order, the same insertions the build makes, away from the passes that wait for the rows.
class TermNumbering {
 public:
  TermNumbering(const TextMap<uint32_t>& earlier_lexicon, std::vector<const std::string*> keys)
      : earlier_lexicon_(earlier_lexicon),
        earlier_keys_(std::move(keys)),
        numbers_(earlier_keys_.size(), kUnknown) {}

  std::span<const std::string* const> earlier_keys() const { return earlier_keys_; }

  // The number of earlier term `earlier` (whose key is known) in the index being built.
  uint32_t earlier(uint32_t earlier) { return number_of(earlier); }
  // The number of `key` in the index being built.
  uint32_t key(std::string_view key) {
    if (auto it = earlier_lexicon_.find(key); it != earlier_lexicon_.end()) {
      const uint32_t e = it->second;
      if (e < earlier_keys_.size() && earlier_keys_[e] != nullptr && *earlier_keys_[e] == key)
        return number_of(e);
    }
    auto [it, added] = fresh_.try_emplace(std::string(key), 0);
    if (added) {
      it->second = static_cast<uint32_t>(numbers_.size());
      numbers_.push_back(kUnknown);
      fresh_keys_.push_back(&it->first);
    }
    return number_of(it->second);
  }

  // The keys by number in the index being built (pointing into the earlier index and into this).
  const std::vector<const std::string*>& keys_by_number() const { return by_number_; }
  // The number of earlier term `earlier` in the index being built, if it has one.
  std::optional<uint32_t> number_of_earlier(uint32_t earlier) const {
    if (earlier >= earlier_keys_.size() || numbers_[earlier] == kUnknown) return std::nullopt;
    return numbers_[earlier];
  }
  // The keys the earlier index lacks, with their numbers in the index being built.
  std::vector<std::pair<const std::string*, uint32_t>> fresh_numbers() const {
    std::vector<std::pair<const std::string*, uint32_t>> out;
    out.reserve(fresh_keys_.size());
    for (size_t k = 0; k < fresh_keys_.size(); ++k) {
      const uint32_t number = numbers_[earlier_keys_.size() + k];
      if (number != kUnknown) out.emplace_back(fresh_keys_[k], number);
    }
    return out;
  }

 private:
  static constexpr uint32_t kUnknown = UINT32_MAX;

  uint32_t number_of(uint32_t working) {
    uint32_t& number = numbers_[working];
    if (number == kUnknown) {
      number = static_cast<uint32_t>(by_number_.size());
      by_number_.push_back(working < earlier_keys_.size()
                               ? earlier_keys_[working]
                               : fresh_keys_[working - earlier_keys_.size()]);
    }
    return number;
  }

  const TextMap<uint32_t>& earlier_lexicon_;
  std::vector<const std::string*> earlier_keys_;  // by earlier number
  TextMap<uint32_t> fresh_;                       // key to working number
  std::vector<const std::string*> fresh_keys_;    // by working number past the earlier ones
  std::vector<uint32_t> numbers_;                 // by working number
  std::vector<const std::string*> by_number_;     // by number in the index being built
};

// The term trie of a build numbered by `numbering`, made from the earlier index's trie: its keys
// that the build keeps, renumbered, merged with the keys it lacked, in the trie's order. None when
// the earlier trie is not the one of the earlier lexicon's keys, in their order.
std::optional<LexiconTrie> renumbered_term_trie(const LexiconTrie& earlier,
                                                const TermNumbering& numbering) {
  const std::span<const std::string* const> earlier_keys = numbering.earlier_keys();
  if (earlier.size() != earlier_keys.size()) return std::nullopt;
  std::vector<std::pair<const std::string*, uint32_t>> fresh = numbering.fresh_numbers();
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return compare_by_character(*a.first, *b.first) < 0;
  });
  const TextTable& keys = earlier.keys();
  const std::span<const uint32_t> ids = earlier.ids();
  std::vector<std::string_view> merged_keys;
  auto merged_ids = std::make_shared<std::vector<uint32_t>>();
  merged_keys.reserve(numbering.keys_by_number().size());
  merged_ids->reserve(numbering.keys_by_number().size());
  size_t f = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    const uint32_t e = ids[i];
    if (e >= earlier_keys.size() || earlier_keys[e] == nullptr || *earlier_keys[e] != key)
      return std::nullopt;
    const std::optional<uint32_t> number = numbering.number_of_earlier(e);
    if (!number) continue;
    for (; f < fresh.size() && compare_by_character(*fresh[f].first, key) < 0; ++f) {
      merged_keys.push_back(*fresh[f].first);
      merged_ids->push_back(fresh[f].second);
    }
    merged_keys.push_back(key);
    merged_ids->push_back(*number);
  }
  for (; f < fresh.size(); ++f) {
    merged_keys.push_back(*fresh[f].first);
    merged_ids->push_back(fresh[f].second);
  }
  if (merged_ids->size() != numbering.keys_by_number().size()) return std::nullopt;
  const std::span<const uint32_t> merged(*merged_ids);
  return LexiconTrie::from_sorted(TextTable::from_texts(merged_keys), merged, merged_ids);
}

ChunkKeys chunk_keys(const records::SectionChunk& chunk) {
  ChunkKeys keys;
  auto add_normalized = [](std::vector<std::string>& out, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      std::string key = text::query_expansion::normalize_for_index(text);
      if (!key.empty()) out.push_back(std::move(key));
    }
  };
  add_normalized(keys.important_terms, chunk.important_terms);
  keys.content_tokens = text::tokenizer::tokenize(chunk.content, false);
  add_normalized(keys.entities, chunk.key_entities);
  return keys;
}

// How many of chunk `m`'s first row entries the earlier index posted as important terms: the
// entries up to the first posted with the content weight. A term's postings are in chunk order
// and, within a chunk, in the row's order, so the posting of row entry `k` is found by the chunk
// and by how often the term came before it in the row. None when a posting is not where the
// build puts it.
std::optional<uint32_t> earlier_important_count(const MemoryIndexTables& previous, uint32_t m,
                                                std::span<const uint32_t> row) {
  for (size_t k = 0; k < row.size(); ++k) {
    const uint32_t t = row[k];
    if (t >= previous.term_postings_chunk.size()) return std::nullopt;
    const std::vector<ChunkPosting>& list = previous.term_postings_chunk[t];
    const auto first =
        std::lower_bound(list.begin(), list.end(), m,
                         [](const ChunkPosting& p, uint32_t chunk) { return p.first < chunk; });
    const auto at = static_cast<size_t>(first - list.begin()) +
                    static_cast<size_t>(std::count(row.begin(), row.begin() + k, t));
    if (at >= list.size() || list[at].first != m) return std::nullopt;
    if (std::bit_cast<uint32_t>(list[at].second) == std::bit_cast<uint32_t>(kContentTokenWeight)) {
      return static_cast<uint32_t>(k);
    }
    if (std::bit_cast<uint32_t>(list[at].second) != std::bit_cast<uint32_t>(kImportantTermWeight)) {
      return std::nullopt;
    }
  }
  return static_cast<uint32_t>(row.size());
}

// The keys of `record`'s chunks as the earlier index registered them for its document `n`, or
// none when that document's chunks do not line up with the record's. The record is unchanged
// since that index was built, so each chunk's keys are read back from it instead of being worked
// out again: its row (the important terms' keys, which register_chunk posts first, and then the
// content tokens) as the earlier index's numbers, how many of them are important terms, and its
// entities' keys.
std::optional<std::vector<ChunkKeys>> earlier_chunk_keys(
    const records::DocRecord& record, const MemoryIndexTables& previous, uint32_t n,
    std::span<const std::string* const> term_keys,
    std::span<const std::string* const> entity_keys) {
  const std::vector<uint32_t>& rows = previous.doc_to_chunks[n];
  if (rows.size() != record.section_chunks.size()) return std::nullopt;
  std::vector<ChunkKeys> out(rows.size());
  for (size_t c = 0; c < rows.size(); ++c) {
    const records::SectionChunk& chunk = record.section_chunks[c];
    const uint32_t m = rows[c];
    if (m >= previous.chunks.size() || m >= previous.chunk_terms.size() ||
        m >= previous.chunk_entities.size() || previous.chunks[m].chunk_id != chunk.chunk_id) {
      return std::nullopt;
    }
    ChunkKeys& keys = out[c];
    const std::vector<uint32_t>& terms = previous.chunk_terms[m];
    for (const uint32_t t : terms) {
      if (t >= term_keys.size() || term_keys[t] == nullptr) return std::nullopt;
    }
    const std::optional<uint32_t> important = earlier_important_count(previous, m, terms);
    if (!important) return std::nullopt;
    const std::vector<uint32_t>& entities = previous.chunk_entities[m];
    keys.entities.reserve(entities.size());
    for (const uint32_t e : entities) {
      if (e >= entity_keys.size() || entity_keys[e] == nullptr) return std::nullopt;
      keys.entities.push_back(*entity_keys[e]);
    }
    keys.earlier_content = std::span<const uint32_t>(terms);
    keys.earlier_important = *important;
    keys.earlier_row = true;
  }
  return out;
}

// A chunk's postings, registered in chunk order: important terms (key form) 0.8, content tokens
// (unstemmed, as they come) 0.4 in the term tables, key entities (key form) 0.9 in the entity
// tables. Nothing is merged. The two halves touch tables of their own, so they may run side by
// side, each over the chunks in order.
//
// The terms are numbered first: a chunk's row gets its terms' numbers, important terms first
// (their count is returned), new terms taking the next number.
//
// With `numbering` (a build reading chunks back from an earlier index) the numbers are its own
// and the lexicon and the posting lists are left for later; else new keys go into the lexicon.
uint32_t number_chunk_terms(MemoryIndexTables& index, uint32_t m, const ChunkKeys& keys,
                            TermNumbering* numbering) {
  std::vector<uint32_t>& row = index.chunk_terms[m];
  if (keys.earlier_row) {
    // The important terms are the row's first numbers: numbered by the same keys, in order.
    row.reserve(keys.earlier_content.size());
    for (const uint32_t t : keys.earlier_content)
      row.push_back(numbering->earlier(t));
    return keys.earlier_important;
  }
  row.reserve(keys.important_terms.size() + keys.content_tokens.size());
  auto number = [&](std::string_view key) {
    if (numbering != nullptr) return numbering->key(key);
    return lexicon_number(index.term_lexicon, index.term_postings_chunk, key);
  };
  for (const auto& key : keys.important_terms)
    row.push_back(number(key));
  for (const auto& token : keys.content_tokens)
    row.push_back(number(token));
  return static_cast<uint32_t>(keys.important_terms.size());
}

// Then every term's postings from the chunks' rows, in chunk order and, within a chunk, in the
// row's order (as posting while numbering would give them). The rows are cut into blocks of about
// equal numbers of postings, each counted and then written by a thread of its own: a block's
// postings of a term go after those of the blocks before it, so each list is in the one order.
void fill_term_postings(MemoryIndexTables& index, const std::vector<uint32_t>& important) {
  std::vector<std::vector<ChunkPosting>>& postings = index.term_postings_chunk;
  const std::vector<std::vector<uint32_t>>& rows = index.chunk_terms;
  const size_t terms = postings.size();
  uint64_t total = 0;
  for (const std::vector<uint32_t>& row : rows)
    total += row.size();
  const size_t parts = std::max<size_t>(
      1, std::min<size_t>(static_cast<size_t>(tbb::this_task_arena::max_concurrency()),
                          static_cast<size_t>(total / 65536)));
  std::vector<size_t> bounds{0};  // by block: its first row
  uint64_t running = 0;
  for (size_t m = 0; m < rows.size(); ++m) {
    if (running * parts >= total * bounds.size() && bounds.size() < parts) bounds.push_back(m);
    running += rows[m].size();
  }
  bounds.push_back(rows.size());
  const size_t blocks = bounds.size() - 1;
  // By block and term: the block's count, then where its first posting of the term goes.
  std::vector<std::vector<uint32_t>> at(blocks, std::vector<uint32_t>(terms, 0));
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    std::vector<uint32_t>& counts = at[b];
    for (size_t m = bounds[b]; m < bounds[b + 1]; ++m) {
      for (const uint32_t t : rows[m])
        ++counts[t];
    }
  });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, terms, 4096),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t t = range.begin(); t != range.end(); ++t) {
                        auto next = static_cast<uint32_t>(postings[t].size());
                        for (size_t b = 0; b < blocks; ++b) {
                          const uint32_t count = at[b][t];
                          at[b][t] = next;
                          next += count;
                        }
                        postings[t].resize(next);
                      }
                    });
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    std::vector<uint32_t>& next = at[b];
    for (size_t m = bounds[b]; m < bounds[b + 1]; ++m) {
      const std::vector<uint32_t>& row = rows[m];
      for (size_t k = 0; k < row.size(); ++k) {
        const uint32_t t = row[k];
        postings[t][next[t]++] =
            ChunkPosting(static_cast<uint32_t>(m),
                         k < important[m] ? kImportantTermWeight : kContentTokenWeight);
      }
    }
  });
}

void register_chunk_entities(MemoryIndexTables& index, uint32_t m, const ChunkKeys& keys) {
  for (const auto& key : keys.entities) {
    const uint32_t e = lexicon_number(index.entity_lexicon, index.entity_postings_chunk, key);
    index.entity_postings_chunk[e].emplace_back(m, kEntityWeight);
    index.chunk_entities[m].push_back(e);
  }
}

// A document's entries in the topic, type and claim lists.
void register_doc_lists(MemoryIndexTables& index, const records::DocRecord& record, uint32_t n,
                        bool index_claim_tokens) {
  if (record.probable_topic) {
    index.topic_to_docs[common::unicode::to_lower(*record.probable_topic)].push_back(n);
  }
  if (record.doc_type_guess) {
    index.doc_type_to_docs[common::unicode::to_lower(*record.doc_type_guess)].push_back(n);
  }
  for (const auto& claim : record.top_claims) {
    const float weight = memory_build::claim_weight(claim.confidence);
    if (memory_build::is_participation_predicate(claim.predicate)) {
      index.claim_to_docs[std::string(memory_build::kParticipationKey)].push_back(
          NumberedPosting{n, weight});
    }
    if (index_claim_tokens) {
      for (auto& token : helpers::claim_tokens(claim)) {
        index.claim_to_docs[std::move(token)].push_back(NumberedPosting{n, weight});
      }
    }
  }
}

// Chunk rows and chunk postings from an aggregate: each document's chunk ids in byte order,
// then the aggregate's keys in byte order (so numbering does not follow hash order).
void register_from_aggregate(MemoryIndexTables& index, SemanticAggregate& aggregate) {
  for (uint32_t n = 0; n < index.doc_u32_to_id.size(); ++n) {
    auto it = aggregate.doc_chunk_ids.find(index.doc_u32_to_id[n]);
    if (it == aggregate.doc_chunk_ids.end()) continue;
    std::vector<std::string> ids = it->second;
    std::sort(ids.begin(), ids.end());
    for (const auto& chunk_id : ids) {
      auto lines = aggregate.chunk_lines.find(chunk_id);
      if (lines == aggregate.chunk_lines.end()) continue;
      register_chunk_row(index, n, chunk_id, lines->second.first, lines->second.second);
    }
  }
  auto post = [&](TextMap<std::vector<ChunkIdPosting>>& from, TextMap<uint32_t>& lexicon,
                  std::vector<std::vector<ChunkPosting>>& postings,
                  std::vector<std::vector<uint32_t>> MemoryIndexTables::*per_chunk) {
    std::vector<std::pair<const std::string*, std::vector<ChunkIdPosting>*>> entries;
    entries.reserve(from.size());
    for (auto& [key, list] : from)
      entries.emplace_back(&key, &list);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [key, list] : entries) {
      const uint32_t t = lexicon_number(lexicon, postings, *key);
      if (index.chunk_id_to_u32.empty()) continue;
      for (const auto& [chunk_id, weight] : *list) {
        auto m = index.chunk_id_to_u32.find(chunk_id);
        if (m == index.chunk_id_to_u32.end()) continue;
        postings[t].emplace_back(m->second, weight);
        (index.*per_chunk)[m->second].push_back(t);
      }
    }
  };
  post(aggregate.term_chunk_postings, index.term_lexicon, index.term_postings_chunk,
       &MemoryIndexTables::chunk_terms);
  post(aggregate.entity_chunk_postings, index.entity_lexicon, index.entity_postings_chunk,
       &MemoryIndexTables::chunk_entities);
}

// term_to_docs / entity_to_docs from the chunk postings (keys by number), term numbers ascending,
// each list then in score order (stable). Into an empty map the lists are made and sorted on
// several threads and then inserted one by one in term order, so the map is built by the same
// insertions as a fold into it would make.
void fold_and_sort_chunk_postings(const MemoryIndexTables& index,
                                  const std::vector<const std::string*>& keys,
                                  const std::vector<std::vector<ChunkPosting>>& postings,
                                  TextMap<PostingList>& out) {
  const auto fold = [&](size_t t, PostingList& list) {
    list.reserve(list.size() + postings[t].size());
    for (const auto& [m, w] : postings[t]) {
      list.push_back(NumberedPosting{index.chunks[m].doc_index, w});
    }
  };
  if (!out.empty()) {
    for (size_t t = 0; t < postings.size(); ++t) {
      if (keys[t] != nullptr && !postings[t].empty()) fold(t, out[*keys[t]]);
    }
    for (auto& [key, list] : out)
      memory_build::sort_by_score(list);
    return;
  }
  std::vector<PostingList> lists(postings.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, postings.size(), 256),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t t = range.begin(); t != range.end(); ++t) {
                        if (keys[t] == nullptr || postings[t].empty()) continue;
                        fold(t, lists[t]);
                        memory_build::sort_by_score(lists[t]);
                      }
                    });
  for (size_t t = 0; t < postings.size(); ++t) {
    if (keys[t] != nullptr && !postings[t].empty()) out[*keys[t]] = std::move(lists[t]);
  }
}

// The entries of a map in byte order of their keys: the order in which the core file numbers the
// ids of its posting tables, so that a built index numbers ids as its decoded core does.
template <typename V>
std::vector<std::pair<const std::string*, V*>> entries_by_key(TextMap<V>& map) {
  std::vector<std::pair<const std::string*, V*>> entries;
  entries.reserve(map.size());
  for (auto& [key, value] : map)
    entries.emplace_back(&key, &value);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return entries;
}

// An aggregate's posting map with its ids numbered.
template <typename P>
TextMap<PostingList> numbered_postings(TextMap<std::vector<P>>& from, PostingNumbering& numbering) {
  TextMap<PostingList> out;
  out.reserve(from.size());
  for (const auto& [key, list] : entries_by_key(from)) {
    PostingList numbered;
    numbered.reserve(list->size());
    for (const P& p : *list)
      numbered.push_back(NumberedPosting{numbering.number(p.doc_id), p.score});
    out.emplace(*key, std::move(numbered));
  }
  return out;
}

TextMap<std::vector<uint32_t>> numbered_ids(TextMap<std::vector<std::string>>& from,
                                            PostingNumbering& numbering) {
  TextMap<std::vector<uint32_t>> out;
  out.reserve(from.size());
  for (const auto& [key, ids] : entries_by_key(from)) {
    std::vector<uint32_t> numbered;
    numbered.reserve(ids->size());
    for (const std::string& id : *ids)
      numbered.push_back(numbering.number(id));
    out.emplace(*key, std::move(numbered));
  }
  return out;
}

// The participation list as the build makes it: one posting per participation claim, documents
// in number order (then records the core does not number, in record order), in score order.
PostingList participation_postings(MemoryIndexTables& index,
                                   const std::vector<std::string>& unnumbered) {
  PostingList list;
  auto post_claims = [&](const records::DocRecord& record, auto&& number) {
    for (const auto& claim : record.top_claims) {
      if (memory_build::is_participation_predicate(claim.predicate)) {
        list.push_back(NumberedPosting{number(), memory_build::claim_weight(claim.confidence)});
      }
    }
  };
  for (uint32_t n = 0; n < index.doc_u32_to_id.size(); ++n) {
    const std::string& id = index.doc_u32_to_id[n];
    auto number = index.doc_id_to_u32.find(id);
    if (number == index.doc_id_to_u32.end() || number->second != n) continue;
    if (const records::DocRecord* doc = index.heavy->docs.find(id))
      post_claims(*doc, [n] { return n; });
  }
  if (!unnumbered.empty()) {
    PostingNumbering numbering(index);
    for (const auto& id : unnumbered) {
      if (const records::DocRecord* doc = index.heavy->docs.find(id)) {
        post_claims(*doc, [&] { return numbering.number(id); });
      }
    }
  }
  memory_build::sort_by_score(list);
  return list;
}

// The whole file in one buffer.
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

Result<FileBytes> read_file_bytes(int fd) {
  size_t capacity = size_t{1} << 16;
  FileBytes out{std::make_unique_for_overwrite<uint8_t[]>(capacity), 0};
  while (true) {
    if (out.size == capacity) {
      capacity *= 2;
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      std::copy_n(out.data.get(), out.size, bigger.get());
      out.data = std::move(bigger);
    }
    const ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

// The records as an index holds them: the last of each id, each with at least one chunk, by id;
// and their ids in record order (keys of `docs`).
struct PreparedDocs {
  records::DocMap docs;
  std::vector<const std::string*> order;
};

PreparedDocs prepare_docs(std::vector<records::DocRecord> records) {
  records = keep_last_of_each_id(std::move(records));
  tbb::parallel_for(size_t{0}, records.size(), [&](size_t i) {
    records::DocRecord& record = records[i];
    if (record.section_chunks.empty()) {
      record.section_chunks.push_back(memory_build::synthetic_chunk(record));
    }
  });
  PreparedDocs out;
  out.docs.reserve(records.size());
  out.order.reserve(records.size());
  for (records::DocRecord& record : records) {
    std::string id = record.doc_id;
    auto placed = out.docs.insert_or_assign(std::move(id), std::move(record)).first;
    out.order.push_back(&placed->first);
  }
  return out;
}

// derive_doc_postings over blocks of the lists side by side; the same lists.
FlatLists<DocPosting> derive_doc_postings_in_blocks(
    std::span<const std::vector<ChunkPosting>> lists, std::span<const ChunkMeta> chunks) {
  size_t total = 0;
  for (const auto& list : lists)
    total += list.size() + 1;
  const size_t block_size = std::max<size_t>(total / 64, size_t{1} << 16);
  std::vector<size_t> starts{0};
  size_t in_block = 0;
  for (size_t t = 0; t < lists.size(); ++t) {
    if (in_block >= block_size) {
      starts.push_back(t);
      in_block = 0;
    }
    in_block += lists[t].size() + 1;
  }
  starts.push_back(lists.size());
  std::vector<std::vector<std::vector<DocPosting>>> blocks(starts.size() - 1);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    blocks[b] = helpers::derive_doc_postings(lists.subspan(starts[b], starts[b + 1] - starts[b]),
                                             chunks, kDocPostingLimit);
  });
  std::vector<std::span<const DocPosting>> rows;
  rows.reserve(lists.size());
  for (const auto& block : blocks) {
    for (const auto& list : block)
      rows.emplace_back(list);
  }
  return FlatLists<DocPosting>::from_lists(rows);
}

// The tables made from the registered ones, each a task of `group`: the tries and interval
// trees, the per-document postings, and each document's scoring tokens, date and fields.
//
// With `numbering` the term lexicon may still be being filled: the term trie is then made from
// the earlier index's (`earlier_trie`), or from the numbering's keys.
void run_derived_tables(tbb::task_group& group, MemoryIndexTables& index,
                        const TermNumbering* numbering = nullptr,
                        const LexiconTrie* earlier_trie = nullptr) {
  if (numbering == nullptr) {
    group.run([&] {
      RuntimeHelpers helpers = MemoryIndex::build_runtime_helpers(
          index.term_lexicon, index.entity_lexicon, index.chunks, index.doc_u32_to_id.size());
      index.heavy->term_trie = std::move(helpers.term_trie);
      index.heavy->entity_trie = std::move(helpers.entity_trie);
      index.heavy->chunk_interval_trees = std::move(helpers.chunk_interval_trees);
    });
  } else {
    group.run([&index, numbering, earlier_trie] {
      std::optional<LexiconTrie> renumbered;
      if (earlier_trie != nullptr) renumbered = renumbered_term_trie(*earlier_trie, *numbering);
      index.heavy->term_trie =
          renumbered ? std::move(*renumbered) : trie_of_keys(numbering->keys_by_number());
    });
    group.run([&] {
      index.heavy->entity_trie = trie_of_lexicon(index.entity_lexicon);
      index.heavy->chunk_interval_trees =
          build_chunk_interval_trees(index.chunks, index.doc_u32_to_id.size());
    });
  }
  group.run([&] {
    index.term_postings_doc =
        derive_doc_postings_in_blocks(index.term_postings_chunk, index.chunks);
  });
  group.run([&] {
    index.entity_postings_doc =
        derive_doc_postings_in_blocks(index.entity_postings_chunk, index.chunks);
  });
  group.run([&] { fill_scoring_tokens(index); });
  group.run([&] { fill_doc_dates(index); });
  group.run([&] { fill_doc_fields(index); });
}

// The members' copies when two of them share an id (a build from copies then keeps the last of
// each id), else none: members with ids of their own are indexed where they are.
template <typename Member>
std::optional<std::vector<records::DocRecord>> copies_if_ids_repeat(
    std::span<const Member> members) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(members.size());
  for (const Member& member : members) {
    if (!ids.insert(member->doc_id).second) {
      std::vector<records::DocRecord> records(members.size());
      tbb::parallel_for(size_t{0}, members.size(), [&](size_t i) { records[i] = *members[i]; });
      return records;
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const LexicalIndex> build_index_lexical(
    std::span<const records::DocRecord* const> sorted, const MemoryIndexOptions& options,
    const LexicalIndex* base, const std::set<std::string>* changed) {
  if (options.lexical_build == LexicalBuild::kSkip) return nullptr;
  LexicalBuildOptions lexical_options;
  lexical_options.access = options.lexical_access;
  lexical_options.defer_directory_write = options.defer_lexical_write;
  // A base that cannot serve leaves the build to start afresh.
  if (base != nullptr && changed != nullptr) {
    Result<LexicalIndex> rebuilt =
        rebuild_lexical_index(*base, sorted, *changed, options.lexical_directory, lexical_options);
    if (rebuilt.ok()) return std::make_shared<const LexicalIndex>(std::move(rebuilt).value());
  }
  Result<LexicalIndex> built =
      build_lexical_index(sorted, options.lexical_directory, lexical_options);
  if (!built.ok()) {
    std::fprintf(stderr, "warning: lexical BM25 index disabled: %s\n",
                 common::json::escape_for_display(built.error().to_string()).c_str());
    return nullptr;
  }
  return std::make_shared<const LexicalIndex>(std::move(built).value());
}

// What a build takes from an earlier index instead of working it out again (see
// from_records_reusing).
struct BuildReuse {
  const MemoryIndex& previous;
  const std::set<std::string>& changed;
};

MemoryIndex MemoryIndex::from_records_internal(std::vector<records::DocRecord> records,
                                               MemoryIndexOptions options) {
  return from_records_internal(std::move(records), std::move(options), std::nullopt);
}

MemoryIndex MemoryIndex::from_records_internal(std::vector<records::DocRecord> records,
                                               MemoryIndexOptions options,
                                               std::optional<SemanticAggregate> aggregate) {
  return build_from_records(std::move(records), std::move(options), std::move(aggregate), nullptr);
}

MemoryIndex MemoryIndex::from_records_reusing(std::vector<records::DocRecord> records,
                                              MemoryIndexOptions options,
                                              const MemoryIndex& previous,
                                              const std::set<std::string>& changed) {
  const BuildReuse reuse{previous, changed};
  return build_from_records(std::move(records), std::move(options), std::nullopt, &reuse);
}

MemoryIndex MemoryIndex::from_records_reusing(std::span<const records::DocRecord* const> members,
                                              MemoryIndexOptions options,
                                              const MemoryIndex& previous,
                                              const std::set<std::string>& changed) {
  if (auto copies = copies_if_ids_repeat(members)) {
    return from_records_reusing(std::move(*copies), std::move(options), previous, changed);
  }
  const BuildReuse reuse{previous, changed};
  return build_from_records(std::vector<records::DocRecord>(members.size()), std::move(options),
                            std::nullopt, &reuse, members);
}

MemoryIndex MemoryIndex::from_records_reusing(
    std::span<const std::shared_ptr<const records::DocRecord>> members, MemoryIndexOptions options,
    const MemoryIndex& previous, const std::set<std::string>& changed) {
  if (auto copies = copies_if_ids_repeat(members)) {
    return from_records_reusing(std::move(*copies), std::move(options), previous, changed);
  }
  const BuildReuse reuse{previous, changed};
  return build_from_records(std::vector<records::DocRecord>(members.size()), std::move(options),
                            std::nullopt, &reuse, {}, members);
}

MemoryIndex MemoryIndex::build_from_records(
    std::vector<records::DocRecord> records, MemoryIndexOptions options,
    std::optional<SemanticAggregate> aggregate, const BuildReuse* reuse,
    std::span<const records::DocRecord* const> sources,
    std::span<const std::shared_ptr<const records::DocRecord>> shared) {
  if (sources.empty() && shared.empty()) records = keep_last_of_each_id(std::move(records));
  MemoryIndexTables index;
  const size_t count = records.size();
  index.doc_id_to_u32.reserve(count);
  index.doc_u32_to_id.reserve(count);
  index.doc_to_chunks.reserve(count);
  index.heavy->rerank_cache.reset(count);
  records::DocMap docs;
  docs.reserve(count);
  std::vector<std::vector<std::string>> entity_keys(count);

  // What each record gives the tables on its own is worked out on several threads; the records
  // are then numbered and registered one after the other, in their order.
  struct RecordKeys {
    std::shared_ptr<const DocRerankValues> rerank;
    std::vector<ChunkKeys> chunks;
  };
  std::vector<RecordKeys> keys(count);
  // An earlier index's term keys by number, to read its chunks' keys back.
  // An index opened from a query image keeps no chunk keys: only its full-text index serves.
  const MemoryIndexTables* earlier =
      reuse != nullptr && !reuse->previous.from_query_image() ? &reuse->previous.tables_ : nullptr;
  std::optional<TermNumbering> term_numbering;
  std::vector<const std::string*> earlier_entities;  // the earlier index's entity keys by number
  if (earlier != nullptr) {
    term_numbering.emplace(
        earlier->term_lexicon,
        keys_by_number(earlier->term_lexicon, earlier->term_postings_chunk.size()));
    earlier_entities =
        keys_by_number(earlier->entity_lexicon, earlier->entity_postings_chunk.size());
  }
  // The earlier index's number of an unchanged record, when it holds the record under it.
  auto earlier_number = [&](const records::DocRecord& record) -> std::optional<uint32_t> {
    if (earlier == nullptr || reuse->changed.contains(record.doc_id)) return std::nullopt;
    const MemoryIndexTables& previous = *earlier;
    auto number = previous.doc_id_to_u32.find(record.doc_id);
    if (number == previous.doc_id_to_u32.end()) return std::nullopt;
    const uint32_t n = number->second;
    if (n >= previous.doc_to_chunks.size() || n >= previous.heavy->rerank_cache.size() ||
        n >= previous.doc_entity_keys.size() || previous.doc_u32_to_id[n] != record.doc_id) {
      return std::nullopt;
    }
    return n;
  };
  // Each record as the build reads it: a shared record with chunks as it is, else the copy in
  // `records`.
  std::vector<const records::DocRecord*> in_order(count);
  tbb::parallel_for(size_t{0}, count, [&](size_t i) {
    if (!shared.empty() && !shared[i]->section_chunks.empty()) {
      in_order[i] = shared[i].get();
    } else {
      records::DocRecord& own = records[i];
      if (!shared.empty()) {
        own = *shared[i];
      } else if (!sources.empty()) {
        own = *sources[i];
      }
      if (own.section_chunks.empty())
        own.section_chunks.push_back(memory_build::synthetic_chunk(own));
      in_order[i] = &own;
    }
    const records::DocRecord& record = *in_order[i];
    if (const std::optional<uint32_t> n = earlier_number(record)) {
      std::optional<std::vector<ChunkKeys>> chunks = earlier_chunk_keys(
          record, *earlier, *n, term_numbering->earlier_keys(), earlier_entities);
      if (chunks) {
        // The earlier index's values of the same record, shared rather than copied.
        reuse->previous.doc_rerank(*n);
        keys[i].rerank = earlier->heavy->rerank_cache.computed(*n);
        for (const std::string_view key : earlier->doc_entity_keys[*n])
          entity_keys[i].emplace_back(key);
        keys[i].chunks = std::move(*chunks);
        return;
      }
    }
    keys[i].rerank = std::make_shared<const DocRerankValues>(doc_helper_values(record));
    entity_keys[i] = helpers::normalized_entity_keys(record.key_entities);
    if (!aggregate) {
      keys[i].chunks.reserve(record.section_chunks.size());
      for (const auto& chunk : record.section_chunks)
        keys[i].chunks.push_back(chunk_keys(chunk));
    }
  });

  // The records go into the table first, so that the full-text index, which reads nothing but
  // them, is made while the other tables are registered (the map's records keep their addresses).
  if (!shared.empty()) {
    DocTable::SharedRecords held(count);
    for (size_t i = 0; i < count; ++i) {
      if (in_order[i] == shared[i].get()) {
        held[i] = shared[i];
      } else {
        held[i] = std::make_shared<const records::DocRecord>(std::move(records[i]));
        in_order[i] = held[i].get();
      }
    }
    index.heavy->docs = DocTable(std::move(held));
  } else {
    for (size_t i = 0; i < count; ++i) {
      std::string id = records[i].doc_id;
      in_order[i] = &docs.insert_or_assign(std::move(id), std::move(records[i])).first->second;
    }
    index.heavy->docs = DocTable(std::move(docs));
  }
  records = {};
  tbb::task_group group;
  group.run([&] {
    if (reuse != nullptr) {
      build_and_attach_lexical(index, options, reuse->previous.lexical().get(), &reuse->changed);
    } else {
      build_and_attach_lexical(index, options);
    }
  });

  // The records are registered in their order by passes side by side, each filling tables of
  // its own: numbers are given in order of first occurrence as one pass over all records would.
  // Records are numbered in their order (their ids are unique) and chunks in record order.
  tbb::task_group registration;
  registration.run([&] {
    for (size_t i = 0; i < count; ++i) {
      const auto n = static_cast<uint32_t>(i);
      index.doc_id_to_u32.insert_or_assign(in_order[i]->doc_id, n);
      index.doc_u32_to_id.push_back(in_order[i]->doc_id);
      index.heavy->rerank_cache.set(n, std::move(keys[i].rerank));
    }
  });
  registration.run([&] {
    for (size_t i = 0; i < count; ++i)
      add_filters(index.heavy->filter_bitmaps, *in_order[i], static_cast<uint32_t>(i));
  });
  registration.run([&] {
    for (size_t i = 0; i < count; ++i)
      register_doc_lists(index, *in_order[i], static_cast<uint32_t>(i), options.index_claim_tokens);
  });
  index.doc_to_chunks.resize(count);
  std::vector<uint32_t> first_chunk(count + 1, 0);  // by record: the number of its first chunk
  if (!aggregate) {
    for (size_t i = 0; i < count; ++i) {
      first_chunk[i + 1] =
          first_chunk[i] + static_cast<uint32_t>(in_order[i]->section_chunks.size());
    }
    index.chunks.reserve(first_chunk[count]);
    index.chunk_terms.resize(first_chunk[count]);
    index.chunk_entities.resize(first_chunk[count]);
    registration.run([&] {
      for (size_t i = 0; i < count; ++i) {
        const auto n = static_cast<uint32_t>(i);
        const auto& chunks = in_order[i]->section_chunks;
        for (size_t c = 0; c < chunks.size(); ++c) {
          const auto m = static_cast<uint32_t>(first_chunk[i] + c);
          index.chunk_id_to_u32.insert_or_assign(chunks[c].chunk_id, m);
          index.chunks.push_back(
              ChunkMeta{n, chunks[c].chunk_id, chunks[c].start_line, chunks[c].end_line});
          index.doc_to_chunks[n].push_back(m);
        }
      }
    });
    registration.run([&] {
      TermNumbering* numbers = term_numbering ? &*term_numbering : nullptr;
      std::vector<uint32_t> important(first_chunk[count]);
      for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < keys[i].chunks.size(); ++c) {
          const auto m = static_cast<uint32_t>(first_chunk[i] + c);
          important[m] = number_chunk_terms(index, m, keys[i].chunks[c], numbers);
        }
      }
      if (numbers != nullptr) index.term_postings_chunk.resize(numbers->keys_by_number().size());
      fill_term_postings(index, important);
    });
    registration.run([&] {
      for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < keys[i].chunks.size(); ++c)
          register_chunk_entities(index, static_cast<uint32_t>(first_chunk[i] + c),
                                  keys[i].chunks[c]);
      }
    });
  }
  registration.wait();
  // What the passes read is freed on several threads: fresh analyses are most of it.
  tbb::parallel_for(size_t{0}, count, [&](size_t i) { keys[i] = {}; });
  index.doc_entity_keys = TextLists::from_lists(entity_keys);

  const bool aggregate_built = aggregate.has_value();
  if (aggregate) {
    register_from_aggregate(index, *aggregate);
    // In the core file's order of tables, as the decoder numbers them.
    PostingNumbering numbering(index);
    index.entity_to_docs = numbered_postings(aggregate->entity_to_docs, numbering);
    index.term_to_docs = numbered_postings(aggregate->term_to_docs, numbering);
    if (options.index_claim_tokens) {
      index.claim_to_docs = numbered_postings(aggregate->claim_to_docs, numbering);
    }
    index.topic_to_docs = numbered_ids(aggregate->topic_to_docs, numbering);
    index.doc_type_to_docs = numbered_ids(aggregate->doc_type_to_docs, numbering);
    aggregate.reset();
  }

  // The remaining tables are independent of each other: made side by side, beside the full-text
  // index.
  index.index_claim_tokens = options.index_claim_tokens;
  // Without an aggregate the term and entity lists are folded from the chunk postings.
  auto fold_and_sort = [&](const TextMap<uint32_t>& lexicon,
                           const std::vector<std::vector<ChunkPosting>>& postings,
                           TextMap<PostingList>& lists,
                           const std::vector<const std::string*>* keys = nullptr) {
    if (aggregate_built) {
      for (auto& [key, list] : lists)
        memory_build::sort_by_score(list);
      return;
    }
    if (keys != nullptr) return fold_and_sort_chunk_postings(index, *keys, postings, lists);
    fold_and_sort_chunk_postings(index, keys_by_number(lexicon, postings.size()), postings, lists);
  };
  const TermNumbering* numbered = term_numbering ? &*term_numbering : nullptr;
  if (numbered != nullptr) {
    // The lexicon gets its keys as the build inserts them, one by one in number order.
    group.run([&] {
      for (size_t t = 0; t < numbered->keys_by_number().size(); ++t)
        index.term_lexicon.emplace(*numbered->keys_by_number()[t], static_cast<uint32_t>(t));
    });
  }
  group.run([&] {
    fold_and_sort(index.term_lexicon, index.term_postings_chunk, index.term_to_docs,
                  numbered != nullptr ? &numbered->keys_by_number() : nullptr);
  });
  group.run([&] {
    fold_and_sort(index.entity_lexicon, index.entity_postings_chunk, index.entity_to_docs);
  });
  group.run([&] {
    for (auto& [key, list] : index.claim_to_docs)
      memory_build::sort_by_score(list);
  });
  run_derived_tables(group, index, numbered,
                     numbered != nullptr ? &reuse->previous.term_trie() : nullptr);
  group.wait();
  index.text_rerank_ngram = options.text_rerank_ngram;
  index.text_rerank_lcs = options.text_rerank_lcs;
  return MemoryIndex(std::move(index));
}

namespace {

// load_from_core_with_options over records already prepared.
Result<MemoryIndexTables> load_prepared(PersistedMemoryCore core, PreparedDocs prepared,
                                        const MemoryIndexOptions& options) {
  if (core.doc_u32_to_id.empty() && !prepared.docs.empty()) {
    return Error("invalid binary core: empty doc table");
  }
  KELVARIN_TRY_STATUS(core.validate());

  MemoryIndexTables index;
  static_cast<PersistedMemoryCore&>(index) = std::move(core);
  const size_t doc_count = index.doc_u32_to_id.size();
  index.heavy->docs = DocTable(std::move(prepared.docs));
  std::vector<std::string> unnumbered;  // record order
  for (const std::string* id : prepared.order) {
    if (index.doc_id_to_u32.find(*id) == index.doc_id_to_u32.end()) unnumbered.push_back(*id);
  }

  // The participation list is rebuilt exactly as the build makes it, so a loaded index ranks
  // like a built one.
  index.claim_to_docs.erase(std::string(memory_build::kParticipationKey));
  if (PostingList participation = participation_postings(index, unnumbered);
      !participation.empty()) {
    index.claim_to_docs.insert_or_assign(std::string(memory_build::kParticipationKey),
                                         std::move(participation));
  }

  // The remaining tables are independent of each other: made side by side.
  index.index_claim_tokens = options.index_claim_tokens;
  bool numbered_by_own_id = true;
  tbb::task_group group;
  run_derived_tables(group, index);
  group.run([&] {
    for (const auto& [id, record] : index.heavy->docs.map()) {
      auto number = index.doc_id_to_u32.find(id);
      if (number == index.doc_id_to_u32.end()) continue;
      const uint32_t n = number->second;
      numbered_by_own_id = numbered_by_own_id && index.doc_u32_to_id[n] == id;
      add_filters(index.heavy->filter_bitmaps, record, n);
    }
  });
  // The full-text index on this thread, beside the tasks: held in memory, it is the longest.
  build_and_attach_lexical(index, options);
  group.wait();

  fill_entity_keys(index, numbered_by_own_id);
  // The rerank values wait for a query to ask for them (doc_rerank), unless the numbering does
  // not name each record by its own number; then they are all made now, as the build would.
  index.heavy->rerank_cache.reset(doc_count);
  if (!numbered_by_own_id) {
    for (const auto& [id, record] : index.heavy->docs.map()) {
      auto number = index.doc_id_to_u32.find(id);
      if (number != index.doc_id_to_u32.end()) {
        index.heavy->rerank_cache.set(number->second, doc_helper_values(record));
      }
    }
    for (size_t n = 0; n < doc_count; ++n)
      index.heavy->rerank_cache.get(n, [] { return DocRerankValues{}; });
  }
  if (!options.index_claim_tokens) {
    std::erase_if(index.claim_to_docs,
                  [](const auto& entry) { return entry.first != memory_build::kParticipationKey; });
  }
  index.text_rerank_ngram = options.text_rerank_ngram;
  index.text_rerank_lcs = options.text_rerank_lcs;
  return index;
}

}  // namespace

Result<MemoryIndex> MemoryIndex::load_from_core_with_options(
    PersistedMemoryCore core, std::vector<records::DocRecord> records, MemoryIndexOptions options) {
  // Isolated: a thread waiting for the load's tasks takes none of its caller's.
  return tbb::this_task_arena::isolate([&]() -> Result<MemoryIndex> {
    KELVARIN_ASSIGN_OR_RETURN(
        MemoryIndexTables tables,
        load_prepared(std::move(core), prepare_docs(std::move(records)), options));
    return MemoryIndex(std::move(tables));
  });
}

MemoryIndexTables::HeavyHolder::HeavyHolder()
    : tables_(std::make_unique<MemoryIndexHeavyTables>()) {}

MemoryIndexTables::HeavyHolder::HeavyHolder(const HeavyHolder& other)
    : tables_(std::make_unique<MemoryIndexHeavyTables>(*other.tables_)) {}

MemoryIndexTables::HeavyHolder::HeavyHolder(HeavyHolder&& other) noexcept = default;

MemoryIndexTables::HeavyHolder& MemoryIndexTables::HeavyHolder::operator=(
    const HeavyHolder& other) {
  if (this != &other) tables_ = std::make_unique<MemoryIndexHeavyTables>(*other.tables_);
  return *this;
}

MemoryIndexTables::HeavyHolder& MemoryIndexTables::HeavyHolder::operator=(
    HeavyHolder&& other) noexcept = default;

MemoryIndexTables::HeavyHolder::~HeavyHolder() = default;

const DocTable& MemoryIndex::docs() const {
  return tables_.heavy->docs;
}

const TextMap<TextMap<query::DocBitmap>>& MemoryIndex::filter_bitmaps() const {
  return tables_.heavy->filter_bitmaps;
}

const LexiconTrie& MemoryIndex::term_trie() const {
  return tables_.heavy->term_trie;
}

const LexiconTrie& MemoryIndex::entity_trie() const {
  return tables_.heavy->entity_trie;
}

const std::vector<IntervalTree>& MemoryIndex::chunk_interval_trees() const {
  return tables_.heavy->chunk_interval_trees;
}

const DocRerankCache& MemoryIndex::rerank_cache() const {
  return tables_.heavy->rerank_cache;
}

Result<LexicalScores> MemoryIndex::lexical_bm25_with_doc_filter(
    std::string_view query_text, size_t limit, const GlobalBm25Statistics* global_statistics,
    const std::unordered_set<std::string>* doc_filter) const {
  return model::lexical_bm25_with_doc_filter(tables_.lexical.get(), query_text, limit,
                                             global_statistics, doc_filter);
}

Result<LexicalScores> MemoryIndex::lexical_bm25_within(
    std::string_view query_text, size_t limit, const GlobalBm25Statistics* global_statistics,
    std::vector<std::string> doc_ids) const {
  return model::lexical_bm25_within(tables_.lexical.get(), query_text, limit, global_statistics,
                                    std::move(doc_ids));
}

const records::DocRecord* MemoryIndex::record(uint32_t n) const {
  if (n >= tables_.doc_u32_to_id.size()) return nullptr;
  if (const DocTable::Source* source = tables_.heavy->docs.source()) return source->record(n);
  return tables_.heavy->docs.find(tables_.doc_u32_to_id[n]);
}

bool MemoryIndex::has_record(uint32_t n) const {
  if (n >= tables_.doc_u32_to_id.size()) return false;
  // An image holds a record for every number it has.
  if (tables_.heavy->docs.source() != nullptr) return true;
  return tables_.heavy->docs.find(tables_.doc_u32_to_id[n]) != nullptr;
}

const DocRerankValues* MemoryIndex::doc_rerank(uint32_t n) const {
  if (n >= tables_.heavy->rerank_cache.size()) return nullptr;
  return &tables_.heavy->rerank_cache.get(n, [&] {
    const std::string& id = tables_.doc_u32_to_id[n];
    auto number = tables_.doc_id_to_u32.find(id);
    if (number == tables_.doc_id_to_u32.end() || number->second != n) return DocRerankValues{};
    if (n < tables_.doc_rerank_numbers.size() && n < tables_.doc_rerank_tokens.size() &&
        n < tables_.doc_routing_texts.size()) {
      const std::span<const uint32_t> tokens = tables_.doc_rerank_tokens[n];
      // A place past the vocabulary only comes with a forged image: read the record instead.
      const bool placed = std::all_of(tokens.begin(), tokens.end(), [&](uint32_t t) {
        return t < tables_.rerank_vocabulary.size();
      });
      if (placed) {
        DocRerankValues values;
        values.tokens.reserve(tokens.size());
        for (const uint32_t t : tokens)
          values.tokens.emplace_back(tables_.rerank_vocabulary[t]);
        values.has_number = tables_.doc_rerank_numbers[n] != 0;
        values.routing_text = std::string(tables_.doc_routing_texts[n]);
        return values;
      }
    }
    const records::DocRecord* found = record(n);
    return found == nullptr ? DocRerankValues{} : doc_helper_values(*found);
  });
}

bool MemoryIndex::has_rerank_places() const {
  return !tables_.doc_u32_to_id.empty() &&
         tables_.doc_rerank_tokens.size() == tables_.doc_u32_to_id.size();
}

std::optional<uint32_t> MemoryIndex::rerank_place(std::string_view token) const {
  size_t low = 0;
  size_t high = tables_.rerank_vocabulary.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (tables_.rerank_vocabulary[mid] < token) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < tables_.rerank_vocabulary.size() && tables_.rerank_vocabulary[low] == token)
    return static_cast<uint32_t>(low);
  return std::nullopt;
}

RuntimeHelpers MemoryIndex::build_runtime_helpers(const TextMap<uint32_t>& term_lexicon,
                                                  const TextMap<uint32_t>& entity_lexicon,
                                                  std::span<const ChunkMeta> chunks,
                                                  size_t doc_count) {
  RuntimeHelpers out;
  out.term_trie = trie_of_lexicon(term_lexicon);
  out.entity_trie = trie_of_lexicon(entity_lexicon);
  out.chunk_interval_trees = build_chunk_interval_trees(chunks, doc_count);
  return out;
}

namespace {

Status check_has_core(const MemoryIndex& index) {
  if (!index.from_query_image()) return ok_status();
  return Error(ErrorCode::kInvalidArgument,
               "a memory index opened from a query image has no binary core");
}

}  // namespace

Result<std::vector<uint8_t>> MemoryIndex::to_bytes() const {
  KELVARIN_TRY_STATUS(check_has_core(*this));
  return tables_.encode();
}

Status MemoryIndex::save_binary_core(const std::string& path) const {
  KELVARIN_TRY_STATUS(check_has_core(*this));
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::from_errno(ec.value());
  }
  const std::vector<uint8_t> bytes = tables_.encode();
  // O_NONBLOCK only so that opening a FIFO without a reader fails instead of hanging.
  common::files::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return Error::from_errno(errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  KELVARIN_TRY_STATUS(common::files::write_all(
      fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return fd.close();
}

Result<MemoryIndex> MemoryIndex::load_with_binary_core(std::vector<records::DocRecord> records,
                                                       const std::string& path,
                                                       MemoryIndexOptions options) {
  common::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error::from_errno(errno);
  // Isolated: a thread waiting for the load's tasks takes none of its caller's.
  return tbb::this_task_arena::isolate([&]() -> Result<MemoryIndex> {
    // The records are put in place while the core is decoded.
    PreparedDocs prepared;
    tbb::task_group prepare;
    prepare.run([&] { prepared = prepare_docs(std::move(records)); });
    struct stat st {};
    Result<std::pair<PersistedMemoryCore, size_t>> decoded = Error("");
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      decoded = PersistedMemoryCore::decode_core_file(fd.get());
    } else {
      // What cannot be read twice is read whole.
      Result<FileBytes> bytes = read_file_bytes(fd.get());
      if (bytes.ok()) {
        decoded = PersistedMemoryCore::decode_core(
            std::span<const uint8_t>(bytes->data.get(), bytes->size));
      } else {
        decoded = std::move(bytes).error();
      }
    }
    fd.reset();
    prepare.wait();
    if (!decoded.ok()) return std::move(decoded).error();
    KELVARIN_ASSIGN_OR_RETURN(
        MemoryIndexTables tables,
        load_prepared(std::move(decoded->first), std::move(prepared), options));
    return MemoryIndex(std::move(tables));
  });
}

GlobalBm25Statistics GlobalBm25Statistics::from_indexes(
    std::span<const MemoryIndex* const> indexes) {
  return from_indexes_with_generation(indexes, 0);
}

GlobalBm25Statistics GlobalBm25Statistics::from_indexes_with_generation(
    std::span<const MemoryIndex* const> indexes, uint64_t generation) {
  std::vector<const LexicalIndex*> lexicals;
  lexicals.reserve(indexes.size());
  for (const MemoryIndex* index : indexes) {
    lexicals.push_back(index != nullptr ? index->lexical().get() : nullptr);
  }
  return from_lexical_indexes(lexicals, generation);
}

}  // namespace kelvarin::index::model
