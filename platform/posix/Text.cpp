// The ANSI code page on POSIX: text is UTF-8.
#include "platform/Text.h"

namespace plat {

// Text here is UTF-8; bytes that are not are most likely a file from Windows.
std::string Utf8ToAnsi(const std::string& text) { return text; }
std::string AnsiToUtf8(const std::string& text) { return IsValidUtf8(text) ? text : Windows1252ToUtf8(text); }

}  // namespace plat
