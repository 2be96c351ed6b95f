// The Windows Event Log: ReportEvent under a registered source; the
// registration is the source's key below the Application log.
#include <memory>

#include "platform/EventLog.h"
#include "platform/EventLogBackend.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// The trailing backslash lets a source name be appended to form that source's own key; installing
// and removing build the path the same way.
const std::wstring ApplicationLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

}  // namespace

namespace detail {
void WriteSystemEvent(const std::string& source, TEventType type, uint32_t id,
                      const std::vector<std::string>& strings) {
  // The source is opened on the local machine, and the handle is deregistered on every return; if
  // it cannot be opened, the event is dropped without a report.
  std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> log(RegisterEventSourceW(nullptr, W(source).c_str()),
                                                   DeregisterEventSource);
  if (!log) return;
  std::vector<std::wstring> wide;
  wide.reserve(strings.size());
  for (const std::string& s : strings) wide.push_back(W(s));
  std::vector<LPCWSTR> pointers;
  // The pointers are taken only after every wide string is in place, so no later growth of the
  // vector can move the strings they point into.
  for (const std::wstring& s : wide) pointers.push_back(s.c_str());
  // No category, user SID or raw data is sent; an empty list passes nullptr instead of an empty
  // vector's data.
  ReportEventW(log.get(), static_cast<WORD>(type), 0, id, nullptr, static_cast<WORD>(pointers.size()), 0,
               pointers.empty() ? nullptr : pointers.data(), nullptr);
}
}  // namespace detail

bool InstallEventSource(const std::string& source, const std::string& messageFile) {
  HKEY raw = nullptr;
  // RegCreateKeyExW also opens an existing key, so installing twice just rewrites the same values.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (ApplicationLogKey + W(source)).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &raw, nullptr) != ERROR_SUCCESS)
    return false;
  TRegKey key(raw);
  const std::wstring file = W(messageFile);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes with the terminating null: a 10-character path gives 22 bytes.
  // TypesSupported is written only when EventMessageFile succeeded.
  return RegSetValueExW(key.Get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
         RegSetValueExW(key.Get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types) == ERROR_SUCCESS;
}

bool RemoveEventSource(const std::string& source) {
  const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (ApplicationLogKey + W(source)).c_str());
  // A missing key counts as removed, so removing a source that was never installed returns true.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace plat
