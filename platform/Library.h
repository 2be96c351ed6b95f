#pragma once
// Dynamic libraries: load by path, look up an export by name, unload.
// The library is unloaded when the object goes. Use it on one thread.
#include <string>

#include "platform/UniqueHandle.h"

namespace plat {

class TLibrary {
 public:
  TLibrary() = default;

  // Loads the DLL / shared object; not Valid() on failure, with Error() saying why.
  // POSIX: the library's symbols stay local to it (RTLD_LOCAL).
  static TLibrary Load(const std::string& path);

  bool Valid() const { return FHandle.Valid(); }
  // Address of an export, or nullptr.
  void* Symbol(const std::string& name) const;
  const std::string& Error() const { return FError; }
  void Unload() { FHandle.Reset(); }

 private:
  struct TTraits {
    using TValue = void*;
    static void* None() noexcept { return nullptr; }
    static void Close(void* const& handle) noexcept;
  };
  TUniqueHandle<TTraits> FHandle;
  std::string FError;
};

}  // namespace plat
