// The service object's control queue and the command line, alike on every
// backend.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "platform/Service.h"
#include "platform/ServiceBackend.h"

namespace plat {

TService::TService(TServiceIdentity identity) : FIdentity(std::move(identity)) {}
TService::~TService() = default;

void TService::ReportFailure(const std::string& text) noexcept {
  try {
    WriteServiceEventLog(FIdentity.Name, text);
  } catch (...) {
  }
}

// Runs on the control dispatcher thread. The code is queued under the lock, and then both wake
// paths are used, because the service thread may be blocked on FQueueCond or in the backend's
// message wait.
void TService::Controller(uint32_t code) noexcept {
  try {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FQueue.push_back(code);
  } catch (...) {
    return;  // out of memory: the code is lost, the handler must not throw
  }
  FQueueCond.notify_all();
  // Zero until BindServiceThread has run; until then only the condition variable wakes the service
  // thread.
  const uint32_t thread = FServiceThreadId;
  if (thread) detail::WakeServiceThread(thread);
}

void TService::BindServiceThread() { FServiceThreadId = detail::PrepareServiceThread(); }

bool TService::TakeCode(uint32_t& code) {
  std::lock_guard<std::mutex> lock(FQueueLock);
  if (FQueue.empty()) return false;
  code = FQueue.front();
  FQueue.pop_front();
  return true;
}

void TService::ReportStatus(TServiceState state) {
  FState = state;
  detail::ReportServiceStatus(*this, state);
}

// The queue is checked first, so a code queued before the call is not missed. A backend with
// thread messages returns here on a message or a time-out. One without thread messages returns
// false at once, and the condition wait below covers the same ms.
bool TService::WaitForRequest(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    if (!FQueue.empty()) return true;
  }
  if (detail::WaitThreadMessage(ms)) {
    std::lock_guard<std::mutex> lock(FQueueLock);
    return !FQueue.empty();
  }
  std::unique_lock<std::mutex> lock(FQueueLock);
  return FQueueCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !FQueue.empty(); });
}

void TService::ProcessRequests(bool wait) {
  // Wake-up messages are only signals, so they are dropped; the queue alone says what is pending.
  detail::DrainThreadMessages();
  if (wait) {
    std::unique_lock<std::mutex> lock(FQueueLock);
    FQueueCond.wait(lock, [this] { return !FQueue.empty(); });
  }
  uint32_t code = 0;
  while (TakeCode(code)) Handle(code);
}

// Stop, shutdown, interrogate and continue are answered at once, and unknown codes are ignored.
// Only pause falls through to the blocking part below.
void TService::Handle(uint32_t code) {
  switch (code) {
    case ServiceControlStop:
    case ServiceControlShutdown:
      FTerminated = true;
      ReportStatus(TServiceState::StopPending);
      return;
    case ServiceControlInterrogate: ReportStatus(FState); return;
    case ServiceControlContinue:
      if (FState == TServiceState::Paused) ReportStatus(TServiceState::Running);
      return;
    case ServiceControlPause: break;
    default: return;
  }
  // A pause after a stop, or while not Running (already paused, for example), does nothing.
  if (FTerminated || FState != TServiceState::Running) return;
  ReportStatus(TServiceState::PausePending);
  ReportStatus(TServiceState::Paused);
  // Paused: the service thread stays here until it may go on. Other threads
  // (plug-ins, the update timer) are not affected.
  for (;;) {
    {
      // While paused, codes are taken here directly in arrival order. A second pause, or any code
      // not tested below, is discarded.
      std::unique_lock<std::mutex> lock(FQueueLock);
      FQueueCond.wait(lock, [this] { return !FQueue.empty(); });
      code = FQueue.front();
      FQueue.pop_front();
    }
    detail::DrainThreadMessages();
    if (code == ServiceControlContinue) {
      ReportStatus(TServiceState::ContinuePending);
      ReportStatus(TServiceState::Running);
      return;
    }
    if (code == ServiceControlStop || code == ServiceControlShutdown) {
      FState = TServiceState::Running;
      // The recursion ends at once, because stop and shutdown return from the switch before the
      // pause path.
      Handle(code);
      return;
    }
    if (code == ServiceControlInterrogate) ReportStatus(FState);
  }
}

namespace detail {
// The thread is bound before any status is reported, so Controller can wake it by message from
// then on. Stopped is always reported after Execute, with exit code 1 when it threw.
void RunServiceBody(TService& service) {
  service.BindServiceThread();
  service.ReportStatus(TServiceState::StartPending);
  service.ReportStatus(TServiceState::Running);
  try {
    service.Execute();
  } catch (const std::exception& e) {
    service.SetExitCode(1);
    service.ReportFailure("Service failed on execute: " + std::string(e.what()));
  } catch (...) {
    service.SetExitCode(1);
    service.ReportFailure("Service failed on execute: unknown error");
  }
  service.ReportStatus(TServiceState::Stopped);
}
}  // namespace detail

// Example: {"-install", "/Silent", "x", "/uninstall"} gives Uninstall with Silent true. A bare "-"
// or "/" fails the size check and is skipped.
TServiceCommandLine ParseServiceCommandLine(const std::vector<std::string>& args) {
  TServiceCommandLine out;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    std::string word = arg.substr(1);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (word == "INSTALL")
      out.Mode = TServiceRunMode::Install;
    else if (word == "UNINSTALL")
      out.Mode = TServiceRunMode::Uninstall;
    else if (word == "SILENT")
      out.Silent = true;
  }
  return out;
}

}  // namespace plat
