// The claims of a document record at ingest, without any model. Every chunk contributes its
// first-person event and acquisition relations (relations.hpp) and, for each participation, the
// event's time from the chunk's or the record's timestamp; the conservative extractor adds the
// record's existing claims and, per chunk, heading claims (topic mentions, timestamp, key entities
// and important terms). Every chunk claim carries the chunk as evidence. The result holds only
// valid claims, sorted, one per subject, predicate, object, status and event time.
//
//   record.top_claims = options.conservative_claims
//                           ? facts::claim_extractor::ConservativeClaimExtractor().extract(record)
//                           : facts::claim_extractor::extract_native_event_claims(record);
//
// Pure functions of the record and the shared rules; safe on any thread.
#pragma once

#include <string_view>
#include <vector>

#include "facts/claim_extractor/relations.hpp"
#include "records/document.hpp"

namespace kelvarin::facts::claim_extractor {

using records::ClaimEvidence;
using records::DocRecord;
using records::SectionChunk;

class ClaimExtractor {
 public:
  virtual ~ClaimExtractor() = default;
  // A new claim list for the record (which is only read).
  virtual std::vector<Claim> extract(const DocRecord& record) const = 0;
};

// The extractor of the conservative-claims switch: the record's valid existing claims, then every
// chunk's claims in conservative mode; valid claims only, de-duplicated.
class ConservativeClaimExtractor final : public ClaimExtractor {
 public:
  std::vector<Claim> extract(const DocRecord& record) const override;
  // Copies of the record's `top_claims` that pass is_valid_claim, in their order.
  static std::vector<Claim> from_existing_claims(const DocRecord& record);
};

// Every chunk's claims in native mode (events, acquisitions, event times; the record's existing
// claims are not kept); valid claims only, de-duplicated.
std::vector<Claim> extract_native_event_claims(const DocRecord& record);

enum class ClaimMode : uint8_t {
  kNative,        // relations and event times only
  kConservative,  // also topic mentions, timestamps, entities and terms under the chunk heading
};

// The claims of one chunk, in this order: event relations, acquisition relations, the topic
// mention (conservative: the record's trimmed topic occurs, lower-cased, in the lower-cased
// heading or content), an "event_time" per participation when the timestamp text (the chunk's
// when present, even blank, else the record's) is not blank, then (conservative) the "timestamp",
// "mentions_entity" and "important_term" claims of the heading. Each carries claim_evidence of
// the chunk's content. Invalid claims are not removed here.
std::vector<Claim> chunk_claims(const DocRecord& record, const SectionChunk& chunk, ClaimMode mode);

// Evidence pointing at a chunk: the record's doc_id and source, its "turn_id" filter when present,
// the chunk id and `text`; no byte offsets.
ClaimEvidence claim_evidence(const DocRecord& record, const SectionChunk& chunk,
                             std::string_view text);

// Subject, predicate and object each non-blank (Unicode white space) and the confidence finite.
bool is_valid_claim(const Claim& claim);

// Sorts stably by subject, predicate, object (bytes), status (absent first, then planned, ongoing,
// completed, negated), event time (absent first, then bytes) and confidence, then drops every
// claim equal to the last one kept in all but confidence and evidence: of duplicates the lowest
// confidence survives, and of equal confidences the first.
void dedupe_claims(std::vector<Claim>& claims);

}  // namespace kelvarin::facts::claim_extractor
