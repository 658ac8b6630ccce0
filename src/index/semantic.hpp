// A document's contribution to the semantic aggregate (index/model/semantic_aggregate.hpp),
// computed once from its record.
#pragma once

#include "index/model/semantic_aggregate.hpp"
#include "records/document.hpp"

namespace kelvarin::index::semantic {

// One document's contribution: its chunks (or the one synthetic chunk of a record without
// chunks, which is not added to the record), chunk-level keys, and its document-level entity,
// term and claim postings. The participation key "__evidence:participated_in" is posted for the
// predicates "participated_in" and "tovrin:participated_in" whatever the flag; claim tokens only
// when `index_claim_tokens` is set.
model::SemanticDocState build_semantic_doc_state(const records::DocRecord& record,
                                                 bool index_claim_tokens);

}  // namespace kelvarin::index::semantic
