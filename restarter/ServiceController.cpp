/*
 * Drives one named service through a plat::IServiceManager. Each public operation opens the
 * manager connection and then the service handle, and reads the status into FStatus. It then waits
 * out transitional states, sends at most one request, and closes both handles before returning.
 * WaitWhileState is the shared polling loop: it keeps FStatus current, so the checks after each
 * wait see the state the wait ended on.
 */
#include "restarter/ServiceController.h"

#include "platform/Clock.h"

TServiceController::TServiceController(plat::IServiceManager& manager, const std::string& serviceName,
                                       TStartErrorReport reportStartError)
    : FServiceManager(manager), FServiceName(serviceName), FReportStartError(std::move(reportStartError)) {}

TServiceController::~TServiceController() { CloseHandles(); }

bool TServiceController::OpenManager() {
  if (!FManager) FManager = FServiceManager.OpenManager();
  return FManager != nullptr;
}

bool TServiceController::OpenServiceHandle() {
  if (FManager && !FService) FService = FManager->OpenServiceByName(FServiceName);
  return FService != nullptr;
}

bool TServiceController::OpenHandles() { return OpenManager() && OpenServiceHandle(); }

void TServiceController::CloseHandles() {
  // The service handle is released before the manager connection it was opened through.
  FService.reset();
  FManager.reset();
}

bool TServiceController::QueryStatus() { return FService && FService->QueryStatus(FStatus); }

void TServiceController::WaitWhileState(uint32_t state) {
  plat::IClock& clock = plat::Clock();
  FStartTicks = clock.TickCount();
  FOldCheckPoint = FStatus.CheckPoint;
  while (FStatus.CurrentState == state) {
    // A 30000 ms hint polls every 3000 ms, a hint of 0 or 5000 every 1000 ms, and a hint of 200000
    // every 10000 ms.
    FWaitTime = FStatus.WaitHint / 10;
    if (FWaitTime < 1000) FWaitTime = 1000;
    if (FWaitTime > 10000) FWaitTime = 10000;
    clock.Sleep(FWaitTime);
    if (!QueryStatus()) return;
    // Progress restarts the stall count, so the hint runs from the last check-point change: with a
    // 30000 hint and progress at 9000, the wait ends at 42000, not 33000.
    if (FStatus.CheckPoint > FOldCheckPoint) {
      FStartTicks = clock.TickCount();
      FOldCheckPoint = FStatus.CheckPoint;
    } else if (static_cast<uint32_t>(clock.TickCount() - FStartTicks) > FStatus.WaitHint) {
      return;  // no progress for longer than the service's own wait hint
    }
  }
}

void TServiceController::SetDemandStart() {
  if (FService) FService->SetStartType(plat::kServiceDemandStart);
}

bool TServiceController::Start() {
  bool result = false;
  if (OpenHandles()) {
    QueryStatus();
    // A manager may report a service running whose process has ended (Wine
    // does): that service is started like a stopped one.
    const bool processEnded = FStatus.CurrentState == plat::kServiceRunning && FStatus.ProcessId != 0 &&
                              !FServiceManager.ProcessRunning(FStatus.ProcessId);
    if (FStatus.CurrentState == plat::kServiceRunning && !processEnded) {
      result = true;
    } else {
      if (!processEnded) {
        // Waiting while stopped polls a stopped service at least once before the request; with a
        // hint of 0 that is a single 1000 ms poll.
        WaitWhileState(plat::kServiceStopPending);
        WaitWhileState(plat::kServiceStopped);
      }
      // A service that is start pending, or in any other state, skips both waits and the request,
      // so Start returns false at once.
      if (processEnded || FStatus.CurrentState == plat::kServiceStopped) {
        std::string error;
        if (FService->Start(error)) {
          // Automatic start is set only after an accepted start, so a refused start keeps the type
          // Stop left.
          FService->SetStartType(plat::kServiceAutoStart);
          QueryStatus();
          WaitWhileState(plat::kServiceStartPending);
          result = FStatus.CurrentState == plat::kServiceRunning;
        } else if (FReportStartError) {
          FReportStartError(error);
        }
      }
    }
  }
  CloseHandles();
  return result;
}

bool TServiceController::Stop(bool setDemandStart, bool* sent) {
  bool result = false;
  if (sent) *sent = false;
  if (OpenHandles()) {
    QueryStatus();
    if (FStatus.CurrentState == plat::kServiceStopped) {
      result = true;
    } else {
      WaitWhileState(plat::kServiceStopPending);
      // Only a running service gets the stop control; any other state ends here with false.
      WaitWhileState(plat::kServiceStartPending);
      if (FStatus.CurrentState == plat::kServiceRunning) {
        const bool taken = FService->SendStop();
        if (sent) *sent = taken;
        if (taken && setDemandStart) SetDemandStart();
        QueryStatus();
        // A service that took the stop may report it a moment later.
        if (taken) WaitWhileState(plat::kServiceRunning);
        WaitWhileState(plat::kServiceStopPending);
        result = FStatus.CurrentState == plat::kServiceStopped;
      }
    }
  }
  CloseHandles();
  return result;
}

bool TServiceController::Restart(bool retry) {
  bool result = Stop(true);
  if (result) result = Start();
  // The retry passes false, so there are at most two rounds; a service the first round stopped
  // gets no second stop request.
  if (!result && retry) result = Restart(false);
  return result;
}

bool TServiceController::CurrentStatus(plat::TServiceStatus& status) {
  const bool result = OpenHandles() && QueryStatus();
  if (result) status = FStatus;
  CloseHandles();
  return result;
}

bool TServiceController::SetAutoStart() {
  const bool result = OpenHandles() && FService->SetStartType(plat::kServiceAutoStart);
  CloseHandles();
  return result;
}
