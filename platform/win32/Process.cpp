// Processes on Windows: started with a quoted command line.
#include "platform/Process.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArg(const std::wstring& arg) {
  // An empty argument still gets quoted, as "", so that it survives as an argument of its own.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are only special right before a quote, so these are doubled and one more escapes
    // the quote: a\"b becomes "a\\\"b".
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

// stdio, when given: the child's standard input and output (inherited).
TWinHandle Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder,
                 DWORD flags = 0, const HANDLE* stdio = nullptr) {
  std::wstring cmd = QuoteArg(W(program));
  for (const auto& a : args) cmd += L" " + QuoteArg(W(a));
  std::wstring dir = W(workingFolder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  if (stdio) {
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = stdio[0];
    si.hStdOutput = si.hStdError = stdio[1];
  }
  PROCESS_INFORMATION pi{};
  // The program is also passed as the application name, so it is not looked up on the search path.
  // Handles are inherited only when stdio is given.
  if (!CreateProcessW(W(program).c_str(), cmd.data(), nullptr, nullptr, stdio ? TRUE : FALSE, flags, nullptr,
                      workingFolder.empty() ? nullptr : dir.c_str(), &si, &pi))
    return TWinHandle();
  // Only the process handle is returned, and the returned TWinHandle owns it. An empty handle
  // means the start failed.
  CloseHandle(pi.hThread);
  return TWinHandle(pi.hProcess);
}

}  // namespace

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string ProcessImagePath(uint32_t processId) {
  TWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return std::string();
  // 32768 wide characters is the longest extended-length path. On success, size comes back as the
  // length without the terminator.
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
  // On a timeout or a failed wait the child is killed with exit code 1, and -1 is returned as for
  // a failed start.
  if (WaitForSingleObject(process.Get(), timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 1);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  return static_cast<int>(code);
}

int RunToolWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     std::string& output, uint32_t timeoutMs) {
  // Only the child's ends are inherited.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return -1;
  // Each pipe's handles are wrapped at once, so an early return closes them.
  TWinHandle childIn(inRead), ourIn(inWrite);
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return -1;
  TWinHandle ourOut(outRead), childOut(outWrite);
  // Our ends must not be inherited: a child holding a copy of the input's write end would never
  // see the end of its input after the reset below.
  SetHandleInformation(ourIn.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(ourOut.Get(), HANDLE_FLAG_INHERIT, 0);
  const HANDLE stdio[2] = {childIn.Get(), childOut.Get()};
  TWinHandle process = Spawn(program, args, std::string(), CREATE_NO_WINDOW, stdio);
  // Our copies of the child's ends close after the start. Once the child and anything it started
  // exit, no write end remains and ReadFile ends.
  childIn.Reset();
  childOut.Reset();
  if (!process) return -1;
  // The output is read on a thread of its own, so that a tool that writes
  // much before it reads cannot block either side; the input is small.
  struct TReader {
    HANDLE Pipe;
    std::string Text;
    static DWORD WINAPI Run(void* self) {
      auto* r = static_cast<TReader*>(self);
      char buffer[4096];
      DWORD n = 0;
      while (ReadFile(r->Pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) r->Text.append(buffer, n);
      return 0;
    }
  } reader{ourOut.Get(), std::string()};
  TWinHandle thread(CreateThread(nullptr, 0, &TReader::Run, &reader, 0, nullptr));
  for (size_t done = 0; done < input.size();) {
    DWORD n = 0;
    if (!WriteFile(ourIn.Get(), input.data() + done, static_cast<DWORD>(input.size() - done), &n, nullptr) || n == 0)
      break;
    done += n;
  }
  // Closing the write end tells the child that its input is complete.
  ourIn.Reset();
  int code = -1;
  if (WaitForSingleObject(process.Get(), timeoutMs) == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    GetExitCodeProcess(process.Get(), &exitCode);
    code = static_cast<int>(exitCode);
  } else {
    TerminateProcess(process.Get(), 1);
    // After TerminateProcess the wait makes sure the child is gone before the reader is joined.
    WaitForSingleObject(process.Get(), INFINITE);
  }
  // A program the tool started may still hold the pipe: the reader gets a moment, then the pipe goes.
  if (thread && WaitForSingleObject(thread.Get(), 2000) != WAIT_OBJECT_0) {
    // The cancelled ReadFile fails, which ends the loop, so the infinite wait that follows
    // returns.
    CancelSynchronousIo(thread.Get());
    WaitForSingleObject(thread.Get(), INFINITE);
  }
  // Read only after the thread has ended, so Text is no longer being appended to.
  output = reader.Text;
  return code;
}

}  // namespace plat
