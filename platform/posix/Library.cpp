// Shared objects on POSIX.
#include <dlfcn.h>

#include "platform/Library.h"

namespace plat {

TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  lib.Handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.Handle_) {
    const char* e = dlerror();
    lib.Error_ = e ? e : "cannot load";
  }
  return lib;
}

void* TLibrary::Symbol(const std::string& name) const { return Handle_ ? dlsym(Handle_, name.c_str()) : nullptr; }

void TLibrary::Unload() {
  if (Handle_) dlclose(Handle_);
  Handle_ = nullptr;
}

}  // namespace plat
