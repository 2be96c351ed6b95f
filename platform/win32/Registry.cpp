// Machine values as REG_SZ values of HKLM\SOFTWARE\KARVO; secrets in its sub-key Secrets, which only
// SYSTEM and administrators may open.
#include "platform/Registry.h"

#include <vector>

#include "platform/win32/WinSupport.h"

#include <sddl.h>

namespace plat {
namespace {

const wchar_t* const MachineKey = L"SOFTWARE\\KARVO";
const wchar_t* const SecretKey = L"SOFTWARE\\KARVO\\Secrets";
// Full control for SYSTEM and the Administrators group, nothing inherited.
const wchar_t* const SecretAccess = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

// Maps a registry status to a result: a missing key or value is Missing, a refused one is Denied,
// and anything else is Failed.
TSecretRead Outcome(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND  ? TSecretRead::Missing
         : status == ERROR_ACCESS_DENIED ? TSecretRead::Denied
                                         : TSecretRead::Failed;
}

TSecretRead ReadValue(const wchar_t* keyName, const std::string& name, std::string& value) {
  HKEY raw = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE, &raw);
  if (status != ERROR_SUCCESS) return Outcome(status);
  const TRegKey key(raw);
  const std::wstring wideName = W(name);
  DWORD type = 0, bytes = 0;
  status = RegQueryValueExW(key.Get(), wideName.c_str(), nullptr, &type, nullptr, &bytes);
  if (status != ERROR_SUCCESS) return Outcome(status);
  // A value of another type counts as Failed, not as Missing.
  if (type != REG_SZ) return TSecretRead::Failed;
  // One extra zeroed character ends text stored without a terminator: 10 bytes give 5 characters
  // plus 1.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  // bytes still holds the size from the first query, so a value that grew in between gives
  // ERROR_MORE_DATA, which maps to Failed.
  status =
      RegQueryValueExW(key.Get(), wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (status != ERROR_SUCCESS) return Outcome(status);
  // The stored text may or may not end with its terminator.
  value = U(std::wstring(buffer.data()));
  return TSecretRead::Read;
}

bool RemoveValue(const wchar_t* keyName, const std::string& name) {
  HKEY raw = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, KEY_SET_VALUE, &raw);
  // A missing key, like a missing value below, means there is nothing to remove, and counts as
  // success.
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  const TRegKey key(raw);
  const LSTATUS rc = RegDeleteValueW(key.Get(), W(name).c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

// Takes ownership of raw: TRegKey closes it on return. The byte count includes the terminator, so
// "abc" is stored as 8 bytes.
bool SetValue(HKEY raw, const std::string& name, const std::string& value) {
  const TRegKey key(raw);
  const std::wstring wide = W(value);
  return RegSetValueExW(key.Get(), W(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

// Every outcome other than Read gives false. ReadMachineSecretState tells Missing apart from
// Denied.
bool ReadMachineValue(const std::string& name, std::string& value) {
  return ReadValue(MachineKey, name, value) == TSecretRead::Read;
}

bool WriteMachineValue(const std::string& name, const std::string& value) {
  HKEY raw = nullptr;
  // Creates the key when it is missing, with default security.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, MachineKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return SetValue(raw, name, value);
}

bool ReadMachineSecret(const std::string& name, std::string& value) {
  return ReadValue(SecretKey, name, value) == TSecretRead::Read;
}

TSecretRead ReadMachineSecretState(const std::string& name, std::string& value) {
  return ReadValue(SecretKey, name, value);
}

bool RemoveMachineSecret(const std::string& name) { return RemoveValue(SecretKey, name); }

bool WriteMachineSecret(const std::string& name, const std::string& value) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(SecretAccess, SDDL_REVISION_1, &raw, nullptr))
    return false;
  const std::unique_ptr<void, TLocalFree> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  HKEY key = nullptr;
  // The descriptor applies only when this call creates the Secrets key. An existing key keeps the
  // access it already has.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, SecretKey, 0, nullptr, 0, KEY_SET_VALUE, &attributes, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return SetValue(key, name, value);
}

// Succeeds also when the key or the value is already gone.
bool RemoveMachineValue(const std::string& name) { return RemoveValue(MachineKey, name); }

}  // namespace plat
