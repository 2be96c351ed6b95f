/*
 * TFile wraps a POSIX descriptor. The three open functions hand open's result, which is -1 on
 * failure, straight to TFile. Write retries until every byte is out, Read returns one read's
 * count, Flush syncs to disk, and TTraits::Close releases the descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"

namespace plat {

TFile TFile::OpenAppend(const std::string& path) {
  // O_APPEND puts every write at the current end of the file, even with other writers. A new file
  // gets mode 0644, reduced by the umask.
  return TFile(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

TFile TFile::OpenRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return TFile(fd);
}

TFile TFile::CreateTruncate(const std::string& path) {
  return TFile(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool TFile::Write(const void* data, size_t size) {
  if (!Valid()) return false;
  const char* p = static_cast<const char*>(data);
  // One write call carries the line; a short write (signal, full disk) is
  // finished off rather than left torn.
  while (size > 0) {
    ssize_t n = write(static_cast<int>(FHandle.Get()), p, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin without progress.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns the count read, 0 at end of file, or -1 on an error or an invalid file; only an
// interrupted call is retried.
int64_t TFile::Read(void* data, size_t size) {
  if (!Valid()) return -1;
  for (;;) {
    ssize_t n = read(static_cast<int>(FHandle.Get()), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// fsync waits until the data reaches the disk, not just the kernel.
bool TFile::Flush() { return Valid() && fsync(static_cast<int>(FHandle.Get())) == 0; }

void TFile::TTraits::Close(const intptr_t& handle) noexcept { close(static_cast<int>(handle)); }

}  // namespace plat
