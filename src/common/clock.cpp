/*
 * Reads the time and the local zone through one process-wide atomic pointer: current() returns the
 * override when one is installed, else a static system clock, and now() and local_zone() both
 * start from it. A zone joins a name taken from TZ or the system's files with the abbreviation and
 * offset that localtime_r gives. The conversions to and from Unix counts are stateless.
 */
#include "common/clock.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

namespace kelvarin::common::clock {

namespace {

std::atomic<const Clock*> g_override{nullptr};

// The IANA name of the configured zone: TZ when set, else the target of /etc/localtime below a
// zoneinfo directory, else /etc/timezone. Empty when none says.
std::string configured_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    const size_t at = name.find("zoneinfo/");
    // 9 is the length of "zoneinfo/", so ":/usr/share/zoneinfo/Europe/Paris" becomes
    // "Europe/Paris". A value without that part, such as "CET-1CEST", is returned as it stands.
    if (at != std::string_view::npos) name.remove_prefix(at + 9);
    return std::string(name);
  }
  char target[PATH_MAX];
  // readlink() adds no terminating zero, so the view below is built from the returned length. It
  // gives -1 when the path is not a symbolic link, and /etc/timezone is tried next.
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string_view link(target, static_cast<size_t>(n));
    const size_t at = link.find("zoneinfo/");
    if (at != std::string_view::npos) return std::string(link.substr(at + 9));
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
      line.pop_back();
    return line;
  }
  return {};
}

}  // namespace

Zone SystemClock::zone_at(TimePoint at) const {
  // Read on every call (a getenv and at most a readlink), so the name and the offsets always
  // describe the same configuration.
  const std::string name = configured_zone_name();
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(at));
  std::tm local{};
  Zone zone;
  if (localtime_r(&seconds, &local) == nullptr) {
    zone = {"UTC", "UTC", 0};
  } else {
    zone.abbreviation = local.tm_zone != nullptr ? local.tm_zone : "";
    zone.utc_offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  zone.name = name.empty() ? zone.abbreviation : name;
  return zone;
}

const Clock& current() {
  static const SystemClock system;
  const Clock* override_clock = g_override.load(std::memory_order_acquire);
  return override_clock != nullptr ? *override_clock : system;
}

TimePoint now() {
  return current().now();
}

Zone local_zone() {
  // One reference serves both calls, so the instant and the zone come from the same clock.
  const Clock& clock = current();
  return clock.zone_at(clock.now());
}

// The exchange installs the new clock and fetches the old one in a single step; null means that no
// override was active.
ScopedClockOverride::ScopedClockOverride(const Clock& clock)
    : previous_(g_override.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
  g_override.store(previous_, std::memory_order_release);
}

int64_t unix_seconds(TimePoint t) {
  // floor rounds toward minus infinity, so 1 ms before the epoch gives -1; duration_cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unix_millis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t unix_nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint from_unix_seconds(int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}
TimePoint from_unix_millis(int64_t millis) {
  return TimePoint(std::chrono::milliseconds(millis));
}
TimePoint from_unix_nanos(int64_t nanos) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace kelvarin::common::clock
