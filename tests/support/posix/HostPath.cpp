// A native program sees the host's file system as it is.
#include "tests/support/Fixtures.h"

namespace fixtures {

std::string HostPath(const std::string& unixPath) { return unixPath; }

}  // namespace fixtures
