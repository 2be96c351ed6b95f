#pragma once
// What a backend gives the system clock (platform/Clock.cpp). Internal to the
// platform layer.
#include <cstdint>

#include "platform/Clock.h"

namespace plat::detail {

TLocalTime SystemLocalTime();
// Seconds since 1970-01-01 00:00 UTC on the wall clock.
int64_t SystemUtcSeconds();
// Milliseconds since start-up, wrapping at 2^32.
uint32_t SystemTickCount();
// Milliseconds on a clock that never jumps.
uint64_t SystemMonotonicMs();
void SystemSleep(uint32_t ms);

}  // namespace plat::detail
