// What the Windows backend's files share.
#include "platform/win32/WinSupport.h"

namespace plat {

// The system allocates the text with LocalAlloc; it is freed with LocalFree and trimmed of
// trailing line breaks and spaces, and with no text the code is given in decimal.
std::string SystemErrorMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "System error " + std::to_string(code);
  return U(text);
}

}  // namespace plat
