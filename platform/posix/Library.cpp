// Shared objects on POSIX.
#include <dlfcn.h>

#include "platform/Library.h"

namespace plat {

TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
  // call. RTLD_LOCAL keeps the library's symbols out of the resolution of libraries loaded later.
  lib.FHandle.Reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!lib.FHandle) {
    const char* e = dlerror();
    lib.FError = e ? e : "cannot load";
  }
  return lib;
}

// Null when the library did not load or has no such symbol.
void* TLibrary::Symbol(const std::string& name) const { return FHandle ? dlsym(FHandle.Get(), name.c_str()) : nullptr; }

void TLibrary::TTraits::Close(void* const& handle) noexcept { dlclose(handle); }

}  // namespace plat
