// Wine shows the host's root as drive Z:.
#include "tests/support/Fixtures.h"

namespace fixtures {

std::string HostPath(const std::string& unixPath) {
  if (unixPath.empty() || unixPath[0] != '/') return unixPath;
  std::string out = "Z:" + unixPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace fixtures
