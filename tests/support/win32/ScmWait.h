#pragma once
// For the Windows tests that drive the service control manager themselves:
// a service's current state, a bounded wait for one, and the registration of
// an event source.
#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/WinSupport.h"

namespace scm_test {

// The current state (SERVICE_RUNNING, ...), 0 when it cannot be asked.
inline DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// The state and the exit codes, for a test's message.
inline std::string StatusText(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return "status unknown: " + std::to_string(GetLastError());
  return "state " + std::to_string(status.dwCurrentState) + ", exit " + std::to_string(status.dwWin32ExitCode) + "/" +
         std::to_string(status.dwServiceSpecificExitCode);
}

// Waits up to a minute for the state; true when the service reached it.
inline bool WaitState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < 600 && StateOf(service) != state; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return StateOf(service) == state;
}

// The message file registered for an event source, "" when the source is not registered.
inline std::string EventMessageFile(const std::string& source) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + plat::W(source);
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS)
    return std::string();
  return plat::U(value);
}

}  // namespace scm_test
