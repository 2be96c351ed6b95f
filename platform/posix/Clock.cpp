// The system clock on POSIX.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/ClockBackend.h"

namespace plat::detail {

TLocalTime SystemLocalTime() {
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

int64_t SystemUtcSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

uint32_t SystemTickCount() { return static_cast<uint32_t>(SystemMonotonicMs()); }

uint64_t SystemMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void SystemSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace plat::detail
