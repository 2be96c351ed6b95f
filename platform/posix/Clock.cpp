// The system clock on POSIX.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace plat {
namespace {

class TSystemClock : public IClock {
 public:
  TLocalTime LocalTime() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // localtime_r takes the time zone lock: within one second of this thread's
    // last call the fields stay the same (zone rules change on whole seconds).
    thread_local time_t lastSecond = -1;
    thread_local TLocalTime last;
    if (ts.tv_sec != lastSecond) {
      tm t{};
      localtime_r(&ts.tv_sec, &t);
      last.Year = static_cast<uint16_t>(t.tm_year + 1900);
      last.Month = static_cast<uint16_t>(t.tm_mon + 1);
      last.DayOfWeek = static_cast<uint16_t>(t.tm_wday);
      last.Day = static_cast<uint16_t>(t.tm_mday);
      last.Hour = static_cast<uint16_t>(t.tm_hour);
      last.Minute = static_cast<uint16_t>(t.tm_min);
      last.Second = static_cast<uint16_t>(t.tm_sec);
      lastSecond = ts.tv_sec;
    }
    TLocalTime r = last;
    r.Milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return r;
  }
  int64_t UtcSeconds() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  }
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
  uint64_t MonotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  TWaitResult Wait(const TWaitable& object, uint32_t ms) override { return object.WaitNative(ms); }
};

}  // namespace

IClock& SystemClock() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static TSystemClock* clock = new TSystemClock;
  return *clock;
}

}  // namespace plat
