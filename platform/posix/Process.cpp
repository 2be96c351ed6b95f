// Processes on POSIX: fork and exec, with a pipe that tells a failed exec.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/Process.h"

namespace plat {
namespace {

// stdio, when given: the descriptors the child gets as its standard input and output (and error).
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder,
                 const int* stdio = nullptr) {
  // argv[0] is the program path, followed by args. Everything is built before fork, so the child
  // only makes system calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec: a successful exec closes the child's write end, so the parent's read sees end
  // of file, while a failed exec writes one byte first.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // The given stdin descriptor, and one descriptor for both stdout and stderr. These exits and
    // the chdir exit below write no byte, so the caller gets a pid whose exit status is 127.
    if (stdio &&
        (dup2(stdio[0], STDIN_FILENO) < 0 || dup2(stdio[1], STDOUT_FILENO) < 0 || dup2(stdio[1], STDERR_FILENO) < 0))
      _exit(127);
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(127);
    // execv takes the path as given and does no PATH search.
    execv(program.c_str(), argv.data());
    char failed = 1;
    (void)!write(pipefd[1], &failed, 1);
    _exit(127);
  }
  // The parent must drop its write end, or its read below would never see end of file.
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return -1;
  }
  char failed = 0;
  ssize_t n = read(pipefd[0], &failed, 1);  // closes without data when exec succeeded
  close(pipefd[0]);
  // Exec failed: the child is reaped here, so no zombie is left, and the caller gets -1.
  if (n == 1) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string ProcessImagePath(uint32_t processId) {
  if (processId == 0) return std::string();
  char path[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(processId) + "/exe").c_str(), path, sizeof path);
  // A result that fills the whole buffer may be cut short, so it gives an empty string.
  return n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  pid_t pid = SpawnChild(program, args, workingFolder);
  if (pid < 0) return false;
  // Reap it in the background so that it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  pid_t pid = SpawnChild(program, args, workingFolder);
  if (pid < 0) return -1;
  int status = 0;
  // Retried when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1; otherwise the child's exit code, which is 127 when exec's setup
  // failed in the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunToolAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs) {
  pid_t pid = SpawnChild(program, args, std::string());
  if (pid < 0) return -1;
  int status = 0;
  // waited counts 10 ms sleeps, not measured time. With timeoutMs 25 there are checks at 0, 10, 20
  // and 30, then the kill; with 0 there is a single check.
  for (uint32_t waited = 0;; waited += 10) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After SIGKILL a blocking wait reaps the child, and the call reports -1.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

namespace {
// Closes a descriptor when it goes.
struct TFd {
  // -1 means no descriptor; Reset may be called any number of times.
  int Fd = -1;
  ~TFd() { Reset(); }
  void Reset() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
};
}  // namespace

int RunToolWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     std::string& output, uint32_t timeoutMs) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  // Each pair is owned as soon as it exists, so an early return closes the ends already opened.
  TFd childIn{in[0]}, ourIn{in[1]};
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  TFd ourOut{out[0]}, childOut{out[1]};
  const int stdio[2] = {childIn.Fd, childOut.Fd};
  const pid_t pid = SpawnChild(program, args, std::string(), stdio);
  // The child's ends close in the parent. Otherwise the parent's own copy of the output write end
  // would keep the read below from ever seeing end of file.
  childIn.Reset();
  childOut.Reset();
  if (pid < 0) return -1;
  // A tool that ends without reading its input must not end this process.
  const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
  // All input is written before any output is read. A failed write, such as EPIPE once the tool
  // has closed its input, stops the writing; closing ourIn afterwards gives the tool end of file.
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = write(ourIn.Fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ourIn.Reset();
  signal(SIGPIPE, previous);
  std::string text;
  // The time-out counts only from the end of the input, while output is read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{ourOut.Fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out loops back, where the spent deadline sets timedOut.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(ourOut.Fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed it
    text.append(buffer, static_cast<size_t>(n));
  }
  // Output read before the time-out is still returned, but the result is -1.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = text;
  return !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace plat
