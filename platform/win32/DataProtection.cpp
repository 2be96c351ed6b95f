// Machine-scope data protection (crypt32). The purpose is the optional
// entropy both calls must give alike. No prompt may ever show: the service
// has nobody to answer it.
//
// What is sealed is the data's SHA-256 digest (hexadecimal) and the data:
// Windows checks the whole blob itself, Wine's implementation does not (a
// changed byte in the cipher text opens as other data), and a damaged copy
// must never open as something else.
#include "platform/win32/WinSupport.h"

#include <wincrypt.h>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"

namespace plat {
namespace {

DATA_BLOB Blob(const std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string Failure(const char* call) {
  const DWORD code = GetLastError();
  return std::string(call) + " failed (error " + std::to_string(code) + ")";
}

constexpr size_t kDigestChars = 64;

}  // namespace

bool SealForMachine(const std::string& data, const std::string& purpose, std::string& sealed, std::string& error) {
  const std::string digest = Sha256Hex(data);
  if (digest.size() != kDigestChars) {
    error = "no SHA-256";
    return false;
  }
  const std::string checked = digest + data;
  DATA_BLOB in = Blob(checked), entropy = Blob(purpose), out{};
  if (!CryptProtectData(&in, L"KARVO", &entropy, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    error = Failure("CryptProtectData");
    return false;
  }
  const std::unique_ptr<BYTE, TLocalFree> owned(out.pbData);
  sealed.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

bool UnsealForMachine(const std::string& sealed, const std::string& purpose, std::string& data, std::string& error) {
  DATA_BLOB in = Blob(sealed), entropy = Blob(purpose), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    error = Failure("CryptUnprotectData");
    return false;
  }
  const std::unique_ptr<BYTE, TLocalFree> owned(out.pbData);
  std::string checked(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  if (checked.size() < kDigestChars || Sha256Hex(checked.substr(kDigestChars)) != checked.substr(0, kDigestChars)) {
    error = "its digest does not match";
    return false;
  }
  data = checked.substr(kDigestChars);
  return true;
}

}  // namespace plat
