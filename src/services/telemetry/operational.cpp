#include "services/telemetry/operational.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kelvarin::services::telemetry {

namespace {

// A bounded queue of events with many producers and one consumer (D. Vyukov's bounded queue). A
// producer claims a slot with one compare-and-swap on the enqueue counter and publishes it through
// the slot's sequence number; when the slot it would take still holds an unread event the queue
// is full and the offer fails at once. Producers never wait for each other or for the consumer,
// and nothing is allocated after construction.
class EventQueue {
 public:
  static_assert((OperationalTelemetry::kQueueCapacity &
                 (OperationalTelemetry::kQueueCapacity - 1)) == 0,
                "the capacity must be a power of two");

  EventQueue() {
    for (std::size_t i = 0; i < kCapacity; ++i)
      slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  enum class Offer { kQueued, kQueuedHalfFull, kFull };

  Offer try_push(const QueryEvent& event) noexcept {
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    while (true) {
      Slot& slot = slots_[pos & kMask];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - pos);
      if (lag == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.event = event;
          slot.sequence.store(pos + 1, std::memory_order_release);
          const std::size_t backlog = pos + 1 - dequeue_pos_.load(std::memory_order_relaxed);
          return backlog >= kCapacity / 2 ? Offer::kQueuedHalfFull : Offer::kQueued;
        }
        // `pos` now holds the counter another producer moved on; try from there.
      } else if (lag < 0) {
        return Offer::kFull;  // the slot still holds an event of the previous lap
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  // Only the worker calls this. False when the next slot is not published yet.
  bool try_pop(QueryEvent& out) noexcept {
    const std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Slot& slot = slots_[pos & kMask];
    if (slot.sequence.load(std::memory_order_acquire) != pos + 1) return false;
    out = slot.event;
    slot.sequence.store(pos + kCapacity, std::memory_order_release);
    dequeue_pos_.store(pos + 1, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr std::size_t kCapacity = OperationalTelemetry::kQueueCapacity;
  static constexpr std::size_t kMask = kCapacity - 1;

  // One cache line per slot, so producers filling neighbouring slots do not contend.
  struct alignas(64) Slot {
    std::atomic<std::size_t> sequence;
    QueryEvent event;
  };

  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kCapacity);
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  // Written by the worker alone; producers read it only to judge the backlog.
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

}  // namespace

// How long an idle worker sleeps before it looks at the queue again. Producers never wake it on
// the request path (a wake-up is a system call, far dearer than the offer itself); only a queue
// that is half full, the last handle going and wait_until_folded do. Each look that finds nothing
// doubles the sleep up to kIdlePollMax, and a look that folds events starts again at kIdlePoll:
// while queries come, events wait at most 10 ms before they are folded, and a service nobody asks
// wakes a few times a second rather than a hundred. (The clock is read when an event is folded,
// so an event may land in the next five-second bucket.)
constexpr std::chrono::milliseconds kIdlePoll{10};
constexpr std::chrono::milliseconds kIdlePollMax{640};

struct OperationalTelemetry::Shared {
  explicit Shared(std::uint64_t started) : started_at_ms(started) {}

  // The last handle is gone: the worker folds what is queued, ends, and is joined.
  ~Shared() {
    stop.store(true, std::memory_order_release);
    wake();
    if (worker.joinable()) worker.join();
  }

  // Wakes the worker if it is idle. Taking the mutex orders the caller's change before the
  // worker's look at it, so the wake-up cannot fall between that look and the wait.
  void wake() {
    { std::lock_guard<std::mutex> order(idle_mutex); }
    idle.notify_one();
  }

  void run(const std::function<void()>& before_loop) {
    // The kernel keeps 15 bytes of a thread name.
    const std::string name = std::string(kWorkerThreadName).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    if (before_loop) before_loop();
    std::chrono::milliseconds poll = kIdlePoll;
    while (true) {
      const bool stopping = stop.load(std::memory_order_acquire);
      const std::uint64_t requested = fold_requests.load(std::memory_order_acquire);
      QueryEvent event;
      bool folded_any = false;
      while (queue.try_pop(event)) {
        record_query_in_state(mutex, state, event.latency_ms, event.error, event.empty_result);
        folded_any = true;
      }
      poll = folded_any ? kIdlePoll : std::min(poll * 2, kIdlePollMax);
      if (requested > folded.load(std::memory_order_relaxed)) {
        folded.store(requested, std::memory_order_release);
        folded.notify_all();
      }
      if (stopping) return;
      std::unique_lock<std::mutex> lock(idle_mutex);
      if (!stop.load(std::memory_order_relaxed) &&
          fold_requests.load(std::memory_order_relaxed) == requested) {
        idle.wait_for(lock, poll);
      }
    }
  }

  EventQueue queue;
  std::atomic<bool> stop{false};
  // wait_until_folded's tickets: requested by callers, answered by the worker after a drain.
  std::atomic<std::uint64_t> fold_requests{0};
  std::atomic<std::uint64_t> folded{0};
  // The idle worker waits here.
  std::mutex idle_mutex;
  std::condition_variable idle;

  // State below is protected by mutex.
  std::mutex mutex;
  TelemetryState state;

  const std::uint64_t started_at_ms;
  std::thread worker;  // joinable iff started
};

Result<OperationalTelemetry> OperationalTelemetry::create() {
  return create(OperationalTelemetrySeams{});
}

Result<OperationalTelemetry> OperationalTelemetry::create(OperationalTelemetrySeams seams) {
  auto shared = std::make_shared<Shared>(now_millis());
  const Error not_started(ErrorCode::kUnavailable, "query telemetry worker should start");
  if (seams.refuse_worker_start) return not_started;
  try {
    // The worker holds no handle: it only borrows the shared part, whose destructor joins it.
    shared->worker = std::thread(
        [raw = shared.get(), before = std::move(seams.before_worker_loop)] { raw->run(before); });
  } catch (const std::exception&) {
    return not_started;
  }
  return OperationalTelemetry(std::move(shared));
}

void OperationalTelemetry::record_query(std::uint64_t latency_ms, bool error,
                                        bool empty_result) const noexcept {
  const EventQueue::Offer offer =
      shared_->queue.try_push(QueryEvent{latency_ms, error, empty_result});
  // A burst: let the worker drain now rather than at its next look. No lock is taken here; a
  // notification the idle worker misses only delays it until that look.
  if (offer == EventQueue::Offer::kQueuedHalfFull) shared_->idle.notify_one();
}

TelemetrySnapshot OperationalTelemetry::snapshot() const {
  std::vector<QueryBucket> buckets;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    buckets = shared_->state.buckets;
  }
  return snapshot_of(shared_->started_at_ms, buckets);
}

std::uint64_t OperationalTelemetry::started_at_ms() const {
  return shared_->started_at_ms;
}

void OperationalTelemetry::wait_until_folded() const {
  const std::uint64_t ticket = shared_->fold_requests.fetch_add(1, std::memory_order_acq_rel) + 1;
  shared_->wake();
  std::uint64_t done = shared_->folded.load(std::memory_order_acquire);
  while (done < ticket) {
    shared_->folded.wait(done, std::memory_order_acquire);
    done = shared_->folded.load(std::memory_order_acquire);
  }
}

}  // namespace kelvarin::services::telemetry
