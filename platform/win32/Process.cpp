// Processes on Windows: started with a quoted command line.
#include "platform/Process.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

TWinHandle Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder,
                 DWORD flags = 0) {
  std::wstring cmd = QuoteArg(W(program));
  for (const auto& a : args) cmd += L" " + QuoteArg(W(a));
  std::wstring dir = W(workingFolder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(W(program).c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      workingFolder.empty() ? nullptr : dir.c_str(), &si, &pi))
    return TWinHandle();
  CloseHandle(pi.hThread);
  return TWinHandle(pi.hProcess);
}

}  // namespace

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string ProcessImagePath(uint32_t processId) {
  TWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return std::string();
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.Get(), 0, &path[0], &size)) return std::string();
  path.resize(size);
  return U(path);
}

bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  return static_cast<bool>(Spawn(program, args, workingFolder));
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  TWinHandle process = Spawn(program, args, workingFolder);
  if (!process) return -1;
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  return static_cast<int>(code);
}

int RunToolAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs) {
  TWinHandle process = Spawn(program, args, std::string(), CREATE_NO_WINDOW);
  if (!process) return -1;
  if (WaitForSingleObject(process.Get(), timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 1);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  return static_cast<int>(code);
}

}  // namespace plat
