#include "memory_api/staged.hpp"

#include <string>
#include <utility>

#include "common/json.hpp"

namespace kelvarin::memory_api::staged {

// ---- staged answers -----------------------------------------------------------------------------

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

// ---- publications -------------------------------------------------------------------------------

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
    checkpoint_channel = std::move(other.checkpoint_channel);
    adopted = std::move(other.adopted);
    journal_prefix = other.journal_prefix;
    publisher = std::move(other.publisher);
  }
  return *this;
}

PendingPublication::~PendingPublication() {
  if (publisher.joinable()) publisher.join();
}

}  // namespace kelvarin::memory_api::staged
