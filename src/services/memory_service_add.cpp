// The direct write path of the memory service: add requests become memory documents, and flush
// publishes and persists what is pending.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/semantic_relations/records.hpp"
#include "facts/semantic_relations/store.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

// Metadata keys of a memory document; every reader of memories recognises them.
constexpr const char* kAddUserIdKey = "memory_user_id";
constexpr const char* kAddRequestIdKey = "request_id";
constexpr const char* kAddFingerprintKey = "request_fingerprint";
constexpr const char* kAddExpiresAtKey = "expires_at_ms";
constexpr const char* kAddSupersedesIdKey = "supersedes_id";
// The copies of the superseded memory that the replacement retired with it, as a JSON list of ids.
constexpr const char* kAddSupersedesCopiesKey = "supersedes_copies";

// The document of message `index` of an already validated request.
records::source::SourceDocument add_memory_document(const memory_api::AddRequest& request,
                                                    std::size_t index,
                                                    const std::string& fingerprint) {
  const memory_api::Message& message = request.messages[index];
  records::source::SourceDocument document;
  document.doc_id = memory_api::memory_document_id(request.user_id, request.request_id, index);
  document.source = fmt::format("memory://{}/{}/{}", request.user_id, request.session_id, index);
  document.content = message.role + ": " + message.content;
  document.concept_ = "memory";
  document.group_id = request.session_id;
  // Validation has checked the range, so the text exists.
  if (message.timestamp) document.timestamp = memory_api::memory_timestamp_text(*message.timestamp);
  document.doc_length = message.content.size();
  document.author_agent = message.role;
  document.filters.emplace(kAddUserIdKey, request.user_id);
  document.filters.emplace(kAddRequestIdKey, request.request_id);
  document.filters.emplace(kAddFingerprintKey, fingerprint);
  if (message.expires_at_ms) {
    document.filters.emplace(kAddExpiresAtKey, std::to_string(*message.expires_at_ms));
  }
  if (message.supersedes_id) document.filters.emplace(kAddSupersedesIdKey, *message.supersedes_id);
  return document;
}

// Whether a stored document was written by the same request: same user, request id and
// fingerprint. Anything else under a memory document id is not ours to overwrite.
bool add_same_identity(const records::source::SourceDocument& stored,
                       const records::source::SourceDocument& built) {
  for (const char* key : {kAddUserIdKey, kAddRequestIdKey, kAddFingerprintKey}) {
    auto found = stored.filters.find(key);
    if (found == stored.filters.end() || found->second != built.filters.at(key)) return false;
  }
  return true;
}

const std::string* add_filter(const records::source::SourceDocument& document, const char* key) {
  const auto found = document.filters.find(key);
  return found == document.filters.end() ? nullptr : &found->second;
}

// The "supersedes_copies" value of a list of ids.
std::string add_copies_value(const std::vector<std::string>& ids) {
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> MemoryReadView::superseded_copies_of(std::string_view value) {
  const nlohmann::json list = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const nlohmann::json& id : list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

void MemoryReadView::add_superseded_pairs(const records::source::SourceDocument& document,
                                          SupersededIds& superseded) {
  const std::string* owner = add_filter(document, kAddUserIdKey);
  if (owner == nullptr) return;
  if (const std::string* old_id = add_filter(document, kAddSupersedesIdKey)) {
    superseded.emplace(*owner, *old_id);
  }
  if (const std::string* copies = add_filter(document, kAddSupersedesCopiesKey)) {
    for (std::string& id : superseded_copies_of(*copies))
      superseded.emplace(*owner, std::move(id));
  }
}

std::vector<std::string> MemoryService::same_claim_copies(
    std::string_view user_id, std::string_view old_id,
    const std::set<std::string>& excluded) const {
  namespace semantic_relations = facts::semantic_relations;
  // What each write's adjudication found when it was published: a "confirms" decision links the
  // request's document with another memory. Only a request of one document says which of its
  // documents the decision is about.
  std::map<std::string, std::set<std::string>, std::less<>> confirmed;
  for (auto it = receipts_.lower_bound(RequestKey(std::string(user_id), std::string()));
       it != receipts_.end() && it->first.first == user_id; ++it) {
    const memory_api::WriteAdjudicationReceipt& receipt = it->second;
    if (receipt.doc_ids.size() != 1) continue;
    for (const memory_api::AdjudicationDecision& decision : receipt.decisions) {
      if (decision.kind != "confirms") continue;
      confirmed[receipt.doc_ids.front()].insert(decision.other_doc_id);
      confirmed[decision.other_doc_id].insert(receipt.doc_ids.front());
    }
  }

  const auto owned = [&](const records::source::SourceDocument& document) {
    const std::string* owner = add_filter(document, kAddUserIdKey);
    return owner != nullptr && *owner == user_id;
  };
  std::set<std::string, std::less<>> seen = {std::string(old_id)};
  std::deque<std::string> frontier = {std::string(old_id)};
  const semantic_relations::SemanticRelationStore& relations = reads_.store_.relation_store();
  while (!frontier.empty()) {
    const std::string id = std::move(frontier.front());
    frontier.pop_front();
    std::vector<std::string> next;
    if (const auto found = confirmed.find(id); found != confirmed.end()) {
      next.assign(found->second.begin(), found->second.end());
    }
    // The store relates documents again on every refresh; it also knows writes whose receipt was
    // not kept.
    const std::array<std::string, 1> one = {id};
    for (const semantic_relations::SemanticRelation& relation :
         relations.relations_of_documents(one)) {
      if (relation.kind != semantic_relations::SemanticRelationKind::Confirms) continue;
      next.push_back(relation.source_doc_id == id ? relation.target_doc_id
                                                  : relation.source_doc_id);
    }
    for (std::string& other : next) {
      // Only the user's own memories are the same claim: another owner's never relates to these.
      const records::source::SourceDocument* document = reads_.store_.source_document_by_id(other);
      if (document == nullptr || !owned(*document)) continue;
      if (seen.insert(other).second) frontier.push_back(std::move(other));
    }
  }

  std::vector<std::string> copies;
  for (const std::string& id : seen) {
    if (id != old_id && !excluded.contains(id)) copies.push_back(id);
  }
  return copies;
}

void MemoryService::record_superseded_copies(records::source::SourceDocument& replacement,
                                             std::string_view user_id,
                                             const std::set<std::string>& excluded) const {
  const std::string* old_id = add_filter(replacement, kAddSupersedesIdKey);
  std::vector<std::string> copies;
  if (old_id != nullptr) copies = same_claim_copies(user_id, *old_id, excluded);
  if (copies.empty()) {
    replacement.filters.erase(kAddSupersedesCopiesKey);
  } else {
    replacement.filters.insert_or_assign(kAddSupersedesCopiesKey, add_copies_value(copies));
  }
}

std::optional<std::string> MemoryReadView::retired_by(std::string_view user_id,
                                                      std::string_view doc_id) const {
  for (const records::source::SourceDocument* document : store_.source_documents()) {
    SupersededIds hidden;
    add_superseded_pairs(*document, hidden);
    if (hidden.contains({std::string(user_id), std::string(doc_id)})) return document->doc_id;
  }
  return std::nullopt;
}

Result<PreparedAdd> MemoryService::prepare_add(const memory_api::AddRequest& request) const {
  KELVARIN_TRY_STATUS(memory_api::validate_add_request(request));
  KELVARIN_ASSIGN_OR_RETURN(std::string fingerprint,
                            memory_api::request_fingerprint(request.session_id, request.messages));

  auto known = request_fingerprints_.find(RequestKey(request.user_id, request.request_id));
  if (known != request_fingerprints_.end()) {
    if (known->second != fingerprint) {
      return Error(ErrorCode::kAlreadyExists, "request_id was already used with different content");
    }
    return PreparedAdd{std::move(fingerprint), {}};
  }

  PreparedAdd prepared;
  prepared.documents.reserve(request.messages.size());
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    prepared.documents.push_back(add_memory_document(request, i, fingerprint));
  }
  for (const records::source::SourceDocument& document : prepared.documents) {
    const records::source::SourceDocument* stored =
        reads_.store_.source_document_by_id(document.doc_id);
    if (stored != nullptr && !add_same_identity(*stored, document)) {
      return Error(ErrorCode::kAlreadyExists, "memory document identity conflict");
    }
  }
  prepared.request_fingerprint = std::move(fingerprint);
  return prepared;
}

Result<std::pair<memory_api::AddResponse, std::vector<std::string>>> MemoryService::add_unpublished(
    const memory_api::AddRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(PreparedAdd prepared, prepare_add(request));
  std::vector<std::string> doc_ids;
  doc_ids.reserve(prepared.documents.size());
  for (const records::source::SourceDocument& document : prepared.documents) {
    doc_ids.push_back(document.doc_id);
  }
  const std::set<std::string> own(doc_ids.begin(), doc_ids.end());
  for (records::source::SourceDocument& document : prepared.documents) {
    if (document.filters.count(kAddSupersedesIdKey) != 0) {
      // A correction replaces the fact wherever the user stated it: the copies go with the
      // memory it names, and the replacement keeps their ids, so that they stay hidden as long
      // as it is stored.
      record_superseded_copies(document, request.user_id, own);
      MemoryReadView::add_superseded_pairs(document, reads_.superseded_ids_);
    }
    upsert(std::move(document));
  }
  request_fingerprints_.insert_or_assign(RequestKey(request.user_id, request.request_id),
                                         std::move(prepared.request_fingerprint));

  memory_api::AddResponse response;
  response.success = true;
  response.request_id = request.request_id;
  response.user_id = request.user_id;
  response.session_id = request.session_id;
  return std::make_pair(std::move(response), std::move(doc_ids));
}

void MemoryService::upsert(records::source::SourceDocument document) {
  if (document.filters.count(kAddExpiresAtKey) != 0) reads_.has_expiring_memories_ = true;
  // Queued before the store takes the document, which it may move from.
  queue_for_enrichment(document);
  reads_.store_.upsert(std::move(document));
}

Result<memory_api::AddResponse> MemoryService::add(const memory_api::AddRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  drain_enrichment_inbox();
  KELVARIN_ASSIGN_OR_RETURN(auto applied, add_unpublished(request));
  auto& [response, doc_ids] = applied;
  KELVARIN_TRY_STATUS(flush());

  const RequestKey key(request.user_id, request.request_id);
  attach_receipt(response, key, doc_ids);
  // A request already stored has its receipt line and audit line from the first time.
  if (!doc_ids.empty()) {
    persist_receipts({key});
    KELVARIN_TRY_STATUS(append_mutation_audit("add", request.user_id, request.request_id, doc_ids));
  }
  return std::move(response);
}

Result<std::vector<memory_api::AddResponse>> MemoryService::add_batch(
    const std::vector<memory_api::AddRequest>& requests) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  if (requests.empty()) return Error(ErrorCode::kInvalidArgument, "requests must not be empty");
  drain_enrichment_inbox();

  std::vector<memory_api::AddResponse> responses;
  std::vector<std::vector<std::string>> doc_ids;
  responses.reserve(requests.size());
  doc_ids.reserve(requests.size());
  for (const memory_api::AddRequest& request : requests) {
    KELVARIN_ASSIGN_OR_RETURN(auto applied, add_unpublished(request));
    responses.push_back(std::move(applied.first));
    doc_ids.push_back(std::move(applied.second));
  }
  // One refresh for the whole batch.
  KELVARIN_TRY_STATUS(flush());

  std::vector<RequestKey> stored_keys;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    RequestKey key(requests[i].user_id, requests[i].request_id);
    attach_receipt(responses[i], key, doc_ids[i]);
    if (!doc_ids[i].empty()) stored_keys.push_back(std::move(key));
  }
  persist_receipts(stored_keys);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (doc_ids[i].empty()) continue;
    KELVARIN_TRY_STATUS(
        append_mutation_audit("add", requests[i].user_id, requests[i].request_id, doc_ids[i]));
  }
  return responses;
}

Result<std::vector<memory_api::AddResponse>> MemoryService::completed_add_responses(
    const std::vector<memory_api::AddRequest>& requests) const {
  std::vector<memory_api::AddResponse> responses;
  responses.reserve(requests.size());
  for (const memory_api::AddRequest& request : requests) {
    const RequestKey key(request.user_id, request.request_id);
    // A pending request has no receipt worth answering with yet, so it is refused before one is
    // looked up or rebuilt.
    if (pending_requests_.count(key) != 0) {
      return Error(ErrorCode::kUnavailable, "request has not been published");
    }
    memory_api::AddResponse response;
    response.success = true;
    response.request_id = request.request_id;
    response.user_id = request.user_id;
    response.session_id = request.session_id;
    auto kept = receipts_.find(key);
    response.adjudication =
        kept != receipts_.end() ? std::optional(kept->second) : rebuild_receipt(key);
    responses.push_back(std::move(response));
  }
  return responses;
}

}  // namespace kelvarin::services
