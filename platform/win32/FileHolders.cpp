// The holders of a file from the Restart Manager: a session of its own with
// the one file registered, and its list of the processes that use it. Wine
// (8.0) answers with an empty list, so under Wine nothing is named.
#include "platform/FileHolders.h"

#include <algorithm>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/win32/WinSupport.h"

#include <restartmanager.h>

namespace plat {
namespace {

struct TRmSessionTraits {
  using TValue = DWORD;
  static DWORD None() noexcept { return static_cast<DWORD>(-1); }
  static void Close(const DWORD& session) noexcept { RmEndSession(session); }
};
using TRmSession = TUniqueHandle<TRmSessionTraits>;

TRmSession StartSession() {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return TRmSession();
  return TRmSession(session);
}

// The processes that use the registered files; empty when the manager cannot tell.
std::vector<RM_PROCESS_INFO> Processes(const TRmSession& session) {
  std::vector<RM_PROCESS_INFO> processes;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UINT needed = 0;
    UINT count = static_cast<UINT>(processes.size());
    DWORD reasons = 0;
    const DWORD result =
        RmGetList(session.Get(), &needed, &count, processes.empty() ? nullptr : processes.data(), &reasons);
    if (result == ERROR_SUCCESS) {
      processes.resize(std::min<size_t>(count, processes.size()));
      return processes;
    }
    if (result != ERROR_MORE_DATA) break;
    processes.resize(needed + 4);
  }
  return {};
}

}  // namespace

std::vector<std::string> ProgramsHoldingFile(const std::string& path) {
  std::vector<std::string> holders;
  if (path.empty()) return holders;
  const TRmSession session = StartSession();
  if (!session) return holders;
  const std::wstring file = W(path);
  LPCWSTR files[] = {file.c_str()};
  if (RmRegisterResources(session.Get(), 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return holders;
  std::vector<RM_PROCESS_INFO> processes = Processes(session);
  std::sort(processes.begin(), processes.end(), [](const RM_PROCESS_INFO& a, const RM_PROCESS_INFO& b) {
    return a.Process.dwProcessId < b.Process.dwProcessId;
  });
  for (const RM_PROCESS_INFO& p : processes) {
    // The program file's name where the process may be asked; else the
    // manager's name for it (a window's title, a service's display name).
    std::string name = ExtractFileName(ProcessImagePath(p.Process.dwProcessId));
    if (name.empty()) name = U(p.strAppName);
    if (name.empty()) name = "unknown program";
    holders.push_back(name + " (pid " + std::to_string(p.Process.dwProcessId) + ")");
  }
  return holders;
}

}  // namespace plat
