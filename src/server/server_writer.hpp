// The resident service's single writer per workspace. Every change to a workspace's memory goes
// through one "memory-writer" thread behind a bounded channel of 32 commands: adds and document
// upserts are journaled and answered at once (or, when the caller asks to see them, once a
// checkpoint publication covers them), other writes run in channel order, and the memory service
// publishes new read views on the writer's schedule. Searches take the published view and never
// wait for the writer.
//
//   auto started = StagedWriter::start_with_schedule(shared, WriteSchedule{});
//   StagedWriter& writer = started->writer;
//   writer.add(requests, /*wait_for_visibility=*/false, [](WriterAnswer answer) { ... });
//   auto view = writer.read_view();            // the published MemoryReadView, for a search
//   uint64_t removed = *writer.mutate_blocking<uint64_t>(
//       [&](services::MemoryService& s) { return s.expire("u1"); });
//   // dropping every StagedWriter copy ends the thread after a final checkpoint:
//   started->thread.join();
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "memory_api/staged.hpp"
#include "pipeline/store/journal.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::server {

// A workspace's memory service behind its read-write lock, shared by the writer thread, the
// handlers and the workspace registry. The writer holds the lock exclusively while it stages,
// publishes or mutates; code that reads the live service takes it shared.
struct LockedMemoryService {
  explicit LockedMemoryService(services::MemoryService s) : service(std::move(s)) {}
  mutable std::shared_mutex mutex;
  services::MemoryService service;
};
using SharedMemoryService = std::shared_ptr<LockedMemoryService>;

}  // namespace kelvarin::server

namespace kelvarin::server::server_writer {

using memory_api::MemoryStore;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// When the writer publishes: at most `refresh_interval` after the first pending write, at once
// when `batch_size` memory documents are pending, and as a checkpoint every
// `checkpoint_interval` while changes are not on disk.
struct WriteSchedule {
  std::chrono::milliseconds refresh_interval{250};
  uint64_t batch_size = 512;
  std::chrono::milliseconds checkpoint_interval{30'000};
};

inline constexpr std::size_t kChannelCapacity = 32;
inline constexpr std::size_t kMaxHeldReplies = 32;
inline constexpr uint64_t kMaxPendingDocuments = 32'768;
// How long the writer waits at most while a publication builds or a reply is held.
inline constexpr std::chrono::milliseconds kBusyPoll{10};

// "pending write limit reached" (code kOverloaded): the channel is full, or the writer holds too
// many pending documents or replies. Answered 429.
Error pending_write_limit_error();
// "resident memory writer stopped" (code kStopped). Answered 503.
Error writer_stopped_error();
// The error of a command that `send` refused with `refused` (429: the pending write limit; 503:
// a stopped writer), for the blocking and closure paths.
Error admission_error(uint16_t refused);
// The HTTP status that says whose fault a failed write is, by the error's code: 422 a request
// that the memory service refused (kInvalidArgument), 409 one that conflicts with what is stored,
// such as a request_id reused with other content (kAlreadyExists), 429 the pending write limit
// (kOverloaded: the client may try again), 503 a stopped writer (kStopped), 507 a full disk
// (kNoSpace), else `fallback`, the status of the route's own faults.
uint16_t mutation_status(const Error& error, uint16_t fallback);

// ---- one-shot replies ---------------------------------------------------------------------------

// What a write answers when it succeeds, as the writer made it: nothing (an upsert, a
// replacement, a flush), the staged answers of adds, their final answers once a checkpoint covers
// them, or the value of a Mutate closure (a tool's answer is JSON already). Only the HTTP edge
// writes it as JSON.
using WriterValue = std::variant<std::monostate, std::vector<memory_api::staged::StagedAddResponse>,
                                 std::vector<records::memory_api::AddResponse>, bool, uint64_t,
                                 std::optional<records::memory_api::MemoryRecord>, nlohmann::json>;

// A closure's result as a writer answer: T must be one of WriterValue's kinds.
template <typename T>
Result<WriterValue> writer_value(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  if constexpr (std::is_same_v<T, WriterValue>) {
    return result;
  } else {
    return WriterValue(std::in_place_type<T>, std::move(result).value());
  }
}

// The answer's value when it is a T; "writer answer is not of the requested kind" (kInternal)
// otherwise, a broken invariant of the service, never the client's mistake.
template <typename T>
Result<T> writer_value_as(WriterValue value) {
  if (T* held = std::get_if<T>(&value)) return std::move(*held);
  return Error(ErrorCode::kInternal, "writer answer is not of the requested kind");
}

// The shared state of one reply: answered once, or closed unanswered when its sender goes.
class ReplyState {
 public:
  // Stores the answer (the first one wins) and wakes the waiter.
  void answer(Result<WriterValue> value);
  // Closes the reply without an answer, unless it has one.
  void close();
  // Waits for the answer; none when the reply was closed unanswered.
  std::optional<Result<WriterValue>> wait();
  // Runs `done` once the reply is answered or closed (at once when it already is), on the thread
  // that answers or closes it.
  void on_done(std::function<void(std::optional<Result<WriterValue>>)> done);

 private:
  void finish(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<WriterValue>> value_;
  bool finished_ = false;
  std::function<void(std::optional<Result<WriterValue>>)> done_;
};

// The writer's end of a reply. Dropping it unanswered closes the reply.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  void send(Result<WriterValue> value);

 private:
  std::shared_ptr<ReplyState> state_;
};

// A new reply: the writer's sender and the waiter's state.
std::pair<ReplySender, std::shared_ptr<ReplyState>> make_reply();

// ---- commands -----------------------------------------------------------------------------------

// The audit line of captured documents: "capture:{provider}".
struct CaptureAudit {
  std::string provider;
  std::string user_id;
  std::string session_id;
};

// A move-only operation on the target store's service, run on the writer thread. `f` returns a
// Result of one of WriterValue's kinds.
class MutateClosure {
 public:
  template <typename F>
  explicit MutateClosure(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  Result<WriterValue> operator()(services::MemoryService& service) { return impl_->call(service); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Result<WriterValue> call(services::MemoryService& service) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    Result<WriterValue> call(services::MemoryService& service) override {
      return writer_value(f(service));
    }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

struct StageAdds {
  std::vector<records::memory_api::AddRequest> requests;
  bool wait_for_visibility = false;
  ReplySender reply;
};
struct UpsertDocuments {
  std::vector<records::source::SourceDocument> documents;
  std::optional<CaptureAudit> audit;
  ReplySender reply;
};
struct ReplaceGroup {
  std::string key;
  std::string value;
  std::vector<records::source::SourceDocument> documents;
  ReplySender reply;
};
struct ReplaceWorkspaceDocuments {
  std::vector<records::source::SourceDocument> documents;
  ReplySender reply;
};
struct ReplaceWorkspacePages {
  services::PageDocuments pages;
  ReplySender reply;
};
struct Mutate {
  MutateClosure closure;
  ReplySender reply;
};
struct Barrier {
  ReplySender reply;
};
using Command = std::variant<StageAdds, UpsertDocuments, ReplaceGroup, ReplaceWorkspaceDocuments,
                             ReplaceWorkspacePages, Mutate, Barrier>;

// The command's reply sender.
ReplySender& reply_of(Command& command);

// ---- the channel --------------------------------------------------------------------------------

struct QueuedCommand {
  MemoryStore store = MemoryStore::Shared;
  Command command;
};

// The bounded channel from every handle to the writer thread. It disconnects when the last
// handle goes (the writer's signal to shut down) and refuses commands once the writer is gone.
class CommandChannel {
 public:
  explicit CommandChannel(std::size_t capacity) : capacity_(capacity) {}

  enum class Push { kAccepted, kFull, kDisconnected };
  // Queues the command without waiting; on refusal `item` is left to the caller.
  Push try_push(QueuedCommand& item);

  struct TimedOut {};
  struct Disconnected {};
  using Received = std::variant<QueuedCommand, TimedOut, Disconnected>;
  // The next command; TimedOut once `timeout` passed without one (none: no deadline);
  // Disconnected when no command is left and every sender has gone.
  Received receive(std::optional<std::chrono::nanoseconds> timeout);
  // The next command without waiting, when it is a StageAdds; none otherwise.
  std::optional<QueuedCommand> try_receive_adds();

  // The last sender went: receive answers Disconnected once the queue is empty.
  void disconnect_senders();
  // The receiver went: every later try_push answers kDisconnected; queued commands are dropped
  // (their replies closed).
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedCommand> queue_;
  std::size_t capacity_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// ---- what the writer works on -------------------------------------------------------------------

// One store as the writer sees it: the staged surface of a memory service. The service adapter
// forwards to MemoryService; tests put a scripted store in its place.
class WriterTarget {
 public:
  virtual ~WriterTarget() = default;

  virtual uint64_t store_revision() const = 0;
  virtual uint64_t snapshot_revision() const = 0;
  virtual uint64_t persisted_revision() const = 0;
  // The files on disk hold every revision but not in the form this build writes (a damaged or
  // older file was read around at open): a checkpoint rewrites them.
  virtual bool files_behind() const = 0;
  // Memory documents of staged add requests that no publication covered yet.
  virtual uint64_t pending_documents() const = 0;
  virtual bool publication_in_flight() const = 0;
  virtual bool enrichment_ready() const = 0;

  virtual Result<std::vector<memory_api::staged::StagedAddResponse>> stage_add_batch(
      const std::vector<records::memory_api::AddRequest>& requests) = 0;
  virtual Result<bool> stage_upsert_batch(
      const std::vector<records::source::SourceDocument>& documents) = 0;
  virtual Status record_capture_mutation(const CaptureAudit& audit,
                                         const std::vector<std::string>& doc_ids) = 0;
  virtual Status replace_source_group(const std::string& key, const std::string& value,
                                      std::vector<records::source::SourceDocument> documents) = 0;
  virtual bool replace_workspace_documents(
      std::vector<records::source::SourceDocument> documents) = 0;
  // The same with shared documents; a page held as it is may be left alone. By default the
  // documents are copied for replace_workspace_documents.
  virtual bool replace_workspace_pages(const services::PageDocuments& pages) {
    std::vector<records::source::SourceDocument> documents;
    documents.reserve(pages.size());
    for (const auto& page : pages)
      documents.push_back(*page);
    return replace_workspace_documents(std::move(documents));
  }
  virtual Status begin_publication() = 0;
  virtual Status begin_checkpoint_publication() = 0;
  // True when a publication's view was built and accepted; false while none is (or it was
  // stale). A checkpoint stays in flight after its view until its files are written by a later
  // poll, which answers false.
  virtual Result<bool> poll_publication() = 0;
  virtual Status wait_publication() = 0;
  virtual Status flush() = 0;
  virtual Result<std::vector<records::memory_api::AddResponse>> completed_add_responses(
      const std::vector<records::memory_api::AddRequest>& requests) const = 0;
  // The service a Mutate closure runs on.
  virtual services::MemoryService& service() = 0;
};

// The workspace as the writer sees it: the lock, the one or two stores, and the read view of
// everything published.
class WriterHost {
 public:
  virtual ~WriterHost() = default;
  virtual std::shared_mutex& mutex() = 0;
  // Whether the service holds a nested workspace-document store.
  virtual bool has_workspace_store() = 0;
  // The store's target; Workspace is the shared store when there is no nested one.
  virtual WriterTarget& target(MemoryStore store) = 0;
  // A read view of the published state of both stores.
  virtual Result<services::MemoryReadView> published_read_view() = 0;
};

// A MemoryService as a writer target. The pending documents are counted once and then kept up
// to date by the adds it stages (a lookup per request, not a walk over every pending request),
// so that a command costs what it stages, not what is pending; a call that may change them
// otherwise (a publication's start, a flush, a closure on the service) has them counted afresh
// at the next question, and so has a number of pending requests that differs from the last one
// (an adopted publication drops requests).
class ServiceTarget final : public WriterTarget {
 public:
  explicit ServiceTarget(services::MemoryService& service) : service_(&service) {}

  uint64_t store_revision() const override;
  uint64_t snapshot_revision() const override;
  uint64_t persisted_revision() const override;
  bool files_behind() const override;
  uint64_t pending_documents() const override;
  bool publication_in_flight() const override;
  bool enrichment_ready() const override;
  Result<std::vector<memory_api::staged::StagedAddResponse>> stage_add_batch(
      const std::vector<records::memory_api::AddRequest>& requests) override;
  Result<bool> stage_upsert_batch(
      const std::vector<records::source::SourceDocument>& documents) override;
  Status record_capture_mutation(const CaptureAudit& audit,
                                 const std::vector<std::string>& doc_ids) override;
  Status replace_source_group(const std::string& key, const std::string& value,
                              std::vector<records::source::SourceDocument> documents) override;
  bool replace_workspace_documents(std::vector<records::source::SourceDocument> documents) override;
  bool replace_workspace_pages(const services::PageDocuments& pages) override;
  Status begin_publication() override;
  Status begin_checkpoint_publication() override;
  Result<bool> poll_publication() override;
  Status wait_publication() override;
  Status flush() override;
  Result<std::vector<records::memory_api::AddResponse>> completed_add_responses(
      const std::vector<records::memory_api::AddRequest>& requests) const override;
  services::MemoryService& service() override {
    forget_pending();
    return *service_;
  }

 private:
  // The pending documents as last counted, and the number of pending requests then: a service
  // changed behind the target's back (a count of requests that differs) is counted again.
  struct PendingCount {
    uint64_t documents = 0;
    std::size_t requests = 0;
  };

  void forget_pending() { pending_.reset(); }

  services::MemoryService* service_;
  mutable std::optional<PendingCount> pending_;
};

// The shared service as the writer's host.
class ServiceHost final : public WriterHost {
 public:
  explicit ServiceHost(SharedMemoryService shared);

  std::shared_mutex& mutex() override { return shared_->mutex; }
  bool has_workspace_store() override;
  WriterTarget& target(MemoryStore store) override;
  Result<services::MemoryReadView> published_read_view() override;

 private:
  SharedMemoryService shared_;
  std::optional<ServiceTarget> shared_target_;
  std::optional<ServiceTarget> workspace_target_;
};

// ---- the writer loop ----------------------------------------------------------------------------

// The timing state of one store.
struct StoreSchedule {
  Instant last_checkpoint{};
  std::optional<Instant> first_pending;
  std::optional<Instant> retry_after;
  uint64_t published_revision = 0;
  bool checkpoint_in_flight = false;
};

// A reply held back until the stores reach the target revisions (one per store value, 0 for a
// store not concerned); with add requests as its work the answer is their final responses.
struct BarrierReply {
  std::optional<std::vector<records::memory_api::AddRequest>> work;
  bool workspace_store = false;
  std::array<uint64_t, 2> targets{};
  ReplySender reply;
};

// The writer's algorithm, one turn at a time, without a thread of its own: run_writer receives a
// command (or times out), hands it to `handle` and calls `end_turn`. Tests drive it directly
// with a scripted host and a manual clock.
class WriterLoop {
 public:
  WriterLoop(WriterHost& host, std::shared_ptr<memory_api::staged::PublishedView> view,
             WriteSchedule schedule, std::function<Instant()> now);

  // How long the next receive may wait: kBusyPoll while a publication builds or a reply is
  // held, else until the earliest refresh deadline (refresh_interval when nothing is pending).
  std::chrono::nanoseconds receive_timeout() const;
  // Applies one command to its store and answers it, or holds its reply.
  void handle(MemoryStore store, Command command);
  // A run of StageAdds commands handled between begin_adds and end_adds shares one sync of the
  // journals they appended to: their answers (and the replies they hold) wait for end_adds,
  // which syncs, then answers them, or answers the sync's failure to every one of them.
  void begin_adds();
  void end_adds();
  // Polls publications, answers the replies that are ready and starts the next publication when
  // one is due.
  void end_turn();
  // Every handle went: waits for publications, flushes, publishes and answers every held reply.
  void shutdown();
  // Nothing to do until the next command: no reply held, no publication building, no write
  // waiting for one.
  bool idle() const;
  // The read views that publications replaced since the last call. Freeing a large store's view
  // takes long; the caller drops them outside every lock, away from the writer's work.
  std::vector<std::shared_ptr<const services::MemoryReadView>> take_retired() {
    return std::exchange(retired_, {});
  }

  // For tests.
  const std::array<StoreSchedule, 2>& schedules() const { return schedules_; }
  std::size_t held_replies() const { return barriers_.size(); }
  bool adds_open() const { return adds_group_.has_value(); }
  uint64_t generation() const { return generation_; }

 private:
  std::vector<MemoryStore> stores_;
  WriterHost& host_;
  std::shared_ptr<memory_api::staged::PublishedView> view_;
  WriteSchedule schedule_;
  std::function<Instant()> now_;
  std::array<StoreSchedule, 2> schedules_{};
  std::deque<BarrierReply> barriers_;
  // Between begin_adds and end_adds: the journal sync group, the staged answers and the replies
  // to hold once the sync succeeded.
  struct StagedAnswer {
    ReplySender reply;
    WriterValue value;
  };
  std::optional<pipeline::store::JournalSyncGroup> adds_group_;
  std::vector<StagedAnswer> staged_answers_;
  std::deque<BarrierReply> staged_barriers_;
  std::vector<std::shared_ptr<const services::MemoryReadView>> retired_;
  uint64_t generation_ = 0;
  std::size_t rotation_ = 0;

  // The store list's value for a command's store (Workspace counts as Shared without a nested
  // store).
  MemoryStore listed(MemoryStore store) const;
  uint64_t pending_documents_total();
  bool needs_flush(WriterTarget& target);
  // Builds and numbers a read view of the published state and puts it in place when newer.
  Status publish_owner();
  // Whether the view in place holds every store's snapshot.
  bool view_current();
  void poll_publications();
  void release_barriers();
  void decide_publication();
  // Answers every held reply with the failure's text (and its code when the disk is full).
  void fail_barriers(const Error& error);
  void answer_barrier(BarrierReply& barrier);
  // Waits for and flushes every store that needs it.
  Status settle_stores();
  void reset_schedules();
};

// The body of the "memory-writer" thread.
void run_writer(WriterHost& host, std::shared_ptr<memory_api::staged::PublishedView> view,
                CommandChannel& channel, WriteSchedule schedule,
                std::function<Instant()> now = &Clock::now);

// ---- the handle ---------------------------------------------------------------------------------

// The answer of an asynchronous write: status 0 and the reply's value on success, else the HTTP
// status of the failure and the failure itself (the writer's error, or the refusal of the command
// as admission_error gives it), whose code and reason the route answers with.
struct WriterAnswer {
  uint16_t status = 0;
  WriterValue value;
  std::optional<Error> failure;
};

class WriterThread;

// The handle of a workspace's writer: clonable, shared by every handler and task. The last copy
// to go disconnects the channel, which ends the writer thread after a final checkpoint.
class StagedWriter {
 public:
  struct Started;
  // Starts the writer of `shared` on `schedule`: "write schedule values must be positive" for a
  // zero value (nothing started); the initial read view's error as it is; an operating-system
  // error when the thread cannot start.
  static Result<Started> start_with_schedule(SharedMemoryService shared, WriteSchedule schedule);

  // A copy whose commands target the workspace-document store.
  StagedWriter for_workspace() const;
  MemoryStore store() const { return store_; }
  // The published view, taken without waiting for the writer.
  std::shared_ptr<const services::MemoryReadView> read_view() const { return view_->get(); }

  // Queues the command without waiting: 0 accepted, 429 the channel is full, 503 the writer has
  // gone. A refused command is dropped at once, closing its reply.
  uint16_t send(Command command) const;
  // mutation_status of the error with the fallback 500; a fault of the service (500, and 507 for
  // a full disk) is also printed as "staged mutation failed: {}" with the error and its causes to
  // standard error.
  static uint16_t status(const Error& error);

  // Asynchronous writes: the handler gets a WriterAnswer, run on its associated executor.
  template <typename Token>
  auto add(std::vector<records::memory_api::AddRequest> requests, bool wait_for_visibility,
           Token&& token) const {
    return start_async<Token>(StageAdds{std::move(requests), wait_for_visibility, {}},
                              std::forward<Token>(token));
  }
  template <typename Token>
  auto flush(Token&& token) const {
    return start_async<Token>(Barrier{}, std::forward<Token>(token));
  }
  template <typename Token>
  auto replace_workspace_documents(std::vector<records::source::SourceDocument> documents,
                                   Token&& token) const {
    return start_async<Token>(ReplaceWorkspaceDocuments{std::move(documents), {}},
                              std::forward<Token>(token));
  }
  template <typename Token>
  auto upsert_documents(std::vector<records::source::SourceDocument> documents,
                        std::optional<CaptureAudit> audit, Token&& token) const {
    return start_async<Token>(UpsertDocuments{std::move(documents), std::move(audit), {}},
                              std::forward<Token>(token));
  }
  template <typename Token>
  auto replace_group(std::string key, std::string value,
                     std::vector<records::source::SourceDocument> documents, Token&& token) const {
    return start_async<Token>(
        ReplaceGroup{std::move(key), std::move(value), std::move(documents), {}},
        std::forward<Token>(token));
  }
  // The closure's result (or the refusal: the pending write limit, a stopped writer), for the
  // caller to map with mutation_status.
  template <typename Token>
  auto mutate(MutateClosure closure, Token&& token) const {
    return boost::asio::async_initiate<Token, void(Result<WriterValue>)>(
        [self = *this](auto handler, MutateClosure closure) {
          auto [sender, state] = make_reply();
          Command command = Mutate{std::move(closure), std::move(sender)};
          if (Status refused = self.admit(command); !refused.ok()) {
            post_result(std::move(handler), Result<WriterValue>(std::move(refused).error()));
            return;
          }
          state->on_done([handler = std::make_shared<decltype(handler)>(std::move(handler))](
                             std::optional<Result<WriterValue>> value) mutable {
            post_result(std::move(*handler),
                        value ? std::move(*value) : Result<WriterValue>(writer_stopped_error()));
          });
        },
        token, std::move(closure));
  }

  // Blocking writes, for a thread of the blocking-task pool only.
  WriterAnswer add_blocking(std::vector<records::memory_api::AddRequest> requests,
                            bool wait_for_visibility) const;
  WriterAnswer flush_blocking() const;
  // Captured documents with their audit line; a source group's replacement.
  WriterAnswer upsert_captured_blocking(std::vector<records::source::SourceDocument> documents,
                                        CaptureAudit audit) const;
  WriterAnswer replace_group_blocking(std::string key, std::string value,
                                      std::vector<records::source::SourceDocument> documents) const;
  WriterAnswer replace_workspace_documents_blocking(
      std::vector<records::source::SourceDocument> documents) const;
  WriterAnswer replace_workspace_pages_blocking(services::PageDocuments pages) const;
  Status upsert_documents_blocking(std::vector<records::source::SourceDocument> documents) const;
  // The closure's answer (or the refusal: the pending write limit, a stopped writer).
  Result<WriterValue> mutate_blocking_value(MutateClosure closure) const;
  // The closure's value, T one of WriterValue's kinds.
  template <typename T, typename F>
  Result<T> mutate_blocking(F operation) const {
    KELVARIN_ASSIGN_OR_RETURN(WriterValue value,
                              mutate_blocking_value(MutateClosure(
                                  [operation = std::move(operation)](
                                      services::MemoryService& service) mutable -> Result<T> {
                                    return operation(service);
                                  })));
    return writer_value_as<T>(std::move(value));
  }

 private:
  // Lets tests make a handle over a channel of their own.
  friend struct StagedWriterTestPeer;
  struct SenderToken;
  // A handle over `channel` with an empty view and no thread behind it.
  static StagedWriter detached(std::shared_ptr<CommandChannel> channel);
  StagedWriter(std::shared_ptr<CommandChannel> channel, std::shared_ptr<SenderToken> token,
               MemoryStore store, std::shared_ptr<memory_api::staged::PublishedView> view)
      : channel_(std::move(channel)),
        token_(std::move(token)),
        store_(store),
        view_(std::move(view)) {}

  // The command queued, or its refusal as an error (pending write limit, stopped writer).
  Status admit(Command& command) const;

  template <typename Handler, typename Value>
  static void post_result(Handler handler, Value value) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  // Sends `command` and completes with its WriterAnswer.
  template <typename Token, typename C>
  auto start_async(C command, Token&& token) const {
    return boost::asio::async_initiate<Token, void(WriterAnswer)>(
        [self = *this](auto handler, C command) {
          auto [sender, state] = make_reply();
          command.reply = std::move(sender);
          const uint16_t refused = self.send(Command(std::move(command)));
          if (refused != 0) {
            post_result(std::move(handler), WriterAnswer{refused, {}, admission_error(refused)});
            return;
          }
          state->on_done([handler = std::make_shared<decltype(handler)>(std::move(handler))](
                             std::optional<Result<WriterValue>> value) mutable {
            post_result(std::move(*handler), answer_of(std::move(value)));
          });
        },
        token, std::move(command));
  }
  // 503 (a stopped writer) for a reply closed unanswered; status() of an error; else 0 and the
  // value.
  static WriterAnswer answer_of(std::optional<Result<WriterValue>> value);
  // Sends `command` and waits for its WriterAnswer.
  template <typename C>
  WriterAnswer send_blocking(C command) const {
    auto [sender, state] = make_reply();
    command.reply = std::move(sender);
    if (const uint16_t refused = send(Command(std::move(command))); refused != 0) {
      return WriterAnswer{refused, {}, admission_error(refused)};
    }
    return answer_of(state->wait());
  }

  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<SenderToken> token_;
  MemoryStore store_ = MemoryStore::Shared;
  std::shared_ptr<memory_api::staged::PublishedView> view_;
};

// The writer thread. join() returns once every handle has gone and the final checkpoint is
// written; destroying a joinable WriterThread joins it.
class WriterThread {
 public:
  WriterThread() = default;
  explicit WriterThread(std::thread thread) : thread_(std::move(thread)) {}
  WriterThread(WriterThread&&) noexcept = default;
  WriterThread& operator=(WriterThread&& other) noexcept;
  ~WriterThread();
  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  std::thread thread_;
};

// The thread comes first, so that destroying a Started drops the handle before it joins.
struct StagedWriter::Started {
  WriterThread thread;
  StagedWriter writer;
};

// A mutation on the workspace-document store through the service state's writer: "resident
// memory writer is unavailable" without one.
template <typename T, typename F>
Result<T> write_workspace_mutation(const std::optional<StagedWriter>& writer, F operation) {
  if (!writer) return Error(ErrorCode::kUnavailable, "resident memory writer is unavailable");
  return writer->for_workspace().mutate_blocking<T>(std::move(operation));
}

}  // namespace kelvarin::server::server_writer
