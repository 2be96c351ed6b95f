// Processes on POSIX: fork and exec, with a pipe that tells a failed exec.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/Process.h"

namespace plat {
namespace {

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(127);
    execv(program.c_str(), argv.data());
    char failed = 1;
    (void)!write(pipefd[1], &failed, 1);
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return -1;
  }
  char failed = 0;
  ssize_t n = read(pipefd[0], &failed, 1);  // closes without data when exec succeeded
  close(pipefd[0]);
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunToolAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs) {
  pid_t pid = SpawnChild(program, args, std::string());
  if (pid < 0) return -1;
  int status = 0;
  for (uint32_t waited = 0;; waited += 10) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ended < 0 && errno != EINTR) return -1;
    if (waited >= timeoutMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace plat
