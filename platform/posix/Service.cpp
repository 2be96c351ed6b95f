// The service framework without an SCM: the service runs in the foreground on
// a thread of its own while the calling thread turns signals into control
// codes (SIGTERM, SIGINT: stop; SIGUSR1: pause; SIGUSR2: continue). The
// signals are blocked in every thread started meanwhile, so only this loop
// receives them.
#include <signal.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/Service.h"
#include "platform/ServiceBackend.h"
#include "platform/Thread.h"
#include "platform/UserMessage.h"

namespace plat {

namespace detail {
void ReportServiceStatus(const TService&, TServiceState) {}
uint32_t PrepareServiceThread() { return CurrentThreadId(); }
void WakeServiceThread(uint32_t) {}
bool WaitThreadMessage(uint32_t) { return false; }
void DrainThreadMessages() {}
}  // namespace detail

void WriteServiceEventLog(const std::string& source, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", source.c_str(), message.c_str());
}

bool RunServiceApplication(TService& service, const std::vector<std::string>& args) {
  try {
    const TServiceCommandLine command = ParseServiceCommandLine(args);
    if (command.Mode != TServiceRunMode::Run) {
      if (!command.Silent)
        ShowMessage(service.Identity().DisplayName,
                    "Service installation and removal are not available on this platform", true);
      return false;
    }
    // The service thread's end wakes the loop with a signal of its own, so
    // the loop sleeps until something happens.
    const int ended = SIGRTMIN;
    sigset_t signals, previous;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, ended}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    std::atomic<bool> done{false};
    const pthread_t loop = pthread_self();
    std::thread worker([&] {
      detail::RunServiceBody(service);
      done = true;
      pthread_kill(loop, ended);
    });
    TServiceControlHandler handler = service.GetServiceController();
    while (!done) {
      int s = 0;
      if (sigwait(&signals, &s) != 0 || s == ended) continue;
      const uint32_t code = s == SIGUSR1   ? ServiceControlPause
                            : s == SIGUSR2 ? ServiceControlContinue
                                           : ServiceControlStop;
      if (handler)
        handler(code);
      else
        service.Controller(code);
    }
    worker.join();
    // The end's wake-up may still be pending: taken here, it never reaches
    // the default action once the mask is back.
    sigset_t endedOnly;
    sigemptyset(&endedOnly);
    sigaddset(&endedOnly, ended);
    const timespec now{0, 0};
    while (sigtimedwait(&endedOnly, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace plat
