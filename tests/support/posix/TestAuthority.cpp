// The libcurl backend is told the authority's file for every client of the process.
#include "tests/support/TestAuthority.h"

#include "platform/Files.h"
#include "platform/Http.h"

namespace fixtures {

struct TTestAuthority::TState {};

TTestAuthority::TTestAuthority(const std::string& pemFile) {
  FTrusted = plat::FileExists(pemFile);
  if (FTrusted)
    plat::THttpClient::SetAuthorityFileForTesting(pemFile);
  else
    FError = "No authority file " + pemFile;
}

TTestAuthority::~TTestAuthority() { plat::THttpClient::SetAuthorityFileForTesting(std::string()); }

}  // namespace fixtures
