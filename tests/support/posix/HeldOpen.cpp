// Whether this process holds a file open: one of its descriptors names it.
#include <limits.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/Fixtures.h"

namespace fixtures {

bool HeldOpen(const std::string& path) {
  std::error_code error;
  const std::filesystem::path wanted = std::filesystem::canonical(path, error);
  if (error) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target == wanted) return true;
  }
  return false;
}

}  // namespace fixtures
