#pragma once
// Text for the person who ran a program at a prompt (cmd, PowerShell, also over
// Remote Desktop). Any thread; never throws.
//
// Windows: the text goes to the standard output the program was given when it
// is a file or a pipe (redirected, or captured by PowerShell), as UTF-8;
// otherwise to the console of the process that started it, which a GUI
// program attaches to for this (AttachConsole with the parent's console). A
// program started without any console (from Explorer) writes nowhere. Line
// ends become "\r\n".
// POSIX: standard output.
#include <string>

namespace plat {

// False when there was nowhere to write or the write failed.
bool WriteConsoleText(const std::string& utf8);

// Reads one line meant to stay secret (a password) from the standard input:
// up to its line end, which is not part of text. Where a person types it (a
// terminal, a console) the prompt is shown first and what is typed is not
// echoed; from a file or a pipe the line is read as it is, without a prompt
// (UTF-8, or the ANSI code page where it is no UTF-8; a byte-order mark is
// dropped). False when the input ended before anything was read or could not
// be read.
// Windows: a program of the GUI subsystem has a standard input only when its
// caller redirected one. Without one it asks in a console window of its own,
// since the prompt it was started from goes on reading the keyboard itself.
// Any thread, one at a time.
bool ReadSecretLine(const std::string& prompt, std::string& text);

}  // namespace plat
