// Crashes on POSIX: the fatal signals, handled once and raised again with
// their default action, and the C++ terminate handler.
#include "platform/Crash.h"
#include "platform/CrashBackend.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <initializer_list>

namespace plat {
namespace {

void OnSignal(int signal) {
  detail::CallCrashHandlerOnce();
  // SA_RESETHAND put the default action back: the fault ends the process.
  raise(signal);
}

[[noreturn]] void OnTerminate() {
  detail::CallCrashHandlerOnce();
  std::abort();
}

}  // namespace

void SetCrashHandler(TCrashHandler handler) {
  detail::StoreCrashHandler(handler);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace plat
