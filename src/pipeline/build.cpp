/*
 * Turns source documents into records and builds the in-memory query index from them. Entities are
 * ranked for the whole batch first, because a spaCy run is grouped by model; every document then
 * goes through one assembly step that chunks, tags, hashes and extracts claims. Evidence claims
 * come after assembly, since they are checked against the record's content and merged into the
 * claims already there, and before the records are moved into the index. The content hash mixes
 * document fields with the options that shape a record, so a change in either gives another hash.
 */
#include "pipeline/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/hash.hpp"
#include "common/unicode.hpp"
#include "facts/claim_extractor/claims.hpp"
#include "index/model/semantic_aggregate.hpp"
#include "pipeline/store/paths.hpp"
#include "text/chunking.hpp"
#include "text/lang.hpp"
#include "text/quiset_query.hpp"
#include "text/semantic_tags.hpp"
#include "text/temporal/terms.hpp"

namespace kelvarin::pipeline::build {

// The heuristic provider ranks the inputs in one call and passes its error on. The spaCy path
// splits them by model and falls back group by group: a group that fails under both rankers is
// left out of the map while the result is still a success, so callers must read a missing id as
// "no entities".
Result<tier1::EntityMap> rank_key_entities_batched(std::span<const records::Tier1DocInput> inputs,
                                                   const config::PipelineOptions& options) {
  const tier1::HeuristicKeyEntityRanker heuristic;
  if (options.tier1_ner_provider == config::Tier1NerProvider::Heuristic) {
    return heuristic.rank_docs(inputs);
  }

  std::map<std::string, std::vector<records::Tier1DocInput>> groups;  // ascending model names
  for (const records::Tier1DocInput& input : inputs) {
    groups[options.spacy_model_for_text(input.content)].push_back(input);
  }

  tier1::EntityMap result;
  const std::string script = tier1::default_script_path();
  for (const auto& [model, group] : groups) {
    // The probe memory is lent as a raw pointer that `options` keeps owning, so the ranker must
    // not outlive `options`.
    const tier1::SpacyKeyEntityRanker ranker{model, script, options.spacy_probe_memory.get()};
    auto ranked = ranker.rank_docs(group);
    if (!ranked.ok()) {
      fmt::print(stderr,
                 "warning: {} ranker unavailable for model {} ({}), falling back to "
                 "heuristic\n",
                 "spacy", model, ranked.error().message());
      ranked = heuristic.rank_docs(group);
      if (!ranked.ok()) continue;
    }
    // When one id turns up in the groups of two models, the entities of the model whose name sorts
    // later replace the earlier ones.
    for (auto& [id, entities] : *ranked)
      result[id] = std::move(entities);
  }
  return result;
}

// ---- evidence claims ----------------------------------------------------------------------------

namespace {

// Compares with the names that claim_status_name gives, so the spellings live in one place. The
// match is exact, including case, and another word gives no status.
std::optional<records::ClaimStatus> status_word(std::string_view word) {
  using records::ClaimStatus;
  for (ClaimStatus s : {ClaimStatus::kPlanned, ClaimStatus::kOngoing, ClaimStatus::kCompleted,
                        ClaimStatus::kNegated}) {
    if (records::claim_status_name(s) == word) return s;
  }
  return std::nullopt;
}

// Needs `offset` to be at most the text's size: both ends are accepted before the byte is looked
// at, which keeps the index inside the text. In "é" (two bytes) offsets 0 and 2 are boundaries,
// while 1 falls on a continuation byte.
bool on_char_boundary(std::string_view text, uint64_t offset) {
  return offset == 0 || offset == text.size() ||
         !common::unicode::is_continuation_byte(text[offset]);
}

// What the polarity and status of a signal allow.
struct StatusVerdict {
  // False by default, so that returning `{}` refuses the signal.
  bool accepted = false;
  std::optional<records::ClaimStatus> status;  // of the claim, when accepted
};

// Polarity and status must agree. Negative with "planned" is refused, negative with no status
// becomes negated, and positive with "negated" is refused. A polarity other than the two words is
// refused as well.
StatusVerdict judge_status(const text::quiset_query::GroundedEvidenceSignal& signal) {
  using records::ClaimStatus;
  const std::optional<ClaimStatus> named =
      signal.status ? status_word(*signal.status) : std::nullopt;
  if (signal.polarity == "negative") {
    // No status, or a word that is none of the four, reads as negated.
    if (named && *named != ClaimStatus::kNegated) return {};
    return {true, ClaimStatus::kNegated};
  }
  if (signal.polarity == "positive") {
    // Stricter than the negative branch: a word outside the four is refused here. Without any word
    // the signal is accepted and the claim's status stays empty.
    if ((signal.status && !named) || named == ClaimStatus::kNegated) return {};
    return {true, named};
  }
  return {};
}

// The evidence text must be exactly the content's bytes at the offsets, which are checked as
// numbers first so that no slice can leave the content or split a character.
bool grounded_in(std::string_view content,
                 const text::quiset_query::GroundedEvidenceSignal& signal) {
  if (signal.start_byte > signal.end_byte || signal.end_byte > content.size()) return false;
  if (!on_char_boundary(content, signal.start_byte) || !on_char_boundary(content, signal.end_byte))
    return false;
  // For the content "Ann ran" with offsets 4 and 7 the slice is the three bytes "ran", which must
  // equal the evidence text.
  return content.substr(signal.start_byte, signal.end_byte - signal.start_byte) ==
         signal.evidence_text;
}

// Either merges the signal into an equal claim of the record or appends a new one; a signal that
// fails a check leaves the record untouched. Signals are handled one after another, so a later one
// can merge into a claim that an earlier one added.
void attach_signal(records::DocRecord& record,
                   const text::quiset_query::GroundedEvidenceSignal& signal) {
  if (signal.schema_version != 1 && signal.schema_version != 2) return;
  if (signal.kind != "relation" || signal.predicate != "participated_in") return;
  const StatusVerdict verdict = judge_status(signal);
  if (!verdict.accepted) return;
  if (common::unicode::trim_white_space(signal.subject).empty() ||
      common::unicode::trim_white_space(signal.object).empty())
    return;
  // A NaN would never win the confidence comparison below, and an infinity could never be exceeded
  // again.
  if (!std::isfinite(signal.confidence)) return;
  if (!grounded_in(record.content, signal)) return;

  // The rename comes before the search below, so a signal about "I" meets a claim already stored
  // under "user". The evidence text keeps the original wording, as it has to match the content.
  const std::string subject = signal.subject == "I" ? std::string("user") : signal.subject;
  records::ClaimEvidence evidence;
  evidence.source_document_id = record.doc_id;
  evidence.source = record.source;
  if (const auto turn = record.filters.find("turn_id"); turn != record.filters.end())
    evidence.source_turn_id = turn->second;
  evidence.text = signal.evidence_text;
  evidence.start_byte = signal.start_byte;
  evidence.end_byte = signal.end_byte;

  // The first claim with the same subject, predicate and object takes the signal. Status and event
  // time are filled only where missing, the evidence is replaced, and confidence can only rise: a
  // claim at 0.6 without status, met by a "planned" signal at 0.5, stays at 0.6 and becomes
  // planned.
  for (records::Claim& claim : record.top_claims) {
    if (claim.subject != subject || claim.predicate != signal.predicate ||
        claim.object != signal.object)
      continue;
    if (!claim.status) claim.status = verdict.status;
    if (!claim.event_time) claim.event_time = signal.event_time;
    // The evidence is moved out here, so the loop must not go on to another claim; the return
    // below ensures that.
    claim.evidence = std::move(evidence);
    if (signal.confidence > claim.confidence) claim.confidence = signal.confidence;
    return;
  }
  records::Claim claim;
  claim.subject = subject;
  claim.predicate = signal.predicate;
  claim.object = signal.object;
  claim.confidence = signal.confidence;
  claim.status = verdict.status;
  claim.event_time = signal.event_time;
  claim.evidence = std::move(evidence);
  record.top_claims.push_back(std::move(claim));
}

}  // namespace

// Does nothing while the switch is off. The same switch is part of doc_record_content_hash,
// because it decides which claims a record ends up with.
void attach_tovrin_evidence_claims(std::span<records::DocRecord> records) {
  if (records.empty() || !text::quiset_query::TOVRIN_ENABLED.load(std::memory_order_relaxed))
    return;
  // Views into the records' contents, which must stay unchanged during the analysis. Results are
  // matched back to records by position.
  std::vector<std::string_view> texts;
  texts.reserve(records.size());
  for (const records::DocRecord& record : records)
    texts.push_back(record.content);
  const std::vector<std::vector<text::quiset_query::GroundedEvidenceSignal>> signals =
      text::quiset_query::analyze_evidence_signals_bulk(texts);
  // Bounded by both sizes, so a result list shorter than the records leaves the remaining ones
  // without evidence claims.
  for (size_t i = 0; i < records.size() && i < signals.size(); ++i) {
    for (const text::quiset_query::GroundedEvidenceSignal& signal : signals[i])
      attach_signal(records[i], signal);
  }
}

// ---- record assembly ----------------------------------------------------------------------------

std::vector<records::Tier1DocInput> source_documents_to_tier1_inputs(
    std::span<const records::source::SourceDocument> documents) {
  // One input per document in the same order, duplicates included. build_query_snapshot relies on
  // every input id being the id of a given document.
  std::vector<records::Tier1DocInput> inputs;
  inputs.reserve(documents.size());
  for (const records::source::SourceDocument& document : documents) {
    records::Tier1DocInput input;
    input.id = document.doc_id;
    input.source = document.source;
    input.content = document.content;
    input.concept_ = document.concept_;
    input.headings = document.headings;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Derived from the options alone: the spaCy form names the configured model and language, not the
// model picked for a text nor a fall-back to the heuristic. Both strings go into the provenance
// and the content hash, so changing their format changes the hashes.
std::pair<std::string, std::string> extraction_identity(const config::PipelineOptions& options) {
  std::string ner =
      options.tier1_ner_provider == config::Tier1NerProvider::Heuristic
          ? std::string("heuristic")
          : fmt::format("spacy:{}:{}", options.spacy_model, text::lang::debug_name(options.lang));
  return {std::move(ner), std::string(tier1::term_ranker_for(options.tier1_term_ranker).name())};
}

// The one-document route: terms are ranked here and the entities come from the caller. `input`
// must be made from `document`, because the record takes its id and text from the former and its
// hash and metadata from the latter.
records::DocRecord build_doc_record_with_entities(const records::source::SourceDocument& document,
                                                  const records::Tier1DocInput& input,
                                                  std::vector<records::Tier1Entity> entities,
                                                  const config::PipelineOptions& options) {
  const tier1::ImportantTermRanker& ranker = tier1::term_ranker_for(options.tier1_term_ranker);
  std::vector<records::RankedTerm> terms = ranker.rank_terms(input);
  const auto [ner, term_ranker] = extraction_identity(options);
  return assemble_doc_record(document, input, std::move(entities), std::move(terms), ner,
                             term_ranker, options);
}

namespace {

std::vector<records::SectionChunk> chunks_of(std::string_view content, std::string_view doc_id,
                                             const config::PipelineOptions& o) {
  switch (o.chunk_strategy) {
    case config::ChunkStrategy::Line:
      return text::chunking::chunk_document_lines(content, doc_id, o.chunk_lines, o.chunk_overlap);
    case config::ChunkStrategy::Hybrid:
      return text::chunking::chunk_document_hybrid(content, doc_id, o.chunk_lines, o.chunk_overlap,
                                                   o.chunk_target_tokens, o.chunk_max_tokens);
    case config::ChunkStrategy::Heading:
      // Leaves the switch for the section chunker below, which also serves as the result for a
      // value outside the enumeration.
      break;
  }
  return text::chunking::chunk_document_sections(content, doc_id);
}

// These names are hashed into every record's content hash, so a changed spelling changes the
// hashes of unchanged documents.
std::string_view chunk_strategy_name(config::ChunkStrategy strategy) {
  switch (strategy) {
    case config::ChunkStrategy::Line:
      return "line";
    case config::ChunkStrategy::Hybrid:
      return "hybrid";
    case config::ChunkStrategy::Heading:
      break;
  }
  return "heading";
}

}  // namespace

records::DocRecord assemble_doc_record(const records::source::SourceDocument& document,
                                       const records::Tier1DocInput& input,
                                       std::vector<records::Tier1Entity> entities,
                                       std::vector<records::RankedTerm> important_terms,
                                       std::string_view ner_identity, std::string_view term_ranker,
                                       const config::PipelineOptions& options) {
  records::DocRecord record;

  // Key phrases join the ranked entities before the chunks are enriched, so enrichment sees both.
  // Start and end are 0 because the phrase carries no position in the content.
  for (const records::source::KeyPhrase& phrase : document.key_phrases) {
    records::Tier1Entity entity;
    entity.text = head_noun_phrase(phrase.text);
    entity.label = phrase.kind;
    entity.start = 0;
    entity.end = 0;
    entity.score = kKeyPhraseEntityScore;
    entity.source = std::string(kKeyPhraseEntitySource);
    entities.push_back(std::move(entity));
  }

  // The first heading wins over the first ranked term; with neither, the topic is left unset.
  if (!input.headings.empty()) {
    record.probable_topic = input.headings.front();
  } else if (!important_terms.empty()) {
    record.probable_topic = important_terms.front().term;
  }

  std::vector<records::SectionChunk> chunks = chunks_of(input.content, input.id, options);
  // Must run before `entities` and `important_terms` are moved into the record further down.
  chunks = text::chunking::enrich_section_chunks(std::move(chunks), entities, important_terms);
  if (document.timestamp) {
    for (records::SectionChunk& chunk : chunks) {
      // A time that the chunk already has takes precedence over the document's.
      if (!chunk.timestamp) chunk.timestamp = document.timestamp;
    }
  }

  record.temporal_terms =
      text::temporal::extract_temporal_terms(document.timestamp, input.content, input.headings);

  // These views point into `chunks`, so the chunks may be moved into the record only after
  // tagging.
  std::vector<std::string_view> chunk_texts;
  chunk_texts.reserve(chunks.size());
  for (const records::SectionChunk& chunk : chunks)
    chunk_texts.push_back(chunk.content);
  // Tags are gathered chunk after chunk without removing repeats here; the set below drops repeats
  // for the key phrases only.
  for (std::vector<std::string>& tags : text::semantic_tags::batch_doc_semantic_tags(chunk_texts)) {
    for (std::string& tag : tags)
      record.semantic_tags.push_back(std::move(tag));
  }

  record.key_phrases = document.key_phrases;
  if (!record.semantic_tags.empty()) {
    // Holds the texts already listed, as views into the document's phrases and the record's tags,
    // neither of which changes during the loop. With the phrase "auth" and the tags "auth",
    // "login", "login", a single "login" is added.
    std::unordered_set<std::string_view> texts;
    for (const records::source::KeyPhrase& phrase : document.key_phrases)
      texts.insert(phrase.text);
    for (const std::string& tag : record.semantic_tags) {
      if (!texts.insert(tag).second) continue;
      record.key_phrases.push_back({tag, std::string(kSemanticTagPhraseKind)});
    }
  }

  record.doc_id = input.id;
  record.source = input.source;
  record.content = input.content;
  record.headings = input.headings;
  record.timestamp = document.timestamp;
  record.author_agent = document.author_agent;
  record.group_id = document.group_id;
  record.doc_length = document.doc_length;
  record.filters = document.filters;
  record.doc_links = document.links;
  record.key_phrase_extraction_hash = document.key_phrase_extraction_hash;
  record.concept_ = document.concept_;
  record.key_entities = std::move(entities);
  record.important_terms = std::move(important_terms);
  record.section_chunks = std::move(chunks);

  record.doc_type_guess = guess_doc_type(input.headings, input.content);

  record.provenance.source = input.source;
  record.provenance.timestamp = document.timestamp;
  record.provenance.ner_provider = std::string(ner_identity);
  record.provenance.term_ranker = std::string(term_ranker);
  record.provenance.index_version = std::string(kIndexVersion);
  record.embedding.reset();
  record.content_hash = doc_record_content_hash(document, options);

  // Kept last because the extractors receive the whole record, so its content and other fields
  // have to be filled in by now.
  record.top_claims = options.conservative_claims
                          ? facts::claim_extractor::ConservativeClaimExtractor().extract(record)
                          : facts::claim_extractor::extract_native_event_claims(record);
  return record;
}

// ---- content hash -------------------------------------------------------------------------------

namespace {

// Writes the least significant byte first whatever the machine's byte order, so hashes agree
// between platforms: 258 becomes 02 01 followed by six zero bytes.
void hash_u64(common::hash::Sha256& hasher, uint64_t n) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  hasher.update(bytes, sizeof bytes);
}

// The count in front separates neighbouring lists: headings "a", "b" with no links hash
// differently from heading "a" with link "b".
void hash_list(common::hash::Sha256& hasher, std::span<const std::string> items) {
  hash_u64(hasher, items.size());
  for (const std::string& item : items)
    hash_len_prefixed(hasher, item);
}

}  // namespace

// The length in front keeps adjacent fields apart: "ab" then "c" would otherwise feed the same
// bytes as "a" then "bc".
void hash_len_prefixed(common::hash::Sha256& hasher, std::string_view bytes) {
  hash_u64(hasher, bytes.size());
  hasher.update(bytes);
}

// The leading byte tells an absent text from an empty one: absent is a single 00, empty is 01 and
// then a zero length of eight bytes. The explicit size is needed since "\x00" read as a C string
// has no length.
void hash_opt_str(common::hash::Sha256& hasher, const std::optional<std::string>& text) {
  if (!text) {
    hasher.update("\x00", 1);
    return;
  }
  hasher.update("\x01", 1);
  hash_len_prefixed(hasher, *text);
}

// The order and encoding of the fields are part of the result, so reordering, adding or dropping
// one changes every hash. The rerank options are left out: they go to the index and do not shape a
// record.
std::string doc_record_content_hash(const records::source::SourceDocument& document,
                                    const config::PipelineOptions& options) {
  common::hash::Sha256 hasher;
  hash_len_prefixed(hasher, kContentHashDomain);
  const char judge = text::quiset_query::TOVRIN_ENABLED.load(std::memory_order_relaxed) ? 1 : 0;
  hash_len_prefixed(hasher, std::string_view(&judge, 1));
  // Split by hand into four bytes, lowest first, so the value does not depend on the machine's
  // byte order.
  const char layout[4] = {static_cast<char>(kContentHashLayout & 0xFF),
                          static_cast<char>((kContentHashLayout >> 8) & 0xFF),
                          static_cast<char>((kContentHashLayout >> 16) & 0xFF),
                          static_cast<char>((kContentHashLayout >> 24) & 0xFF)};
  hash_len_prefixed(hasher, std::string_view(layout, 4));

  hash_len_prefixed(hasher, document.doc_id);
  hash_len_prefixed(hasher, document.source);
  hash_len_prefixed(hasher, document.content);
  hash_len_prefixed(hasher, document.concept_);
  hash_list(hasher, document.headings);
  hash_list(hasher, document.links);
  hash_opt_str(hasher, document.timestamp);
  hash_u64(hasher, document.doc_length);
  hash_opt_str(hasher, document.author_agent);
  hash_opt_str(hasher, document.group_id);

  // The count must follow the same exclusion as the loop below. With three filters, one of them
  // kRecordedAtFilter, 2 is hashed and then two pairs, so documents that differ only in that
  // filter get the same hash.
  uint64_t filters = 0;
  for (const auto& [key, value] : document.filters)
    filters += key != kRecordedAtFilter ? 1 : 0;
  hash_u64(hasher, filters);
  for (const auto& [key, value] : document.filters) {  // ascending byte order of keys
    if (key == kRecordedAtFilter) continue;
    hash_len_prefixed(hasher, key);
    hash_len_prefixed(hasher, value);
  }

  hash_u64(hasher, document.key_phrases.size());
  for (const records::source::KeyPhrase& phrase : document.key_phrases) {
    hash_len_prefixed(hasher, phrase.text);
    hash_len_prefixed(hasher, phrase.kind);
  }

  const auto [ner, term_ranker] = extraction_identity(options);
  hash_len_prefixed(hasher, ner);
  hash_len_prefixed(hasher, term_ranker);
  hash_len_prefixed(hasher, chunk_strategy_name(options.chunk_strategy));
  hash_u64(hasher, options.chunk_lines);
  hash_u64(hasher, options.chunk_overlap);
  hash_u64(hasher, options.chunk_target_tokens);
  hash_u64(hasher, options.chunk_max_tokens);
  hasher.update(options.conservative_claims ? "\x01" : "\x00", 1);
  return hasher.finish_hex();
}

// ---- key phrases and document types -------------------------------------------------------------

namespace {

// Both apostrophes count as word characters, so "Ann's" stays one word and is_possessive can
// recognise it.
bool is_word_char(char32_t cp) {
  return cp == U'\'' || cp == U'\u2019' || common::unicode::is_alphanumeric(cp);
}

// Expects a non-empty word. ASCII capitals are settled without a Unicode lookup, and other
// characters below U+00C0 are not treated as capitals.
bool starts_upper(std::string_view word) {
  const char32_t first = common::unicode::decode_next(word, 0).code_point;
  if (first >= U'A' && first <= U'Z') return true;
  return first >= 0xC0 && common::unicode::is_uppercase(first);
}

}  // namespace

// True for a straight or curly apostrophe ending, as in "Ann's" and "users'", and for the listed
// pronouns in any case, such as "Her". The pronoun must be the whole word.
bool is_possessive(std::string_view word) {
  static constexpr std::string_view kPronouns[] = {"my",  "your", "his",  "her",
                                                   "its", "our",  "their"};
  const std::string lowered = common::unicode::to_lower(word);
  const std::string_view w = lowered;
  if (w.size() >= 2 &&
      (w.ends_with("'s") || w.ends_with("\u2019s") || w.ends_with("s'") || w.ends_with("s\u2019")))
    return true;
  return std::find(std::begin(kPronouns), std::end(kPronouns), w) != std::end(kPronouns);
}

// Drops possessives and leading articles, then keeps the capitalised words and the last word. "the
// new Ann's billing Service API gateway" loses "Ann's" and "the", then "new" and "billing", and
// gives "Service API gateway".
std::string head_noun_phrase(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (const common::unicode::CodePoint& c : common::unicode::code_points(text)) {
    if (is_word_char(c.code_point)) {
      if (start == std::string_view::npos) start = c.offset;
    } else if (start != std::string_view::npos) {
      words.push_back(text.substr(start, c.offset - start));
      start = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text has no separator after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));

  std::erase_if(words, [](std::string_view w) { return is_possessive(w); });
  // Only articles at the front are skipped, and possessives are already gone, so an article that
  // followed one counts as leading. `first` may reach the end, which leaves `out` empty.
  size_t first = 0;
  while (first < words.size()) {
    const std::string lowered = common::unicode::to_lower(words[first]);
    if (lowered != "a" && lowered != "an" && lowered != "the") break;
    ++first;
  }
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (i + 1 != words.size() && !starts_upper(words[i])) continue;
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  // A text with no words left, such as "the" or "her", comes back unchanged instead of turning
  // into an empty phrase.
  return out.empty() ? std::string(text) : out;
}

// The first matching row wins, and a row's content words count before the next row's headings: a
// heading "Runbook" over content with "postmortem" gives "incident". Matching is by substring, and
// no match gives no guess.
std::optional<std::string> guess_doc_type(std::span<const std::string> headings,
                                          std::string_view content) {
  struct Row {
    std::string_view guess;
    std::initializer_list<std::string_view> in_headings;
    std::initializer_list<std::string_view> in_content;
  };
  // Row order is priority, and the words must be lower case because they are sought in lowered
  // text. An empty list matches nothing, so "reference" and "tutorial" can come from headings
  // alone.
  static const Row kRows[] = {
      {"incident", {"incident"}, {"postmortem"}},      {"runbook", {"runbook"}, {"playbook"}},
      {"changelog", {"changelog"}, {"release notes"}}, {"reference", {"reference"}, {}},
      {"tutorial", {"tutorial", "quick start"}, {}},   {"decision", {"decision"}, {"adr"}},
  };
  // Joined by spaces into one text, so a phrase may span two headings: "Quick" followed by "Start"
  // matches "quick start".
  std::string joined;
  for (size_t i = 0; i < headings.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += headings[i];
  }
  const std::string lowered_headings = common::unicode::to_lower(joined);
  const std::string lowered_content = common::unicode::to_lower(content);
  for (const Row& row : kRows) {
    const auto found_in = [](const std::string& text, std::initializer_list<std::string_view> l) {
      return std::any_of(l.begin(), l.end(),
                         [&](std::string_view s) { return text.find(s) != std::string::npos; });
    };
    if (found_in(lowered_headings, row.in_headings) || found_in(lowered_content, row.in_content))
      return std::string(row.guess);
  }
  return std::nullopt;
}

// ---- query snapshot -----------------------------------------------------------------------------

Result<index::model::MemoryIndex> build_query_snapshot(
    std::span<const records::source::SourceDocument> documents,
    const config::PipelineOptions& options) {
  // The entity ranking covers the whole batch in one go, so spaCy is called per model and not per
  // document; the term ranker and the identity strings are likewise looked up once for all
  // records.
  const std::vector<records::Tier1DocInput> inputs = source_documents_to_tier1_inputs(documents);
  KELVARIN_ASSIGN_OR_RETURN(tier1::EntityMap entities, rank_key_entities_batched(inputs, options));
  const tier1::ImportantTermRanker& ranker = tier1::term_ranker_for(options.tier1_term_ranker);
  const auto [ner, term_ranker] = extraction_identity(options);

  // A later document with the same id stands for every input of that id.
  std::unordered_map<std::string_view, const records::source::SourceDocument*> by_id;
  by_id.reserve(documents.size());
  for (const records::source::SourceDocument& document : documents)
    by_id[document.doc_id] = &document;

  std::vector<records::DocRecord> records;
  records.reserve(inputs.size());
  // Documents sharing an id still give one record each: content and headings come from the input,
  // while timestamp, filters and hash come from the last document with that id.
  for (const records::Tier1DocInput& input : inputs) {
    const records::source::SourceDocument& document = *by_id.at(input.id);
    const auto found = entities.find(input.id);
    // Copied and not moved, since another input with the same id may need the same entities.
    std::vector<records::Tier1Entity> input_entities =
        found != entities.end() ? found->second : std::vector<records::Tier1Entity>{};
    records.push_back(assemble_doc_record(document, input, std::move(input_entities),
                                          ranker.rank_terms(input), ner, term_ranker, options));
  }
  attach_tovrin_evidence_claims(records);

  KELVARIN_ASSIGN_OR_RETURN(const store::StorePaths paths,
                            store::resolve_store_paths(std::nullopt, options));
  // Stays empty when the resolved paths have no lexical directory, and the index is then given
  // none.
  std::optional<std::string> lexical_dir;
  if (paths.lexical_dir) lexical_dir = paths.lexical_dir->string();
  return index::model::MemoryIndex::from_records_internal(
      std::move(records), {.lexical_directory = std::move(lexical_dir),
                           .index_claim_tokens = options.conservative_claims,
                           .text_rerank_ngram = options.text_rerank_ngram,
                           .text_rerank_lcs = options.text_rerank_lcs});
}

// Starts from the default options and overrides the fields that the settings carry, so others,
// such as `conservative_claims`, keep their defaults. A new snapshot setting has to be copied here
// to take effect.
Result<index::model::MemoryIndex> build_query_snapshot_from_source_documents(
    std::span<const records::source::SourceDocument> documents,
    const SourceDocumentSnapshotOptions& settings) {
  config::PipelineOptions options = config::PipelineOptions::defaults();
  options.tier1_ner_provider = settings.tier1_ner_provider;
  options.spacy_model = settings.spacy_model;
  options.tier1_term_ranker = settings.tier1_term_ranker;
  options.chunk_strategy = settings.chunk_strategy;
  options.chunk_lines = settings.chunk_lines;
  options.chunk_overlap = settings.chunk_overlap;
  options.chunk_target_tokens = settings.chunk_target_tokens;
  options.chunk_max_tokens = settings.chunk_max_tokens;
  options.text_rerank_ngram = settings.text_rerank_ngram;
  options.text_rerank_lcs = settings.text_rerank_lcs;
  // Set whatever the settings say. Key phrases already on the documents are still used, as
  // assemble_doc_record reads them from there.
  options.key_phrase_extraction = false;
  return build_query_snapshot(documents, options);
}

}  // namespace kelvarin::pipeline::build
