// The test build of the libcurl backend reads KARVO_TEST_CA_FILE at each request.
#include "tests/support/TestAuthority.h"

#include <cstdlib>

#include "platform/Files.h"

namespace fixtures {

struct TTestAuthority::TState {};

TTestAuthority::TTestAuthority(const std::string& pemFile) {
  Trusted_ = plat::FileExists(pemFile) && setenv("KARVO_TEST_CA_FILE", pemFile.c_str(), 1) == 0;
  if (!Trusted_) Error_ = "No authority file " + pemFile;
}

TTestAuthority::~TTestAuthority() { unsetenv("KARVO_TEST_CA_FILE"); }

}  // namespace fixtures
