#pragma once
// Text conversion at the boundaries of the programs. Inside, text is UTF-8 in
// std::string. Any thread may call these functions.
#include <string>

namespace plat {

// UTF-16 code units, as Windows APIs and the trace files want them.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// The platform's wide strings (UTF-16 on Windows, UTF-32 on POSIX).
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// The system's single-byte (ANSI) code page: on Windows the one GetACP names,
// which depends on the language of the machine; characters it cannot hold
// become '?'. POSIX has no such code page, its text is UTF-8: there
// Utf8ToAnsi passes the text through, and AnsiToUtf8 passes valid UTF-8
// through and reads anything else as Windows-1252.
std::string Utf8ToAnsi(const std::string& text);
std::string AnsiToUtf8(const std::string& text);

// A text file's content as UTF-16: a byte-order mark selects UTF-8, UTF-16LE
// or UTF-16BE; without one the bytes are the machine's own text and are read
// as AnsiToUtf8 says. An odd last byte of UTF-16 is dropped; malformed UTF-8
// after a mark becomes U+FFFD.
std::u16string DecodeTextFile(const std::string& bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsValidUtf8(const std::string& bytes);
// Windows-1252 bytes as UTF-8; the five unassigned bytes become the C1
// controls of the same value, as Windows converts them.
std::string Windows1252ToUtf8(const std::string& bytes);

// Case-insensitive comparison of ASCII letters (the rest compares as bytes).
bool SameTextAscii(const std::string& a, const std::string& b);
std::string UpperAscii(std::string text);

}  // namespace plat
