#pragma once
// The one place the Windows backend includes <windows.h> from.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <type_traits>

#include "platform/Text.h"

namespace plat {

inline std::wstring W(const std::string& utf8) { return Utf8ToWide(utf8); }
inline std::string U(const std::wstring& wide) { return WideToUtf8(wide); }

// Owns a kernel handle (INVALID_HANDLE_VALUE and null both mean none).
class TWinHandle {
 public:
  TWinHandle() = default;
  explicit TWinHandle(HANDLE h) : FHandle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~TWinHandle() { Reset(); }
  TWinHandle(TWinHandle&& o) noexcept : FHandle(o.FHandle) { o.FHandle = nullptr; }
  TWinHandle& operator=(TWinHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      FHandle = o.FHandle;
      o.FHandle = nullptr;
    }
    return *this;
  }
  TWinHandle(const TWinHandle&) = delete;
  TWinHandle& operator=(const TWinHandle&) = delete;
  HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }
  HANDLE Release() {
    HANDLE h = FHandle;
    FHandle = nullptr;
    return h;
  }
  void Reset() {
    if (FHandle) CloseHandle(FHandle);
    FHandle = nullptr;
  }

 private:
  HANDLE FHandle = nullptr;
};

// Owns a handle of the service control manager (a manager or a service).
class TScmHandle {
 public:
  explicit TScmHandle(SC_HANDLE h) : FHandle(h) {}
  ~TScmHandle() {
    if (FHandle) CloseServiceHandle(FHandle);
  }
  TScmHandle(const TScmHandle&) = delete;
  TScmHandle& operator=(const TScmHandle&) = delete;
  SC_HANDLE Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != nullptr; }

 private:
  SC_HANDLE FHandle;
};

// Owns an open registry key.
struct TRegKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using TRegKey = std::unique_ptr<std::remove_pointer_t<HKEY>, TRegKeyCloser>;

// The system's message text for an error code, without the trailing line break.
std::string SystemErrorMessage(DWORD code);

}  // namespace plat
