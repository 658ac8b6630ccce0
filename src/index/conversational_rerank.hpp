// The conversational rerank of a follow-up question's hits, and the interface through which it
// reads the stored documents (the index store implements it).
//
// Conversation memories are stored one turn per document, the turns of a session sharing a
// group id. A follow-up rarely matches its answer directly; the answer is usually a turn near the
// matching turns of a session that matched well, often said by someone the conversation already
// talked about. So the rerank takes the ten best sessions of the hits, pulls all their turns and
// orders them by five features: the turn's own hit score, its session's best score, the share of
// query terms around it, whether its speaker is a session entity, and (for a question) whether it
// is itself a question. What the query asks (its simple terms, whether it is a question) comes
// from its classification (query/classification.hpp), made of the follow-up as the user asked it.
//
//   auto ranked = index::conversational_rerank::conversational_rerank(
//       std::move(hits), store, query::classification::classify(raw_query), state_entities,
//       filters, allowed_ids, index::conversational_rerank::DEFAULT_RERANK_WEIGHTS);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/model/search_results.hpp"
#include "query/classification.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::index::conversational_rerank {

// What the rerank needs of one stored document.
struct RerankDocView {
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::string> author_agent;  // the speaker of the turn

  bool operator==(const RerankDocView&) const = default;
};

class RerankDocSource {
 public:
  virtual ~RerankDocSource() = default;

  // The stored document with this id; none when there is no such document.
  virtual std::optional<RerankDocView> rerank_doc(std::string_view doc_id) const = 0;

  // The ids of the stored documents that belong to the group and whose filters hold every given
  // pair.
  virtual std::vector<std::string> group_member_ids(
      std::string_view group_key, const std::map<std::string, std::string>& filters) const = 0;
};

// The weights of the five features.
struct RerankWeights {
  float w_base = 0.0f;  // the candidate's own hit score, normalised
  float w_sess = 0.0f;  // its group's best hit score, normalised
  float w_ctx = 0.0f;   // share of query terms in the turns around it, normalised
  float w_spk = 0.0f;   // its speaker is an entity of the session
  float w_q = 0.0f;     // subtracted when both the query and the candidate are questions

  bool operator==(const RerankWeights&) const = default;
};

inline constexpr RerankWeights DEFAULT_RERANK_WEIGHTS{0.5f, 0.5f, 1.5f, 0.8f, 0.5f};

// The lower-cased pieces of `text` between characters that are not alphanumeric (Alphabetic, or
// general category Nd, Nl, No), keeping pieces of at least 4 bytes:
// query::classification::simple_terms, which the rerank applies to entities and turns as well.
std::unordered_set<std::string> tokenize_simple(std::string_view text);

// Reranks the hits of a follow-up query (`query`, its classification) toward the turns of its ten
// best groups. Every turn of those groups that `source` lists for `filters` (and that
// `allowed_doc_ids` holds, when the search had an allow-list, not null) comes back once per group
// it was collected under, a hit with its score replaced, a turn that was not a hit as a bare
// result; hits of other groups are dropped. Order: score descending, then doc id in byte order.
std::vector<index::model::SearchResult> conversational_rerank(
    std::vector<index::model::SearchResult> hits, const RerankDocSource& source,
    const query::classification::QueryClassification& query,
    const std::vector<std::string>& entities, const std::map<std::string, std::string>& filters,
    const query::DocIdSet* allowed_doc_ids, const RerankWeights& weights = DEFAULT_RERANK_WEIGHTS);

}  // namespace kelvarin::index::conversational_rerank
