/*
 * Runs /BACKUP against the service of this program folder. It opens the running service and checks
 * in the host record that the backup plug-in runs in that service's process. It then notes the
 * backup record's RequestedRuns, sends the backup-now control and polls the backup record. The
 * outcome is taken only once that counter has moved, so a scheduled run that ends meanwhile is not
 * mistaken for the requested one. The wait ends early when the service stops or the plug-in leaves
 * the running state, and otherwise at a deadline derived from the procedure time.
 */
#include "service/AdminBackup.h"

#include <memory>

#include "common/BackupNow.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/ServiceManager.h"
#include "service/AdminStatus.h"
#include "service/KARVOService.h"

namespace {

// The backup plug-in's state in the host record of the service's current process.
std::string BackupPluginState(const std::string& programFolder, uint32_t processId, std::string* reason = nullptr) {
  const THostRecord host = ReadHostRecord(programFolder);
  const TPluginRecord* plugin = host.Find(kBackupPluginFile);
  // A processId of zero accepts the record of any process; otherwise a record left by another
  // process reads as "not started".
  if (!plugin || (processId != 0 && host.ProcessId != processId)) return "not started";
  // The reason is set only for a found plug-in of the matching process; otherwise the caller's
  // string is left as it was.
  if (reason) *reason = plugin->Reason;
  return plugin->State;
}

}  // namespace

int RunBackupNow(plat::IServiceManager& manager, const std::string& programFolder,
                 const std::function<void(const std::string&)>& print) {
  const auto say = [&](const std::string& text, int code) {
    print(text + "\n");
    return code;
  };
  plat::TServiceStatus status;
  std::string refusal;
  const std::unique_ptr<plat::IServiceHandle> service =
      OpenRunningService(manager, "backup run", "/BACKUP", status, refusal);
  if (!service) return say(refusal, 2);
  std::string reason;
  const std::string state = BackupPluginState(programFolder, status.ProcessId, &reason);
  if (state != plugin_state::Running)
    return say("The backup plug-in is not running (" + state + (reason.empty() ? "" : ": " + reason) +
                   "): no backup run. KARVOService.exe /STATUS says why and what to do.",
               2);
  // Read before the control is sent, so a run that the request causes moves the counter past this
  // value.
  const uint32_t before = ReadBackupRecord(programFolder).RequestedRuns;
  if (!service->SendControl(ServiceControlBackupNow))
    return say("The service did not take the request for a backup run (run it as an administrator).", 2);
  print("Backup run requested, waiting for its outcome...\n");
  // Worked example: ProcedureMinutes 1 gives 2 * 1 + 5 = 7 minutes, room for a cycle already under
  // way and then the requested one.
  const uint32_t waitMinutes = 2 * static_cast<uint32_t>(ReadProcedureMinutes()) + 5;
  const uint64_t deadline = plat::Clock().MonotonicMs() + waitMinutes * 60000ull;
  while (plat::Clock().MonotonicMs() < deadline) {
    const TBackupRecord record = ReadBackupRecord(programFolder);
    if (record.RequestedRuns != before) {
      // When LastRun matches neither LastFailure nor LastSuccess, the text has a bare ": " and the
      // exit code is still 0.
      const bool failed = record.LastFailure == record.LastRun;
      const bool succeeded = record.LastSuccess == record.LastRun;
      const std::string result = record.LastResult.empty() ? "the procedure reported nothing" : record.LastResult;
      return say("Backup run at " + record.LastRun +
                     (failed      ? " failed: "
                      : succeeded ? " succeeded: "
                                  : ": ") +
                     result,
                 failed ? 1 : 0);
    }
    // The refreshed ProcessId also feeds the plug-in check below, so a service restarted in a new
    // process makes the plug-in read as not started.
    if (!service->QueryStatus(status) || status.CurrentState == plat::kServiceStopped)
      return say("The service stopped before the backup run ended.", 2);
    if (BackupPluginState(programFolder, status.ProcessId) != plugin_state::Running)
      return say("The backup plug-in stopped before the run ended: KARVOService.exe /STATUS says why.", 2);
    plat::Clock().Sleep(500);
  }
  return say("No outcome within " + std::to_string(waitMinutes) +
                 " minutes; the run may go on: KARVOService.exe /STATUS shows its result.",
             2);
}
