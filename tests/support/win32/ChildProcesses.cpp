/*
 * Lists the processes whose recorded parent id is parentId by walking a toolhelp snapshot of all
 * processes, giving an empty list when no snapshot can be taken.
 */
#include "tests/support/ChildProcesses.h"

#include "platform/win32/WinSupport.h"

#include <tlhelp32.h>

namespace fixtures {

std::vector<uint32_t> ChildProcessIds(uint32_t parentId) {
  std::vector<uint32_t> children;
  const plat::TWinHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // An entry whose own id equals parentId is skipped, so a process is never listed as its own
  // child.
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry))
    if (entry.th32ParentProcessID == parentId && entry.th32ProcessID != parentId)
      children.push_back(entry.th32ProcessID);
  return children;
}

}  // namespace fixtures
