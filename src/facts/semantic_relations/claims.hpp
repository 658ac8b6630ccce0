// Semantic claims: the statements the relation store compares, read from a document's sentences
// with seven fixed patterns (who owns or is responsible for something, what it is assigned to,
// what is used for or by it, and configuration values such as 'timeout: 30s'), each with the
// scope that says which documents may be compared with it at all.
//
//   extract_claims(document)   // 'The payments team owns the billing service.' gives
//                              // {subject 'billing service', predicate "owner",
//                              //  value 'payments team'}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "facts/semantic_relations/records.hpp"
#include "records/source.hpp"

namespace kelvarin::facts::semantic_relations {

// The sentences of a text: cut at every line feed, "!", "?" and "." (except a "." between two
// ASCII digits, so '1.5' stays whole); the cut characters dropped, each sentence trimmed, empty
// ones dropped. The views point into `content`.
std::vector<std::string_view> split_sentences(std::string_view content);

// The document's claims in the order they were read, after `dedupe_claims`. Every pattern is
// tried once per sentence; a sentence gives at most one ownership, one assignment, one usage and
// one configuration claim.
std::vector<SemanticClaim> extract_claims(const records::source::SourceDocument& document);

// Which documents a document's claims may be compared with, from its filters: "store" without
// filters; "scope:{semantic_scope}"; "session-context:{project_id}:{memory_user_id or shared}"
// for a session-context document of a project; "user:{memory_user_id}";
// "capture:{provider}:{project_id or unknown}:{session_id or group_id}" for a captured turn;
// otherwise "store".
std::string semantic_scope(const records::source::SourceDocument& document);

// The scope of a configuration claim ('timeout: 30s'), narrower than the document's scope `scope`
// so that the same setting name in unrelated places does not relate: the scope itself under an
// explicit "semantic_scope" filter, else per group, per memory document, per parent folder and
// first specific heading or concept, or per document.
std::string configuration_scope(const records::source::SourceDocument& document,
                                std::string_view scope);

// A document written to the memory rather than a workspace page: a provider source, a source
// starting "kelvarin://" or "vostrel://", or a "document_type" filter.
bool is_memory_document(const records::source::SourceDocument& document);

// The claim key: scope, normalised subject, normalised predicate.
ClaimKey relation_key(const SemanticClaim& claim);

// A claim of `document`: id "{doc_id}::claim-{n}", subject and value through `clean_phrase`, the
// sentence trimmed, the document's timestamp, confidence 0.85.
SemanticClaim make_claim_in_scope(const records::source::SourceDocument& document,
                                  std::string_view sentence, std::string_view raw_subject,
                                  std::string_view predicate, std::string_view raw_value, size_t n,
                                  std::string scope);

// A captured phrase trimmed of ASCII punctuation and white space, lower-cased, with one leading
// "the ", "current " or "new " dropped, trimmed again.
std::string clean_phrase(std::string_view phrase);

// Drops claims with an empty subject or value, and claims whose normalised subject, predicate
// and normalised value repeat an earlier claim of the list. Order and ids are kept.
void dedupe_claims(std::vector<SemanticClaim>& claims);

// The stand-in claim of a document without claims of its own, for explicit supersedes relations:
// predicate "document_state", subject the concept, value the doc id, n 0, sentence the first
// 240 characters of the content.
SemanticClaim document_claim(const records::source::SourceDocument& document);

}  // namespace kelvarin::facts::semantic_relations
