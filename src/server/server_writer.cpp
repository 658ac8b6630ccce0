// The staged writer's handle, its channel and replies, the writer thread, and the memory service
// as the writer's store. The writer's algorithm itself is in server_writer_loop.cpp.
#include "server/server_writer.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <system_error>

namespace kelvarin::server::server_writer {

// ---- errors and statuses ------------------------------------------------------------------------

Error pending_write_limit_error() {
  return Error(ErrorCode::kOverloaded, "pending write limit reached");
}

Error writer_stopped_error() {
  return Error(ErrorCode::kStopped, "resident memory writer stopped");
}

// Turns the status of a refused send back into an error whose code mutation_status maps to the
// same number: 429 becomes kOverloaded and gives 429 again, and 503 becomes kStopped and gives 503
// again.
Error admission_error(uint16_t refused) {
  return refused == 429 ? pending_write_limit_error() : writer_stopped_error();
}

// Codes that mutation_status does not list fall back to 500, so an unforeseen error counts as the
// service's fault and is printed. For example, kAlreadyExists gives 409 silently, while kNoSpace
// gives 507 and a line on stderr.
uint16_t StagedWriter::status(const Error& error) {
  const uint16_t status = mutation_status(error, 500);
  // The client hears its own mistakes and the writer's load; the service's faults are the
  // operator's to see.
  if (status == 500 || status == 507) {
    std::fprintf(stderr, "staged mutation failed: %s\n", error.to_string().c_str());
  }
  return status;
}

// The fallback is the caller's choice for codes without a case here, so a new error code takes
// that status until it gets a case of its own.
uint16_t mutation_status(const Error& error, uint16_t fallback) {
  switch (error.code()) {
    case ErrorCode::kInvalidArgument:
      return 422;
    case ErrorCode::kAlreadyExists:
      return 409;
    case ErrorCode::kOverloaded:
      return 429;
    case ErrorCode::kStopped:
      return 503;
    case ErrorCode::kNoSpace:
      return 507;
    default:
      return fallback;
  }
}

// ---- one-shot replies ---------------------------------------------------------------------------

void ReplyState::answer(Result<WriterValue> value) {
  std::unique_lock lock(mutex_);
  // The first outcome wins: once a reply is answered or closed, a later answer is dropped and the
  // callback cannot run twice.
  if (finished_) return;
  value_.emplace(std::move(value));
  finish(lock);
}

// Finishes the reply without a value. The consumer then gets nullopt, which the blocking calls
// below report as a stopped writer.
void ReplyState::close() {
  std::unique_lock lock(mutex_);
  if (finished_) return;
  finish(lock);
}

// Entered with the lock held, left with it released. The value goes to the callback if one is
// registered; otherwise it stays in value_ for a later wait or on_done.
void ReplyState::finish(std::unique_lock<std::mutex>& lock) {
  finished_ = true;
  auto done = std::move(done_);
  done_ = nullptr;
  std::optional<Result<WriterValue>> value;
  if (done) value = std::move(value_);
  // Released before the callback runs: the callback may do anything, including touching this
  // reply, and would deadlock on the mutex if it were still held.
  lock.unlock();
  ready_.notify_all();
  if (done) done(std::move(value));
}

// Blocks without a time limit until the reply is answered or closed. The value is moved out, so a
// reply serves one consumer: a single wait or a single on_done, not both.
std::optional<Result<WriterValue>> ReplyState::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return finished_; });
  return std::move(value_);
}

// The callback runs on whichever thread finishes the reply, or at once on the calling thread when
// the reply has already finished, so it must suit both.
void ReplyState::on_done(std::function<void(std::optional<Result<WriterValue>>)> done) {
  std::unique_lock lock(mutex_);
  if (!finished_) {
    done_ = std::move(done);
    return;
  }
  std::optional<Result<WriterValue>> value = std::move(value_);
  lock.unlock();
  done(std::move(value));
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The reply held so far is closed before it is replaced; otherwise its waiter would block
    // forever. Moving the pointer leaves `other` empty, so its destructor closes nothing.
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// A command destroyed unanswered, whether refused, dropped from the queue or lost in an exception,
// still releases its waiter through this close.
ReplySender::~ReplySender() {
  if (state_) state_->close();
}

void ReplySender::send(Result<WriterValue> value) {
  if (!state_) return;
  state_->answer(std::move(value));
  // Letting go of the state makes a second send and the destructor's close do nothing.
  state_.reset();
}

// The two ends of one reply: the sender travels inside the command, and the state stays with
// whoever waits. Both share ownership, so either may go first.
std::pair<ReplySender, std::shared_ptr<ReplyState>> make_reply() {
  auto state = std::make_shared<ReplyState>();
  return {ReplySender(state), state};
}

// Compiles only while every alternative of Command has a member called `reply`, which a new
// command type must therefore have too.
ReplySender& reply_of(Command& command) {
  return std::visit([](auto& variant) -> ReplySender& { return variant.reply; }, command);
}

// ---- the channel --------------------------------------------------------------------------------

CommandChannel::Push CommandChannel::try_push(QueuedCommand& item) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return Push::kDisconnected;
    if (queue_.size() >= capacity_) return Push::kFull;
    // The item is moved from only when it is accepted. After kFull or kDisconnected the caller
    // still owns the command and its reply.
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
  return Push::kAccepted;
}

// Waits for a command, the loss of the senders or the time-out; without a time-out it waits as
// long as it takes. The predicate absorbs spurious wake-ups.
CommandChannel::Received CommandChannel::receive(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !queue_.empty() || senders_gone_; };
  if (timeout) {
    if (!ready_.wait_for(lock, *timeout, ready)) return TimedOut{};
  } else {
    ready_.wait(lock, ready);
  }
  // The queue is looked at before the disconnect is reported, so commands accepted before the last
  // sender went are still delivered, and Disconnected means the queue is drained.
  if (queue_.empty()) return Disconnected{};
  QueuedCommand item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

// Takes the front command if it is a StageAdds and never looks past it, which keeps the order of
// arrival. With adds, adds, Barrier, adds queued, two calls succeed and the third returns nothing
// until the Barrier has been received.
std::optional<QueuedCommand> CommandChannel::try_receive_adds() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || !std::holds_alternative<StageAdds>(queue_.front().command)) {
    return std::nullopt;
  }
  QueuedCommand item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void CommandChannel::disconnect_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

void CommandChannel::close_receiver() {
  std::deque<QueuedCommand> dropped;
  {
    std::lock_guard lock(mutex_);
    // The flag and the swap share one critical section: a concurrent push either lands in the
    // queue before it and is dropped here, or sees the flag and is refused. None can be left
    // behind unanswered.
    receiver_gone_ = true;
    dropped.swap(queue_);
  }
  // Dropping the commands closes their replies, which may run a waiter's completion: outside
  // the lock.
  dropped.clear();
}

// ---- the memory service as the writer's store ---------------------------------------------------

uint64_t ServiceTarget::store_revision() const {
  return service_->store().store_revision();
}

uint64_t ServiceTarget::snapshot_revision() const {
  return service_->store().snapshot_revision();
}

uint64_t ServiceTarget::persisted_revision() const {
  return service_->store().checkpoint_revision();
}

// A store that does not write to disk is never behind, even when its state is marked dirty.
bool ServiceTarget::files_behind() const {
  const pipeline::store::IndexStore& store = service_->store();
  return store.writes_disk() && store.persist_dirty();
}

// The sum is cached together with the number of requests it was taken over, and reused while that
// number is unchanged. The number cannot show that a request's document list changed in place, so
// methods that may do that must call forget_pending first.
uint64_t ServiceTarget::pending_documents() const {
  const auto& requests = service_->pending_requests();
  if (pending_ && pending_->requests == requests.size()) return pending_->documents;
  uint64_t total = 0;
  for (const auto& [key, doc_ids] : requests)
    total += doc_ids.size();
  pending_ = PendingCount{total, requests.size()};
  return total;
}

bool ServiceTarget::publication_in_flight() const {
  return service_->publication_in_flight();
}

bool ServiceTarget::enrichment_ready() const {
  return service_->enrichment_ready();
}

// Keeps the cached count current at the cost of the batch instead of a walk over all pending
// requests: the batch's old documents are subtracted, its new ones added. With 10 documents
// pending and a request of 3 staged again with 5, the count goes 10 - 3 = 7, then 7 + 5 = 12.
Result<std::vector<memory_api::staged::StagedAddResponse>> ServiceTarget::stage_add_batch(
    const std::vector<records::memory_api::AddRequest>& requests) {
  const auto& pending = service_->pending_requests();
  // The documents pending for the batch's requests, each request once: staging replaces the
  // entry of a request it stages again, and adds only entries of the batch's own requests.
  auto batch_documents = [&] {
    std::set<std::pair<std::string_view, std::string_view>> seen;
    uint64_t total = 0;
    for (const records::memory_api::AddRequest& request : requests) {
      // A request repeated within the batch has one pending entry; counting it twice would skew
      // both the subtraction and the addition. The views in `seen` point into `requests`, which
      // outlives the set.
      if (!seen.emplace(request.user_id, request.request_id).second) continue;
      auto found =
          pending.find(services::MemoryService::RequestKey(request.user_id, request.request_id));
      if (found != pending.end()) total += found->second.size();
    }
    return total;
  };
  std::optional<PendingCount> known;
  if (pending_ && pending_->requests == pending.size()) {
    known = *pending_;
    // The minimum keeps the unsigned subtraction from wrapping around below zero.
    known->documents -= std::min(known->documents, batch_documents());
  }
  // Dropped before staging, so an exception leaves no stale count behind; the next
  // pending_documents then sums afresh.
  forget_pending();
  auto staged = service_->stage_add_batch(requests);
  // Measured again from the pending requests themselves, not from the batch, so the count also
  // holds when staging failed or changed just part of them.
  if (known) pending_ = PendingCount{known->documents + batch_documents(), pending.size()};
  return staged;
}

Result<bool> ServiceTarget::stage_upsert_batch(
    const std::vector<records::source::SourceDocument>& documents) {
  forget_pending();
  return service_->stage_upsert_batch(documents);
}

Status ServiceTarget::record_capture_mutation(const CaptureAudit& audit,
                                              const std::vector<std::string>& doc_ids) {
  return service_->record_capture_mutation(audit.provider, audit.user_id, audit.session_id,
                                           doc_ids);
}

Status ServiceTarget::replace_source_group(const std::string& key, const std::string& value,
                                           std::vector<records::source::SourceDocument> documents) {
  forget_pending();
  return service_->replace_source_group(key, value, std::move(documents));
}

bool ServiceTarget::replace_workspace_documents(
    std::vector<records::source::SourceDocument> documents) {
  forget_pending();
  return service_->replace_workspace_documents(std::move(documents));
}

bool ServiceTarget::replace_workspace_pages(const services::PageDocuments& pages) {
  forget_pending();
  return service_->replace_workspace_pages(pages);
}

Status ServiceTarget::begin_publication() {
  forget_pending();
  return service_->begin_publication();
}

Status ServiceTarget::begin_checkpoint_publication() {
  forget_pending();
  return service_->begin_checkpoint_publication();
}

Result<bool> ServiceTarget::poll_publication() {
  // An adopted publication only drops requests from the pending ones, which the count of
  // requests tells.
  KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const services::MemoryReadView> view,
                            service_->poll_publication());
  // False means that the poll succeeded but brought no view; a failure has already been returned
  // as an error above.
  return view != nullptr;
}

Status ServiceTarget::wait_publication() {
  forget_pending();
  return service_->wait_publication();
}

Status ServiceTarget::flush() {
  forget_pending();
  return service_->flush();
}

Result<std::vector<records::memory_api::AddResponse>> ServiceTarget::completed_add_responses(
    const std::vector<records::memory_api::AddRequest>& requests) const {
  return service_->completed_add_responses(requests);
}

// The targets refer into the service that shared_ holds, so shared_ is set first. Whether there is
// a workspace target is settled here, from the nested store present at construction.
ServiceHost::ServiceHost(SharedMemoryService shared) : shared_(std::move(shared)) {
  shared_target_.emplace(shared_->service);
  if (services::MemoryService* nested = shared_->service.workspace_store()) {
    workspace_target_.emplace(*nested);
  }
}

bool ServiceHost::has_workspace_store() {
  return workspace_target_.has_value();
}

// A workspace command falls back to the shared store when the service has no nested one, so the
// caller always gets a usable target.
WriterTarget& ServiceHost::target(MemoryStore store) {
  if (store == MemoryStore::Workspace && workspace_target_) return *workspace_target_;
  return *shared_target_;
}

Result<services::MemoryReadView> ServiceHost::published_read_view() {
  // The writer holds the service alone here: the relations the view reads are kept for the
  // stores' next refresh.
  shared_->service.catch_up_relations();
  return shared_->service.published_read_view();
}

// ---- the writer thread --------------------------------------------------------------------------

namespace {

// Drops the read views that publications replaced on a thread of its own: the last reference to a
// large store's view frees its maps for a second or more, which the writer must not spend while
// writes wait for it.
class RetiredViews {
 public:
  RetiredViews() : thread_([this] { run(); }) {}
  RetiredViews(const RetiredViews&) = delete;
  RetiredViews& operator=(const RetiredViews&) = delete;
  // Waits for the thread to free what is still queued: run leaves its loop only once the queue is
  // empty, even with done_ set.
  ~RetiredViews() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void drop(std::vector<std::shared_ptr<const services::MemoryReadView>> views) {
    if (views.empty()) return;
    {
      std::lock_guard lock(mutex_);
      // Moved, not copied: a reference left here could be the last one and bring the freeing back
      // onto the writer's thread.
      for (auto& view : views)
        queue_.push_back(std::move(view));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "memory-retire");
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::shared_ptr<const services::MemoryReadView>> views = std::move(queue_);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly before the lock
      // is released and drop adds to it again.
      queue_.clear();
      lock.unlock();
      // Freed without the lock, so that a drop by the writer waits at most for the hand-over above
      // and not for the freeing.
      views.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<const services::MemoryReadView>> queue_;
  bool done_ = false;
  // Declared last so that the mutex, the condition, the queue and the flag exist before the thread
  // starts using them.
  std::thread thread_;
};

}  // namespace

// Each turn receives one command or a time-out, handles the command (or a run of adds), ends the
// turn and passes on the replaced views. It returns only once the channel is disconnected and
// drained, after the loop's shutdown.
void run_writer(WriterHost& host, std::shared_ptr<memory_api::staged::PublishedView> view,
                CommandChannel& channel, WriteSchedule schedule, std::function<Instant()> now) {
  WriterLoop loop(host, std::move(view), schedule, std::move(now));
  std::optional<RetiredViews> retired;
  try {
    retired.emplace();
  } catch (const std::system_error&) {
    // Without a thread of their own, the writer drops them itself.
  }
  // Starts at the current generation, so no trim happens until the generation has moved on.
  uint64_t trimmed = loop.generation();
  while (true) {
    CommandChannel::Received received = channel.receive(loop.receive_timeout());
    if (std::holds_alternative<CommandChannel::Disconnected>(received)) {
      loop.shutdown();
      return;
    }
    if (auto* item = std::get_if<QueuedCommand>(&received)) {
      if (std::holds_alternative<StageAdds>(item->command)) {
        // The adds queued behind this one share its journal sync; their senders wait for their
        // answers, so the run ends once the queue holds no more adds (at most a channel's worth).
        loop.begin_adds();
        loop.handle(item->store, std::move(item->command));
        // Counts from 1 because the first command is already handled. The bound keeps a steady
        // stream of adds from putting off end_adds, and with it the rest of the turn, without end.
        for (std::size_t taken = 1; taken < kChannelCapacity; ++taken) {
          std::optional<QueuedCommand> next = channel.try_receive_adds();
          if (!next) break;
          loop.handle(next->store, std::move(next->command));
        }
        loop.end_adds();
      } else {
        loop.handle(item->store, std::move(item->command));
      }
    }
    // Reached after a time-out as well as after a command, so a turn ends even when nobody writes.
    loop.end_turn();
    // Without a thread of their own the replaced views are freed here, never kept.
    std::vector<std::shared_ptr<const services::MemoryReadView>> replaced = loop.take_retired();
    if (retired) retired->drop(std::move(replaced));
    // A publication replaces a view whose maps and segments were built on many threads; their
    // memory goes back to those threads' arenas, where it would stay. Once the writer has nothing
    // to do, the free pages are handed back to the system (once per new view). The trim walks
    // every arena, which takes long in a large store's heap: never while writes wait for it.
    if (std::holds_alternative<CommandChannel::TimedOut>(received) &&
        loop.generation() != trimmed && loop.idle()) {
      ::malloc_trim(0);
      // Remembers what was trimmed for: when the generation goes from 7 to 8, the first idle
      // time-out trims and the following ones skip it until the generation changes again.
      trimmed = loop.generation();
    }
  }
}

WriterThread& WriterThread::operator=(WriterThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable terminates the process, so the old
    // thread is waited for first.
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WriterThread::~WriterThread() {
  join();
}

void WriterThread::join() {
  // The writer returns once its channel is disconnected, which happens when the last handle goes.
  // A caller that still holds a handle while joining would therefore wait forever.
  if (thread_.joinable()) thread_.join();
}

// ---- the handle ---------------------------------------------------------------------------------

// Shared by every copy of a handle: the last copy to go disconnects the channel.
struct StagedWriter::SenderToken {
  explicit SenderToken(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { channel->disconnect_senders(); }
  std::shared_ptr<CommandChannel> channel;
};

// Publishes a first view and gives the service its handle before the thread starts, so readers
// have a view from the beginning. An invalid schedule or a failed view returns before the service
// is changed.
Result<StagedWriter::Started> StagedWriter::start_with_schedule(SharedMemoryService shared,
                                                                WriteSchedule schedule) {
  if (schedule.batch_size == 0 || schedule.refresh_interval.count() <= 0 ||
      schedule.checkpoint_interval.count() <= 0) {
    return Error(ErrorCode::kInvalidArgument, "write schedule values must be positive");
  }
  std::shared_ptr<memory_api::staged::PublishedView> view;
  {
    std::shared_lock lock(shared->mutex);
    KELVARIN_ASSIGN_OR_RETURN(services::MemoryReadView initial,
                              shared->service.published_read_view());
    // Read before `initial` is moved into the shared view below.
    const uint64_t revision = initial.store().snapshot_revision();
    view = std::make_shared<memory_api::staged::PublishedView>(
        std::make_shared<const services::MemoryReadView>(std::move(initial)), revision);
  }
  {
    // Setting the handle changes the service, so it needs the exclusive lock, where building the
    // view above needed just the shared one.
    std::unique_lock lock(shared->mutex);
    shared->service.set_read_view_handle(view);
  }
  auto channel = std::make_shared<CommandChannel>(kChannelCapacity);
  std::thread thread;
  try {
    // Captured by value: the thread holds its own references to the service, the view and the
    // channel, and does not depend on this call's locals.
    thread = std::thread([shared, view, channel, schedule] {
      pthread_setname_np(pthread_self(), "memory-writer");
      ServiceHost host(shared);
      run_writer(host, view, *channel, schedule);
      // Nobody receives after this point, so a later push is refused instead of waiting in a queue
      // that is not served.
      channel->close_receiver();
    });
  } catch (const std::system_error& error) {
    return Error::from_errno(error.code().value(), "starting the memory writer thread");
  }
  StagedWriter writer(channel, std::make_shared<SenderToken>(channel), MemoryStore::Shared,
                      std::move(view));
  return Started{WriterThread(std::move(thread)), std::move(writer)};
}

// A handle without a writer thread: whoever owns the channel must receive from it, or blocking
// calls never return. Its published view starts out null at revision 0.
StagedWriter StagedWriter::detached(std::shared_ptr<CommandChannel> channel) {
  auto token = std::make_shared<SenderToken>(channel);
  return StagedWriter(std::move(channel), std::move(token), MemoryStore::Shared,
                      std::make_shared<memory_api::staged::PublishedView>(nullptr, 0));
}

// The copy shares the channel and the sender token, so writes to both stores pass through one
// queue in order, and the copy keeps the writer running like any other handle.
StagedWriter StagedWriter::for_workspace() const {
  StagedWriter copy = *this;
  copy.store_ = MemoryStore::Workspace;
  return copy;
}

// Returns 0 when the command is queued, otherwise the status of the refusal. A refused command is
// destroyed on return, which closes its reply.
uint16_t StagedWriter::send(Command command) const {
  QueuedCommand item{store_, std::move(command)};
  switch (channel_->try_push(item)) {
    case CommandChannel::Push::kAccepted:
      return 0;
    case CommandChannel::Push::kFull:
      return 429;
    case CommandChannel::Push::kDisconnected:
      return 503;
  }
  return 503;
}

// The command is moved from whatever the outcome, so a refused one cannot be sent again from the
// same variable.
Status StagedWriter::admit(Command& command) const {
  const uint16_t refused = send(std::move(command));
  if (refused != 0) return admission_error(refused);
  return ok_status();
}

// Status 0 marks success and comes with the value. A reply closed without a value becomes 503, and
// an error gets its status from `status`, which also prints the service's own faults.
WriterAnswer StagedWriter::answer_of(std::optional<Result<WriterValue>> value) {
  if (!value) return WriterAnswer{503, {}, writer_stopped_error()};
  if (!value->ok()) {
    const uint16_t failed = status(value->error());
    return WriterAnswer{failed, {}, std::move(*value).error()};
  }
  return WriterAnswer{0, std::move(*value).value(), std::nullopt};
}

WriterAnswer StagedWriter::add_blocking(std::vector<records::memory_api::AddRequest> requests,
                                        bool wait_for_visibility) const {
  return send_blocking(StageAdds{std::move(requests), wait_for_visibility, {}});
}

// The barrier queues behind the commands accepted before it, so the writer handles those first.
WriterAnswer StagedWriter::flush_blocking() const {
  return send_blocking(Barrier{});
}

WriterAnswer StagedWriter::upsert_captured_blocking(
    std::vector<records::source::SourceDocument> documents, CaptureAudit audit) const {
  return send_blocking(UpsertDocuments{std::move(documents), std::move(audit), {}});
}

WriterAnswer StagedWriter::replace_group_blocking(
    std::string key, std::string value,
    std::vector<records::source::SourceDocument> documents) const {
  return send_blocking(ReplaceGroup{std::move(key), std::move(value), std::move(documents), {}});
}

WriterAnswer StagedWriter::replace_workspace_documents_blocking(
    std::vector<records::source::SourceDocument> documents) const {
  return send_blocking(ReplaceWorkspaceDocuments{std::move(documents), {}});
}

WriterAnswer StagedWriter::replace_workspace_pages_blocking(services::PageDocuments pages) const {
  return send_blocking(ReplaceWorkspacePages{std::move(pages), {}});
}

Status StagedWriter::upsert_documents_blocking(
    std::vector<records::source::SourceDocument> documents) const {
  auto [sender, state] = make_reply();
  Command command = UpsertDocuments{std::move(documents), std::nullopt, std::move(sender)};
  KELVARIN_TRY_STATUS(admit(command));
  // Waits without a time limit, so this must not run on the writer's thread, which would be
  // waiting for itself.
  std::optional<Result<WriterValue>> answer = state->wait();
  if (!answer) return writer_stopped_error();
  KELVARIN_TRY_STATUS(*answer);
  return ok_status();
}

// Hands back the closure's value or error as it is, without a status; a refusal and a reply closed
// unanswered come back as errors too. Like the other blocking calls, it must not be used from the
// writer's thread.
Result<WriterValue> StagedWriter::mutate_blocking_value(MutateClosure closure) const {
  auto [sender, state] = make_reply();
  Command command = Mutate{std::move(closure), std::move(sender)};
  KELVARIN_TRY_STATUS(admit(command));
  std::optional<Result<WriterValue>> answer = state->wait();
  if (!answer) return writer_stopped_error();
  return std::move(*answer);
}

}  // namespace kelvarin::server::server_writer
