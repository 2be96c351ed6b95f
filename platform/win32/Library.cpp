// DLLs on Windows.
#include "platform/Library.h"
#include "platform/win32/WinSupport.h"

namespace plat {

TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  // No error dialog for a file that is no DLL.
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  lib.FHandle.Reset(LoadLibraryW(W(path).c_str()));
  if (!lib.FHandle) lib.FError = SystemErrorMessage(GetLastError());
  SetErrorMode(old);
  return lib;
}

void* TLibrary::Symbol(const std::string& name) const {
  return FHandle ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(FHandle.Get()), name.c_str())) : nullptr;
}

void TLibrary::TTraits::Close(void* const& handle) noexcept { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace plat
