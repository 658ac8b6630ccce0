#include "memory_api/staged.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"

namespace kelvarin::memory_api::staged {

namespace {

constexpr std::string_view kStagedUpsertKey = "upsert";

Error staged_no_variant() {
  return Error(ErrorCode::kCorrupt, "data did not match any variant of untagged enum JournalEntry");
}

}  // namespace

// ---- journal lines ------------------------------------------------------------------------------

Result<JournalEntry> decode_journal_entry(std::string_view line) {
  // JSON's own white space is exactly what may trail a line: space, tab, CR and LF.
  auto parsed = common::json::Document::parse(line);
  if (!parsed.ok()) return std::move(parsed).error();
  const common::json::Value& root = parsed->root();

  if (root.is_array()) {
    auto adds = records::memory_api::add_requests_from_buffered(root);
    if (adds.ok()) return JournalEntry(std::move(adds).value());
    return staged_no_variant();
  }
  if (!root.is_object()) return staged_no_variant();

  const common::json::Value* documents = nullptr;
  for (const common::json::Member& member : root.members()) {
    if (member.key() != kStagedUpsertKey) continue;
    if (documents != nullptr) return staged_no_variant();  // the key twice
    documents = &member.value;
  }
  if (documents == nullptr) return staged_no_variant();
  Upsert upsert;
  if (!common::json::read(*documents, upsert.upsert).ok()) return staged_no_variant();
  return JournalEntry(std::move(upsert));
}

void append_journal_adds(std::string& out, std::span<const records::memory_api::AddRequest> adds) {
  records::memory_api::append_json(out, adds);
}

void append_json(std::string& out, const JournalUpsert& entry) {
  common::json::Writer w(out);
  w.begin_object();
  w.key(kStagedUpsertKey).begin_array();
  for (const records::source::SourceDocument& document : entry.upsert)
    records::source::write_json(w, document);
  w.end_array();
  w.end_object();
}

// ---- staged answers
// ------------------------------------------------------------------------------

namespace {

void staged_write_response(common::json::Writer& w, const StagedAddResponse& response) {
  w.begin_object();
  w.key("success").boolean(response.success);
  w.key("request_id").string(response.request_id);
  w.key("user_id").string(response.user_id);
  w.key("session_id").string(response.session_id);
  w.key("published").boolean(response.published);
  w.end_object();
}

}  // namespace

void append_json(std::string& out, const StagedAddResponse& response) {
  common::json::Writer w(out);
  staged_write_response(w, response);
}

void append_json(std::string& out, std::span<const StagedAddResponse> responses) {
  common::json::Writer w(out);
  w.begin_array();
  for (const StagedAddResponse& response : responses)
    staged_write_response(w, response);
  w.end_array();
}

// ---- publications
// --------------------------------------------------------------------------------

// PublicationResult's members are defined beside the service (memory_service_publication.cpp),
// the one place that knows the view's type whole.

void PublicationChannel::send(Result<PublicationResult> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_ || closed_) return;
    outcome_.emplace(std::move(outcome));
  }
  ready_.notify_all();
}

void PublicationChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<Result<PublicationResult>> PublicationChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (outcome_) {
    std::optional<Result<PublicationResult>> taken = std::move(outcome_);
    outcome_.reset();
    closed_ = true;
    return taken;
  }
  if (closed_) {
    return std::optional<Result<PublicationResult>>(
        Error(ErrorCode::kInternal, "publication builder disconnected"));
  }
  return std::nullopt;
}

Result<PublicationResult> PublicationChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return outcome_.has_value() || closed_; });
  lock.unlock();
  return *try_receive();
}

PendingPublication& PendingPublication::operator=(PendingPublication&& other) noexcept {
  if (this != &other) {
    if (publisher.joinable()) publisher.join();
    dirty_copy = std::move(other.dirty_copy);
    channel = std::move(other.channel);
    publisher = std::move(other.publisher);
  }
  return *this;
}

PendingPublication::~PendingPublication() {
  if (publisher.joinable()) publisher.join();
}

}  // namespace kelvarin::memory_api::staged
