/*
 * Supervises the service's runs and plug-ins through a host record that BeginRun reads, that calls
 * under FLock change as plug-ins are asked to start, load, run and end, and that Save writes back
 * after the changes. A crash is pinned on a plug-in through a crash record file: RecordCrash
 * writes the current thread's plug-in name, and the next BeginRun reads and deletes it. A plug-in
 * that reaches kCrashesToQuarantine crashes is quarantined, except the backup plug-in, which is
 * held back for doubling periods. Refused paths wait in FRefused until DueStarts offers them
 * again. /RESET requests reach ApplyResets through a machine value, and separate checks raise
 * alerts for missing backup successes and failing update checks.
 */
#include "service/Supervision.h"

#include <algorithm>

#include "common/Events.h"
#include "common/FileVersion.h"
#include "common/Md5.h"
#include "common/ServerSettings.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// Turns the AlertHours setting into seconds and elapsed seconds back into the whole hours named in
// messages.
constexpr int64_t kHourSeconds = 3600;

std::string Now() { return plat::FormatUtc(plat::Clock().UtcSeconds()); }

void ReportError(const char* source, uint32_t id, const std::string& text) {
  plat::WriteEvent(source, plat::TEventType::Error, id, {text});
}

// The crash record's folder, set before any plug-in runs; read by the crash handler.
std::string& CrashFolder() {
  // Set by SetCrashRecordFolder and read by RecordCrash; while it is empty, RecordCrash writes
  // nothing.
  static std::string folder;
  return folder;
}
// Points at the name of the plug-in this thread runs. Only the pointer is kept, so the string must
// live for as long as it is set.
thread_local const std::string* ThreadPlugin = nullptr;

}  // namespace

// CheckWatchdog writes its messages to this trace, which goes to the Backup log folder.
TSupervisor::TSupervisor(std::string programFolder) : FFolder(std::move(programFolder)) {
  FBackupTrace.SetFolder(LogFolder(FFolder, "Backup"));
  FBackupTrace.SetLevel(TraceProgress);
}

// A file named crash in the Service log folder. It is static so that RecordCrash can build the
// path without a supervisor.
std::string TSupervisor::CrashRecordPath(const std::string& programFolder) {
  return LogFolder(programFolder, "Service") + "crash";
}

void TSupervisor::Save() {
  FRecord.Written = Now();
  std::string failure;
  if (WriteHostRecord(FFolder, FRecord, &failure)) {
    // After a run of failed writes, the first success is traced once.
    if (FUnsaved) WriteTrace(TraceProgress, "The status record is written again: " + HostRecordPath(FFolder));
    FUnsaved = false;
    return;
  }
  if (FUnsaved) return;  // traced and reported once, tried again every minute
  FUnsaved = true;
  WriteTrace(TraceError, "Could not write the status record, it is tried again every minute: " + failure);
  ReportError(ServiceEventSource, EventStatusRecordUnwritable, failure);
}

// Doubles kFirstHoldSeconds once for each earlier hold and caps the result at kLongestHoldSeconds;
// the loop stops at the cap, so a large count cannot overflow. For example, two earlier holds give
// four times kFirstHoldSeconds, unless that passes the cap.
int64_t HoldSeconds(uint32_t earlierHolds) {
  int64_t seconds = kFirstHoldSeconds;
  for (uint32_t i = 0; i < earlierHolds && seconds < kLongestHoldSeconds; ++i) seconds *= 2;
  return std::min(seconds, kLongestHoldSeconds);
}

// The quiet period is counted from the last success when that parses and is not after now.
// Otherwise it is counted from the first start, then from this run's start, and -1 means no usable
// date; a success dated after now is flagged rather than used.
int64_t BackupQuietSince(const THostRecord& host, const TBackupRecord& backup, int64_t now, bool* successInFuture) {
  int64_t at = 0;
  const bool success = plat::ParseUtc(backup.LastSuccess, at);
  if (successInFuture) *successInFuture = success && at > now;
  if (success && at <= now) return at;
  for (const std::string* start : {&host.FirstStart, &host.Started})
    if (plat::ParseUtc(*start, at) && at <= now) return at;
  return -1;
}

// A plug-in is no longer refused: its crashes, quarantine and holds go.
void TSupervisor::Lift(TPluginRecord& p, const std::string& why) {
  // Only a refusing state becomes Stopped; any other state is kept, while the crash history and
  // hold count are cleared in every case.
  const bool refused = p.State == plugin_state::Quarantined || p.State == plugin_state::HeldBack;
  if (refused) p.State = plugin_state::Stopped;
  if (refused) p.Reason.clear();
  p.Crashes.clear();
  p.CrashesMd5.clear();
  p.QuarantinedMd5.clear();
  p.QuarantinedAt.clear();
  p.Holds = 0;
  p.HeldUntil.clear();
  WriteTrace(TraceError, "Plug-in released: " + p.File + ", " + why);
  plat::WriteEvent(ServiceEventSource, plat::TEventType::Information, EventPluginReleased, {p.File + ", " + why});
}

namespace {

// The machine value of the requests of /RESET: the host record's path, then a file name a line.
const char* const kResetRequestsValue = "PluginResetRequests";

// Splits on '\n' and drops empty lines, so "a\n\nb" gives {"a", "b"}; a '\r' stays part of its
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

bool RequestPluginReset(const std::string& programFolder, const std::string& file) {
  const std::string path = HostRecordPath(programFolder);
  std::string value;
  std::vector<std::string> lines;
  if (plat::ReadMachineValue(kResetRequestsValue, value)) lines = Lines(value);
  // Requests left behind for another program folder are thrown away, and the list restarts with
  // this folder's record path. The same file may appear more than once.
  if (lines.empty() || lines.front() != path) lines = {path};
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return plat::WriteMachineValue(kResetRequestsValue, text + file + "\n");
}

// Lifts what /RESET asked for this folder; FLock is held.
void TSupervisor::ApplyResets() {
  std::string value;
  if (!plat::ReadMachineValue(kResetRequestsValue, value)) return;
  const std::vector<std::string> lines = Lines(value);
  // Requests for another folder stay untouched. The value is removed before lifting, so each
  // request is applied only once.
  if (lines.empty() || lines.front() != HostRecordPath(FFolder)) return;
  plat::RemoveMachineValue(kResetRequestsValue);
  for (size_t i = 1; i < lines.size(); ++i) {
    TPluginRecord* p = FRecord.Find(lines[i]);
    if (p)
      Lift(*p, "reset by an administrator (/RESET)");
    else
      WriteTrace(TraceError, "Reset asked for a plug-in without a record: " + lines[i]);
  }
  Save();
}

void TSupervisor::BeginRun(uint32_t processId) {
  std::lock_guard<std::mutex> lock(FLock);
  FRecord = ReadHostRecord(FFolder);
  const int64_t now = plat::Clock().UtcSeconds();
  // Crashes dated in the future, or kCrashWindowSeconds or more ago, no longer count.
  for (TPluginRecord& p : FRecord.Plugins)
    p.Crashes.erase(std::remove_if(p.Crashes.begin(), p.Crashes.end(),
                                   [&](int64_t t) { return t > now || now - t >= kCrashWindowSeconds; }),
                    p.Crashes.end());
  // What the dying process of the run before named, if anything; read once.
  std::string named;
  const std::string crashRecord = CrashRecordPath(FFolder);
  plat::ReadWholeFile(crashRecord, named);
  // Removed right after reading so the named crash counts against only one run; without a file,
  // named stays empty.
  plat::RemoveFile(crashRecord);
  // A set process id with no Stopped stamp means the last run did not reach EndRun; the same
  // process id means this process is starting again, which is not counted.
  if (FRecord.ProcessId != 0 && FRecord.Stopped.empty() && FRecord.ProcessId != processId) {
    // The run before ended without a stop. Only a crash its process named
    // counts, against the file that crashed; an end of the whole process
    // (killed, power lost) is no evidence against any plug-in.
    TPluginRecord* p = named.empty() ? nullptr : FRecord.Find(named);
    if (p) {
      // Crashes of an earlier build of the file are dropped before this one is counted.
      if (p->CrashesMd5 != p->Md5) p->Crashes.clear();
      p->CrashesMd5 = p->Md5;
      p->Crashes.push_back(now);
      WriteTrace(TraceError, "The service ended without a stop while this plug-in ran: " + p->File);
    } else {
      // Written is the latest sign of life; Started stands in when nothing was written after the
      // start.
      const std::string last = FRecord.Written.empty() ? FRecord.Started : FRecord.Written;
      WriteTrace(TraceError,
                 "The service ended without a stop (last record " + (last.empty() ? "unknown" : last) + ")");
      plat::WriteEvent(ServiceEventSource, plat::TEventType::Warning, EventServiceEndedWithoutStop, {last});
    }
  }
  // The backup plug-in is never quarantined: a record that did so is lifted.
  TPluginRecord* backup = FRecord.Find(kBackupPluginFile);
  if (backup && backup->State == plugin_state::Quarantined)
    Lift(*backup, "the backup plug-in is never quarantined, it is held back instead");
  FRecord.ProcessId = processId;
  FRecord.Started = plat::FormatUtc(now);
  // FirstStart is set only once and kept across runs; BackupQuietSince falls back on it.
  if (FRecord.FirstStart.empty()) FRecord.FirstStart = FRecord.Started;
  FRecord.Stopped.clear();
  // Plug-ins report again in this run; quarantines, holds and crashes stay.
  for (TPluginRecord& p : FRecord.Plugins)
    if (p.State != plugin_state::Quarantined && p.State != plugin_state::HeldBack) p.State = plugin_state::Stopped;
  // Resets are applied after the states are reset, so a lifted plug-in ends up Stopped.
  ApplyResets();
  Save();
}

bool TSupervisor::MayStart(const std::string& path) {
  const std::string file = plat::ExtractFileName(path);
  // The digest is computed before taking the lock, so the file read happens outside FLock.
  const std::string digest = GetFileMD5(path);
  std::lock_guard<std::mutex> lock(FLock);
  TPluginRecord& p = FRecord.Get(file);
  const int64_t now = plat::Clock().UtcSeconds();
  // Crashes count against the file that crashed: another one starts clean.
  if (!p.CrashesMd5.empty() && p.CrashesMd5 != digest) {
    p.Crashes.clear();
    p.CrashesMd5.clear();
    p.Holds = 0;
    p.HeldUntil.clear();
    if (p.State == plugin_state::HeldBack) p.State = plugin_state::Stopped;
  }
  const bool may =
      plat::SameTextAscii(file, kBackupPluginFile) ? MayStartBackup(p, now) : MayStartOther(p, digest, now);
  if (may)
    FRefused.erase(plat::UpperAscii(file));
  else
    FRefused[plat::UpperAscii(file)] = path;
  Save();
  return may;
}

// FLock is held.
bool TSupervisor::MayStartOther(TPluginRecord& p, const std::string& digest, int64_t now) {
  int64_t at = 0;
  if (p.State == plugin_state::Quarantined) {
    if (!p.QuarantinedMd5.empty() && digest != p.QuarantinedMd5) {
      Lift(p, "its file changed");
      return true;
    }
    // A missing or future quarantine date restarts the quarantine from now.
    if (!plat::ParseUtc(p.QuarantinedAt, at) || at > now) p.QuarantinedAt = plat::FormatUtc(at = now);
    if (now - at >= kQuarantineSeconds) {
      Lift(p, "its quarantine of 24 hours is over, it is tried once more");
      return true;
    }
  } else if (p.Crashes.size() < kCrashesToQuarantine) {
    return true;
  } else {
    p.State = plugin_state::Quarantined;
    p.QuarantinedMd5 = digest;
    p.QuarantinedAt = plat::FormatUtc(now);
  }
  // This refusal, with its trace and event, repeats on every refused call, not only when the
  // quarantine begins.
  const std::string reason = "quarantined after " + std::to_string(kCrashesToQuarantine) + " crashes within an hour";
  p.Reason = reason;
  p.Reported = Now();
  WriteTrace(TraceError, "Plug-in not started: " + p.File + ", " + reason);
  ReportError(ServiceEventSource, EventPluginQuarantined, p.File + ", " + reason);
  return false;
}

// The backup plug-in: held back, never quarantined. FLock is held.
bool TSupervisor::MayStartBackup(TPluginRecord& p, int64_t now) {
  int64_t until = 0;
  // A hold counts only with a positive Holds and a date that parses; an unreadable HeldUntil
  // behaves as no hold.
  const bool holding = p.Holds > 0 && plat::ParseUtc(p.HeldUntil, until);
  // Refuses without a trace or event, and the record is left unchanged.
  if (holding && now < until) return false;  // still held: its next try comes
  // In a back-off only the crashes since the last try count.
  const size_t crashes = static_cast<size_t>(
      std::count_if(p.Crashes.begin(), p.Crashes.end(), [&](int64_t t) { return !holding || t >= until; }));
  // After a hold ends, one crash since its try is enough to hold the plug-in again; without a
  // hold, the usual threshold applies.
  if (holding ? crashes == 0 : crashes < kCrashesToQuarantine) {
    if (holding) WriteTrace(TraceError, "Held-back plug-in tried again: " + p.File);
    return true;
  }
  // Uses the count before the increment: the first hold lasts HoldSeconds(0), which is
  // kFirstHoldSeconds, and the second lasts twice that.
  const std::string next = plat::FormatUtc(now + HoldSeconds(p.Holds));
  const std::string reason = (holding ? std::string("held back again after a crash of its try")
                                      : "held back after " + std::to_string(crashes) + " crashes within an hour") +
                             ", next try at " + next;
  ++p.Holds;
  p.HeldUntil = next;
  p.State = plugin_state::HeldBack;
  p.Reason = reason;
  p.Reported = Now();
  WriteTrace(TraceError, "Plug-in not started: " + p.File + ", " + reason);
  ReportError(ServiceEventSource, EventPluginHeldBack, p.File + ", " + reason);
  return false;
}

std::vector<std::string> TSupervisor::DueStarts() {
  std::lock_guard<std::mutex> lock(FLock);
  ApplyResets();
  const int64_t now = plat::Clock().UtcSeconds();
  // A back-off is over once the backup plug-in has run an hour after its try without a crash.
  TPluginRecord* backup = FRecord.Find(kBackupPluginFile);
  int64_t until = 0;
  // The back-off ends only while the plug-in reports Running and kCrashWindowSeconds have passed
  // since its last try; the crashes are cleared with it.
  if (backup && backup->Holds > 0 && backup->State == plugin_state::Running &&
      plat::ParseUtc(backup->HeldUntil, until) && now - until >= kCrashWindowSeconds) {
    backup->Holds = 0;
    backup->HeldUntil.clear();
    backup->Crashes.clear();
    WriteTrace(TraceProgress, "The backup plug-in has run an hour since its last try: its back-off is over");
    Save();
  }
  std::vector<std::string> due;
  for (auto it = FRefused.begin(); it != FRefused.end();) {
    const TPluginRecord* p = FRecord.Find(plat::ExtractFileName(it->second));
    int64_t at = 0;
    // A refused path stays while its hold or quarantine is still current. Paths without a record,
    // or in any other state, are returned and leave the refused set.
    const bool held = p && p->State == plugin_state::HeldBack && plat::ParseUtc(p->HeldUntil, at) && now < at;
    const bool quarantined = p && p->State == plugin_state::Quarantined && plat::ParseUtc(p->QuarantinedAt, at) &&
                             now - at < kQuarantineSeconds;
    if (held || quarantined) {
      ++it;
      continue;
    }
    due.push_back(it->second);
    it = FRefused.erase(it);
  }
  // Tries again a record that an earlier Save could not write.
  if (FUnsaved) Save();
  return due;
}

void TSupervisor::Set(const std::string& path, const char* state, const std::string& reason) {
  std::lock_guard<std::mutex> lock(FLock);
  TPluginRecord& p = FRecord.Get(plat::ExtractFileName(path));
  p.State = state;
  p.Reason = reason;
  // The file version is read again on each report, so a replaced file shows its new version.
  p.Version = GetFileVersionString(path);
  p.Reported = Now();
  Save();
}

void TSupervisor::Loading(const std::string& path) {
  // The file this run loads: a crash in it counts against this digest.
  const std::string digest = GetFileMD5(path);
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Stored before the state changes to Loading, so a crash during loading is counted against
    // this digest in BeginRun.
    FRecord.Get(plat::ExtractFileName(path)).Md5 = digest;
  }
  Set(path, plugin_state::Loading, std::string());
}

void TSupervisor::Running(const std::string& path) { Set(path, plugin_state::Running, std::string()); }

void TSupervisor::NotStarted(const std::string& path, const std::string& reason) {
  Set(path, plugin_state::Failed, reason);
  const std::string file = plat::ExtractFileName(path);
  WriteTrace(TraceError, "Plug-in not started: " + file + ", " + reason);
  ReportError(ServiceEventSource, EventPluginNotStarted, file + ", " + reason);
}

// stopSet separates a stop the service asked for from a plug-in that returned on its own; only the
// latter is traced and reported.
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
  // The Stopped stamp tells the next BeginRun that this run ended normally. Failed, Returned,
  // quarantined and held-back states are kept.
  FRecord.Stopped = Now();
  for (TPluginRecord& p : FRecord.Plugins)
    if (p.State == plugin_state::Running || p.State == plugin_state::Loading) p.State = plugin_state::Stopped;
  Save();
}

int32_t ReadAlertHours() { return ReadServerIniNumber("Backup", "AlertHours", kDefaultAlertHours, 0); }

void TSupervisor::CheckWatchdog() {
  const int32_t hours = ReadAlertHours();
  // The settings and the backup record are read before taking the lock.
  const TBackupRecord backup = ReadBackupRecord(FFolder);
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = plat::Clock().UtcSeconds();
  bool future = false;
  const int64_t since = BackupQuietSince(FRecord, backup, now, &future);
  // A future success date is traced once for each distinct value, not on every check.
  if (future && FFutureSuccess != backup.LastSuccess) {
    FFutureSuccess = backup.LastSuccess;
    FBackupTrace.Write(TraceError,
                       "KARVO Backup thread: The last successful backup is dated in the future, it counts as none: " +
                           backup.LastSuccess);
  }
  if (since < 0) return;
  int64_t success = 0, alert = 0;
  const bool succeeded = !future && plat::ParseUtc(backup.LastSuccess, success);
  const bool alertKnown = plat::ParseUtc(FRecord.LastAlert, alert) && alert <= now;
  // A success newer than the alert clears it and reports recovery. An alert date that cannot be
  // parsed or lies ahead is cleared without that event.
  if (!FRecord.LastAlert.empty() && (!alertKnown || (succeeded && success > alert))) {
    // A success came after the last alert (or the alert's date cannot be).
    FRecord.LastAlert.clear();
    Save();
    if (alertKnown)
      plat::WriteEvent(BackupEventSource, plat::TEventType::Information, EventBackupSucceededAgain,
                       {backup.LastResult});
  }
  // Zero turns off new alerts, but clearing after a success still takes place above.
  if (hours == 0) return;
  const bool alerted = !FRecord.LastAlert.empty() && alert >= since;
  // Repeat alerts are counted from the last alert. With 24 hours and a quiet period starting at
  // day 0, alerts come at day 1 and day 2, and the second names 48 quiet hours.
  const int64_t from = alerted ? alert : since;
  if (now - from < static_cast<int64_t>(hours) * kHourSeconds) return;
  const std::string quietHours = std::to_string((now - since) / kHourSeconds);
  FBackupTrace.Write(TraceError, "KARVO Backup thread: No successful backup for " + quietHours + " hours");
  ReportError(BackupEventSource, EventNoSuccessfulBackup, quietHours);
  FRecord.LastAlert = plat::FormatUtc(now);
  Save();
}

void TSupervisor::UpdateChecked(const TUpdateCheckOutcome& checked) {
  const bool failed = checked.Failed;
  const std::string& outcome = checked.Text;
  std::lock_guard<std::mutex> lock(FLock);
  const int64_t now = plat::Clock().UtcSeconds();
  FRecord.LastCheck = plat::FormatUtc(now);
  FRecord.LastCheckResult = outcome;
  FRecord.LastCheckFailed = failed;
  FRecord.LastCheckAdvice = checked.Advice;
  FRecord.LastCheckStaged = checked.Staged;
  FRecord.HeldRelease = checked.HeldRelease;
  // Zero means no held release date, and it is stored as an empty string.
  FRecord.HeldFrom = checked.HeldFrom ? plat::FormatUtc(checked.HeldFrom) : std::string();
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

// A null pointer clears the thread's plug-in, so a later crash names none.
void SetThreadPlugin(const std::string* fileName) { ThreadPlugin = fileName; }

void SetCrashRecordFolder(const std::string& programFolder) { CrashFolder() = programFolder; }

void RecordCrash() noexcept {
  // Every exception is swallowed so that the noexcept function cannot end the program from the
  // crash handler; the file it writes is read by the next BeginRun.
  try {
    if (ThreadPlugin && !CrashFolder().empty())
      plat::WriteWholeFile(TSupervisor::CrashRecordPath(CrashFolder()), *ThreadPlugin);
  } catch (...) {
  }
}
