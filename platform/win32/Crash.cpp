// Crashes on Windows: the unhandled-exception filter (faults of every thread),
// SIGABRT of the C runtime that every module shares (abort), and the C++
// terminate handler of this module.
#include "platform/Crash.h"
#include "platform/CrashBackend.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/win32/WinSupport.h"

namespace plat {
namespace {

LONG WINAPI Filter(EXCEPTION_POINTERS*) {
  detail::CallCrashHandlerOnce();
  return EXCEPTION_CONTINUE_SEARCH;  // the process ends as it would have
}

void OnAbort(int) {
  detail::CallCrashHandlerOnce();
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);  // what abort ends a process with
}

[[noreturn]] void OnTerminate() {
  detail::CallCrashHandlerOnce();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void SetCrashHandler(TCrashHandler handler) {
  detail::StoreCrashHandler(handler);
  SetUnhandledExceptionFilter(Filter);
  std::signal(SIGABRT, OnAbort);
  std::set_terminate(OnTerminate);
}

}  // namespace plat
