// POSIX has no COM.
#include "tests/support/Fixtures.h"

namespace fixtures {

bool ComInitialisedOnThisThread() { return false; }

}  // namespace fixtures
