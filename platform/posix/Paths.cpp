/*
 * Path facts for POSIX: "/" as the delimiter, the running program from /proc/self/exe, and paths
 * compared byte for byte. ModuleFile finds the file that contains an address through dladdr.
 */
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "platform/Paths.h"

namespace plat {

const char* const PathDelim = "/";

std::string ProgramFile() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the length comes from n; one byte of the buffer is held
  // back.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ProgramFolder() { return ExtractFilePath(ProgramFile()); }

std::string PathCompareKey(const std::string& path) { return path; }

std::string ModuleFile(const void* addressInModule) {
  Dl_info info{};
  // An absolute name is returned as it is, a relative one is resolved with realpath, and the
  // program file is used when neither works.
  if (dladdr(addressInModule, &info) && info.dli_fname && info.dli_fname[0] == '/') return info.dli_fname;
  if (info.dli_fname) {
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
  }
  return ProgramFile();
}

}  // namespace plat

namespace plat {}  // namespace plat
