/*
 * A fake clock starts at 2024-02-28 23:59. A timed-out wait advances time by its limit, and a
 * scheduled action ends a wait early. A sleep then crosses into the leap day, and shifting the
 * wall clock back changes local time but not monotonic time.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include "platform/Sync.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(FakeClock, WaitsAdvanceTimeAndRunScheduledActions) {
  plat::TLocalTime start;
  start.Year = 2024;
  start.Month = 2;
  start.Day = 28;
  start.Hour = 23;
  start.Minute = 59;
  plat::TFakeClock clock(start);
  plat::TClockOverride use(clock);
  plat::TEvent ev = plat::TEvent::Create("");
  EXPECT_EQ(ev.WaitFor(1000), plat::TWaitResult::TimedOut);
  EXPECT_EQ(clock.Now(), 1000u);
  clock.At(5000, [&] { ev.Set(); });
  EXPECT_EQ(ev.WaitFor(60000), plat::TWaitResult::Signalled);
  EXPECT_EQ(clock.Now(), 5000u) << "the wait ends when the event is set, not at its time-out";
  plat::Clock().Sleep(60000);
  plat::TLocalTime now = plat::Clock().LocalTime();
  EXPECT_EQ(now.Month, 2);
  EXPECT_EQ(now.Day, 29) << "2024 is a leap year";
  EXPECT_EQ(now.Minute, 0);
  // The clock has run 1000+4000+60000 ms past 23:59:00, which is 00:00:05.
  EXPECT_EQ(now.Second, 5);
  clock.ShiftWallClock(-3600 * 1000);
  EXPECT_EQ(clock.MonotonicMs(), 65000u) << "wall clock changes leave monotonic time alone";
  EXPECT_EQ(plat::Clock().LocalTime().Day, 28);
}

}  // namespace
