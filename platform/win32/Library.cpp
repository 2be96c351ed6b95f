// DLLs on Windows.
#include "platform/Library.h"
#include "platform/win32/WinSupport.h"

namespace plat {

TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  // No error dialog for a file that is no DLL.
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  lib.Handle_ = LoadLibraryW(W(path).c_str());
  if (!lib.Handle_) lib.Error_ = SystemErrorMessage(GetLastError());
  SetErrorMode(old);
  return lib;
}

void* TLibrary::Symbol(const std::string& name) const {
  return Handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(Handle_), name.c_str())) : nullptr;
}

void TLibrary::Unload() {
  if (Handle_) FreeLibrary(static_cast<HMODULE>(Handle_));
  Handle_ = nullptr;
}

}  // namespace plat
