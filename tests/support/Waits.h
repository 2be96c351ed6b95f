#pragma once
// A test's wait for what another thread or program does: in real time (a fake
// clock does not move it), bounded, and over as soon as the condition holds.
#include <chrono>
#include <cstdint>
#include <thread>

namespace fixtures {

// Asks condition every stepMs until it holds or ms have passed; whether it
// holds at the end.
template <class TCondition>
bool WaitUntil(TCondition condition, uint32_t ms, uint32_t stepMs = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

}  // namespace fixtures
