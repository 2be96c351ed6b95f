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
#include "platform/UniqueHandle.h"

namespace plat {

inline std::wstring W(const std::string& utf8) { return Utf8ToWide(utf8); }
inline std::string U(const std::wstring& wide) { return WideToUtf8(wide); }

struct TKernelHandleTraits {
  using TValue = HANDLE;
  static HANDLE None() noexcept { return nullptr; }
  static void Close(const HANDLE& handle) noexcept { CloseHandle(handle); }
};

// Owns a kernel handle (INVALID_HANDLE_VALUE and null both mean none).
class TWinHandle : public TUniqueHandle<TKernelHandleTraits> {
 public:
  TWinHandle() = default;
  explicit TWinHandle(HANDLE h) : TUniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

// Owns a handle of the service control manager (a manager or a service).
struct TScmHandleTraits {
  using TValue = SC_HANDLE;
  static SC_HANDLE None() noexcept { return nullptr; }
  static void Close(const SC_HANDLE& handle) noexcept { CloseServiceHandle(handle); }
};
using TScmHandle = TUniqueHandle<TScmHandleTraits>;

// Owns an open registry key.
struct TRegKeyTraits {
  using TValue = HKEY;
  static HKEY None() noexcept { return nullptr; }
  static void Close(const HKEY& key) noexcept { RegCloseKey(key); }
};
using TRegKey = TUniqueHandle<TRegKeyTraits>;

// Frees what the system allocated with LocalAlloc for the caller (a security
// descriptor, a blob), for std::unique_ptr.
struct TLocalFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The system's message text for an error code, without the trailing line break.
std::string SystemErrorMessage(DWORD code);

}  // namespace plat
