/*
 * Wraps Win32 file handles in TFile: each opener maps a path to a CreateFileW handle kept as an
 * intptr_t, with -1 when the open fails. Write, Read and Flush check Valid() first and report
 * failure on such a handle, and TTraits::Close releases the handle.
 */
#include "platform/File.h"
#include "platform/win32/WinSupport.h"

namespace plat {

namespace {
intptr_t Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(W(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}
}  // namespace

TFile TFile::OpenAppend(const std::string& path) {
  // FILE_APPEND_DATA alone makes every write an atomic append at the end.
  return TFile(Open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS));
}

// Sharing read, write and delete lets a reader open a file that a writer holds open, or that
// another process renames or deletes.
TFile TFile::OpenRead(const std::string& path) {
  return TFile(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
}

// CREATE_ALWAYS empties an existing file; while it is open, others may only read it.
TFile TFile::CreateTruncate(const std::string& path) {
  return TFile(Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
}

bool TFile::Write(const void* data, size_t size) {
  if (!Valid()) return false;
  DWORD written = 0;
  // A short write counts as a failure, as does a failed call.
  return WriteFile(reinterpret_cast<HANDLE>(FHandle.Get()), data, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

int64_t TFile::Read(void* data, size_t size) {
  if (!Valid()) return -1;
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(FHandle.Get()), data, static_cast<DWORD>(size), &got, nullptr)) return -1;
  // 0 means end of file, -1 a failed read.
  return got;
}

bool TFile::Flush() { return Valid() && FlushFileBuffers(reinterpret_cast<HANDLE>(FHandle.Get())) != 0; }

void TFile::TTraits::Close(const intptr_t& handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace plat
