// Console output of a GUI-subsystem program: Windows gives such a program no
// console and no standard handles unless its caller redirected them. A
// redirected handle is used as it is; otherwise the program attaches to its
// parent's console once and opens the console's output buffer ("CONOUT$"),
// since the standard handle is not filled in by the attach on every Windows
// version.
#include <algorithm>
#include <mutex>

#include "platform/Console.h"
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

}  // namespace plat
