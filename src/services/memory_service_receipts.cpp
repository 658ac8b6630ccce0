// Adjudication receipts: what the store's semantic state says about the memories of one request,
// and the receipts file beside the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "facts/semantic_relations/records.hpp"
#include "records/memory_api/receipts.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

namespace semantic_relations = facts::semantic_relations;

constexpr std::string_view kReceiptUserIdKey = "memory_user_id";
constexpr std::string_view kReceiptRequestIdKey = "request_id";
// A receipts file larger than this is not read; its receipts are rebuilt when asked for.
constexpr std::size_t kReceiptMaxFileBytes = std::size_t{4} << 30;

std::string_view receipt_kind_text(semantic_relations::SemanticRelationKind kind) {
  switch (kind) {
    case semantic_relations::SemanticRelationKind::Supersedes:
      return "supersedes";
    case semantic_relations::SemanticRelationKind::ConflictsWith:
      return "conflicts_with";
    case semantic_relations::SemanticRelationKind::Confirms:
      return "confirms";
  }
  return "supersedes";
}

const std::string* receipt_filter(const records::source::SourceDocument& document,
                                  std::string_view key) {
  const auto found = document.filters.find(std::string(key));
  return found == document.filters.end() ? nullptr : &found->second;
}

// The whole file, read without following symbolic links; none when it cannot be read.
std::optional<std::string> receipt_read_file(const std::filesystem::path& path) {
  Result<common::files::UniqueFd> file = common::files::open_regular_file(path.string());
  if (!file.ok()) return std::nullopt;
  Result<std::string> text = common::files::read_all(file->get(), kReceiptMaxFileBytes);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

void receipt_insert_entries(
    std::vector<memory_api::ReceiptEntry> entries,
    std::map<MemoryService::RequestKey, memory_api::WriteAdjudicationReceipt>& receipts) {
  for (memory_api::ReceiptEntry& entry : entries) {
    receipts.insert_or_assign(
        MemoryService::RequestKey(std::move(entry.user_id), std::move(entry.request_id)),
        std::move(entry.receipt));
  }
}

// Appends `line` (with its line feed) to the receipts file at `path`, creating it (private). A
// file whose last byte is not a line feed ends in a torn line, left by an append that failed or
// was killed half-way: it is cut off first, as the journal's is, so that it is never glued to the
// new line. An append that fails is cut back off, so it leaves no torn line either.
Status receipt_append_line(const std::filesystem::path& path, std::string_view line) {
  KELVARIN_TRY_STATUS(common::atomic_write::ensure_safe_output_path(path.string()));
  // Readable, for the tail.
  KELVARIN_ASSIGN_OR_RETURN(
      common::files::AppendFile opened,
      common::files::open_for_append(AT_FDCWD, path.string(), common::files::kPrivateFileMode,
                                     /*readable=*/true));
  common::files::UniqueFd& file = opened.fd;
  KELVARIN_ASSIGN_OR_RETURN(const uint64_t length,
                            common::files::cut_torn_tail(file.get(), opened.length));
  // One write of the whole line, so an append is never split around another writer's.
  Status written = common::files::write_all(file.get(), line);
  if (!written.ok()) {
    while (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return Error::from_errno(errno, "cutting back a failed append");
    }
    return written;
  }
  return file.close();
}

}  // namespace

memory_api::WriteAdjudicationReceipt MemoryReadView::build_adjudication_receipt(
    std::string_view request_id, const std::vector<std::string>& doc_ids) const {
  const std::set<std::string, std::less<>> ids(doc_ids.begin(), doc_ids.end());
  const semantic_relations::SemanticRelationStore& relations = store_.relation_store();

  memory_api::WriteAdjudicationReceipt receipt;
  receipt.request_id = std::string(request_id);
  receipt.doc_ids = doc_ids;
  if (ids.empty()) return receipt;

  // Only the request's part of the store is read: a receipt costs what its documents hold, not
  // what the whole store does.
  for (const semantic_relations::SemanticClaim& claim : relations.claims_of_documents(doc_ids)) {
    receipt.claims.push_back(memory_api::AdjudicatedClaim{
        .subject = claim.subject,
        .predicate = claim.predicate,
        .object = claim.value,
        .scope = claim.scope,
        .evidence = linked_turn_evidence(claim),
    });
  }

  for (semantic_relations::SemanticRelation& relation : relations.relations_of_documents(doc_ids)) {
    const bool is_source = ids.contains(relation.source_doc_id);
    receipt.decisions.push_back(memory_api::AdjudicationDecision{
        .kind = std::string(receipt_kind_text(relation.kind)),
        .other_doc_id = is_source ? relation.target_doc_id : relation.source_doc_id,
        .is_source = is_source,
        .confidence = relation.confidence,
        .method = std::move(relation.rule),
        .evidence = std::move(relation.evidence),
    });
    if (!is_source || relation.kind != semantic_relations::SemanticRelationKind::Supersedes)
      continue;
    // Retired only when the store really took the older memory for superseded by one of these.
    const std::string& target = relation.target_doc_id;
    if (ids.contains(target)) continue;
    if (std::find(receipt.retired_doc_ids.begin(), receipt.retired_doc_ids.end(), target) !=
        receipt.retired_doc_ids.end())
      continue;
    const semantic_relations::DocumentSemanticState state = relations.document_state(target);
    if (state.status == semantic_relations::SemanticStatus::Superseded && state.superseded_by &&
        ids.contains(*state.superseded_by))
      receipt.retired_doc_ids.push_back(target);
  }
  return receipt;
}

void MemoryService::attach_receipt(memory_api::AddResponse& response, const RequestKey& key,
                                   const std::vector<std::string>& new_doc_ids) {
  if (!new_doc_ids.empty()) {
    memory_api::WriteAdjudicationReceipt receipt =
        reads_.build_adjudication_receipt(response.request_id, new_doc_ids);
    receipts_.insert_or_assign(key, receipt);
    response.adjudication = std::move(receipt);
    return;
  }
  // A request already stored answers with the receipt it got then, or, when that was lost, with
  // one rebuilt from its documents as the store relates them now.
  const auto kept = receipts_.find(key);
  if (kept != receipts_.end()) {
    response.adjudication = kept->second;
    return;
  }
  std::optional<memory_api::WriteAdjudicationReceipt> rebuilt = rebuild_receipt(key);
  if (rebuilt) receipts_.insert_or_assign(key, *rebuilt);
  response.adjudication = std::move(rebuilt);
}

std::optional<memory_api::WriteAdjudicationReceipt> MemoryService::rebuild_receipt(
    const RequestKey& key) const {
  std::vector<std::string> doc_ids;
  for (const records::source::SourceDocument* document : reads_.store_.source_documents()) {
    const std::string* user = receipt_filter(*document, kReceiptUserIdKey);
    const std::string* request = receipt_filter(*document, kReceiptRequestIdKey);
    if (user != nullptr && request != nullptr && *user == key.first && *request == key.second)
      doc_ids.push_back(document->doc_id);
  }
  if (doc_ids.empty()) return std::nullopt;
  return reads_.build_adjudication_receipt(key.second, doc_ids);
}

void MemoryService::persist_receipts(const std::vector<RequestKey>& keys) const {
  if (!receipts_path_) return;
  std::vector<memory_api::ReceiptEntry> entries;
  for (const RequestKey& key : keys) {
    const auto kept = receipts_.find(key);
    if (kept == receipts_.end()) continue;
    entries.push_back(memory_api::ReceiptEntry{key.first, key.second, kept->second});
  }
  if (entries.empty()) return;

  // Writing a receipts line cannot fail (ill-formed text is written replaced), so there is no
  // serialisation error to report.
  std::string line;
  memory_api::append_receipts_line(line, entries);
  line.push_back('\n');

  std::filesystem::path path = *receipts_path_;
  path.replace_extension("jsonl");
  // The receipt stays in memory and is rebuilt from the documents when lost, so a failed append
  // fails nothing.
  const Status appended = receipt_append_line(path, line);
  if (!appended.ok()) {
    std::fprintf(stderr, "failed to append adjudication receipts: %s\n",
                 appended.error().to_string().c_str());
  }
}

void MemoryService::load_receipts() {
  if (!receipts_path_) return;
  // Older stores kept every receipt in one array.
  if (std::optional<std::string> text = receipt_read_file(*receipts_path_)) {
    Result<std::vector<memory_api::ReceiptEntry>> entries = memory_api::read_receipts_line(*text);
    if (entries.ok()) receipt_insert_entries(std::move(entries).value(), receipts_);
  }

  std::filesystem::path lines_path = *receipts_path_;
  lines_path.replace_extension("jsonl");
  const std::optional<std::string> text = receipt_read_file(lines_path);
  if (!text) return;
  // Line by line, so that a damaged line (a torn write, say) costs only its own receipts.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    Result<std::vector<memory_api::ReceiptEntry>> entries = memory_api::read_receipts_line(line);
    if (entries.ok()) receipt_insert_entries(std::move(entries).value(), receipts_);
  }
}

std::string MemoryReadView::linked_turn_evidence(
    const facts::semantic_relations::SemanticClaim& claim) const {
  const records::source::SourceDocument* document = store_.source_document_by_id(claim.doc_id);
  if (document == nullptr) return claim.sentence;
  for (const std::string& link : document->links) {
    const records::source::SourceDocument* turn = store_.source_document_by_id(link);
    if (turn == nullptr) continue;
    const std::size_t start = turn->content.find(claim.sentence);
    if (start == std::string::npos) continue;
    return fmt::format("{} [turn evidence: {} bytes {}..{}]", claim.sentence, turn->doc_id, start,
                       start + claim.sentence.size());
  }
  return claim.sentence;
}

}  // namespace kelvarin::services
