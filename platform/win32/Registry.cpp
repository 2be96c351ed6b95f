// Machine values as REG_SZ values of HKLM\SOFTWARE\KARVO.
#include "platform/Registry.h"

#include <vector>

#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

const wchar_t* const MachineKey = L"SOFTWARE\\KARVO";

}  // namespace

bool ReadMachineValue(const std::string& name, std::string& value) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, MachineKey, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) return false;
  const TRegKey key(raw);
  const std::wstring wideName = W(name);
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key.get(), wideName.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.get(), wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) !=
      ERROR_SUCCESS)
    return false;
  // The stored text may or may not end with its terminator.
  value = U(std::wstring(buffer.data()));
  return true;
}

bool WriteMachineValue(const std::string& name, const std::string& value) {
  HKEY raw = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, MachineKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const TRegKey key(raw);
  const std::wstring wide = W(value);
  return RegSetValueExW(key.get(), W(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool RemoveMachineValue(const std::string& name) {
  HKEY raw = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, MachineKey, 0, KEY_SET_VALUE, &raw);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  const TRegKey key(raw);
  const LSTATUS rc = RegDeleteValueW(key.get(), W(name).c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat
