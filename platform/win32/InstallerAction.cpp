// The installer's session through msi.dll: MsiGetPropertyW, and an
// information message for the log (MsiProcessMessage with a record whose
// field 0 is the text).
#include "platform/win32/WinSupport.h"

#include <msi.h>
#include <msiquery.h>

#include <vector>

#include "platform/InstallerAction.h"

namespace plat {

std::string TInstallerSession::Property(const std::string& name) const {
  const std::wstring wide = W(name);
  DWORD size = 0;
  wchar_t empty[1] = {L'\0'};
  if (MsiGetPropertyW(FHandle, wide.c_str(), empty, &size) != ERROR_MORE_DATA) return std::string();
  std::vector<wchar_t> buffer(size + 1, L'\0');
  size = static_cast<DWORD>(buffer.size());
  if (MsiGetPropertyW(FHandle, wide.c_str(), buffer.data(), &size) != ERROR_SUCCESS) return std::string();
  std::string value = U(std::wstring(buffer.data(), size));
  SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
  return value;
}

void TInstallerSession::Log(const std::string& text) const {
  const MSIHANDLE record = MsiCreateRecord(0);
  if (!record) return;
  MsiRecordSetStringW(record, 0, W(text).c_str());
  MsiProcessMessage(FHandle, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

void TInstallerSession::ClearProperty(const std::string& name) const { MsiSetPropertyW(FHandle, W(name).c_str(), L""); }

}  // namespace plat
