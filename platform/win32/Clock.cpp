// The system clock on Windows.
#include "platform/Clock.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

class TSystemClock : public IClock {
 public:
  TLocalTime LocalTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    TLocalTime r;
    r.Year = st.wYear;
    r.Month = st.wMonth;
    r.DayOfWeek = st.wDayOfWeek;
    r.Day = st.wDay;
    r.Hour = st.wHour;
    r.Minute = st.wMinute;
    r.Second = st.wSecond;
    r.Milliseconds = st.wMilliseconds;
    return r;
  }
  int64_t UtcSeconds() override {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;  // 100 ns since 1601
  }
  uint32_t TickCount() override { return GetTickCount(); }
  uint64_t MonotonicMs() override { return GetTickCount64(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
  TWaitResult Wait(const TWaitable& object, uint32_t ms) override { return object.WaitNative(ms); }
};

}  // namespace

IClock& SystemClock() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static TSystemClock* clock = new TSystemClock;
  return *clock;
}

}  // namespace plat
