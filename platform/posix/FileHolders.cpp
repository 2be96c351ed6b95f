// The holders of a file from /proc: every descriptor of every process that
// the caller may read, compared by device and inode with the file itself
// (stat through the descriptor's link follows it to the open file, whatever
// path it was opened by, and wherever it was renamed to since).
#include "platform/FileHolders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace plat {
namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using TDir = std::unique_ptr<DIR, TDirCloser>;

// The ids of the numbered entries of /proc, ascending.
std::vector<long> ProcessIds() {
  std::vector<long> ids;
  TDir proc(opendir("/proc"));
  if (!proc) return ids;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id > 0 && end && *end == '\0') ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool HoldsFile(long id, const struct stat& file) {
  const std::string folder = "/proc/" + std::to_string(id) + "/fd";
  TDir fds(opendir(folder.c_str()));
  if (!fds) return false;  // gone, or not ours to look into
  while (const dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat open;
    if (stat((folder + "/" + entry->d_name).c_str(), &open) == 0 && open.st_dev == file.st_dev &&
        open.st_ino == file.st_ino)
      return true;
  }
  return false;
}

std::string ProcessName(long id) {
  std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "unknown program" : name;
}

}  // namespace

std::vector<std::string> ProgramsHoldingFile(const std::string& path) {
  std::vector<std::string> holders;
  struct stat file;
  if (path.empty() || stat(path.c_str(), &file) != 0) return holders;
  for (const long id : ProcessIds())
    if (HoldsFile(id, file)) holders.push_back(ProcessName(id) + " (pid " + std::to_string(id) + ")");
  return holders;
}

}  // namespace plat
