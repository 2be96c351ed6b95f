#pragma once
// Trust in a test certificate authority for the life of the object, for the
// HTTPS tests; never part of a product binary.
//   Windows: the authority is added to the machine's "Root" certificate store,
//            which under Wine is the test prefix's registry (the host's own
//            trust store is not touched), and removed again at the end.
//   POSIX:   the HTTP client is told the authority's file in place of the
//            system's store (THttpClient::SetAuthorityFileForTesting), which is not touched.
#include <memory>
#include <string>

namespace fixtures {

class TTestAuthority {
 public:
  // pemFile: the authority's certificate. Trusted() tells whether it took.
  explicit TTestAuthority(const std::string& pemFile);
  ~TTestAuthority();
  TTestAuthority(const TTestAuthority&) = delete;
  TTestAuthority& operator=(const TTestAuthority&) = delete;
  bool Trusted() const { return FTrusted; }
  const std::string& Error() const { return FError; }

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  bool FTrusted = false;
  std::string FError;
};

}  // namespace fixtures
