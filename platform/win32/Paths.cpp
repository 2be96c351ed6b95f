/*
 * Resolves the running program's file, its folder and the file of the module holding a given
 * address, and builds a case-free key for comparing paths. ProgramFile and ModuleFile both go
 * through ModuleFileOf. An address that lies in no module falls back to the program's own file.
 */
#include "platform/Paths.h"
#include "platform/win32/WinSupport.h"

namespace plat {

const char* const PathDelim = "\\";

namespace {
std::string ModuleFileOf(HMODULE module) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    // A result equal to the buffer size means the name was cut off, so the buffer doubles (260,
    // 520, 1040 …) until the name fits.
    if (n < buf.size()) {
      buf.resize(n);
      return U(buf);
    }
    buf.resize(buf.size() * 2);
  }
}
}  // namespace

std::string ProgramFile() { return ModuleFileOf(nullptr); }
std::string ProgramFolder() { return ExtractFilePath(ProgramFile()); }

std::string ModuleFile(const void* addressInModule) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(addressInModule), &module))
    return ProgramFile();
  return ModuleFileOf(module);
}

std::string PathCompareKey(const std::string& path) {
  std::wstring wide = W(path);
  if (!wide.empty()) CharUpperBuffW(&wide[0], static_cast<DWORD>(wide.size()));
  return U(wide);
}

}  // namespace plat
