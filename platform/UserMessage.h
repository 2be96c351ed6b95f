#pragma once
// Messages to a person. Any thread.
#include <string>

namespace plat {

// Shows the text in a message box on the calling process's own desktop, in
// the session of the person who started it (also over Remote Desktop), and
// returns when it is closed. Only for a program a person runs at a prompt
// (the service's install switches without SILENT). POSIX: stderr.
void ShowMessage(const std::string& caption, const std::string& text, bool error);

// Puts the text on the active console session's desktop without waiting for
// anybody to close it: safe in an unattended program. POSIX: stderr.
void NotifyUserNoWait(const std::string& caption, const std::string& text);

}  // namespace plat
