/*
 * Sends every time reading, sleep and timed wait through a replaceable IClock. Clock() gives the
 * clock set by SetClockForTesting, or otherwise a system clock that forwards to the backend's
 * detail functions. TWaitable::WaitFor goes through Clock(), so a fake clock also governs waits.
 * The file also converts proleptic Gregorian dates to and from day counts since 1970, and formats
 * and parses "yyyy-mm-ddThh:mm:ssZ" UTC text.
 */
#include "platform/Clock.h"

#include <atomic>
#include <cstdio>

#include "platform/ClockBackend.h"

namespace plat {
namespace {

// Null stands for the system clock. The release store and acquire load let a clock installed on
// one thread be seen fully built by others.
std::atomic<IClock*> g_Clock{nullptr};

class TSystemClock : public IClock {
 public:
  TLocalTime LocalTime() override { return detail::SystemLocalTime(); }
  int64_t UtcSeconds() override { return detail::SystemUtcSeconds(); }
  uint32_t TickCount() override { return detail::SystemTickCount(); }
  uint64_t MonotonicMs() override { return detail::SystemMonotonicMs(); }
  void Sleep(uint32_t ms) override { detail::SystemSleep(ms); }
  TWaitResult Wait(const TWaitable& object, uint32_t ms) override { return object.WaitNative(ms); }
};

}  // namespace

IClock& SystemClock() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static TSystemClock* clock = new TSystemClock;
  return *clock;
}

IClock& Clock() {
  IClock* c = g_Clock.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClockForTesting(IClock* clock) { g_Clock.store(clock, std::memory_order_release); }

// Jan and Feb count as months 13 and 14 of the previous year, so a leap day falls last. Eras are
// 400 years of 146097 days, counted from 1 March. Trace 1970-01-01: y=1969, era=4, yoe=369,
// doy=306, doe=135080, so 584388+135080 gives 719468, and subtracting 719468 makes it day 0.
int64_t DayNumber(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first turns the truncating division into a floor for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // No upper bound is put on the year. 29 February passes in 2024 and 2000 but not in 1900.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The inverse of DayNumber, with the same 719468 shift and 1 March year start. Subtracting 146096
// floors the era for days before year 0.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0..9 gives March to December and 10..11 gives January and February, which belong to the
  // next year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

TLocalTime CalendarFromUnixSeconds(int64_t seconds, uint16_t ms) {
  // A negative remainder borrows a day. For example, -1 gives days=-1 and rest=86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  TLocalTime t;
  t.Year = static_cast<uint16_t>(y);
  t.Month = static_cast<uint16_t>(m);
  t.Day = static_cast<uint16_t>(d);
  // Adding 11 keeps the sum positive when days % 7 is as low as -6. Sunday is 0.
  t.DayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  t.Hour = static_cast<uint16_t>(rest / 3600);
  t.Minute = static_cast<uint16_t>(rest / 60 % 60);
  t.Second = static_cast<uint16_t>(rest % 60);
  t.Milliseconds = ms;
  return t;
}

std::string FormatUtc(int64_t seconds) {
  const TLocalTime t = CalendarFromUnixSeconds(seconds);
  char text[40];  // room for six fields of five digits each
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  return text;
}

// Needs exactly 20 characters matching the shape. A second of 60 is refused, and seconds is left
// unchanged on any failure.
bool ParseUtc(const std::string& text, int64_t& seconds) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto number = [&](size_t at, size_t len) {
    int n = 0;
    // Reads only positions already checked to be digits.
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  const int y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const int h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  if (!IsValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
  seconds = DayNumber(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

TWaitResult TWaitable::WaitFor(uint32_t ms) const { return Clock().Wait(*this, ms); }

}  // namespace plat
