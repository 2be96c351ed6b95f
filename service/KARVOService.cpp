#include "service/KARVOService.h"

#include "common/Events.h"
#include "common/FileVersion.h"
#include "update/UpdatePaths.h"
#include "platform/Crash.h"
#include "platform/EventLog.h"
#include "platform/Paths.h"
#include "service/BackupStatus.h"
#include "service/Supervision.h"
#include "trace/XYTrace.h"

TKARVOService* KARVOService = nullptr;

namespace {
plat::TServiceIdentity KARVOIdentity() {
  plat::TServiceIdentity id;
  id.Name = kServiceName;
  id.DisplayName = "KARVO Service";
  id.Description = "Backs up the KARVO databases and keeps the KARVO programs up to date";
  id.Interactive = true;
  id.AutoStart = true;
  // The plug-in's events are read with the texts built into the plug-in.
  // The framework reports its own failures under the service's name, with
  // the program's message table.
  const std::string program = plat::ExtractFileName(plat::ProgramFile());
  id.EventSources = {{ServiceEventSource, program},
                     {BackupEventSource, std::string(kPluginFolderName) + plat::PathDelim + "KARVOBackup.dll"},
                     {id.Name, program}};
  // A crashed service comes back: after a minute, again after a minute, then
  // after ten; the count starts anew after a day without a failure.
  id.RestartDelaysMs = {60000, 60000, 600000};
  id.FailureResetSeconds = 86400;
  // A service the update road left stopped (its restarter and guard gone, or
  // a stop that ended after the restarter gave up) runs again within minutes.
  id.RecurringTasks = {{kRecoveryTaskName, kRestarterProgramName, {kRestarterRecoverySwitch}, kRecoveryTaskMinutes}};
  return id;
}
}  // namespace

TKARVOService::TKARVOService(std::shared_ptr<IHostEnvironment> environment)
    : plat::TService(KARVOIdentity()), FEnvironment(std::move(environment)) {}

TKARVOService::~TKARVOService() { ServiceDestroy(this); }

void TKARVOService::ReportFailure(const std::string& text) noexcept {
  try {
    WriteTrace(TraceError, text);
  } catch (...) {
  }
  plat::TService::ReportFailure(text);
}

plat::TServiceControlHandler TKARVOService::GetServiceController() { return &ServiceControlHandler; }

void TKARVOService::ServiceExecute(plat::TService* sender) {
  // A plug-in that brings the process down is named for the next start.
  plat::SetCrashHandler(&RecordCrash);
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Information, EventServiceStarted,
                   {GetFileVersionString(plat::ProgramFile())});
  // Reported however the worker loop ends.
  struct TStoppedEvent {
    ~TStoppedEvent() { plat::WriteEvent(ServiceEventSource, plat::TEventType::Information, EventServiceStopped, {}); }
  } stopped;
  RunService(*sender, FEnvironment);
}

void TKARVOService::ServiceDestroy(void*) {
  try {
    VerifyBackupStatus("KARVO Service");
  } catch (...) {
    // The check at program end reports nothing.
  }
}

void KARVO_CONTROL_CALL ServiceControlHandler(uint32_t code) {
  try {
    if (KARVOService) KARVOService->Controller(code);
    // Both end a running update check; a stop also reaches the plug-ins here,
    // a shutdown through the end of the worker loop.
    if (code == plat::ServiceControlStop)
      SignalStop();
    else if (code == plat::ServiceControlShutdown)
      CancelUpdateCheck();
    else if (code == ServiceControlCheckNow)
      RequestUpdateCheck();
    else if (code == ServiceControlBackupNow)
      RequestBackupRun();
  } catch (...) {
  }
}
