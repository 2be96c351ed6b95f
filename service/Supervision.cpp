#include "service/Supervision.h"

#include <algorithm>

#include "common/Events.h"
#include "common/FileVersion.h"
#include "common/Md5.h"
#include "common/ServerSettings.h"
#include "common/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace {

constexpr int64_t kHourSeconds = 3600;

std::string Now() { return plat::FormatUtc(plat::Clock().UtcSeconds()); }

void ReportError(const char* source, uint32_t id, const std::string& text) {
  plat::WriteEvent(source, plat::TEventType::Error, id, {text});
}

// The crash record's folder, set before any plug-in runs; read by the crash handler.
std::string& CrashFolder() {
  static std::string folder;
  return folder;
}
thread_local const std::string* ThreadPlugin = nullptr;

}  // namespace

TSupervisor::TSupervisor(std::string programFolder) : FFolder(std::move(programFolder)) {
  FBackupTrace.SetFolder(LogFolder(FFolder, "Backup"));
  FBackupTrace.SetLevel(TraceProgress);
}

std::string TSupervisor::CrashRecordPath(const std::string& programFolder) {
  return LogFolder(programFolder, "Service") + "crash";
}

void TSupervisor::Save() {
  if (!WriteHostRecord(FFolder, FRecord))
    WriteTrace(TraceError, "Could not write the status record: " + HostRecordPath(FFolder));
}

void TSupervisor::BeginRun(uint32_t processId) {
  std::lock_guard<std::mutex> lock(FLock);
  FRecord = ReadHostRecord(FFolder);
  const int64_t now = plat::Clock().UtcSeconds();
  for (TPluginRecord& p : FRecord.Plugins)
    p.Crashes.erase(std::remove_if(p.Crashes.begin(), p.Crashes.end(),
                                   [&](int64_t t) { return t > now || now - t >= kCrashWindowSeconds; }),
                    p.Crashes.end());
  // What the dying process of the run before named, if anything; read once.
  std::string named;
  const std::string crashRecord = CrashRecordPath(FFolder);
  plat::ReadWholeFile(crashRecord, named);
  plat::RemoveFile(crashRecord);
  if (FRecord.ProcessId != 0 && FRecord.Stopped.empty() && FRecord.ProcessId != processId) {
    // The run before ended without a stop: a crash, of the plug-in the dying
    // process named, or else of every plug-in that was running.
    for (TPluginRecord& p : FRecord.Plugins) {
      const bool running = p.State == plugin_state::Running || p.State == plugin_state::Loading;
      if (named.empty() ? !running : !plat::SameTextAscii(named, p.File)) continue;
      p.Crashes.push_back(now);
      WriteTrace(TraceError, "The service ended without a stop while this plug-in ran: " + p.File);
    }
  }
  FRecord.ProcessId = processId;
  FRecord.Started = plat::FormatUtc(now);
  if (FRecord.FirstStart.empty()) FRecord.FirstStart = FRecord.Started;
  FRecord.Stopped.clear();
  // Plug-ins report again in this run; quarantine and crashes stay.
  for (TPluginRecord& p : FRecord.Plugins)
    if (p.State != plugin_state::Quarantined) p.State = plugin_state::Stopped;
  Save();
}

bool TSupervisor::MayStart(const std::string& path) {
  const std::string file = plat::ExtractFileName(path);
  std::lock_guard<std::mutex> lock(FLock);
  TPluginRecord& p = FRecord.Get(file);
  if (p.State != plugin_state::Quarantined && p.Crashes.size() < kCrashesToQuarantine) return true;
  const std::string digest = GetFileMD5(path);
  if (p.State == plugin_state::Quarantined && !p.QuarantinedMd5.empty() && digest != p.QuarantinedMd5) {
    // A new file: it gets its chance.
    p.State = plugin_state::Stopped;
    p.Crashes.clear();
    p.QuarantinedMd5.clear();
    p.Reason.clear();
    Save();
    return true;
  }
  const std::string reason = "quarantined after " + std::to_string(kCrashesToQuarantine) + " crashes within an hour";
  p.State = plugin_state::Quarantined;
  p.Reason = reason;
  p.QuarantinedMd5 = digest;
  p.Version = GetFileVersionString(path);
  p.Reported = Now();
  Save();
  WriteTrace(TraceError, "Plug-in not started: " + file + ", " + reason);
  ReportError(ServiceEventSource, EventPluginQuarantined, file + ", " + reason);
  return false;
}

void TSupervisor::Set(const std::string& path, const char* state, const std::string& reason) {
  std::lock_guard<std::mutex> lock(FLock);
  TPluginRecord& p = FRecord.Get(plat::ExtractFileName(path));
  p.State = state;
  p.Reason = reason;
  p.Version = GetFileVersionString(path);
  p.Reported = Now();
  Save();
}

void TSupervisor::Loading(const std::string& path) { Set(path, plugin_state::Loading, std::string()); }

void TSupervisor::Running(const std::string& path) { Set(path, plugin_state::Running, std::string()); }

void TSupervisor::NotStarted(const std::string& path, const std::string& reason) {
  Set(path, plugin_state::Failed, reason);
  const std::string file = plat::ExtractFileName(path);
  WriteTrace(TraceError, "Plug-in not started: " + file + ", " + reason);
  ReportError(ServiceEventSource, EventPluginNotStarted, file + ", " + reason);
}

void TSupervisor::Ended(const std::string& path, bool stopSet) {
  if (stopSet) {
    Set(path, plugin_state::Stopped, std::string());
    return;
  }
  Set(path, plugin_state::Returned, std::string());
  const std::string file = plat::ExtractFileName(path);
  WriteTrace(TraceError, "Plug-in ended before its stop: " + file);
  ReportError(ServiceEventSource, EventPluginEnded, file);
}

void TSupervisor::EndRun() {
  std::lock_guard<std::mutex> lock(FLock);
  FRecord.Stopped = Now();
  for (TPluginRecord& p : FRecord.Plugins)
    if (p.State == plugin_state::Running || p.State == plugin_state::Loading) p.State = plugin_state::Stopped;
  Save();
}

int32_t ReadAlertHours() { return ReadServerIniNumber("Backup", "AlertHours", kDefaultAlertHours, 0); }

void TSupervisor::CheckWatchdog() {
  const int32_t hours = ReadAlertHours();
  const TBackupRecord backup = ReadBackupRecord(FFolder);
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = plat::Clock().UtcSeconds();
  int64_t success = 0, alert = 0;
  const bool succeeded = plat::ParseUtc(backup.LastSuccess, success);
  if (!succeeded && !plat::ParseUtc(FRecord.FirstStart, success)) return;
  const bool alerted = plat::ParseUtc(FRecord.LastAlert, alert) && alert >= success;
  if (!FRecord.LastAlert.empty() && !alerted && succeeded) {
    // A success came after the last alert.
    FRecord.LastAlert.clear();
    Save();
    plat::WriteEvent(BackupEventSource, plat::TEventType::Information, EventBackupSucceededAgain, {backup.LastResult});
  }
  if (hours == 0) return;
  const int64_t since = alerted ? alert : success;
  if (now < since || now - since < static_cast<int64_t>(hours) * kHourSeconds) return;
  const std::string quietHours = std::to_string((now - success) / kHourSeconds);
  FBackupTrace.Write(TraceError, "KARVO Backup thread: No successful backup for " + quietHours + " hours");
  ReportError(BackupEventSource, EventNoSuccessfulBackup, quietHours);
  FRecord.LastAlert = plat::FormatUtc(now);
  Save();
}

void TSupervisor::UpdateChecked(bool failed, const std::string& outcome) {
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = plat::Clock().UtcSeconds();
  FRecord.LastCheck = plat::FormatUtc(now);
  FRecord.LastCheckResult = outcome;
  FRecord.LastCheckFailed = failed;
  ++FRecord.Checks;
  int64_t since = 0;
  if (!failed) {
    FRecord.FailingSince.clear();
    FRecord.FailingReported.clear();
  } else if (!plat::ParseUtc(FRecord.FailingSince, since) || since > now) {
    FRecord.FailingSince = FRecord.LastCheck;
  } else if (FRecord.FailingReported.empty() && now - since >= kChecksFailingAlertSeconds) {
    const std::string hours = std::to_string((now - since) / kHourSeconds);
    WriteTrace(TraceError, "Update checks have failed for " + hours + " hours: " + outcome);
    plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventUpdateChecksFailing, {hours, outcome});
    FRecord.FailingReported = FRecord.LastCheck;
  }
  Save();
}

void SetThreadPlugin(const std::string* fileName) { ThreadPlugin = fileName; }

void SetCrashRecordFolder(const std::string& programFolder) { CrashFolder() = programFolder; }

void RecordCrash() noexcept {
  try {
    if (ThreadPlugin && !CrashFolder().empty())
      plat::WriteWholeFile(TSupervisor::CrashRecordPath(CrashFolder()), *ThreadPlugin);
  } catch (...) {
  }
}
