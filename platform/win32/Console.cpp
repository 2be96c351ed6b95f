// Console output of a GUI-subsystem program: Windows gives such a program no
// console and no standard handles unless its caller redirected them. A
// redirected handle is used as it is; otherwise the program attaches to its
// parent's console once and opens the console's output buffer ("CONOUT$"),
// since the standard handle is not filled in by the attach on every Windows
// version.
//
// Secret input: a redirected standard input is read as bytes; a console
// handle is read with the console's echo off. Without either, the program
// does not share its parent's console for input (cmd and PowerShell do not
// wait for a GUI program and go on reading the keyboard): it asks in a
// console of its own, opened for the question and closed after it.
#include <algorithm>
#include <mutex>

#include "platform/Console.h"
#include "platform/ConsoleBackend.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool WriteAll(HANDLE handle, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(handle, bytes.data() + done, piece, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// The parent's console output, opened once for the process's life.
HANDLE ParentConsole() {
  static HANDLE console = [] {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)  // denied: already attached
      return INVALID_HANDLE_VALUE;
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }();
  return console;
}

std::mutex WriteLock;

}  // namespace

bool WriteConsoleText(const std::string& utf8) {
  try {
    std::lock_guard<std::mutex> lock(WriteLock);
    const std::string text = WithCrLf(utf8);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(out);
      if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return WriteAll(out, text);
    }
    const HANDLE console = ParentConsole();
    if (console == INVALID_HANDLE_VALUE) return false;
    const std::wstring wide = W(text);
    DWORD written = 0;
    if (WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) return true;
    return WriteAll(console, text);  // a console handle that is no console buffer
  } catch (...) {
    return false;
  }
}

namespace {

// Echo off on a console input buffer for as long as it lives; the line is
// still edited by the console.
class TConsoleEchoOff {
 public:
  explicit TConsoleEchoOff(HANDLE input) : FInput(input) {
    if (GetConsoleMode(input, &FSaved))
      FOn = SetConsoleMode(input, (FSaved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
  }
  ~TConsoleEchoOff() {
    if (FOn) SetConsoleMode(FInput, FSaved);
  }
  TConsoleEchoOff(const TConsoleEchoOff&) = delete;
  TConsoleEchoOff& operator=(const TConsoleEchoOff&) = delete;

 private:
  HANDLE FInput;
  DWORD FSaved = 0;
  bool FOn = false;
};

// A line typed at a console, echo off; the prompt and the line end go to output.
bool ReadConsoleLine(HANDLE input, HANDLE output, const std::string& prompt, std::string& text) {
  const std::wstring widePrompt = W(prompt);
  DWORD written = 0;
  if (output && output != INVALID_HANDLE_VALUE)
    WriteConsoleW(output, widePrompt.data(), static_cast<DWORD>(widePrompt.size()), &written, nullptr);
  std::wstring line;
  bool ended = false;
  {
    TConsoleEchoOff echo(input);
    while (!ended) {
      wchar_t chunk[256];
      DWORD read = 0;
      if (!ReadConsoleW(input, chunk, 256, &read, nullptr)) return false;
      if (read == 0) break;
      for (DWORD i = 0; i < read && !ended; ++i) {
        if (chunk[i] == L'\n')
          ended = true;
        else if (chunk[i] != L'\r')
          line += chunk[i];
      }
    }
  }
  if (output && output != INVALID_HANDLE_VALUE) WriteConsoleW(output, L"\r\n", 2, &written, nullptr);
  if (!ended && line.empty()) return false;
  text = U(line);
  SecureZeroMemory(&line[0], line.size() * sizeof(wchar_t));
  return true;
}

// A line of a file or a pipe, read a byte at a time so nothing after it is
// taken; UTF-8, or the ANSI code page where it is no UTF-8.
bool ReadPipeLine(HANDLE input, std::string& text) {
  std::string line;
  const bool ok = detail::ReadByteLine(
      [input](char& c) {
        DWORD read = 0;
        if (ReadFile(input, &c, 1, &read, nullptr)) return static_cast<int>(read);
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
      },
      line);
  if (ok) text = IsValidUtf8(line) ? line : AnsiToUtf8(line);
  return ok;
}

}  // namespace

bool ReadSecretLine(const std::string& prompt, std::string& text) {
  try {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in && in != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(in);
      DWORD mode = 0;
      if (type == FILE_TYPE_CHAR && GetConsoleMode(in, &mode))
        return ReadConsoleLine(in, GetStdHandle(STD_OUTPUT_HANDLE), prompt, text);
      // A file, a pipe, or a device such as NUL.
      if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) return ReadPipeLine(in, text);
    }
    // A console of its own; a process already attached to one uses that.
    const bool own = AllocConsole() != FALSE;
    bool ok = false;
    {
      const TWinHandle input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
      const TWinHandle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
      ok = input && ReadConsoleLine(input.Get(), output.Get(), prompt, text);
    }
    if (own) FreeConsole();
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace plat
