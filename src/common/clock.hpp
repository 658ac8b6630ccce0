// The one source of "now" and of the local time zone. Code asks common::clock::now() and
// common::clock::local_zone() instead of the system, so tests can fix both:
//
//   common::clock::FixedClock fixed(common::clock::from_unix_millis(1700000000000),
//                                   {"Europe/Paris", "CET", 3600});
//   common::clock::ScopedClockOverride use(fixed);   // until the end of the scope
//   ... common::clock::now() == fixed time; local_zone() is Paris ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvarin::common::clock {

using TimePoint = std::chrono::system_clock::time_point;  // UTC (the system clock's epoch)

// A time zone as seen at one instant.
struct Zone {
  std::string name;                // IANA name ("Europe/Paris") when known, else the abbreviation
  std::string abbreviation;        // "CET", "CEST", "UTC"
  int32_t utc_offset_seconds = 0;  // local time minus UTC, daylight saving included
  bool operator==(const Zone&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The local time zone in force at `at`.
  virtual Zone zone_at(TimePoint at) const = 0;
};

// The operating system's clock and time zone (TZ, else /etc/localtime, through the C library).
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  Zone zone_at(TimePoint at) const override;
};

// A clock that stands still until moved; its zone is the same at every instant. Thread-safe.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint now, Zone zone = {"UTC", "UTC", 0})
      : nanos_(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()),
        zone_(std::move(zone)) {}

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(nanos_.load(std::memory_order_relaxed))));
  }
  Zone zone_at(TimePoint) const override { return zone_; }

  void set(TimePoint now) {
    nanos_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  void advance(std::chrono::nanoseconds by) {
    nanos_.fetch_add(by.count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> nanos_;
  const Zone zone_;
};

// The process-wide clock: the system clock unless a ScopedClockOverride is active.
const Clock& current();

TimePoint now();
// The local zone now, per the current clock.
Zone local_zone();

// Replaces the process-wide clock for its lifetime, then restores the previous one. The clock
// must outlive the override. Overrides nest; end them in reverse order.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(const Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const Clock* previous_;
};

// Unix time (since 1970-01-01T00:00:00Z), rounded down.
int64_t unix_seconds(TimePoint t);
int64_t unix_millis(TimePoint t);
int64_t unix_nanos(TimePoint t);
TimePoint from_unix_seconds(int64_t seconds);
TimePoint from_unix_millis(int64_t millis);
TimePoint from_unix_nanos(int64_t nanos);

inline int64_t now_unix_millis() {
  return unix_millis(now());
}
// The same, 0 for a clock set before the epoch: the stamp that stored records carry.
inline uint64_t now_unix_millis_unsigned() {
  const int64_t millis = now_unix_millis();
  return millis < 0 ? 0 : static_cast<uint64_t>(millis);
}
inline int64_t now_unix_nanos() {
  return unix_nanos(now());
}

}  // namespace kelvarin::common::clock
