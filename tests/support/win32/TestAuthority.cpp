// Adds the authority to the current user's Root store (under Wine: the
// prefix's registry; Windows would ask the user first) and deletes exactly
// that certificate again.
#include "platform/win32/WinSupport.h"

#include <wincrypt.h>

#include "platform/Files.h"
#include "tests/support/TestAuthority.h"

namespace fixtures {

struct TTestAuthority::TState {
  HCERTSTORE Store = nullptr;
  PCCERT_CONTEXT Added = nullptr;
  ~TState() {
    if (Added && CertDeleteCertificateFromStore(Added))  // frees the context too
      CertControlStore(Store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    if (Store) CertCloseStore(Store, 0);
  }
};

TTestAuthority::TTestAuthority(const std::string& pemFile) : FState(std::make_unique<TState>()) {
  std::string pem, der;
  DWORD size = 0;
  if (!plat::ReadWholeFile(pemFile, pem) ||
      !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    FError = "Cannot read the authority " + pemFile;
    return;
  }
  der.assign(size, '\0');
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr);
  FState->Store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!FState->Store) {
    FError = "Cannot open the Root store: " + plat::SystemErrorMessage(GetLastError());
    return;
  }
  FTrusted = CertAddEncodedCertificateToStore(FState->Store, X509_ASN_ENCODING, reinterpret_cast<BYTE*>(&der[0]), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, &FState->Added) != FALSE;
  // Written to the registry now, where the chain engine reads it, not when the store closes.
  if (FTrusted) FTrusted = CertControlStore(FState->Store, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  if (!FTrusted) FError = "Cannot add the authority: " + plat::SystemErrorMessage(GetLastError());
}

TTestAuthority::~TTestAuthority() = default;

}  // namespace fixtures
