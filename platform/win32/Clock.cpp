// The system clock on Windows.
#include "platform/ClockBackend.h"
#include "platform/win32/WinSupport.h"

namespace plat::detail {

TLocalTime SystemLocalTime() {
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

int64_t SystemUtcSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns units since 1601. Dividing by 10^7 gives seconds, and 11644473600 is
  // the number of seconds from 1601 to 1970.
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;  // 100 ns since 1601
}

// Wraps after about 49.7 days; SystemMonotonicMs uses the 64-bit count instead.
uint32_t SystemTickCount() { return GetTickCount(); }

uint64_t SystemMonotonicMs() { return GetTickCount64(); }

void SystemSleep(uint32_t ms) { ::Sleep(ms); }

}  // namespace plat::detail
