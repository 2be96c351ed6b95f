#pragma once
// For the Windows tests that drive the service control manager themselves:
// a service's current state, and a bounded wait for one.
#include <chrono>
#include <thread>

#include "platform/win32/WinSupport.h"

namespace scm_test {

// The current state (SERVICE_RUNNING, ...), 0 when it cannot be asked.
inline DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Waits up to a minute for the state; true when the service reached it.
inline bool WaitState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 600 && StateOf(service) != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return StateOf(service) == state;
}

}  // namespace scm_test
