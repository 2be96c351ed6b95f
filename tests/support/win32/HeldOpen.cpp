// Whether a file is held open: it cannot be opened without sharing.
#include "platform/win32/WinSupport.h"
#include "tests/support/Fixtures.h"

namespace fixtures {

bool HeldOpen(const std::string& path) {
  HANDLE h =
      CreateFileW(plat::W(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace fixtures
