#pragma once
// An open file, owned: closed when the object goes. Not shared between threads
// without the caller's own lock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/UniqueHandle.h"

namespace plat {

class TFile {
 public:
  TFile() = default;

  // Opens for appending, creating the file when missing. Every write lands at
  // the end, also when other processes append at the same time. Others may read
  // and append too.
  static TFile OpenAppend(const std::string& path);
  // Opens for reading; others may read and write.
  static TFile OpenRead(const std::string& path);
  // Creates or truncates for writing; others may read but not write meanwhile
  // (POSIX has no deny-write sharing: there others are not kept out).
  static TFile CreateTruncate(const std::string& path);

  bool Valid() const { return FHandle.Valid(); }
  explicit operator bool() const { return Valid(); }
  // Writes the bytes: one call on Windows (an append of the whole line); on
  // POSIX a short write is finished off by further calls. True when every
  // byte was written.
  bool Write(const void* data, size_t size);
  // Reads up to size bytes; the count read, 0 at the end, -1 on error.
  int64_t Read(void* data, size_t size);
  // Hands what was written to the disk before it returns (FlushFileBuffers,
  // fsync); true on success.
  bool Flush();
  void Close() { FHandle.Reset(); }

 private:
  // The descriptor (POSIX) or HANDLE (Windows); -1 for none.
  struct TTraits {
    using TValue = intptr_t;
    static intptr_t None() noexcept { return -1; }
    static void Close(const intptr_t& handle) noexcept;
  };
  explicit TFile(intptr_t handle) : FHandle(handle) {}
  TUniqueHandle<TTraits> FHandle;
};

}  // namespace plat
