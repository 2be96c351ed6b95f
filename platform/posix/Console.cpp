// Console output: standard output. Secret input: standard input, with the
// terminal's echo off while a line is typed.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Console.h"
#include "platform/ConsoleBackend.h"

namespace plat {

bool WriteConsoleText(const std::string& utf8) {
  const bool ok = std::fwrite(utf8.data(), 1, utf8.size(), stdout) == utf8.size();
  return std::fflush(stdout) == 0 && ok;
}

namespace {

// Echo off on a terminal for as long as it lives; the line is still edited
// by the terminal (backspace works).
class TEchoOff {
 public:
  explicit TEchoOff(int fd) : FFd(fd) {
    if (tcgetattr(fd, &FSaved) != 0) return;
    termios quiet = FSaved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK));
    quiet.c_lflag |= ECHONL;
    FOn = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (FOn) tcsetattr(FFd, TCSAFLUSH, &FSaved);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

 private:
  int FFd;
  termios FSaved{};
  bool FOn = false;
};

}  // namespace

bool ReadSecretLine(const std::string& prompt, std::string& text) {
  int fd = STDIN_FILENO;  // captured by the reader below
  const bool terminal = isatty(fd) == 1;
  if (terminal) WriteConsoleText(prompt);
  TEchoOff echo(terminal ? fd : -1);
  return detail::ReadByteLine(
      [fd](char& c) {
        ssize_t n = 0;
        while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
        }
        return static_cast<int>(n);
      },
      text);
}

}  // namespace plat
