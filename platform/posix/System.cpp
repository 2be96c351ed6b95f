// Clock, threads ids, libraries, processes, COM and code pages on POSIX.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/Clock.h"
#include "platform/Com.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace plat {
namespace {

class TSystemClock : public IClock {
 public:
  // Each thread caches the calendar fields of the current second, so only the milliseconds are
  // recomputed within it. Calls at 12:00:05.100 and 12:00:05.900 share one localtime_r.
  TLocalTime LocalTime() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // localtime_r takes the time zone lock: within one second of this thread's
    // last call the fields stay the same (zone rules change on whole seconds).
    thread_local time_t lastSecond = -1;
    thread_local TLocalTime last;
    if (ts.tv_sec != lastSecond) {
      tm t{};
      localtime_r(&ts.tv_sec, &t);
      last.Year = static_cast<uint16_t>(t.tm_year + 1900);
      last.Month = static_cast<uint16_t>(t.tm_mon + 1);
      last.DayOfWeek = static_cast<uint16_t>(t.tm_wday);
      last.Day = static_cast<uint16_t>(t.tm_mday);
      last.Hour = static_cast<uint16_t>(t.tm_hour);
      last.Minute = static_cast<uint16_t>(t.tm_min);
      last.Second = static_cast<uint16_t>(t.tm_sec);
      lastSecond = ts.tv_sec;
    }
    TLocalTime r = last;
    r.Milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return r;
  }
  int64_t UtcSeconds() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  }
  // Truncated to 32 bits, so it wraps after about 49.7 days, as GetTickCount does.
  uint32_t TickCount() override { return static_cast<uint32_t>(MonotonicMs()); }
  uint64_t MonotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Uses the monotonic clock, which moves forward unaffected by changes to the wall clock.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  TWaitResult Wait(const TWaitable& object, uint32_t ms) override { return object.WaitNative(ms); }
};

// argv is built before fork with the program as argv[0], and the pointers stay valid because
// argvStore is not changed afterwards. O_CLOEXEC on the pipe lets a successful execv close the
// child's write end.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workingFolder) {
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
  // The parent closes its write end first; otherwise read could never see end-of-file.
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return -1;
  }
  char failed = 0;
  ssize_t n = read(pipefd[0], &failed, 1);  // closes without data when exec succeeded
  close(pipefd[0]);
  if (n == 1) {
    // A failed exec wrote one byte, so the child is reaped here and no zombie remains.
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

IClock& SystemClock() {
  // Never destroyed: detached threads may still sleep on it while the process ends.
  static TSystemClock* clock = new TSystemClock;
  return *clock;
}

// This is the kernel thread id from gettid, not pthread_self.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string ProcessImagePath(uint32_t processId) {
  if (processId == 0) return std::string();
  char path[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(processId) + "/exe").c_str(), path, sizeof path);
  // readlink neither terminates nor reports truncation, so a result that fills the whole buffer is
  // treated as failure. Process id 0 also gives an empty path.
  return n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n)) : std::string();
}


TLibrary TLibrary::Load(const std::string& path) {
  TLibrary lib;
  // RTLD_NOW resolves every symbol at load, so missing ones fail here. RTLD_LOCAL keeps the
  // library's symbols away from libraries loaded later.
  lib.Handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.Handle_) {
    const char* e = dlerror();
    lib.Error_ = e ? e : "cannot load";
  }
  return lib;
}

void* TLibrary::Symbol(const std::string& name) const { return Handle_ ? dlsym(Handle_, name.c_str()) : nullptr; }

void TLibrary::Unload() {
  // Calling this again is harmless because the handle is cleared.
  if (Handle_) dlclose(Handle_);
  Handle_ = nullptr;
}

bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingFolder) {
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
  // A child killed by a signal gives -1, the same as a spawn failure. An EINTR on waitpid is
  // retried.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// There is no COM here, so initialisation always reports success.
TComInit::TComInit() : Ok_(true) {}
TComInit::~TComInit() = default;

// Text here is UTF-8; bytes that are not are most likely a file from Windows.
std::string Utf8ToAnsi(const std::string& text) { return text; }
std::string AnsiToUtf8(const std::string& text) { return IsValidUtf8(text) ? text : Windows1252ToUtf8(text); }

}  // namespace plat
