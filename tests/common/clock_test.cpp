/*
 * Checks conversions between time points and Unix counts, the replacement of the current time and
 * zone, and the system clock's zone lookup. The free functions such as now_unix_millis and
 * local_zone answer from whichever clock a ScopedClockOverride has installed, and from the system
 * clock once no override is left. The zone test changes the TZ variable of the whole process and
 * puts it back before checking its results.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace kelvarin::common::clock {
namespace {

TEST(ClockTest, UnixConversions) {
  struct Case {
    int64_t nanos;
    int64_t millis;
    int64_t seconds;
  };
  // Plain integer division would turn -1 ns into 0 ms, whereas rounding down gives -1. Likewise
  // -1'500'000'000 ns is exactly -1'500 ms but falls between two seconds, so it becomes -2 and not
  // -1.
  const Case cases[] = {
      {0, 0, 0},
      {1'700'000'000'123'456'789, 1'700'000'000'123, 1'700'000'000},
      {-1, -1, -1},  // before the epoch rounds down, not toward zero
      {-1'500'000'000, -1'500, -2},
  };
  for (const auto& c : cases) {
    const TimePoint t = from_unix_nanos(c.nanos);
    EXPECT_EQ(unix_nanos(t), c.nanos);
    EXPECT_EQ(unix_millis(t), c.millis) << c.nanos;
    EXPECT_EQ(unix_seconds(t), c.seconds) << c.nanos;
  }
  EXPECT_EQ(unix_millis(from_unix_millis(-42)), -42);
  EXPECT_EQ(unix_seconds(from_unix_seconds(86400)), 86400);
}

TEST(ClockTest, OverrideFixesNowAndZoneThenRestores) {
  const Zone paris{"Europe/Paris", "CET", 3600};
  FixedClock fixed(from_unix_millis(1'700'000'000'000), paris);
  {
    ScopedClockOverride use(fixed);
    EXPECT_EQ(now_unix_millis(), 1'700'000'000'000);
    EXPECT_EQ(local_zone(), paris);
    // The installed override sees later changes to the same clock object, so advancing it by 1500
    // ms moves the reading from 1'700'000'000'000 to 1'700'000'001'500.
    fixed.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(now_unix_millis(), 1'700'000'001'500);
    {
      // A clock built without a zone reports UTC, so the nested override hides the outer zone as
      // well as the outer time. Leaving the block brings back the outer clock with its advance
      // intact.
      FixedClock inner(from_unix_seconds(5));
      ScopedClockOverride nested(inner);
      EXPECT_EQ(now_unix_nanos(), 5'000'000'000);
      EXPECT_EQ(local_zone().name, "UTC");
    }
    EXPECT_EQ(now_unix_millis(), 1'700'000'001'500);
    fixed.set(from_unix_seconds(0));
    EXPECT_EQ(now_unix_nanos(), 0);
  }
  // Back on the system clock.
  const int64_t system_now = unix_millis(std::chrono::system_clock::now());
  EXPECT_LT(std::llabs(now_unix_millis() - system_now), 60'000);
}

TEST(ClockTest, SystemZoneFollowsTheCLibrary) {
  // Offsets on both sides of a daylight-saving change. A POSIX rule string needs no zone
  // database on the machine.
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // POSIX offsets count westward, so CET-1 means one hour ahead of UTC, or 3600 seconds. CEST has
  // no offset of its own and defaults to one hour more, 7200. It runs from the last Sunday of
  // March to the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  SystemClock system;
  const Zone winter = system.zone_at(from_unix_seconds(1'704'067'200));  // 2024-01-01T00:00Z
  const Zone summer = system.zone_at(from_unix_seconds(1'719'792'000));  // 2024-07-01T00:00Z
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed again, not set to an empty string.
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(winter.utc_offset_seconds, 3600);
  EXPECT_EQ(winter.abbreviation, "CET");
  EXPECT_EQ(summer.utc_offset_seconds, 7200);
  EXPECT_EQ(summer.abbreviation, "CEST");
  EXPECT_EQ(winter.name, "CET-1CEST,M3.5.0,M10.5.0/3");
}

}  // namespace
}  // namespace kelvarin::common::clock
