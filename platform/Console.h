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

}  // namespace plat
