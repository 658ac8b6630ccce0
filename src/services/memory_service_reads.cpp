// Reads and mutations of stored memories: visibility, get, list, update, delete, expire and
// supersede. Every operation works on one user's memories; a memory of another user is handled
// exactly like a missing one, so a caller cannot learn that an id is taken.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/unicode.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/url_query.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

using records::source::SourceDocument;

constexpr std::string_view kReadsUserKey = "memory_user_id";
constexpr std::string_view kReadsExpiresKey = "expires_at_ms";
constexpr std::string_view kReadsSupersedesKey = "supersedes_id";
constexpr std::uint64_t kReadsMaxPage = 100;

Error reads_invalid(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

std::optional<std::string_view> reads_filter(const SourceDocument& document, std::string_view key) {
  auto it = document.filters.find(std::string(key));
  if (it == document.filters.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Documents without an owner (workspace pages, boards) belong to nobody.
bool reads_owned_by(const SourceDocument& document, std::string_view user_id) {
  const std::optional<std::string_view> owner = reads_filter(document, kReadsUserKey);
  return owner && *owner == user_id;
}

// The expiry of a document when it reads as an unsigned decimal; a value that does not read
// never hides or expires anything.
std::optional<std::uint64_t> reads_expiry_ms(const SourceDocument& document) {
  const std::optional<std::string_view> text = reads_filter(document, kReadsExpiresKey);
  if (!text) return std::nullopt;
  Result<std::uint64_t> value = records::memory_api::parse_unsigned_decimal(*text);
  if (!value.ok()) return std::nullopt;
  return *value;
}

std::uint64_t reads_now_ms() {
  return common::clock::now_unix_millis_unsigned();
}

// Visibility at `now_ms`, so that one scan judges every document at the same instant.
bool reads_visible_at(const MemoryReadView::SupersededIds& superseded,
                      const SourceDocument& document, std::uint64_t now_ms) {
  if (!superseded.empty()) {
    const std::optional<std::string_view> owner = reads_filter(document, kReadsUserKey);
    if (owner && superseded.contains({std::string(*owner), document.doc_id})) return false;
  }
  const std::optional<std::uint64_t> expiry = reads_expiry_ms(document);
  return !expiry || now_ms < *expiry;
}

}  // namespace

bool MemoryReadView::visible_at(const SourceDocument& document, const SupersededIds& superseded,
                                std::uint64_t now_ms) {
  return reads_visible_at(superseded, document, now_ms);
}

bool MemoryReadView::is_visible(const SourceDocument& document) const {
  return reads_visible_at(superseded_ids_, document, reads_now_ms());
}

void MemoryService::rebuild_superseded_ids() {
  SupersededIds rebuilt;
  for (const SourceDocument* document : reads_.store_.source_documents())
    MemoryReadView::add_superseded_pairs(*document, rebuilt);
  reads_.superseded_ids_ = std::move(rebuilt);
}

template <typename Visit>
void MemoryReadView::for_each_visible_matching(const FilterMap& filters, std::uint64_t now_ms,
                                               Visit&& visit) const {
  for (const auto& [doc_id, document] : store_.document_map()) {
    // Captured by name: older compilers refuse a lambda that captures a structured binding.
    const bool matches =
        std::all_of(filters.begin(), filters.end(), [&document = document](const auto& pair) {
          auto it = document.filters.find(pair.first);
          return it != document.filters.end() && it->second == pair.second;
        });
    if (matches && reads_visible_at(superseded_ids_, document, now_ms)) visit(document);
  }
}

std::set<std::string> MemoryReadView::visible_doc_ids_matching(const FilterMap& filters) const {
  std::set<std::string> ids;
  for_each_visible_matching(filters, reads_now_ms(), [&](const SourceDocument& document) {
    ids.insert(ids.end(), document.doc_id);
  });
  return ids;
}

std::pair<query::DocIdSet, std::optional<std::uint64_t>> MemoryReadView::visible_doc_id_set(
    const FilterMap& filters, std::uint64_t now_ms) const {
  query::DocIdSet ids;
  std::optional<std::uint64_t> next_expiry;
  for_each_visible_matching(filters, now_ms, [&](const SourceDocument& document) {
    ids.insert(document.doc_id);
    if (const std::optional<std::uint64_t> expiry = reads_expiry_ms(document)) {
      next_expiry = next_expiry ? std::min(*next_expiry, *expiry) : *expiry;
    }
  });
  return {std::move(ids), next_expiry};
}

Result<std::optional<memory_api::MemoryRecord>> MemoryReadView::get(
    const memory_api::GetRequest& request) const {
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.user_id, "user_id"));
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.memory_id, "memory_id"));
  const SourceDocument* document = store_.source_document_by_id(request.memory_id);
  if (document == nullptr || !reads_owned_by(*document, request.user_id)) return std::nullopt;
  if (!request.include_inactive && !is_visible(*document)) return std::nullopt;
  return memory_api::memory_record(*document);
}

Result<memory_api::ListResponse> MemoryReadView::list(
    const memory_api::ListRequest& request) const {
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.user_id, "user_id"));
  if (request.session_id) {
    KELVARIN_TRY_STATUS(memory_api::validate_identifier(*request.session_id, "session_id"));
  }
  if (request.cursor) {
    KELVARIN_TRY_STATUS(memory_api::validate_identifier(*request.cursor, "cursor"));
  }
  const std::uint64_t page_size = std::clamp<std::uint64_t>(request.limit, 1, kReadsMaxPage);
  const std::uint64_t now_ms = reads_now_ms();

  // The store keeps its documents in ascending byte order of their ids, the listing's order, so
  // the scan starts after the cursor and stops once it knows whether a page follows.
  const pipeline::store::DocumentMap& documents = store_.document_map();
  auto it = request.cursor ? documents.upper_bound(*request.cursor) : documents.begin();
  std::vector<const SourceDocument*> page;
  bool more = false;
  for (; it != documents.end(); ++it) {
    const SourceDocument* document = &it->second;
    if (!reads_owned_by(*document, request.user_id)) continue;
    if (request.session_id && document->group_id != *request.session_id) continue;
    if (!request.include_inactive && !reads_visible_at(superseded_ids_, *document, now_ms)) {
      continue;
    }
    if (page.size() == page_size) {
      more = true;
      break;
    }
    page.push_back(document);
  }

  memory_api::ListResponse response;
  response.data.reserve(page.size());
  for (const SourceDocument* document : page) {
    response.data.push_back(memory_api::memory_record(*document));
  }
  if (more) response.next_cursor = page.back()->doc_id;
  return response;
}

Result<std::optional<memory_api::MemoryRecord>> MemoryService::update(
    const memory_api::UpdateRequest& request) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.user_id, "user_id"));
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(request.memory_id, "memory_id"));
  const SourceDocument* stored = reads_.store_.source_document_by_id(request.memory_id);
  if (stored == nullptr || !reads_owned_by(*stored, request.user_id) ||
      !reads_.is_visible(*stored)) {
    return std::nullopt;
  }
  SourceDocument document = *stored;

  if (common::unicode::trim_white_space(request.content).empty() ||
      request.content.size() > memory_api::kMaxContentBytes) {
    return reads_invalid(fmt::format("content must be non-empty and at most {} bytes",
                                     memory_api::kMaxContentBytes));
  }
  const std::string role = request.role.value_or(document.author_agent.value_or("user"));
  if (role != "user" && role != "assistant") {
    return reads_invalid("role must be user or assistant");
  }
  std::optional<std::string> timestamp;
  if (request.timestamp) {
    timestamp = memory_api::memory_timestamp_text(*request.timestamp);
    if (!timestamp) {
      return reads_invalid(
          fmt::format("{} must be a valid Unix timestamp in milliseconds", "timestamp"));
    }
  }

  document.content = role + ": " + request.content;
  document.author_agent = role;
  // As a written memory counts it: the message without the role.
  document.doc_length = request.content.size();
  // An update replaces the message's time and expiry; what it leaves out is gone.
  document.timestamp = std::move(timestamp);
  if (request.expires_at_ms) {
    document.filters.insert_or_assign(std::string(kReadsExpiresKey),
                                      std::to_string(*request.expires_at_ms));
  } else {
    document.filters.erase(std::string(kReadsExpiresKey));
  }

  // Results finished for the old content are applied before the phrases are cleared, so that
  // none lands on the new content afterwards.
  drain_enrichment_inbox();
  document.key_phrases.clear();
  document.key_phrase_extraction_hash.clear();

  upsert(std::move(document));
  KELVARIN_TRY_STATUS(flush());
  KELVARIN_TRY_STATUS(
      append_mutation_audit("update", request.user_id, std::nullopt, {request.memory_id}));

  const SourceDocument* updated = reads_.store_.source_document_by_id(request.memory_id);
  if (updated == nullptr) return std::nullopt;
  return memory_api::memory_record(*updated);
}

Result<bool> MemoryService::delete_(std::string_view user_id, std::string_view memory_id) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(user_id, "user_id"));
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(memory_id, "doc_id"));
  // Superseded and expired memories can be deleted too: visibility is not asked.
  const SourceDocument* document = reads_.store_.source_document_by_id(memory_id);
  if (document == nullptr || !reads_owned_by(*document, user_id)) return false;

  // Own copies: the caller's views may point into the document that goes away.
  const std::string user(user_id);
  std::string id(memory_id);
  drain_enrichment_inbox();
  drop_enrichment_for_doc(id);
  reads_.store_.remove(id);
  rebuild_superseded_ids();
  KELVARIN_TRY_STATUS(flush());
  KELVARIN_TRY_STATUS(append_mutation_audit("delete", user, std::nullopt, {std::move(id)}));
  return true;
}

Result<uint64_t> MemoryService::expire(std::string_view user_id) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(user_id, "user_id"));
  const std::string user(user_id);
  const std::uint64_t now_ms = reads_now_ms();
  std::vector<std::string> expired;
  for (const SourceDocument* document : reads_.store_.source_documents()) {
    if (!reads_owned_by(*document, user)) continue;
    const std::optional<std::uint64_t> expiry = reads_expiry_ms(*document);
    if (expiry && *expiry <= now_ms) expired.push_back(document->doc_id);
  }
  if (expired.empty()) return uint64_t{0};

  // Enrichment work of the removed memories is left alone: the store drops key phrases of
  // documents it no longer holds.
  for (const std::string& id : expired) {
    reads_.store_.remove(id);
  }
  rebuild_superseded_ids();
  KELVARIN_TRY_STATUS(flush());
  KELVARIN_TRY_STATUS(append_mutation_audit("expire", user, std::nullopt, expired));
  return static_cast<uint64_t>(expired.size());
}

Result<bool> MemoryService::supersede(std::string_view user_id, std::string_view replacement_id,
                                      std::string_view old_id) {
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(user_id, "user_id"));
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(replacement_id, "replacement_id"));
  KELVARIN_TRY_STATUS(memory_api::validate_identifier(old_id, "old_id"));
  const SourceDocument* stored = reads_.store_.source_document_by_id(replacement_id);
  if (stored == nullptr || !reads_owned_by(*stored, user_id)) return false;

  // The old id is not looked up: whatever memory of the user carries it is hidden from now on,
  // the replacement itself included, and so are its copies (same_claim_copies).
  const std::string user(user_id);
  std::vector<std::string> ids = {std::string(replacement_id), std::string(old_id)};
  SourceDocument document = *stored;
  SupersededIds before;
  MemoryReadView::add_superseded_pairs(document, before);
  document.filters.insert_or_assign(std::string(kReadsSupersedesKey), ids[1]);
  record_superseded_copies(document, user, {ids[0]});
  SupersededIds after;
  MemoryReadView::add_superseded_pairs(document, after);
  // A replacement that hid other memories before no longer hides those it does not name now,
  // unless another stored memory of the user still does: the set is then recomputed once stored.
  const bool renamed = !std::includes(after.begin(), after.end(), before.begin(), before.end());
  reads_.superseded_ids_.insert(after.begin(), after.end());
  // The store's own upsert: the content is unchanged, so nothing is queued for enrichment.
  reads_.store_.upsert(std::move(document));
  if (renamed) rebuild_superseded_ids();
  KELVARIN_TRY_STATUS(flush());
  KELVARIN_TRY_STATUS(append_mutation_audit("supersede", user, std::nullopt, ids));
  return true;
}

}  // namespace kelvarin::services
