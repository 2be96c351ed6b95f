// Secret input typed at a terminal: what is typed is not echoed, the line
// comes back whole. POSIX: a pseudo-terminal plays the person's terminal.
// (A piped line, the Windows backend's path, is read by the /SETLOGIN tests.)
#include "platform/Console.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Standard input taken over for as long as it lives.
class TStdinAs {
 public:
  explicit TStdinAs(int fd) : FSaved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~TStdinAs() {
    dup2(FSaved, STDIN_FILENO);
    close(FSaved);
  }
  TStdinAs(const TStdinAs&) = delete;
  TStdinAs& operator=(const TStdinAs&) = delete;

 private:
  int FSaved;
};

TEST(Console, ASecretTypedAtATerminalIsNotEchoed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string line;
  bool read = false;
  {
    TStdinAs input(terminal);
    // The person types once the terminal stops echoing: what a terminal
    // echoes is decided as the characters come in.
    std::thread person([&] {
      termios now{};
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
      const char typed[] = "s3cret pass\n";
      EXPECT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    });
    read = plat::ReadSecretLine("Password: ", line);
    person.join();
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(line, "s3cret pass");
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo is on again";
  // What the terminal showed: at most the line end.
  std::string shown;
  pollfd p{master, POLLIN, 0};
  char buffer[256];
  while (poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  close(terminal);
  close(master);
}

}  // namespace
#endif
