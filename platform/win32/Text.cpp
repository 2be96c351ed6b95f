// The ANSI code page on Windows.
#include "platform/Text.h"
#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

// Empty input returns at once; otherwise the first call measures the UTF-16 length and the second
// fills it, and a failed measure gives an empty result.
std::string CodePageToUtf8(const std::string& text, UINT cp) {
  if (text.empty()) return std::string();
  int n = MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return U(w);
}

// The reverse two-pass conversion; characters missing from the code page become its default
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

// CP_ACP selects the system's active ANSI code page in both directions.
std::string Utf8ToAnsi(const std::string& text) { return Utf8ToCodePage(text, CP_ACP); }
std::string AnsiToUtf8(const std::string& text) { return CodePageToUtf8(text, CP_ACP); }

}  // namespace plat
