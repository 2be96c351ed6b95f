// Clock, thread ids, libraries, processes, COM and code pages on Windows.


#include "platform/Clock.h"
#include "platform/Com.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/win32/WinSupport.h"

#include <objbase.h>

namespace plat {
namespace {

class TSystemClock : public IClock {
 public:
  TLocalTime LocalTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    TLocalTime r;
    r.Year = st.wYear;
    r.Month = st.wMonth;
    r.DayOfWeek = st.wDayOfWeek;
    r.Day = st.wDay;
    r.Hour = st.wHour;
    r.Minute = st.wMinute;
    r.Second = st.wSecond;
    r.Milliseconds = st.wMilliseconds;
    return r;
  }
  int64_t UtcSeconds() override {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The two halves form one 64-bit count of 100 ns ticks; dividing by 10000000 gives seconds,
    // and subtracting the seconds between the FILETIME epoch and the Unix epoch gives Unix time.
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;  // 100 ns since 1601
  }
  // TickCount wraps about every 49.7 days, while MonotonicMs is 64-bit and does not wrap in
  // practice.
  uint32_t TickCount() override { return GetTickCount(); }
  uint64_t MonotonicMs() override { return GetTickCount64(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
  TWaitResult Wait(const TWaitable& object, uint32_t ms) override { return object.WaitNative(ms); }
};

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArg(const std::wstring& arg) {
  // An argument passes unchanged only if it is non-empty and holds no whitespace or quote; an
  // empty one becomes "" so that it is not lost.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are held back and counted, because their meaning depends on whether a quote
    // follows.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled plus one, so the quote stays literal: a\"b has one
    // backslash before the quote and becomes "a\\\"b"; elsewhere backslashes are copied as they
    // are.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

TWinHandle Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  std::wstring cmd = QuoteArg(W(program));
  for (const auto& a : args) cmd += L" " + QuoteArg(W(a));
  std::wstring dir = W(workingFolder);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi{};
  // The program is also given as the application name, so no search path is used; cmd.data() is
  // passed because CreateProcessW may write into the command line; an empty working folder means
  // the caller's current one.
  if (!CreateProcessW(W(program).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingFolder.empty() ? nullptr : dir.c_str(), &si, &pi))
    return TWinHandle();
  // Only the process handle is kept; the thread handle is closed at once.
  CloseHandle(pi.hThread);
  return TWinHandle(pi.hProcess);
}

// The first call only measures the UTF-16 length and the second fills the buffer; if measuring
// fails, n is 0 and the result is empty.
std::string CodePageToUtf8(const std::string& text, UINT cp) {
  if (text.empty()) return std::string();
  int n = MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return U(w);
}

// The same two passes in reverse; characters the code page lacks are replaced by its default
// character.
std::string Utf8ToCodePage(const std::string& text, UINT cp) {
  if (text.empty()) return std::string();
  std::wstring w = W(text);
  int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string SystemErrorMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  // n counts the characters written, without the terminator; the buffer was allocated by the
  // system and is freed with LocalFree.
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  // Text that is empty after trimming falls back to the code in decimal.
  if (text.empty()) return "System error " + std::to_string(code);
  return U(text);
}

IClock& SystemClock() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static TSystemClock* clock = new TSystemClock;
  return *clock;
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }
uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string ProcessImagePath(uint32_t processId) {
  TWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return std::string();
  // 32768 wide characters is the longest extended path; on success size is updated to the
  // characters written, without the terminator.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.Get(), 0, &path[0], &size)) return std::string();
  path.resize(size);
  return U(path);
}


TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  // No error dialog for a file that is no DLL.
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  lib.Handle_ = LoadLibraryW(W(path).c_str());
  // The message is built before SetErrorMode runs again, so the last error still belongs to
  // LoadLibraryW.
  if (!lib.Handle_) lib.Error_ = SystemErrorMessage(GetLastError());
  SetErrorMode(old);
  return lib;
}

void* TLibrary::Symbol(const std::string& name) const {
  return Handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(Handle_), name.c_str())) : nullptr;
}

void TLibrary::Unload() {
  if (Handle_) FreeLibrary(static_cast<HMODULE>(Handle_));
  // Clearing the handle makes a second Unload do nothing.
  Handle_ = nullptr;
}

bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingFolder) {
  // The temporary process handle is closed at once; only whether the process started is returned.
  return static_cast<bool>(Spawn(program, args, workingFolder));
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  TWinHandle process = Spawn(program, args, workingFolder);
  // -1 means the process could not be started; otherwise the exit code is cast to int, so codes at
  // or above 0x80000000 come out negative.
  if (!process) return -1;
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.Get(), &code);
  return static_cast<int>(code);
}

TComInit::TComInit() {
  // S_FALSE (COM already set up on this thread) also succeeds and must also be balanced, so Ok_
  // covers both cases; a failure such as another apartment model leaves Ok_ false.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Ok_ = SUCCEEDED(hr);
}

TComInit::~TComInit() {
  if (Ok_) CoUninitialize();
}

// CP_ACP is the system's active ANSI code page.
std::string Utf8ToAnsi(const std::string& text) { return Utf8ToCodePage(text, CP_ACP); }
std::string AnsiToUtf8(const std::string& text) { return CodePageToUtf8(text, CP_ACP); }

}  // namespace plat
