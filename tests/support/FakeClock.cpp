/*
 * Implements the test clock. Monotonic time is a millisecond counter that only Sleep, Wait and
 * Advance move. Wall time is the start's seconds plus that counter plus a separate shift.
 * Scheduled actions sit in a multimap ordered by due time. AdvanceUntil is the one place the
 * counter moves: it takes due actions one at a time in order and jumps the counter to each one's
 * time. It runs each action after leaving the lock, so an action may schedule more actions or read
 * the clock.
 */
#include "tests/support/FakeClock.h"

namespace plat {

TFakeClock::TFakeClock(TLocalTime start) : FStartSeconds(ToUnixSeconds(start)) {}

TLocalTime TFakeClock::FromUnixSeconds(int64_t seconds, uint16_t ms) { return CalendarFromUnixSeconds(seconds, ms); }

int64_t TFakeClock::ToUnixSeconds(const TLocalTime& t) {
  return DayNumber(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

TLocalTime TFakeClock::LocalTime() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  int64_t ms = static_cast<int64_t>(FNow) + FWallShift;
  // Rounds toward minus infinity so the millisecond part stays in 0..999: ms -1500 gives sec -2
  // and a remainder of -1500 + 2000 = 500.
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return FromUnixSeconds(FStartSeconds + sec, static_cast<uint16_t>(ms - sec * 1000));
}

int64_t TFakeClock::UtcSeconds() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  const int64_t ms = static_cast<int64_t>(FNow) + FWallShift;
  return FStartSeconds + (ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

uint32_t TFakeClock::TickCount() { return static_cast<uint32_t>(Now()); }
uint64_t TFakeClock::MonotonicMs() { return Now(); }

uint64_t TFakeClock::Now() {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  return FNow;
}

void TFakeClock::At(uint64_t atMs, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FActions.emplace(atMs, std::move(action));
}

void TFakeClock::ShiftWallClock(int64_t deltaMs) {
  std::lock_guard<std::recursive_mutex> lock(FMutex);
  FWallShift += deltaMs;
}

bool TFakeClock::AdvanceUntil(uint64_t deadline, const TWaitable* waitable) {
  for (;;) {
    // The object is tested before each action, so a wait ends as soon as an earlier action has set
    // it, before any later action runs.
    if (waitable && waitable->WaitNative(0) == TWaitResult::Signalled) return true;
    std::function<void()> action;
    {
      std::lock_guard<std::recursive_mutex> lock(FMutex);
      auto next = FActions.begin();
      if (next == FActions.end() || next->first > deadline) {
        // The counter never moves back: a deadline already behind FNow leaves it unchanged.
        if (deadline > FNow) FNow = deadline;
        break;
      }
      if (next->first > FNow) FNow = next->first;
      action = std::move(next->second);
      FActions.erase(next);
    }
    action();
  }
  return waitable && waitable->WaitNative(0) == TWaitResult::Signalled;
}

void TFakeClock::Advance(uint64_t ms) { AdvanceUntil(Now() + ms, nullptr); }

void TFakeClock::Sleep(uint32_t ms) { Advance(ms); }

TWaitResult TFakeClock::Wait(const TWaitable& object, uint32_t ms) {
  // An infinite wait on a fake clock would never end unless an action sets the
  // object: run every scheduled action until it does.
  uint64_t deadline = ms == kInfinite ? UINT64_MAX : Now() + ms;
  if (AdvanceUntil(deadline, &object)) return TWaitResult::Signalled;
  return ms == kInfinite ? TWaitResult::Failed : TWaitResult::TimedOut;
}

}  // namespace plat
