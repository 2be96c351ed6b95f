#include "restarter/FileUpgrade.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/Events.h"
#include "common/FileVersion.h"
#include "common/Md5.h"
#include "common/RolledBack.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/UserMessage.h"
#include "restarter/FileSwap.h"
#include "restarter/ServiceController.h"
#include "trace/XYTrace.h"

const char* const kRestartedServiceName = "KARVOService";

namespace {

constexpr uint32_t kHealthPollMs = 1000;
// A stop the service reports with this code carries its own code beside it.
constexpr uint32_t kServiceSpecificError = 1066;

struct TStagedFile {
  std::string Source;    // full path in the staging folder
  std::string Relative;  // where it goes, relative to the program folder
  std::string Version;   // of the new file, for the rolled-back record
  std::string Md5;
  std::string OldVersion;  // of the installed file it replaces, for the events
};

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Every file below folder, sub-folders first, at its place relative to the
// program folder. Links are never entered nor installed: they go with the
// staging folder. At the top, the download folder "tmp" (case matters) and a
// folder that would land in the swap's own folder are left out.
void CollectStaged(const std::string& folder, const std::string& relative, std::vector<TStagedFile>& files) {
  const std::vector<plat::TDirEntry> entries = plat::ListFolder(folder, "*");
  for (const plat::TDirEntry& e : entries) {
    if (!e.IsDirectory) continue;
    if (relative.empty() && e.Name == "tmp") continue;
    if (relative.empty() && SameName(e.Name, kSwapFolderName)) {
      WriteTrace(TraceError, "Update folder refused, reserved name: " + e.Name);
      continue;
    }
    CollectStaged(folder + e.Name + plat::PathDelim, relative + e.Name + plat::PathDelim, files);
  }
  for (const plat::TDirEntry& e : entries)
    if (!e.IsDirectory && !e.IsLink) files.push_back({folder + e.Name, relative + e.Name, "", ""});
}

// Watches the started service for the window; the reason it failed, or ""
// when it stayed up. A stop that ends without an error code was asked for (by
// an administrator, or by the next hand-off) and is not a failure.
std::string WatchHealth(TServiceController& controller, uint32_t seconds) {
  plat::IClock& clock = plat::Clock();
  plat::TServiceStatus status;
  const uint32_t processId = controller.CurrentStatus(status) ? status.ProcessId : 0;
  const uint64_t end = clock.MonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
  for (uint64_t now = clock.MonotonicMs(); now < end; now = clock.MonotonicMs()) {
    clock.Sleep(static_cast<uint32_t>(std::min<uint64_t>(kHealthPollMs, end - now)));
    if (!controller.CurrentStatus(status)) continue;
    if (status.CurrentState == plat::kServiceStopped) {
      const uint32_t code =
          status.Win32ExitCode == kServiceSpecificError ? status.ServiceSpecificExitCode : status.Win32ExitCode;
      if (code != 0 || status.Win32ExitCode != 0)
        return "the service stopped with exit code " + std::to_string(status.Win32ExitCode) +
               (status.Win32ExitCode == kServiceSpecificError ? "/" + std::to_string(code) : "");
      return "";
    }
    if (processId != 0 && ((status.ProcessId != 0 && status.ProcessId != processId) ||
                           (status.CurrentState == plat::kServiceRunning && !controller.ProcessRunning(processId))))
      return "the service's process ended";
  }
  return "";
}

class TUpgrade {
 public:
  TUpgrade(TServiceController& controller, const std::string& programFolder, uint32_t healthSeconds)
      : FController(controller), FProgramFolder(programFolder), FHealthSeconds(healthSeconds), FSwap(programFolder) {}

  void Run() {
    try {
      WriteTrace(TraceProgress, "Stopping Service");
      FController.Stop(false);
      RecoverInterruptedSwap(FProgramFolder);
      const std::string staging = FProgramFolder + "update";
      if (plat::IsLink(staging)) {
        // Whatever it points to is not ours to install from.
        plat::RemoveTree(staging);
        throw std::runtime_error("Staging folder is a link: " + staging);
      }
      if (!plat::DirectoryExists(staging)) throw std::runtime_error("Folder not found: " + staging);
      CollectStaged(staging + plat::PathDelim, "", FFiles);
      for (TStagedFile& f : FFiles) {
        f.Version = GetFileVersionString(f.Source);
        f.Md5 = GetFileMD5(f.Source);
        f.OldVersion = GetFileVersionString(FProgramFolder + f.Relative);
      }
      FSwap.Begin();
      FSwapping = true;
      for (const TStagedFile& f : FFiles) Install(f);
      FSwap.MarkInstalled();
      plat::RemoveTree(staging);
      WriteTrace(TraceProgress, "Starting Service");
      const bool started = FController.Start();
      const std::string failure = started ? WatchHealth(FController, FHealthSeconds)
                                          : std::string("the service did not start");
      if (failure.empty()) {
        FSwap.Commit();
        ReportUpdateInstalled(Updated());
      } else {
        // The new version did not run: its files are not offered again.
        if (RollBack(failure))
          for (const TStagedFile& f : FFiles) RecordRolledBack(FProgramFolder, f.Relative, f.Version, f.Md5);
      }
    } catch (const std::exception& e) {
      WriteTrace(TraceProgress, std::string("Something went wrong, restarting service: ") + e.what());
      if (FSwapping)
        RollBack(e.what());
      else
        FController.Restart(true);
    }
  }

 private:
  void Install(const TStagedFile& f) {
    const std::string target = FProgramFolder + f.Relative;
    WriteTrace(TraceProgress, "Updating file: " + plat::ExtractFileName(f.Source));
    FSwap.CreateFolder(plat::ExtractFilePath(f.Relative));
    if (plat::FileExists(target)) {
      // The existing file is kept aside until the new version has proved itself.
      WriteTrace(TraceProgress, "Deleting existing file: " + target);
      FSwap.KeepInstalled(f.Relative);
    }
    WriteTrace(TraceProgress, "Moving update file: " + f.Source + " to: " + target);
    FSwap.MoveIn(f.Source, f.Relative);
  }

  std::vector<TUpdatedFile> Updated() const {
    std::vector<TUpdatedFile> files;
    for (const TStagedFile& f : FFiles) files.push_back({f.Relative, f.OldVersion, f.Version});
    return files;
  }

  // False when the swap is no longer this run's to undo.
  bool RollBack(const std::string& reason) {
    if (!FSwap.Owned()) {
      // The service is in the hands of the restarter of a later hand-off.
      WriteTrace(TraceError, "Update not rolled back, a later update has begun: " + reason);
      return false;
    }
    FController.Stop(false);
    const bool back = FSwap.RollBack();
    if (!FController.Start()) FController.Start();
    if (back) {
      WriteTrace(TraceProgress, "Update rolled back: " + reason);
      ReportUpdateRolledBack(Updated(), reason);
    } else
      WriteTrace(TraceError, "Update not rolled back completely, the next run finishes it: " + reason);
    return true;
  }

  TServiceController& FController;
  std::string FProgramFolder;
  uint32_t FHealthSeconds;
  TFileSwap FSwap;
  std::vector<TStagedFile> FFiles;
  bool FSwapping = false;
};

void ReportStartError(const std::string& error) {
  // Nobody may be there to close a message box: the text goes to the log, and
  // to the user only in a way that does not wait.
  WriteTrace(TraceProgress, "Service could not be started: " + error);
  plat::NotifyUserNoWait("KARVO Service Restarter", error);
}

}  // namespace

void RunFileUpgrade(plat::IServiceManager& manager, const std::string& programFolder, uint32_t healthSeconds) {
  const std::string traceFolder = programFolder + "Logs" + plat::PathDelim + "Restarter" + plat::PathDelim;
  if (!plat::DirectoryExists(traceFolder)) plat::ForceDirectories(traceFolder);
  SetTraceFolder(traceFolder);
  SetTraceLevel(TraceProgress);
  WriteTrace(TraceProgress, "Performing file upgrade");

  TServiceController controller(manager, kRestartedServiceName, ReportStartError);
  TUpgrade(controller, programFolder, healthSeconds).Run();
  // Whatever happened: a restart on the way sets manual start, and the
  // service must come back after a reboot.
  controller.SetAutoStart();
}
