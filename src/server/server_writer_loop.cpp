// The writer loop: applies each command to its store, holds the replies that wait for a
// checkpoint, and decides when a store publishes a new read view and when that publication is
// also a checkpoint. One turn is `handle` (or a time-out) followed by `end_turn`; the thread body
// in server_writer.cpp receives the commands.
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/server_writer.hpp"

namespace kelvarin::server::server_writer {

namespace {

// The StoreSchedule slot and barrier target of a store value.
std::size_t writer_loop_slot(MemoryStore store) {
  return static_cast<std::size_t>(store);
}

// Each message counts as one document against the pending limit, whichever request it arrives in:
// requests with 3 and 2 messages count as 5.
uint64_t writer_loop_message_count(const std::vector<records::memory_api::AddRequest>& requests) {
  uint64_t count = 0;
  for (const auto& request : requests)
    count += request.messages.size();
  return count;
}

// A failure of the writer's own work (a publication, a flush) as the requests that wait on it
// hear it: its text, and its code only when that says the disk is full. Those requests were
// accepted already, so none of them is at fault, whatever the code of the failure.
Error writer_loop_fault(const Error& error) {
  const ErrorCode code =
      error.code() == ErrorCode::kNoSpace ? ErrorCode::kNoSpace : ErrorCode::kUnknown;
  return Error(code, error.to_string());
}

void writer_loop_print(const char* what, const Error& error) {
  fmt::print(stderr, "{}: {}\n", what, error.to_string());
}

}  // namespace

// The view must not be null, because its revision is read here. Each store starts with its present
// snapshot revision as the published one, so `view_current` holds until a snapshot moves on, and
// the first checkpoint due by age comes one full checkpoint interval after construction.
WriterLoop::WriterLoop(WriterHost& host, std::shared_ptr<memory_api::staged::PublishedView> view,
                       WriteSchedule schedule, std::function<Instant()> now)
    : host_(host), view_(std::move(view)), schedule_(schedule), now_(std::move(now)) {
  const Instant start = now_();
  std::shared_lock lock(host_.mutex());
  stores_.push_back(MemoryStore::Shared);
  if (host_.has_workspace_store()) stores_.push_back(MemoryStore::Workspace);
  for (StoreSchedule& entry : schedules_) {
    entry = StoreSchedule{};
    entry.last_checkpoint = start;
  }
  // Numbering goes on from the view handed in, so that the first `publish_owner` offers a higher
  // generation and `replace_if_newer` can see it as newer.
  generation_ = view_->snapshot_revision();
  for (MemoryStore store : stores_) {
    schedules_[writer_loop_slot(store)].published_revision =
        host_.target(store).snapshot_revision();
  }
}

// With a single store every command falls back to the shared one. Its slot is then always among
// `stores_`, which the loops that poll, publish and release barriers walk; a slot outside that
// list would never be served.
MemoryStore WriterLoop::listed(MemoryStore store) const {
  return stores_.size() > 1 ? store : MemoryStore::Shared;
}

// The sum runs over all stores because they share one limit. The callers hold the host mutex, so
// the counts belong to one moment.
uint64_t WriterLoop::pending_documents_total() {
  uint64_t total = 0;
  for (MemoryStore store : stores_)
    total += host_.target(store).pending_documents();
  return total;
}

// A store needs a flush when its snapshot or its persisted state trails its latest revision, when
// a publication is still running, or when enrichment is ready to be taken in. A store at revision
// 7 with snapshot 7 and persisted 6 therefore still needs one.
bool WriterLoop::needs_flush(WriterTarget& target) {
  const uint64_t store_revision = target.store_revision();
  return target.snapshot_revision() < store_revision ||
         target.persisted_revision() < store_revision || target.publication_in_flight() ||
         target.enrichment_ready();
}

// Held replies or a running publication call for short waits, since both advance only when a turn
// polls them. Otherwise the wait lasts until the earliest refresh falls due.
std::chrono::nanoseconds WriterLoop::receive_timeout() const {
  if (!barriers_.empty()) return kBusyPoll;
  {
    std::shared_lock lock(host_.mutex());
    for (MemoryStore store : stores_) {
      if (host_.target(store).publication_in_flight()) return kBusyPoll;
    }
  }
  const Instant now = now_();
  std::optional<std::chrono::nanoseconds> earliest;
  for (const StoreSchedule& entry : schedules_) {
    if (!entry.first_pending) continue;
    // With a refresh interval of 500 ms and a first pending write 350 ms old, 150 ms remain. An
    // overdue entry is clamped to zero, so the time-out is never negative.
    const std::chrono::nanoseconds remaining = std::max<std::chrono::nanoseconds>(
        std::chrono::nanoseconds::zero(),
        std::chrono::nanoseconds(schedule_.refresh_interval) - (now - *entry.first_pending));
    if (!earliest || remaining < *earliest) earliest = remaining;
  }
  return earliest.value_or(schedule_.refresh_interval);
}

// The checks on the loop's own state come first, so the mutex is taken only when they leave the
// answer open.
bool WriterLoop::idle() const {
  if (!barriers_.empty()) return false;
  for (const StoreSchedule& entry : schedules_) {
    if (entry.first_pending) return false;
  }
  std::shared_lock lock(host_.mutex());
  for (MemoryStore store : stores_) {
    if (host_.target(store).publication_in_flight()) return false;
  }
  return true;
}

// Applies one command under the host mutex. A command is answered at once, held in `barriers_`
// until a checkpoint covers it, or, for adds inside an open group, parked until `end_adds`. Limits
// are tested before anything is staged, so a command refused there leaves its store as it was.
void WriterLoop::handle(MemoryStore store, Command command) {
  const MemoryStore target_store = listed(store);
  const std::size_t slot = writer_loop_slot(target_store);
  WriterTarget& target = host_.target(target_store);
  StoreSchedule& entry = schedules_[slot];
  // Parked barriers count too, because `end_adds` moves them into `barriers_`. One reading at
  // entry is enough, as a command adds at most one held reply.
  const bool barriers_full = barriers_.size() + staged_barriers_.size() >= kMaxHeldReplies;

  // Call with the host mutex held. The first test keeps the subtraction from wrapping when the
  // total is already past the limit. With a limit of 100 and 90 pending, a size of 10 passes and
  // 11 is refused.
  auto over_pending_limit = [&](uint64_t size) {
    const uint64_t total = pending_documents_total();
    return total > kMaxPendingDocuments || size > kMaxPendingDocuments - total;
  };
  // The limits of a command whose answer is held until a checkpoint covers it: refused (and
  // answered) when no more replies can be held or the pending documents would pass the limit.
  auto refuse_held = [&](ReplySender& reply, uint64_t size) {
    if (!barriers_full && !over_pending_limit(size)) return false;
    reply.send(pending_write_limit_error());
    return true;
  };
  // An earlier start time is kept, so a steady stream of writes cannot keep pushing the refresh
  // back.
  auto mark_pending = [&] {
    if (!entry.first_pending) entry.first_pending = now_();
  };
  // Call after staging and under the same lock: the target is the store's revision at that moment,
  // which then includes this command's change. `work` holds the add requests whose responses
  // `answer_barrier` must fetch; `nullopt` means a plain success is the whole answer.
  auto hold = [&](ReplySender reply,
                  std::optional<std::vector<records::memory_api::AddRequest>> work) {
    BarrierReply barrier;
    barrier.work = std::move(work);
    barrier.workspace_store = target_store == MemoryStore::Workspace;
    barrier.targets[slot] = target.store_revision();
    barrier.reply = std::move(reply);
    barriers_.push_back(std::move(barrier));
  };

  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, StageAdds>) {
          // Only an add that waits for visibility takes up a held reply, so the others are bounded
          // by the pending documents alone.
          if (c.wait_for_visibility && barriers_full) {
            return c.reply.send(pending_write_limit_error());
          }
          std::unique_lock lock(host_.mutex());
          if (over_pending_limit(writer_loop_message_count(c.requests))) {
            return c.reply.send(pending_write_limit_error());
          }
          auto staged = target.stage_add_batch(c.requests);
          if (!staged.ok()) return c.reply.send(std::move(staged).error());
          // A batch that leaves no documents pending starts no refresh clock.
          if (target.pending_documents() > 0) mark_pending();
          if (!adds_group_) {
            if (!c.wait_for_visibility) return c.reply.send(WriterValue(std::move(staged).value()));
            return hold(std::move(c.reply), std::move(c.requests));
          }
          // Answered (or held) once the group's journal lines are synced.
          if (!c.wait_for_visibility) {
            staged_answers_.push_back({std::move(c.reply), WriterValue(std::move(staged).value())});
            return;
          }
          // `hold` fills in the target while the lock is still held, then the barrier is moved out
          // of `barriers_`. There `release_barriers` could answer it before the group's journal
          // sync is known to have succeeded.
          hold(std::move(c.reply), std::move(c.requests));
          staged_barriers_.push_back(std::move(barriers_.back()));
          barriers_.pop_back();
        } else if constexpr (std::is_same_v<C, UpsertDocuments>) {
          std::unique_lock lock(host_.mutex());
          if (over_pending_limit(c.documents.size())) {
            return c.reply.send(pending_write_limit_error());
          }
          // An empty batch stages nothing and tells whether the store keeps a journal: without
          // one the answer waits for a checkpoint, so it is refused before anything is staged
          // when no more replies can be held.
          auto journaled = target.stage_upsert_batch({});
          if (!journaled.ok()) return c.reply.send(std::move(journaled).error());
          if (!*journaled && barriers_full) return c.reply.send(pending_write_limit_error());
          std::vector<std::string> ids;
          ids.reserve(c.documents.size());
          for (const auto& document : c.documents)
            ids.push_back(document.doc_id);
          auto staged = target.stage_upsert_batch(c.documents);
          if (!staged.ok()) return c.reply.send(std::move(staged).error());
          // The clock starts before the audit record is written: the documents are staged by now,
          // and must still be published if the audit fails and the caller gets an error.
          mark_pending();
          if (c.audit && !ids.empty()) {
            if (Status audited = target.record_capture_mutation(*c.audit, ids); !audited.ok()) {
              return c.reply.send(std::move(audited).error());
            }
          }
          // With a journal the answer goes out now; without one it waits for a checkpoint. The
          // limit is tested again because the probe may have reported a journal where this call
          // does not.
          if (*staged) return c.reply.send(WriterValue());
          if (barriers_full) return c.reply.send(pending_write_limit_error());
          hold(std::move(c.reply), std::nullopt);
        } else if constexpr (std::is_same_v<C, ReplaceGroup>) {
          std::unique_lock lock(host_.mutex());
          // The size is read here, before the documents are moved into the store.
          if (refuse_held(c.reply, c.documents.size())) return;
          Status replaced = target.replace_source_group(c.key, c.value, std::move(c.documents));
          if (!replaced.ok()) return c.reply.send(std::move(replaced).error());
          mark_pending();
          hold(std::move(c.reply), std::nullopt);
        } else if constexpr (std::is_same_v<C, ReplaceWorkspaceDocuments>) {
          std::unique_lock lock(host_.mutex());
          if (refuse_held(c.reply, c.documents.size())) return;
          // False means there is no change to wait for, so the caller gets its success at once and
          // no checkpoint is forced.
          if (!target.replace_workspace_documents(std::move(c.documents))) {
            return c.reply.send(WriterValue());
          }
          mark_pending();
          hold(std::move(c.reply), std::nullopt);
        } else if constexpr (std::is_same_v<C, ReplaceWorkspacePages>) {
          std::unique_lock lock(host_.mutex());
          if (refuse_held(c.reply, c.pages.size())) return;
          if (!target.replace_workspace_pages(c.pages)) return c.reply.send(WriterValue());
          mark_pending();
          hold(std::move(c.reply), std::nullopt);
        } else if constexpr (std::is_same_v<C, Mutate>) {
          // The exclusive lock is held from the first settling to the reply. The closure thus
          // starts with no publication running and earlier writes flushed, and its own changes are
          // flushed and in the read view before the caller hears. If the first settling fails, the
          // closure is not run.
          std::unique_lock lock(host_.mutex());
          if (Status settled = settle_stores(); !settled.ok()) {
            return c.reply.send(writer_loop_fault(settled.error()));
          }
          Result<WriterValue> result = c.closure(target.service());
          // This runs even when the closure returned an error, since it may have changed something
          // first. A failure here replaces the closure's own result in the reply.
          Status published = settle_stores();
          if (published.ok()) published = publish_owner();
          if (!published.ok()) return c.reply.send(writer_loop_fault(published.error()));
          reset_schedules();
          c.reply.send(std::move(result));
        } else {
          static_assert(std::is_same_v<C, Barrier>);
          if (barriers_full) return c.reply.send(pending_write_limit_error());
          // A shared lock will do, as only revisions are read. The barrier takes a target from
          // every store, so it is released only when all of them have caught up.
          std::shared_lock lock(host_.mutex());
          BarrierReply barrier;
          for (MemoryStore listed_store : stores_) {
            barrier.targets[writer_loop_slot(listed_store)] =
                host_.target(listed_store).store_revision();
          }
          barrier.reply = std::move(c.reply);
          barriers_.push_back(std::move(barrier));
        }
      },
      command);
}

// Opens a group so that many adds share one journal sync. A second call while a group is open
// changes nothing.
void WriterLoop::begin_adds() {
  if (!adds_group_) adds_group_.emplace();
}

// Commits the group and then settles its replies. If the sync fails, immediate and held answers
// alike receive the error. If it succeeds, the immediate ones are sent and the held ones join
// `barriers_` to wait for their checkpoint.
void WriterLoop::end_adds() {
  if (!adds_group_) return;
  Status synced = adds_group_->commit();
  adds_group_.reset();
  std::vector<StagedAnswer> answers = std::move(staged_answers_);
  staged_answers_.clear();
  std::deque<BarrierReply> held = std::move(staged_barriers_);
  staged_barriers_.clear();
  if (!synced.ok()) {
    writer_loop_print("memory journal sync failed", synced.error());
    for (StagedAnswer& answer : answers)
      answer.reply.send(synced.error());
    for (BarrierReply& barrier : held)
      barrier.reply.send(synced.error());
    return;
  }
  for (StagedAnswer& answer : answers)
    answer.reply.send(std::move(answer.value));
  for (BarrierReply& barrier : held)
    barriers_.push_back(std::move(barrier));
}

// Polling comes first because it moves the revisions that `release_barriers` compares. A new
// publication is considered only when no store has one running, so this loop starts them one at a
// time across all stores.
void WriterLoop::end_turn() {
  poll_publications();
  release_barriers();
  {
    std::shared_lock lock(host_.mutex());
    for (MemoryStore store : stores_) {
      if (host_.target(store).publication_in_flight()) return;
    }
  }
  decide_publication();
}

// Takes up finished publications, locking anew for each store so that readers can get in between.
// A poll yields an error, false for no new view, or true for a view that must now be published.
void WriterLoop::poll_publications() {
  for (MemoryStore store : stores_) {
    StoreSchedule& entry = schedules_[writer_loop_slot(store)];
    std::unique_lock lock(host_.mutex());
    WriterTarget& target = host_.target(store);
    Result<bool> polled = target.poll_publication();
    const Instant now = now_();
    // A checkpoint is done once its files are written, which may come a poll after its view.
    auto note_checkpoint_done = [&] {
      if (!entry.checkpoint_in_flight || target.publication_in_flight()) return;
      entry.last_checkpoint = now;
      entry.checkpoint_in_flight = false;
    };
    if (polled.ok() && !*polled) {
      note_checkpoint_done();
      continue;
    }
    Status published = polled.ok() ? publish_owner() : Status(std::move(polled).error());
    if (published.ok()) {
      note_checkpoint_done();
      // Writes handled while the publication ran may have left the store ahead of its snapshot.
      // The refresh clock then keeps running, or starts now; it is cleared only when nothing
      // remains.
      if (target.snapshot_revision() >= target.store_revision() &&
          target.pending_documents() == 0) {
        entry.first_pending.reset();
      } else if (!entry.first_pending) {
        entry.first_pending = now;
      }
      continue;
    }
    const Error& error = published.error();
    writer_loop_print("memory publication failed; durable journal retained", error);
    // All held replies fail here, including those that wait on another store.
    fail_barriers(error);
    entry.checkpoint_in_flight = false;
    // Both times are set together so that `receive_timeout` reaches zero just as the retry is
    // allowed. An older first pending time would make it return zero until then.
    entry.retry_after = now + schedule_.refresh_interval;
    entry.first_pending = now;
  }
}

// Answers the barriers whose targets are met and keeps the rest in their order. The lock stays
// held because `answer_barrier` reads from the store.
void WriterLoop::release_barriers() {
  if (barriers_.empty()) return;
  std::shared_lock lock(host_.mutex());
  std::deque<BarrierReply> waiting;
  for (BarrierReply& barrier : barriers_) {
    bool ready = true;
    for (MemoryStore store : stores_) {
      const std::size_t slot = writer_loop_slot(store);
      const uint64_t wanted = barrier.targets[slot];
      WriterTarget& target = host_.target(store);
      // The change must be on disk, in the store's snapshot and in the view that searches use.
      // With a target of 7, persisted 7 and snapshot 7 but published 6, the reply still waits. A
      // target of 0 never blocks.
      if (wanted > target.persisted_revision() || wanted > target.snapshot_revision() ||
          wanted > schedules_[slot].published_revision) {
        ready = false;
        break;
      }
    }
    if (ready) {
      answer_barrier(barrier);
    } else {
      waiting.push_back(std::move(barrier));
    }
  }
  barriers_ = std::move(waiting);
}

// Starts at most one publication per call, from the first store that is due. The search begins at
// `rotation_`, so one busy store cannot starve the other: with two stores and a rotation of 1,
// position 1 is tried before 0, and if it starts, the next call begins at 0.
void WriterLoop::decide_publication() {
  const std::size_t count = stores_.size();
  std::unique_lock lock(host_.mutex());
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t position = (rotation_ + step) % count;
    const MemoryStore store = stores_[position];
    const std::size_t slot = writer_loop_slot(store);
    StoreSchedule& entry = schedules_[slot];
    WriterTarget& target = host_.target(store);
    const Instant now = now_();

    const uint64_t store_revision = target.store_revision();
    const uint64_t persisted = target.persisted_revision();
    uint64_t pending = target.pending_documents();
    // A revision can be ahead of the snapshot with no documents pending. Counting it as one lets
    // the due refresh publish it.
    if (pending == 0 && target.snapshot_revision() < store_revision) pending = 1;
    const bool refresh_due =
        entry.first_pending && now - *entry.first_pending >= schedule_.refresh_interval;
    bool checkpoint = false;
    bool barrier_waits = false;
    // A held reply needs persisted files as well as a view, so one unmet target turns the next
    // publication into a checkpoint, whatever the age of the last.
    for (const BarrierReply& barrier : barriers_) {
      if (barrier.targets[slot] > entry.published_revision || barrier.targets[slot] > persisted) {
        barrier_waits = true;
        break;
      }
    }
    if (barrier_waits) {
      checkpoint = true;
    } else {
      // Files read around at open (damaged or of an older version) are rewritten at the first
      // due checkpoint, not only after the next edit: until then every open pays for them.
      checkpoint = now - entry.last_checkpoint >= schedule_.checkpoint_interval &&
                   (persisted < store_revision || target.files_behind());
    }
    // After a failure this store sits out until its retry time, even with barriers waiting, while
    // the other store may still be chosen.
    if (entry.retry_after && now < *entry.retry_after) continue;

    const bool start = checkpoint || target.enrichment_ready() || pending >= schedule_.batch_size ||
                       (pending > 0 && refresh_due);
    if (!start) {
      // A due refresh with nothing left to publish (the write changed nothing): forget it, so
      // the receive time-out does not fall to zero and spin.
      if (pending == 0 && refresh_due) entry.first_pending.reset();
      continue;
    }
    Status begun = checkpoint ? target.begin_checkpoint_publication() : target.begin_publication();
    if (begun.ok()) {
      // Writes up to this point belong to the publication just begun; a later one sets the clock
      // again through `mark_pending`. The checkpoint flag tells `poll_publications` to move
      // `last_checkpoint` once the files are done.
      entry.first_pending.reset();
      entry.retry_after.reset();
      entry.checkpoint_in_flight = checkpoint;
    } else {
      const Error& error = begun.error();
      writer_loop_print("memory publication capture failed; durable journal retained", error);
      fail_barriers(error);
      entry.retry_after = now + schedule_.refresh_interval;
      entry.first_pending = now;
    }
    // The turn passes on after a failed start too, so a store that keeps failing does not hold the
    // first place.
    rotation_ = (position + 1) % count;
    return;
  }
}

// Builds a read view over the host's stores and swaps it in under the next generation. Callers
// hold the host mutex, so the view and the revisions recorded below agree. If building fails,
// neither the generation nor the current view changes.
Status WriterLoop::publish_owner() {
  KELVARIN_ASSIGN_OR_RETURN(services::MemoryReadView view, host_.published_read_view());
  // Stops at the largest value, since wrapping to 0 would make each later view look older than the
  // current one.
  if (generation_ < std::numeric_limits<uint64_t>::max()) ++generation_;
  view.set_read_view_revisions(generation_);
  // The view replaced is kept (and handed to retired views) so that its last reference is never
  // dropped under the view's lock, where every search waits, nor under the service's.
  std::shared_ptr<const services::MemoryReadView> previous = view_->get();
  const bool replaced = view_->replace_if_newer(
      std::make_shared<const services::MemoryReadView>(std::move(view)), generation_);
  if (replaced && previous) retired_.push_back(std::move(previous));
  for (MemoryStore store : stores_) {
    schedules_[writer_loop_slot(store)].published_revision =
        host_.target(store).snapshot_revision();
  }
  return ok_status();
}

// True when the snapshot of each store is the one last recorded by `publish_owner`.
bool WriterLoop::view_current() {
  for (MemoryStore store : stores_) {
    if (host_.target(store).snapshot_revision() !=
        schedules_[writer_loop_slot(store)].published_revision) {
      return false;
    }
  }
  return true;
}

// The host mutex must be held by the caller. Responses to an add are fetched only now, once the
// work is complete, rather than kept from the time of staging.
void WriterLoop::answer_barrier(BarrierReply& barrier) {
  if (!barrier.work) {
    barrier.reply.send(WriterValue());
    return;
  }
  const MemoryStore store =
      barrier.workspace_store ? listed(MemoryStore::Workspace) : MemoryStore::Shared;
  auto responses = host_.target(store).completed_add_responses(*barrier.work);
  if (!responses.ok()) {
    barrier.reply.send(std::move(responses).error());
    return;
  }
  barrier.reply.send(WriterValue(std::move(responses).value()));
}

// The queue is emptied before the replies go out, so none can be answered twice.
void WriterLoop::fail_barriers(const Error& error) {
  std::deque<BarrierReply> failed = std::move(barriers_);
  barriers_.clear();
  for (BarrierReply& barrier : failed)
    barrier.reply.send(writer_loop_fault(error));
}

// All running publications are waited for before the first flush, and the first error ends the
// work. Callers hold the mutex exclusively, so no write slips in between the stores.
Status WriterLoop::settle_stores() {
  for (MemoryStore store : stores_)
    KELVARIN_TRY_STATUS(host_.target(store).wait_publication());
  for (MemoryStore store : stores_) {
    WriterTarget& target = host_.target(store);
    if (needs_flush(target)) KELVARIN_TRY_STATUS(target.flush());
  }
  return ok_status();
}

// Used after a mutation has flushed and published everything: no refresh is owed, and the flush
// counts as a checkpoint, so the interval starts afresh.
void WriterLoop::reset_schedules() {
  const Instant now = now_();
  for (StoreSchedule& entry : schedules_) {
    entry.first_pending.reset();
    entry.checkpoint_in_flight = false;
    entry.last_checkpoint = now;
  }
}

// Flushes the stores and publishes what the view lacks before any held reply is answered, so a
// success still means persisted and visible. On failure the held replies receive the error instead
// of being left waiting.
void WriterLoop::shutdown() {
  std::unique_lock lock(host_.mutex());
  Status settled = settle_stores();
  // A view of what is already in place would only cost the shutdown its building.
  if (settled.ok() && !view_current()) settled = publish_owner();
  if (!settled.ok()) {
    writer_loop_print("memory writer shutdown checkpoint failed", settled.error());
    fail_barriers(settled.error());
    return;
  }
  // Targets are not compared again, because settling has brought the stores up to their latest
  // revisions, which no held target can exceed.
  std::deque<BarrierReply> held = std::move(barriers_);
  barriers_.clear();
  for (BarrierReply& barrier : held)
    answer_barrier(barrier);
}

}  // namespace kelvarin::server::server_writer
