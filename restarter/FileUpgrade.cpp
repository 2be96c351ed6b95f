#include "restarter/FileUpgrade.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/Events.h"
#include "update/FileSwap.h"
#include "common/FileVersion.h"
#include "common/Md5.h"
#include "update/RolledBack.h"
#include "common/ServerSettings.h"
#include "common/StatusRecord.h"
#include "update/UpdateManifest.h"
#include "update/UpdatePaths.h"
#include "update/UpdatesBlocked.h"
#include "platform/Clock.h"
#include "platform/FileHolders.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/UserMessage.h"
#include "restarter/ServiceController.h"
#include "trace/XYTrace.h"

namespace {

constexpr uint32_t kHealthPollMs = 1000;
constexpr uint32_t kStopPollMs = 1000;
// A stop the service reports with this code carries its own code beside it.
constexpr uint32_t kServiceSpecificError = 1066;

struct TStagedFile {
  std::string Source;    // full path in the staging folder
  std::string Relative;  // where it goes, relative to the program folder
  std::string Version;   // the configuration's, for the rolled-back record
  std::string Md5;
  std::string OldVersion;  // of the installed file it replaces, for the events
};

// What the staging folder holds.
enum class TStaged { Ready, Missing, Link, Refused };

// The manifest's files, each a regular file at its safe place in the staging
// folder with the digest the update check verified; Refused (with the reason
// in the trace log, and the file that failed in failed) when any is not.
// offer gets every file the manifest lists.
TStaged CheckStaged(const std::string& programFolder, const std::string& staging, std::vector<TStagedFile>& files,
                    std::vector<TRolledBackKey>& offer, std::string& failed) {
  if (plat::IsLink(staging)) return TStaged::Link;
  if (!plat::DirectoryExists(staging)) return TStaged::Missing;
  const std::string folder = staging + plat::PathDelim;
  std::vector<TManifestEntry> manifest;
  if (!ReadUpdateManifest(folder, manifest)) {
    WriteTrace(TraceError, "No complete manifest: " + folder + kManifestName);
    return TStaged::Refused;
  }
  for (const TManifestEntry& e : manifest) offer.push_back({e.RelativePath, e.FileVersion, e.FileMd5});
  for (const TManifestEntry& e : manifest) {
    if (!IsSafeRelativePath(e.RelativePath)) {
      WriteTrace(TraceError, "Staged file refused, unsafe path: " + e.RelativePath);
      return TStaged::Refused;
    }
    const std::string relative = ToPlatformSeparators(e.RelativePath);
    const std::string source = folder + relative;
    if (!plat::FileExists(source) || plat::IsLink(source) || GetFileMD5(source) != e.FileMd5) {
      WriteTrace(TraceError, "Staged file missing or changed: " + source);
      failed = relative;
      return TStaged::Refused;
    }
    files.push_back({source, relative, e.FileVersion, e.FileMd5, GetFileVersionString(programFolder + relative)});
  }
  return TStaged::Ready;
}

// Watches the started service for the window; the reason it failed, or ""
// when it was healthy: the same process ran the whole window, and by its end
// every plug-in that ran before the update ran again and the backup plug-in
// had finished a run (see UpdateHealth). A plug-in that fails ends the watch
// at once. A service that stops within the window failed, whatever its exit
// code: only one restarter runs at a time, so nobody else stopped it.
std::string WatchHealth(TServiceController& controller, uint32_t seconds, const std::string& programFolder,
                        const std::vector<std::string>& runningBefore) {
  plat::IClock& clock = plat::Clock();
  plat::TServiceStatus status;
  const uint32_t processId = controller.CurrentStatus(status) ? status.ProcessId : 0;
  const uint64_t end = clock.MonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
  std::string reason;
  for (uint64_t now = clock.MonotonicMs(); now < end; now = clock.MonotonicMs()) {
    clock.Sleep(static_cast<uint32_t>(std::min<uint64_t>(kHealthPollMs, end - now)));
    if (!controller.CurrentStatus(status)) continue;
    if (status.CurrentState == plat::kServiceStopped) {
      const uint32_t code =
          status.Win32ExitCode == kServiceSpecificError ? status.ServiceSpecificExitCode : status.Win32ExitCode;
      return "the service stopped with exit code " + std::to_string(status.Win32ExitCode) +
             (status.Win32ExitCode == kServiceSpecificError ? "/" + std::to_string(code) : "");
    }
    if (processId != 0 && ((status.ProcessId != 0 && status.ProcessId != processId) ||
                           (status.CurrentState == plat::kServiceRunning && !controller.ProcessRunning(processId))))
      return "the service's process ended";
    if (UpdateHealth(programFolder, runningBefore, processId, reason) == TUpdateHealth::Failed) return reason;
  }
  if (seconds == 0 || UpdateHealth(programFolder, runningBefore, processId, reason) == TUpdateHealth::Healthy)
    return std::string();
  return "the plug-ins did not run, or the backup plug-in finished no run, within " + std::to_string(seconds) +
         " seconds";
}

// The road's mark that it stopped the service (kStoppedForUpdateValue), kept
// where only administrators write: the recovery starts a service left stopped
// only with it, so that an administrator's own stop stays. The first time stays.
void MarkStoppedForUpdate() {
  std::string since;
  if (plat::ReadMachineValue(kStoppedForUpdateValue, since)) return;
  if (!plat::WriteMachineValue(kStoppedForUpdateValue,
                               "stopped for an update since " + plat::FormatUtc(plat::Clock().UtcSeconds())))
    WriteTrace(TraceError, "Could not note that the service is stopped for an update");
}

class TUpgrade {
 public:
  TUpgrade(TServiceController& controller, const std::string& programFolder, const TRestarterSettings& settings,
           ISwapObserver* swapObserver, const plat::IObjectOwners& owners = plat::SystemObjectOwners())
      : FController(controller),
        FProgramFolder(programFolder),
        FSettings(settings),
        FSwap(programFolder, swapObserver),
        FOwners(owners) {}

  // After the run this guard watched: when it left a swap unsettled or the
  // service not running, settles the swap and starts the service.
  void Guard() {
    if (ServiceRuns() && !UpdateSwapUnderWay(FProgramFolder)) return;
    WriteTrace(TraceError, "The restarter ended before its work was done, its guard takes over");
    MarkStoppedForUpdate();
    SettleAndStart();
  }

  // The recovery's pass (the road's mark is there): see RunRestarterRecovery.
  void Recover() {
    plat::TServiceStatus status;
    if (!FController.CurrentStatus(status)) return;
    // Stopped, or reported running or pending by a manager whose process has ended (Wine does).
    const bool left = status.CurrentState == plat::kServiceStopped ||
                      (status.ProcessId != 0 && !FController.ProcessRunning(status.ProcessId));
    if (!left) return;  // runs again (the mark goes), or a stop still under way
    WriteTrace(TraceError, "The service was left stopped by an update, recovery starts it");
    SettleAndStart();
  }

  // Running, as the manager says and with its process alive.
  bool ServiceRuns() {
    plat::TServiceStatus status;
    return FController.CurrentStatus(status) && status.CurrentState == plat::kServiceRunning &&
           (status.ProcessId == 0 || FController.ProcessRunning(status.ProcessId));
  }

  void Run() {
    try {
      // What runs now must run again under the new version.
      FRunningBefore = RunningPlugins(FProgramFolder);
      const std::string staging = FProgramFolder + kStagingFolderName;
      // Every digest is checked while the old service still runs.
      const TStaged staged = CheckStaged(FProgramFolder, staging, FFiles, FOffer, FFailedFile);
      WriteTrace(TraceProgress, "Stopping Service");
      if (!StopService()) {
        // Nothing was swapped: nothing to roll back, nothing to record but the result.
        WriteTrace(TraceError, "Update not installed, the service did not stop");
        Record(update_result::NotInstalled,
               "the service did not stop within " + std::to_string(FSettings.StopWaitSeconds) + " seconds");
        return;
      }
      // What an earlier run left is settled before anything else.
      const TFileSwap::TRecovery recovery = Settle();
      if (recovery == TFileSwap::TRecovery::RolledBack || recovery == TFileSwap::TRecovery::Failed) {
        // The staging folder went with the undo: the old set runs again.
        WriteTrace(TraceProgress, "Starting Service");
        StartService();
        Record(update_result::NotInstalled, "an unfinished earlier update was undone first");
        return;
      }
      if (staged == TStaged::Link) {
        // Whatever it points to is not ours to install from.
        plat::RemoveTree(staging);
        throw std::runtime_error("Staging folder is a link: " + staging);
      }
      if (staged == TStaged::Missing) throw std::runtime_error("Folder not found: " + staging);
      if (staged == TStaged::Refused) {
        WriteTrace(TraceError, "Update refused, staged files incomplete");
        plat::RemoveTree(staging);
        FFailedCause = TBackOffCause::StagedChanged;
        BackOff("staged files incomplete");
        WriteTrace(TraceProgress, "Starting Service");
        StartService();
        Record(update_result::BackedOff, "staged files incomplete");
        return;
      }
      std::vector<std::string> plan;
      for (const TStagedFile& f : FFiles) plan.push_back(f.Relative);
      FSwap.Begin(plan);
      FSwapping = true;
      for (const TStagedFile& f : FFiles) Install(f);
      FSwap.MarkInstalled();
      plat::RemoveTree(staging);
      bool blocked = false;
      std::string failure = SelfTestNewRestarter(blocked);
      if (blocked) {
        // Not the new restarter's fault: the update is tried again later.
        RollBack(failure, false);
        return;
      }
      if (failure.empty()) {
        WriteTrace(TraceProgress, "Starting Service");
        failure = FController.Start()
                      ? WatchHealth(FController, FSettings.HealthSeconds, FProgramFolder, FRunningBefore)
                      : std::string("the service did not start");
      }
      if (failure.empty()) {
        KeepFallbackRestarter();
        FSwap.Commit();
        RemoveUpdateBackOff(FProgramFolder);
        ReportUpdateInstalled(Updated());
        Record(update_result::Installed, "");
      } else {
        // The new version did not run: its files are not offered again.
        RollBack(failure, true);
      }
    } catch (const std::exception& e) {
      // Asked at once, while whoever holds the file still does.
      const std::string reason = e.what() + HeldBy();
      WriteTrace(TraceProgress, "Something went wrong, restarting service: " + reason);
      if (FSwapping) {
        RollBack(reason, false);
      } else {
        BackOff(reason);
        FController.Restart(true);
        Record(FOffer.empty() ? update_result::NotInstalled : update_result::BackedOff, reason);
      }
    }
  }

 private:
  void Install(const TStagedFile& f) {
    const std::string target = FProgramFolder + f.Relative;
    FFailedFile = f.Relative;
    FFailedCause = TBackOffCause::FileNotMoved;
    WriteTrace(TraceProgress, "Updating file: " + plat::ExtractFileName(f.Source));
    FSwap.CreateFolder(plat::ExtractFilePath(f.Relative));
    if (plat::FileExists(target)) {
      // The existing file is kept aside until the new version has proved itself.
      WriteTrace(TraceProgress, "Deleting existing file: " + target);
      FSwap.KeepInstalled(f.Relative);
    }
    WriteTrace(TraceProgress, "Moving update file: " + f.Source + " to: " + target);
    FSwap.MoveIn(f.Source, f.Relative);
    // What moved in must be what was verified before the stop.
    if (GetFileMD5(target) != f.Md5) {
      FFailedCause = TBackOffCause::StagedChanged;
      throw std::runtime_error("Staged file changed since it was verified: " + f.Source);
    }
    FFailedFile.clear();
    FFailedCause = TBackOffCause::Other;
  }

  // " (held by <name> (pid <id>), ...)" for the programs that hold the file
  // that could not be moved, installed or staged; "" when none can be named.
  std::string HeldBy() const {
    if (FFailedFile.empty() || FFailedCause != TBackOffCause::FileNotMoved) return "";
    std::vector<std::string> holders;
    for (const std::string& path :
         {FProgramFolder + FFailedFile, FProgramFolder + kStagingFolderName + plat::PathDelim + FFailedFile})
      for (const std::string& holder : plat::ProgramsHoldingFile(path))
        if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
    std::string text;
    for (const std::string& holder : holders) text += (text.empty() ? " (held by " : ", ") + holder;
    return text.empty() ? text : text + ")";
  }

  const TStagedFile* NewRestarter() const {
    for (const TStagedFile& f : FFiles)
      if (plat::SameTextAscii(f.Relative, kRestarterProgramName)) return &f;
    return nullptr;
  }

  // A new restarter is kept only when it runs and answers: it has to carry
  // every later update. "" when it answered or the update brings none. Only
  // a self-test semaphore this run made itself carries the answer: one that
  // was there already (another user's is reported) blocks the self-test.
  std::string SelfTestNewRestarter(bool& blocked) {
    if (!NewRestarter()) return "";
    plat::TSemaphore answer = plat::TSemaphore::Create(kRestarterSelfTestName, 0, 1, FOwners);
    blocked = answer.AlreadyExisted();
    if (answer.Foreign()) ReportRestarterObjectHeld(FProgramFolder, kRestarterSelfTestName);
    if (blocked) return std::string("the self-test semaphore is not the restarter's: ") + kRestarterSelfTestName;
    if (answer.Valid()) RestarterObjectFree(FProgramFolder, kRestarterSelfTestName);
    if (answer.Valid() &&
        plat::StartProgram(FProgramFolder + kRestarterProgramName, {kRestarterSelfTestSwitch}, FProgramFolder) &&
        answer.WaitNative(FSettings.SelfTestSeconds * 1000) == plat::TWaitResult::Signalled)
      return "";
    return "the new restarter did not answer its self-test";
  }

  // The restarter this update replaced stays beside the new one: the service
  // falls back on it when the new one does not signal.
  void KeepFallbackRestarter() {
    const TStagedFile* restarter = NewRestarter();
    if (!restarter) return;
    const std::string kept =
        FProgramFolder + kSwapFolderName + plat::PathDelim + "old" + plat::PathDelim + restarter->Relative;
    const std::string fallback = FProgramFolder + kFallbackRestarterName;
    if (!plat::FileExists(kept)) return;
    if (plat::RenameFileOver(kept, fallback) || plat::RenameFile(kept, fallback))
      WriteTrace(TraceProgress, "Previous restarter kept as a fallback: " + fallback);
    else
      WriteTrace(TraceError, "Could not keep the previous restarter as a fallback: " + fallback);
  }

  // Stops the service and waits, bounded, for its process to end: files of a
  // process that still runs are not swapped. False when it did not end.
  // A process that took the stop is not asked again: a service may go on
  // reporting running for a moment after it took it, and Wine's manager ends
  // the process of a service asked a second time and reports it running, with
  // no process, for ever after. One started again meanwhile, or one that was
  // not asked (the stop was refused), is asked.
  bool StopService() {
    plat::TServiceStatus status;
    const uint32_t processId = FController.CurrentStatus(status) ? status.ProcessId : 0;
    bool taken = false;
    FController.Stop(false, &taken);
    uint32_t asked = processId;  // the process the stop went to; 0 while not known
    plat::IClock& clock = plat::Clock();
    const uint64_t end = clock.MonotonicMs() + static_cast<uint64_t>(FSettings.StopWaitSeconds) * 1000;
    const auto ended = [&](uint32_t id) { return id == 0 || !FController.ProcessRunning(id); };
    for (;;) {
      // A service the manager cannot tell about (not installed, no rights)
      // leaves only its process to wait for.
      if (!FController.CurrentStatus(status)) {
        if (ended(processId)) return true;
      } else if (status.CurrentState == plat::kServiceStopped || (status.ProcessId != 0 && ended(status.ProcessId))) {
        // Stopped, or reported running by a manager whose process has ended (Wine does).
        if (ended(processId)) return true;
      } else if (status.CurrentState == plat::kServiceRunning) {
        if (taken && asked == 0) asked = status.ProcessId;
        if (!taken || status.ProcessId != asked) {
          FController.Stop(false, &taken);
          asked = status.ProcessId;
        }
      }
      if (clock.MonotonicMs() >= end) return false;
      clock.Sleep(kStopPollMs);
    }
  }

  void StartService() {
    if (!FController.Start()) FController.Start();
  }

  // Takes over a run that ended: one whole set, old or new, and the service started.
  void SettleAndStart() {
    StopService();
    Settle();
    WriteTrace(TraceProgress, "Starting Service");
    StartService();
  }

  // Runs undo until it goes through (a file held open by another program
  // cannot be put back). Meanwhile the service runs on what is installed, and
  // the waits grow as the back-off's: one stop and start per wait.
  void UndoWithBackOff(const std::function<bool()>& undo) {
    for (uint32_t failures = 1;; ++failures) {
      const uint32_t seconds = FSettings.BackOffWait(failures);
      StartService();
      WriteTrace(TraceError, "Roll-back not complete, the service runs on the installed files; next attempt in " +
                                 std::to_string(seconds) + " seconds");
      plat::Clock().Sleep(seconds * 1000);
      StopService();
      if (undo()) return;
    }
  }

  // The offer could not be installed: it is recorded with the file that
  // failed and the time of its next try, before the old service starts
  // again, so that the service does not hand it over sooner. A failure of the
  // same offer as the last one waits the next step longer.
  void BackOff(const std::string& reason) {
    if (FOffer.empty()) return;
    TUpdateBackOff last;
    const bool again = ReadUpdateBackOff(FProgramFolder, last) && last.SameOffer(FOffer);
    TUpdateBackOff backOff;
    backOff.Offer = FOffer;
    backOff.File = FFailedFile;
    backOff.Reason = reason;
    backOff.Cause = FFailedCause;
    backOff.Failures = again ? last.Failures + 1 : 1;
    backOff.WaitSeconds = FSettings.BackOffWait(backOff.Failures);
    backOff.NextTry = plat::Clock().UtcSeconds() + backOff.WaitSeconds;
    if (!WriteUpdateBackOff(FProgramFolder, backOff)) {
      WriteTrace(TraceError,
                 std::string("Could not record the update's back-off: ") + FProgramFolder + kBackOffRecordName);
      return;
    }
    WriteTrace(TraceError, "Update backed off until " + plat::FormatUtc(backOff.NextTry) + " (failure " +
                               std::to_string(backOff.Failures) + " in a row)" +
                               (FFailedFile.empty() ? std::string() : ", file: " + FFailedFile) + ": " + reason);
  }

  // The new version did not run: its files are never offered again. Recorded
  // before the old service starts again, whose check at start would take them.
  void RecordNewVersionFailed() {
    if (!RecordRolledBack(FProgramFolder, RolledBackKeys()))
      WriteTrace(TraceError,
                 std::string("Could not record the rolled-back update: ") + FProgramFolder + kRolledBackRecordName);
    RemoveUpdateBackOff(FProgramFolder);
  }

  // Settles what an earlier run left, retrying an undo that cannot complete yet.
  TFileSwap::TRecovery Settle() {
    const TFileSwap::TRecovery recovery = FSwap.Recover();
    if (recovery == TFileSwap::TRecovery::Failed)
      UndoWithBackOff([&] { return FSwap.Recover() != TFileSwap::TRecovery::Failed; });
    return recovery;
  }

  std::vector<TRolledBackKey> RolledBackKeys() const {
    std::vector<TRolledBackKey> keys;
    for (const TStagedFile& f : FFiles) keys.push_back({f.Relative, f.Version, f.Md5});
    return keys;
  }

  std::vector<TUpdatedFile> Updated() const {
    std::vector<TUpdatedFile> files;
    for (const TStagedFile& f : FFiles) files.push_back({f.Relative, f.OldVersion, f.Version});
    return files;
  }

  // Puts the old set back and starts it; the new version failed (recorded as
  // rolled back) or could not be installed (backed off). Nothing when the swap
  // is no longer this run's to undo.
  void RollBack(const std::string& reason, bool newVersionFailed) {
    if (!FSwap.Owned()) {
      WriteTrace(TraceError, "Update not rolled back, the swap is no longer this run's: " + reason);
      return;
    }
    StopService();
    const bool undone = FSwap.RollBack();
    if (newVersionFailed)
      RecordNewVersionFailed();
    else
      BackOff(reason);
    // Once the swap is no longer this run's, the next one settles it.
    if (!undone) UndoWithBackOff([&] { return !FSwap.Owned() || FSwap.RollBack(); });
    StartService();
    WriteTrace(TraceProgress, "Update rolled back: " + reason);
    ReportUpdateRolledBack(Updated(), reason);
    Record(newVersionFailed ? update_result::RolledBack : update_result::BackedOff, reason);
  }

  // The run's result for /STATUS and /CHECK.
  void Record(const char* result, const std::string& reason) {
    if (!RecordUpdateResult(FProgramFolder, result, UpdatedFilesText(Updated()), reason))
      WriteTrace(TraceError, "Could not record the update's result: " + UpdateRecordPath(FProgramFolder));
  }

  TServiceController& FController;
  std::string FProgramFolder;
  TRestarterSettings FSettings;
  TFileSwap FSwap;
  std::vector<TStagedFile> FFiles;
  std::vector<TRolledBackKey> FOffer;  // every file of the manifest
  std::string FFailedFile;             // the file whose check or install failed
  TBackOffCause FFailedCause = TBackOffCause::Other;
  std::vector<std::string> FRunningBefore;
  bool FSwapping = false;
  const plat::IObjectOwners& FOwners;
};

// The mark goes once the service runs again: a later stop is somebody else's.
void ClearStoppedForUpdateOnceRunning(TUpgrade& upgrade) {
  if (upgrade.ServiceRuns()) plat::RemoveMachineValue(kStoppedForUpdateValue);
}

void ReportStartError(const std::string& error) {
  // Nobody may be there to close a message box: the text goes to the log, and
  // to the user only in a way that does not wait.
  WriteTrace(TraceProgress, "Service could not be started: " + error);
  plat::NotifyUserNoWait("KARVO Service Restarter", error);
}

// The guard's or the recovery's pass over what a run left, for the holder of
// the restarter mutex: no health window; the road's mark goes once the
// service runs again.
void PassAfterRun(plat::IServiceManager& manager, const std::string& programFolder, const TRestarterSettings& settings,
                  void (TUpgrade::*pass)(), bool setAutoStart) {
  TServiceController controller(manager, kServiceName, ReportStartError);
  TRestarterSettings unwatched = settings;
  unwatched.HealthSeconds = 0;
  TUpgrade upgrade(controller, programFolder, unwatched, nullptr);
  (upgrade.*pass)();
  ClearStoppedForUpdateOnceRunning(upgrade);
  if (setAutoStart) controller.SetAutoStart();
}

}  // namespace

namespace {

void OpenRestarterTrace(const std::string& programFolder) {
  const std::string traceFolder = LogFolder(programFolder, "Restarter");
  if (!plat::DirectoryExists(traceFolder)) plat::ForceDirectories(traceFolder);
  SetTraceFolder(traceFolder);
  SetTraceLevel(TraceProgress);
}

// The new restarter signalled a hand-off and did nothing: it is recorded as
// rolled back, so that the check does not offer it again, and the previous
// restarter (this program) takes its place again.
void PutPreviousRestarterBack(const std::string& programFolder) {
  const std::string installed = programFolder + kRestarterProgramName;
  const std::string previous = programFolder + kFallbackRestarterName;
  const std::string reason = "the new restarter did nothing at a hand-off";
  const TUpdatedFile file{kRestarterProgramName, GetFileVersionString(previous), GetFileVersionString(installed)};
  if (plat::FileExists(installed) &&
      !RecordRolledBack(programFolder, kRestarterProgramName, file.NewVersion, GetFileMD5(installed)))
    WriteTrace(TraceError,
               std::string("Could not record the rolled-back update: ") + programFolder + kRolledBackRecordName);
  if (plat::FileExists(previous) && plat::RenameFileOver(previous, installed))
    WriteTrace(TraceProgress, "Previous restarter put back: " + installed);
  else
    WriteTrace(TraceError, "Could not put the previous restarter back: " + installed);
  WriteTrace(TraceProgress, "Update rolled back: " + reason);
  ReportUpdateRolledBack({file}, reason);
  RecordUpdateResult(programFolder, update_result::RolledBack, UpdatedFilesText({file}), reason);
}

}  // namespace

plat::TSemaphore SignalHandOff(const std::string& programFolder, const plat::IObjectOwners& owners) {
  plat::TSemaphore handOff = plat::TSemaphore::Open(kRestarterSemaphoreName, owners);
  if (handOff.Valid()) {
    handOff.Release();
  } else if (handOff.Foreign()) {
    OpenRestarterTrace(programFolder);
    ReportRestarterObjectHeld(programFolder, kRestarterSemaphoreName);
  }
  return handOff;
}

void RunFileUpgrade(plat::IServiceManager& manager, const std::string& programFolder,
                    const TRestarterSettings& settings, const TUpgradeOptions& options) {
  OpenRestarterTrace(programFolder);
  WriteTrace(TraceProgress, "Performing file upgrade");
  const plat::IObjectOwners& owners = options.Owners ? *options.Owners : plat::SystemObjectOwners();

  // One restarter at a time, for the whole run: a second one works on what
  // the first left. A mutex another user holds is nobody's work: the update
  // is blocked, and the service is left as it runs.
  plat::TNamedMutex oneAtATime = plat::TNamedMutex::Acquire(kRestarterMutexName, 0, owners);
  if (!oneAtATime.Held() && !oneAtATime.Foreign()) {
    WriteTrace(TraceProgress, "Waiting for the restarter at work");
    oneAtATime = plat::TNamedMutex::Acquire(kRestarterMutexName, kRestarterWaitMs, owners);
  }
  if (oneAtATime.Foreign()) {
    ReportRestarterObjectHeld(programFolder, kRestarterMutexName);
    WriteTrace(TraceError, "Update not installed, updates are blocked");
    RecordUpdateResult(programFolder, update_result::NotInstalled, "",
                       std::string("updates are blocked: ") + kRestarterMutexName + " is held by another user");
    return;
  }
  if (!oneAtATime.Held()) {
    WriteTrace(TraceError, "Another restarter is still at work, this one ends");
    return;
  }
  RestarterObjectFree(programFolder, kRestarterMutexName);
  if (oneAtATime.Abandoned()) WriteTrace(TraceError, "A restarter ended before its work was done");
  // Waits behind this run for the mutex: it takes over if the run is killed.
  if (options.StartGuard) options.StartGuard();
  if (options.ReplaceNewRestarter) PutPreviousRestarterBack(programFolder);

  TServiceController controller(manager, kServiceName, ReportStartError);
  TUpgrade upgrade(controller, programFolder, settings, options.SwapObserver, owners);
  // Noted before the stop, and left when the run ends with the service not
  // running (a stop that did not end in time, a start that failed): the
  // recovery then starts it.
  MarkStoppedForUpdate();
  upgrade.Run();
  ClearStoppedForUpdateOnceRunning(upgrade);
  // Whatever happened: a restart on the way sets manual start, and the
  // service must come back after a reboot.
  controller.SetAutoStart();
}

void RunRestarterGuard(plat::IServiceManager& manager, const std::string& programFolder,
                       const TRestarterSettings& settings) {
  OpenRestarterTrace(programFolder);
  const plat::TNamedMutex run = plat::TNamedMutex::Acquire(kRestarterMutexName, plat::kInfinite);
  if (!run.Held()) return;
  PassAfterRun(manager, programFolder, settings, &TUpgrade::Guard, true);
}

void RunRestarterRecovery(plat::IServiceManager& manager, const std::string& programFolder,
                          const TRestarterSettings& settings) {
  std::string mark;
  if (!plat::ReadMachineValue(kStoppedForUpdateValue, mark)) return;
  // A restarter or its guard at work settles what it began itself; one that
  // ended meanwhile may have taken the mark with it.
  const plat::TNamedMutex oneAtATime = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
  if (!oneAtATime.Held() || !plat::ReadMachineValue(kStoppedForUpdateValue, mark)) return;
  OpenRestarterTrace(programFolder);
  // The start type stays as it is: a start that goes through sets it automatic.
  PassAfterRun(manager, programFolder, settings, &TUpgrade::Recover, false);
}
