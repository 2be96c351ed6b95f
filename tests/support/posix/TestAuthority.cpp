// The libcurl backend is told the authority's file for every client of the process.
#include "tests/support/TestAuthority.h"

#include "platform/Files.h"
#include "platform/Http.h"

namespace fixtures {

struct TTestAuthority::TState {};

TTestAuthority::TTestAuthority(const std::string& pemFile) {
  Trusted_ = plat::FileExists(pemFile);
  if (Trusted_)
    plat::THttpClient::SetAuthorityFile(pemFile);
  else
    Error_ = "No authority file " + pemFile;
}

TTestAuthority::~TTestAuthority() { plat::THttpClient::SetAuthorityFile(std::string()); }

}  // namespace fixtures
