#pragma once
// A service manager for tests: one scripted service whose state moves with the
// fake clock, and a record of what the controller asked for and when.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ServiceManager.h"

struct TScriptedService {
  std::string Name = "KARVOService";
  plat::TServiceStatus Status;
  uint32_t StartType = plat::kServiceAutoStart;
  std::string Program;  // the registered command line; "" when it cannot be read
  // Called with each control code sent; its answer is SendControl's (false when not set).
  std::function<bool(uint32_t)> Control;
  bool ManagerOpens = true;
  bool StartRefused = false;
  bool StopRefused = false;
  // Time a start or stop takes to complete once requested (ms of fake time);
  // the service reports a pending state with this wait hint meanwhile.
  uint32_t TransitionMs = 2000;
  // Called at every status query with the fake time, to script the service.
  std::function<void(plat::TServiceStatus&, uint64_t)> Evolve;
  // Whether a process id still runs; every process runs when not set.
  std::function<bool(uint32_t)> ProcessRunning;
  // As Wine's manager: an accepted stop shows as running this long, then as
  // stopped; a stop sent again to a process asked before ends that process at
  // once, and the service is reported running with no process from then on.
  uint32_t StopShowsRunningMs = 0;
  bool SecondStopEndsProcess = false;

  // What happened, in order: "open", "query@<ms>", "start", "stop", "type=<n>", "control=<n>", "close".
  std::vector<std::string> Calls;
  std::vector<uint64_t> QueryTimes;
  int StartRequests = 0;
  int StopRequests = 0;
  int OpenHandles = 0;  // handles open now (connections and services)

  // A stopped service's process ends: the id it had, no longer running.
  uint32_t EndedProcessId = 0;
  uint32_t StopAskedOf = 0;  // the process a stop was sent to
  // Internal: pending transition.
  uint64_t TransitionEnd = 0;
  uint32_t TransitionTarget = 0;
};

class TScriptedServiceManager : public plat::IServiceManager {
 public:
  explicit TScriptedServiceManager(TScriptedService& service) : FService(service) {}
  std::unique_ptr<plat::IServiceManagerConnection> OpenManager() override;
  bool ProcessRunning(uint32_t processId) override {
    if (processId != 0 && processId == FService.EndedProcessId) return false;
    return !FService.ProcessRunning || FService.ProcessRunning(processId);
  }

 private:
  TScriptedService& FService;
};

inline uint64_t FakeNow() { return plat::Clock().MonotonicMs(); }

namespace scripted_detail {

class THandle : public plat::IServiceHandle {
 public:
  explicit THandle(TScriptedService& s) : FService(s) { ++FService.OpenHandles; }
  ~THandle() override {
    --FService.OpenHandles;
    FService.Calls.push_back("close");
  }
  bool QueryStatus(plat::TServiceStatus& status) override {
    uint64_t now = FakeNow();
    if (FService.TransitionTarget && now >= FService.TransitionEnd) {
      FService.Status.CurrentState = FService.TransitionTarget;
      if (FService.TransitionTarget == plat::kServiceStopped && FService.Status.ProcessId != 0) {
        FService.EndedProcessId = FService.Status.ProcessId;
        FService.Status.ProcessId = 0;
      }
      FService.Status.CheckPoint = 0;
      FService.Status.WaitHint = 0;
      FService.TransitionTarget = 0;
    }
    if (FService.Evolve) FService.Evolve(FService.Status, now);
    FService.Calls.push_back("query@" + std::to_string(now));
    FService.QueryTimes.push_back(now);
    status = FService.Status;
    return true;
  }
  bool Start(std::string& error) override {
    ++FService.StartRequests;
    FService.Calls.push_back("start");
    const bool processEnded = FService.ProcessRunning && !FService.ProcessRunning(FService.Status.ProcessId);
    if (FService.StartRefused || (FService.Status.CurrentState != plat::kServiceStopped && !processEnded)) {
      error = "The service did not respond to the start or control request in a timely fashion.";
      return false;
    }
    Begin(plat::kServiceStartPending, plat::kServiceRunning);
    return true;
  }
  bool SendStop() override {
    ++FService.StopRequests;
    FService.Calls.push_back("stop");
    if (FService.SecondStopEndsProcess && FService.StopAskedOf != 0 &&
        FService.StopAskedOf == FService.Status.ProcessId) {
      FService.EndedProcessId = FService.Status.ProcessId;
      FService.Status = plat::TServiceStatus();
      FService.Status.CurrentState = plat::kServiceRunning;
      FService.TransitionTarget = 0;
      FService.StopRefused = true;  // no process to send a stop to
      return false;
    }
    if (FService.StopRefused || FService.Status.CurrentState != plat::kServiceRunning) return false;
    FService.StopAskedOf = FService.Status.ProcessId;
    if (FService.StopShowsRunningMs) {
      FService.TransitionTarget = plat::kServiceStopped;
      FService.TransitionEnd = FakeNow() + FService.StopShowsRunningMs;
      return true;
    }
    Begin(plat::kServiceStopPending, plat::kServiceStopped);
    return true;
  }
  bool QueryProgram(std::string& commandLine) override {
    commandLine = FService.Program;
    return !commandLine.empty();
  }
  bool SendControl(uint32_t code) override {
    FService.Calls.push_back("control=" + std::to_string(code));
    return FService.Control && FService.Control(code);
  }
  bool SetStartType(uint32_t startType) override {
    FService.Calls.push_back("type=" + std::to_string(startType));
    FService.StartType = startType;
    return true;
  }

 private:
  void Begin(uint32_t pending, uint32_t target) {
    FService.Status.CurrentState = pending;
    FService.Status.CheckPoint = 1;
    FService.Status.WaitHint = FService.TransitionMs;
    FService.TransitionTarget = target;
    FService.TransitionEnd = FakeNow() + FService.TransitionMs;
  }
  TScriptedService& FService;
};

class TConnection : public plat::IServiceManagerConnection {
 public:
  explicit TConnection(TScriptedService& s) : FService(s) { ++FService.OpenHandles; }
  ~TConnection() override { --FService.OpenHandles; }
  std::unique_ptr<plat::IServiceHandle> OpenServiceByName(const std::string& name) override {
    if (name != FService.Name) return nullptr;
    FService.Calls.push_back("open");
    return std::make_unique<THandle>(FService);
  }

 private:
  TScriptedService& FService;
};

}  // namespace scripted_detail

inline std::unique_ptr<plat::IServiceManagerConnection> TScriptedServiceManager::OpenManager() {
  if (!FService.ManagerOpens) return nullptr;
  return std::make_unique<scripted_detail::TConnection>(FService);
}
