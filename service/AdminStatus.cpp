/*
 * Gathers the state of the installed suite into one TSuiteStatus: service registration and run
 * state, installed file versions, host and backup records, update state and database login.
 * ReadSuiteStatus does the reading and then calls JudgeSuiteStatus, which clears Problems and
 * refills them from the gathered fields. StatusText and StatusJson read only the finished status,
 * so they must run after judging. The worst problem level is both the health shown and the exit
 * code. OpenRunningService is a separate check for commands that must talk to this folder's
 * running service.
 */
#include "service/AdminStatus.h"

#include <algorithm>

#include "update/FileSwap.h"
#include "common/FileVersion.h"
#include "update/InstallationId.h"
#include "update/ReleaseLine.h"
#include "common/ServerSettings.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "service/KARVOService.h"
#include "service/Supervision.h"
#include "service/UpdateCheck.h"
#include "service/UpdateSignature.h"

namespace {

// Names the numeric states a service manager reports; an unlisted value is shown as its number,
// e.g. 9 gives "state 9".
std::string StateName(uint32_t state) {
  switch (state) {
    case 1: return "stopped";
    case 2: return "start pending";
    case 3: return "stop pending";
    case 4: return "running";
    case 5: return "continue pending";
    case 6: return "pause pending";
    case 7: return "paused";
    default: return "state " + std::to_string(state);
  }
}

// Seconds of a record's time; false when it has none.
bool Seconds(const std::string& text, int64_t& seconds) { return !text.empty() && plat::ParseUtc(text, seconds); }

// The program of a service's command line: up to its closing quote, or
// unquoted up to the end of ".exe" (a path with blanks may stand unquoted).
std::string ProgramOfCommandLine(const std::string& commandLine) {
  // With a leading quote the program is everything up to the next quote, e.g. "C:\A B\s.exe" /RUN
  // gives C:\A B\s.exe.
  if (!commandLine.empty() && commandLine[0] == '"') return commandLine.substr(1, commandLine.find('"', 1) - 1);
  // The search is made on an upper-cased copy so that .exe matches in any case; the copy keeps the
  // same length, so the found index cuts the original at the same place.
  const size_t exe = plat::UpperAscii(commandLine).find(".EXE");
  // A command line without .exe is taken whole as the program.
  return exe == std::string::npos ? commandLine : commandLine.substr(0, exe + 4);
}

}  // namespace

// Empty when the manager cannot give the command line; both callers treat empty as unknown, not as
// a different program.
std::string RegisteredProgram(plat::IServiceHandle& service) {
  std::string commandLine;
  return service.QueryProgram(commandLine) ? ProgramOfCommandLine(commandLine) : std::string();
}

// Equal comparison keys settle it at once; otherwise a file-identity check catches two spellings
// of the same file.
bool SameProgram(const std::string& registered, const std::string& program) {
  return plat::PathCompareKey(registered) == plat::PathCompareKey(program) || plat::SameFile(registered, program);
}

// Returns this suite's service only when it is running and registered to this very program.
// Otherwise it returns null and puts into refusal a message naming the cause and the command to
// fix it. what names what the caller wanted, and command is the switch to repeat against the other
// program. status holds the queried state once the query succeeds.
std::unique_ptr<plat::IServiceHandle> OpenRunningService(plat::IServiceManager& manager, const std::string& what,
                                                         const std::string& command, plat::TServiceStatus& status,
                                                         std::string& refusal) {
  const std::string name = kServiceName;
  std::unique_ptr<plat::IServiceManagerConnection> connection = manager.OpenManager();
  // A failed manager connection and a missing service give the same refusal, because either can
  // come from a prompt without administrator rights.
  std::unique_ptr<plat::IServiceHandle> service = connection ? connection->OpenServiceByName(name) : nullptr;
  if (!service) {
    refusal = "The service " + name +
              " cannot be reached: it is not installed (KARVOService.exe /INSTALL), or this prompt is not an "
              "administrator's.";
    return nullptr;
  }
  // A failed status query counts as not running.
  if (!service->QueryStatus(status) || status.CurrentState != plat::kServiceRunning) {
    refusal = "The service is not running: no " + what + ". Start it: sc start " + name;
    return nullptr;
  }
  const std::string registered = RegisteredProgram(*service);
  // An unreadable registration does not refuse: only a known, different program does.
  if (!registered.empty() && !SameProgram(registered, plat::ProgramFile())) {
    refusal = "The service runs " + registered + ", not this program: ask it with \"" + registered + "\" " + command +
              ", or make this folder the service's: \"" + plat::ProgramFile() + "\" /INSTALL";
    return nullptr;
  }
  return service;
}

namespace {

// Fills the service fields of status. ServiceState stays "unknown" when the manager cannot be
// opened or the status query fails, and becomes "not installed" when the service is missing.
// Program must already be set, since ProgramIsThis compares against it.
void ReadService(TSuiteStatus& status, plat::IServiceManager& manager) {
  status.ServiceState = "unknown";
  std::unique_ptr<plat::IServiceManagerConnection> connection = manager.OpenManager();
  if (!connection) return;
  std::unique_ptr<plat::IServiceHandle> service = connection->OpenServiceByName(kServiceName);
  if (!service) {
    status.ServiceState = "not installed";
    return;
  }
  status.RegisteredProgram = RegisteredProgram(*service);
  // An unknown registered program counts as this one, so a command line that cannot be read
  // reports no mismatch.
  status.ProgramIsThis = status.RegisteredProgram.empty() || SameProgram(status.RegisteredProgram, status.Program);
  plat::TServiceStatus s;
  if (!service->QueryStatus(s)) return;
  status.ServiceState = StateName(s.CurrentState);
  // A manager may still say running for a process that has ended.
  if (s.CurrentState != plat::kServiceStopped && s.ProcessId != 0 && !manager.ProcessRunning(s.ProcessId)) {
    status.ServiceState = "stopped (its process ended)";
    return;
  }
  // A stopped service, like one whose process ended, leaves ProcessId unset; ReadSuiteStatus takes
  // a zero ProcessId as its cue to read when the service stopped.
  if (s.CurrentState == plat::kServiceStopped) return;
  status.ProcessId = s.ProcessId;
  const std::string image = plat::ProcessImagePath(s.ProcessId);
  // An image path that cannot be read leaves the version empty, which both renderers show as
  // missing.
  if (!image.empty()) status.ProcessVersion = GetFileVersionString(image);
}

// Lists the .exe and .dll files of the program folder, then of the plug-in subfolder. Names are
// sorted within each folder after both patterns, so the two kinds interleave alphabetically. Each
// path is stored relative to the program folder, so a plug-in file carries the plug-in folder name
// and delimiter in front.
void ReadFiles(TSuiteStatus& status, const std::string& programFolder) {
  for (const std::string& sub : {std::string(), std::string(kPluginFolderName) + plat::PathDelim}) {
    std::vector<std::string> names;
    for (const char* pattern : {"*.exe", "*.dll"})
      for (const plat::TDirEntry& e : plat::ListFolder(programFolder + sub, pattern))
        if (!e.IsDirectory) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      status.Files.push_back({sub + name, GetFileVersionString(programFolder + sub + name)});
  }
}

// Plural(1, "hour") gives "1 hour", Plural(3, "hour") gives "3 hours", and 0 takes the plural too.
std::string Plural(int64_t n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); }

// Why a service that does not run is so, with what to do.
std::string NotRunning(const TSuiteStatus& status) {
  const std::string start = std::string("start it: sc start ") + kServiceName;
  // These branches match the exact strings ReadService writes into ServiceState.
  if (status.ServiceState == "not installed")
    return "The service is not running (not installed): register it from this folder: \"" + status.Program +
           "\" /INSTALL, then " + start;
  if (status.ServiceState == "unknown")
    return "The service is not running (unknown: the service manager cannot be asked): run this as an administrator";
  std::string text = "The service is not running (" + status.ServiceState;
  // StoppedSince is set only for this folder's own stopped service. StopSeen tells a recorded stop
  // apart from a process that ended after its last record was written.
  if (!status.StoppedSince.empty())
    text += status.StopSeen ? " since " + status.StoppedSince
                            : ", without a stop after its last record at " + status.StoppedSince;
  return text + "): " + start + "; Logs\\Service\\ says why it " +
         (status.StopSeen ? "stopped" : "ended (also the event log)");
}

// Turns the gathered fields into problems in a fixed order, each with its level and advice. It
// reads nothing outside status and now.
void Judge(TSuiteStatus& status, int64_t now) {
  auto problem = [&](TStatusLevel level, const std::string& text) { status.Problems.push_back({level, text}); };
  const bool paused = status.ServiceState == "paused";
  // A paused service counts as running for every later check and only adds its own warning.
  const bool running = status.ServiceState == "running" || paused;
  if (!running) problem(StatusFailing, NotRunning(status));
  if (!status.ProgramIsThis)
    problem(StatusFailing, "The service runs another program: " + status.RegisteredProgram + ", not this one (" +
                               status.Program + "); make this folder the service's: \"" + status.Program +
                               "\" /INSTALL, then sc stop " + kServiceName + " and sc start " + kServiceName +
                               "; or ask that program: \"" + status.RegisteredProgram + "\" /STATUS");
  // The limit is in MiB and FreeBytes is in bytes, hence the scaling; a limit of 100 MiB warns
  // below 104857600 bytes. An unknown free space never warns.
  if (status.FreeSpaceKnown && status.FreeBytes < kUpdateMinFreeMiB * 1024 * 1024)
    problem(StatusWarning, "Only " + std::to_string(status.FreeBytes / (1024 * 1024)) + " MiB free on the drive of " +
                               plat::ExtractFilePath(status.Program) + ": updates leave " +
                               std::to_string(kUpdateMinFreeMiB) +
                               " MiB free and are not downloaded, and the logs and records need room; free space "
                               "on that drive");
  if (paused)
    problem(StatusWarning, "The service is paused: continue it (services console, or sc continue " +
                               std::string(kServiceName) + "); its watchdog still counts");

  const std::string check = "; check the free space on the disk and the permissions of the folder";
  // Record write failures count as failing whatever state the service is in.
  if (!status.HostRecordFailure.empty()) problem(StatusFailing, "The service " + status.HostRecordFailure + check);
  if (!status.BackupRecordFailure.empty())
    problem(StatusFailing, "The backup plug-in " + status.BackupRecordFailure + check);

  // Null when the host record lists no backup plug-in; the plug-in loop below uses this pointer to
  // skip the backup's own entry.
  const TPluginRecord* backup = status.Host.Find(kBackupPluginFile);
  const std::string restart =
      std::string("restart the service: sc stop ") + kServiceName + ", then sc start " + kServiceName;
  // Another folder's service writes no record here: only this folder's own is judged by it.
  if (running && status.ProgramIsThis) {
    // A host record with another process ID is not from the current process. When the record could
    // not be written at all, that failure was already reported above, so it is not reported twice.
    if (status.Host.ProcessId != status.ProcessId) {
      if (status.HostRecordFailure.empty())
        problem(StatusFailing,
                "The running service has not written its status record: it does so as it starts; if this stays, "
                "Logs\\Service\\ says why");
    } else if (!backup) {
      problem(StatusFailing, std::string("The backup plug-in is not loaded: ") + kBackupPluginFile + ": put sdll\\" +
                                 kBackupPluginFile + " back (install the release again), then " + restart);
    } else if (backup->State != plugin_state::Running) {
      // A held-back plug-in gets the reset hint; any other state that is not running gets the log
      // and restart hint.
      problem(StatusFailing,
              "The backup plug-in is " + backup->State +
                  (backup->Reason.empty() ? std::string() : ": " + backup->Reason) + "; " +
                  (backup->State == plugin_state::HeldBack
                       ? std::string("it is tried again then, or lift the hold now: KARVOService.exe /RESET ") +
                             kBackupPluginFile
                       : "Logs\\Service\\ says why; " + restart));
    }
  }
  // Other plug-ins kept from running: a quarantine is a warning at least.
  for (const TPluginRecord& p : status.Host.Plugins) {
    // Only quarantined plug-ins other than the backup warn here; the backup's states were judged
    // above.
    if (&p == backup || p.State != plugin_state::Quarantined) continue;
    int64_t at = 0;
    // Without a readable quarantine time the "until" part is left out; a quarantine at 10:00 with
    // kQuarantineSeconds of 3600 reads "until 11:00".
    const std::string until =
        Seconds(p.QuarantinedAt, at) ? ", until " + plat::FormatUtc(at + kQuarantineSeconds) : std::string();
    problem(StatusWarning, "The plug-in " + p.File + " is quarantined (" + p.Reason + until +
                               "); lift it with KARVOService.exe /RESET " + p.File);
  }

  // The backup watchdog's judgement, from the records themselves.
  bool future = false;
  // A negative since means there is no time to count from, and the alert stays off; future is set
  // when the last success lies after now.
  const int64_t since = BackupQuietSince(status.Host, status.Backup, now, &future);
  if (future)
    problem(StatusWarning, "The last successful backup is dated in the future (" + status.Backup.LastSuccess +
                               "): it counts as none; check the machine's clock");
  // AlertHours of zero turns the watchdog off. With 24 alert hours and a last success 30.5 hours
  // ago the alert is raised, and integer division reports 30 hours.
  status.WatchdogAlert =
      status.AlertHours != 0 && since >= 0 && now - since >= static_cast<int64_t>(status.AlertHours) * 3600;
  if (status.WatchdogAlert)
    problem(StatusFailing, "No successful backup for " + Plural((now - since) / 3600, "hour") +
                               " (the watchdog alerts after " + Plural(status.AlertHours, "hour") +
                               "); the last run's result is below, and Logs\\Backup\\ has every run");

  // A failure with the same time as the last run is that run's own failure.
  if (!status.Backup.LastFailure.empty() && status.Backup.LastFailure == status.Backup.LastRun)
    problem(StatusWarning, "The last backup run failed: " + status.Backup.LastResult + "; Logs\\Backup\\ has the run");
  // ReadSuiteStatus has already dropped stale blocked records, so any Object left here was
  // reported recently.
  if (!status.Blocked.Object.empty())
    problem(StatusFailing, "Updates blocked: the restarter object " + status.Blocked.Object +
                               " is held by a user who is neither SYSTEM nor an administrator (since " +
                               status.Blocked.Since + "); end the program that holds it, or restart the machine");
  if (status.Host.LastCheckFailed)
    problem(StatusWarning,
            "The last update check failed: " + status.Host.LastCheckResult +
                (status.Host.LastCheckAdvice.empty() ? std::string() : "; " + status.Host.LastCheckAdvice));
  // Falls back to the service's start time when no check is recorded, so a running service that
  // never checked is also judged stale once kCheckStaleSeconds pass.
  int64_t checked = 0;
  if (running && (Seconds(status.Host.LastCheck, checked) || Seconds(status.Host.Started, checked)) &&
      now - checked > kCheckStaleSeconds)
    problem(StatusWarning, "No update check for " + std::to_string((now - checked) / 3600) +
                               " hours: check now with KARVOService.exe /CHECK; Logs\\Service\\ says why the "
                               "hourly check did not run");

  // The update road's protective states, with what to do about them.
  const TUpdateBackOff& b = status.BackOff;
  // Failures is non-zero only when ReadSuiteStatus found a back-off still in effect at now.
  if (b.Failures != 0) {
    const char* advice =
        b.Cause == TBackOffCause::FileNotMoved
            ? "close the program that holds the file, or wait: it is tried again then"
        : b.Cause == TBackOffCause::StagedChanged
            ? "nothing to do: it is downloaded again and tried then; if this repeats, look for a program that changes "
              "the files in the folder update (an antivirus)"
            : "wait: it is tried again then";
    problem(StatusWarning, "Update backed off until " + plat::FormatUtc(b.NextTry) + ": " +
                               (b.File.empty() ? std::string() : b.File + ": ") + b.Reason + " (failure " +
                               std::to_string(b.Failures) + " in a row); " + advice);
  }
  // A login error is reported only when Denied is not set.
  if (!status.DbLogin.Error.empty() && !status.DbLogin.Denied) problem(StatusFailing, status.DbLogin.Error);
  // While the service runs, the mark is only not yet cleared.
  if (!running && !status.StoppedForUpdateSince.empty())
    problem(StatusFailing, "The service was stopped by an update since " + status.StoppedForUpdateSince +
                               " and not started again; the recovery task starts it within " +
                               std::to_string(kRecoveryTaskMinutes) + " minutes, or start it now: sc start " +
                               kServiceName);
}

}  // namespace

// The worst level among all problems, StatusHealthy when there are none; the numeric order of the
// levels decides which is worst.
TStatusLevel TSuiteStatus::Level() const {
  TStatusLevel level = StatusHealthy;
  for (const TStatusProblem& p : Problems) level = std::max(level, p.Level);
  return level;
}

// Clearing first lets a status be judged again, for instance at another now, without doubling its
// problems.
void JudgeSuiteStatus(TSuiteStatus& status, int64_t now) {
  status.Problems.clear();
  Judge(status, now);
}

// Reads every part of the status for the given folder, then judges it at now. Program is set
// before ReadService, which compares against it. ReadService runs before the stop-time block,
// which needs its ProcessId and ServiceState.
TSuiteStatus ReadSuiteStatus(const std::string& programFolder, plat::IServiceManager& manager, int64_t now) {
  TSuiteStatus status;
  status.Program = programFolder + plat::ExtractFileName(plat::ProgramFile());
  ReadService(status, manager);
  ReadFiles(status, programFolder);
  status.Host = ReadHostRecord(programFolder);
  // Only for this folder's own service, known to be installed and without a live process: the host
  // record's stop time when it has one, otherwise the time it was last written.
  if (status.ProgramIsThis && status.ProcessId == 0 && status.ServiceState != "not installed" &&
      status.ServiceState != "unknown") {
    status.StopSeen = !status.Host.Stopped.empty();
    status.StoppedSince = status.StopSeen ? status.Host.Stopped : status.Host.Written;
  }
  status.FreeSpaceKnown = plat::DiskFreeBytes(programFolder, status.FreeBytes);
  status.LastUpdate = ReadUpdateRecord(programFolder);
  int64_t heldFrom = 0;
  // Held only while the roll-out start time lies after now; a past or unreadable time means the
  // release already reaches this installation.
  status.Held = Seconds(status.Host.HeldFrom, heldFrom) && heldFrom > now;
  status.Backup = ReadBackupRecord(programFolder);
  status.AlertHours = ReadAlertHours();
  status.HostRecordFailure = HostRecordWriteFailure(programFolder);
  status.BackupRecordFailure = BackupRecordWriteFailure(programFolder);
  status.UpdateServer = UpdateServerBase();
  // A key whose fingerprint cannot be computed still gets an entry, so the count matches the
  // pinned keys.
  for (const std::string& key : PinnedUpdateKeys()) {
    const std::string fingerprint = plat::PublicKeyFingerprint(key);
    status.KeyFingerprints.push_back(fingerprint.empty() ? "(unreadable key)" : fingerprint);
  }
  const TRootSet root = RootSetInForce();
  for (const TTrustKey& key : root.Keys) status.RootFingerprints.push_back(key.Fingerprint);
  status.RootThreshold = root.Threshold;
  status.RootVersion = root.Version;
  status.ReleaseSerial = HighestAcceptedReleaseSerial();
  // Only read: the service makes the identifier at its first start.
  if (!plat::ReadMachineValue(InstallationIdValue, status.Installation)) status.Installation.clear();
  status.SwapPending = UpdateSwapUnderWay(programFolder);
  status.RolledBack = ReadRolledBack(programFolder);
  // Whoever meets the object reports it again within the hour: a record
  // nobody renewed for longer than checks may be stale is over.
  int64_t reported = 0;
  // A blocked record is dropped when it is absent, its report time does not parse, or it was not
  // renewed within kCheckStaleSeconds. That leaves an empty Object, which judges and renders as
  // nothing blocked.
  if (!ReadUpdatesBlocked(programFolder, status.Blocked) || !plat::ParseUtc(status.Blocked.Reported, reported) ||
      now - reported > kCheckStaleSeconds)
    status.Blocked = TUpdatesBlocked();
  TUpdateBackOff backOff;
  if (ReadUpdateBackOff(programFolder, backOff) && backOff.InEffect(now)) status.BackOff = backOff;
  std::string mark;
  if (plat::ReadMachineValue(kStoppedForUpdateValue, mark)) {
    // "stopped for an update since <time>"
    const size_t since = mark.rfind("since ");
    status.StoppedForUpdateSince = since == std::string::npos ? mark : mark.substr(since + 6);
    if (status.StoppedForUpdateSince.empty()) status.StoppedForUpdateSince = "an unknown time";
  }
  status.DbLogin = CurrentDbLogin();
  // The password is cleared before judging and rendering, so neither output can carry it.
  status.DbLogin.Password.clear();
  JudgeSuiteStatus(status, now);
  return status;
}

namespace {

// Any level other than failing and warning prints as ok.
const char* LevelName(TStatusLevel level) {
  return level == StatusFailing ? "failing" : level == StatusWarning ? "warning" : "ok";
}

// A dash stands for a missing value in the text form; the JSON form uses null instead.
std::string OrNone(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

// Renders the judged status as plain text: health and problems first, then one section per area,
// each value on a "label: value" line.
std::string StatusText(const TSuiteStatus& s) {
  std::string out;
  auto line = [&](const std::string& label, const std::string& value) { out += label + ": " + value + "\n"; };
  line("Health", std::string(LevelName(s.Level())) + " (exit code " + std::to_string(s.Level()) + ")");
  for (const TStatusProblem& p : s.Problems) out += std::string("  ") + LevelName(p.Level) + ": " + p.Text + "\n";
  out += "\nService\n";
  // The same StopSeen split as NotRunning: "since" for a recorded stop, "its last record" when the
  // process ended without one.
  line("  State", s.ServiceState + (s.StoppedSince.empty() ? std::string()
                                    : s.StopSeen           ? " since " + s.StoppedSince
                                                           : ", its last record " + s.StoppedSince));
  line("  Program", OrNone(s.RegisteredProgram) + (s.ProgramIsThis ? "" : " (not this program: " + s.Program + ")"));
  // ProcessId is zero for a stopped or unreachable service, so the line is left out then.
  if (s.ProcessId) line("  Process", std::to_string(s.ProcessId) + ", version " + OrNone(s.ProcessVersion));
  line("  Started", OrNone(s.Host.Started));
  line("  Free on its drive", s.FreeSpaceKnown ? std::to_string(s.FreeBytes / (1024 * 1024)) + " MiB" : "unknown");
  out += "\nInstalled files\n";
  for (const TInstalledFile& f : s.Files) line("  " + f.Path, f.Version.empty() ? "no version" : f.Version);
  out += "\nPlug-ins\n";
  if (s.Host.Plugins.empty()) out += "  none recorded\n";
  for (const TPluginRecord& p : s.Host.Plugins)
    line("  " + p.File, p.State + (p.Version.empty() ? "" : ", version " + p.Version) +
                            (p.Reason.empty() ? "" : ", " + p.Reason) +
                            (p.Reported.empty() ? "" : ", since " + p.Reported));
  out += "\nBackup\n";
  line("  Last success", OrNone(s.Backup.LastSuccess));
  line("  Last failure", OrNone(s.Backup.LastFailure));
  line("  Last run", OrNone(s.Backup.LastRun) + (s.Backup.LastResult.empty() ? "" : ": " + s.Backup.LastResult));
  line("  Watchdog",
       (s.AlertHours == 0 ? std::string("off") : "after " + std::to_string(s.AlertHours) + " hours") +
           (s.WatchdogAlert ? ", ALERT" + (s.Host.LastAlert.empty() ? std::string() : " raised " + s.Host.LastAlert)
                            : ", no alert"));
  out += "\nDatabase\n";
  line("  Login", DescribeDbLogin(s.DbLogin));
  out += "\nUpdate\n";
  line("  Server", s.UpdateServer);
  line("  Pinned keys", s.KeyFingerprints.empty() ? "none" : std::to_string(s.KeyFingerprints.size()));
  for (const std::string& k : s.KeyFingerprints) line("    SHA-256", k);
  if (!s.RootFingerprints.empty()) {
    line("  Root keys", std::to_string(s.RootFingerprints.size()) + ", " + std::to_string(s.RootThreshold) +
                            " to sign, root set " + std::to_string(s.RootVersion));
    for (const std::string& k : s.RootFingerprints) line("    SHA-256", k);
  }
  line("  Last check", s.Host.LastCheck.empty() ? "-" : s.Host.LastCheck + ": " + s.Host.LastCheckResult);
  if (s.Host.LastCheckFailed && !s.Host.LastCheckAdvice.empty()) line("    What to do", s.Host.LastCheckAdvice);
  if (!s.Host.FailingSince.empty()) line("  Failing since", s.Host.FailingSince);
  if (s.Held)
    line("  Held by the roll-out", (s.Host.HeldRelease.empty() ? "a release" : "release " + s.Host.HeldRelease) +
                                       ", reaches this installation from " + s.Host.HeldFrom);
  const TUpdateRecord& u = s.LastUpdate;
  line("  Last update", u.LastRun.empty()
                            ? "-"
                            : u.LastRun + " " + u.LastResult + (u.LastFiles.empty() ? "" : ": " + u.LastFiles) +
                                  (u.LastReason.empty() ? "" : ": " + u.LastReason));
  // The last installing run is shown separately only when the last run did not itself install.
  if (!u.LastInstalled.empty() && u.LastResult != update_result::Installed)
    line("  Last installed", u.LastInstalled + ": " + u.LastInstalledFiles);
  line("  Highest accepted release serial", OrNone(s.ReleaseSerial));
  line("  Installation", OrNone(s.Installation));
  line("  Swap under way", s.SwapPending ? "yes, the new files are not proven yet" : "no");
  line("  Blocked by", s.Blocked.Object.empty() ? "nothing" : s.Blocked.Object + ", since " + s.Blocked.Since);
  line("  Backed off", s.BackOff.Failures == 0 ? std::string("no")
                                               : "until " + plat::FormatUtc(s.BackOff.NextTry) + ", failure " +
                                                     std::to_string(s.BackOff.Failures) + " in a row" +
                                                     (s.BackOff.File.empty() ? std::string() : ", " + s.BackOff.File));
  if (!s.StoppedForUpdateSince.empty()) line("  Stopped for an update since", s.StoppedForUpdateSince);
  line("  Rolled back", s.RolledBack.empty() ? "none" : std::to_string(s.RolledBack.size()));
  // One line per rolled-back file, with its path, version and MD5 separated by blanks.
  for (const TRolledBackFile& f : s.RolledBack) out += "    " + f.Path + " " + f.Version + " " + f.Md5 + "\n";
  return out;
}

namespace {

std::string Json(const std::string& text) {
  static const char* const hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      // The high and low nibble give the two hex digits: 0x1f gives 1 and f.
      out += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A time or a text that may be missing: null then.
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }
std::string JsonBool(bool b) { return b ? "true" : "false"; }

// Members joined into an object or an array.
std::string Joined(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + close;
}
// Only the key is escaped; callers pass a value that is already JSON.
std::string Member(const char* key, const std::string& value) { return Json(key) + ":" + value; }

}  // namespace

// Renders the judged status as one JSON object followed by a newline. Missing texts become null
// rather than empty strings, and each value is built bottom-up from Member and Joined.
std::string StatusJson(const TSuiteStatus& s) {
  std::vector<std::string> problems, files, plugins, keys, rolledBack;
  for (const TStatusProblem& p : s.Problems)
    problems.push_back(Joined({Member("level", Json(LevelName(p.Level))), Member("text", Json(p.Text))}, '{', '}'));
  for (const TInstalledFile& f : s.Files)
    files.push_back(Joined({Member("path", Json(f.Path)), Member("version", JsonOrNull(f.Version))}, '{', '}'));
  // heldUntil is filled only for a held-back plug-in, and crashesLastHour is the count of crash
  // entries in the record.
  for (const TPluginRecord& p : s.Host.Plugins)
    plugins.push_back(
        Joined({Member("file", Json(p.File)), Member("version", JsonOrNull(p.Version)), Member("state", Json(p.State)),
                Member("reason", JsonOrNull(p.Reason)), Member("since", JsonOrNull(p.Reported)),
                Member("crashesLastHour", std::to_string(p.Crashes.size())),
                Member("heldUntil", JsonOrNull(p.State == plugin_state::HeldBack ? p.HeldUntil : std::string()))},
               '{', '}'));
  for (const std::string& k : s.KeyFingerprints) keys.push_back(Json(k));
  std::vector<std::string> roots;
  for (const std::string& k : s.RootFingerprints) roots.push_back(Json(k));
  for (const TRolledBackFile& f : s.RolledBack)
    rolledBack.push_back(Joined(
        {Member("path", Json(f.Path)), Member("version", Json(f.Version)), Member("md5", Json(f.Md5))}, '{', '}'));

  // stoppedSince and lastRecord split StoppedSince by StopSeen, so at most one of them is
  // non-null.
  const std::string service =
      Joined({Member("name", Json(kServiceName)), Member("state", Json(s.ServiceState)),
              Member("processId", s.ProcessId ? std::to_string(s.ProcessId) : "null"),
              Member("version", JsonOrNull(s.ProcessVersion)), Member("started", JsonOrNull(s.Host.Started)),
              Member("recordFailure", JsonOrNull(s.HostRecordFailure)),
              Member("program", JsonOrNull(s.RegisteredProgram)), Member("programIsThis", JsonBool(s.ProgramIsThis)),
              Member("stoppedSince", JsonOrNull(s.StopSeen ? s.StoppedSince : std::string())),
              Member("lastRecord", JsonOrNull(s.StopSeen ? std::string() : s.StoppedSince)),
              Member("folderFreeMiB", s.FreeSpaceKnown ? std::to_string(s.FreeBytes / (1024 * 1024)) : "null")},
             '{', '}');
  const TUpdateRecord& u = s.LastUpdate;
  const std::string lastUpdate =
      u.LastRun.empty() ? "null"
                        : Joined({Member("time", Json(u.LastRun)), Member("result", Json(u.LastResult)),
                                  Member("files", JsonOrNull(u.LastFiles)), Member("reason", JsonOrNull(u.LastReason))},
                                 '{', '}');
  const std::string lastInstalled =
      u.LastInstalled.empty()
          ? "null"
          : Joined({Member("time", Json(u.LastInstalled)), Member("files", JsonOrNull(u.LastInstalledFiles))}, '{',
                   '}');
  const std::string watchdog = Joined(
      {Member("alertHours", std::to_string(s.AlertHours)), Member("alertRaised", JsonBool(s.WatchdogAlert)),
       Member("recordFailure", JsonOrNull(s.BackupRecordFailure)), Member("lastAlert", JsonOrNull(s.Host.LastAlert))},
      '{', '}');
  const std::string backup =
      Joined({Member("lastSuccess", JsonOrNull(s.Backup.LastSuccess)),
              Member("lastFailure", JsonOrNull(s.Backup.LastFailure)), Member("lastRun", JsonOrNull(s.Backup.LastRun)),
              Member("lastResult", JsonOrNull(s.Backup.LastResult)), Member("watchdog", watchdog)},
             '{', '}');
  const TUpdateBackOff& b = s.BackOff;
  const std::string backOff =
      b.Failures == 0
          ? "null"
          : Joined({Member("file", JsonOrNull(b.File)), Member("reason", Json(b.Reason)),
                    Member("cause", Json(BackOffCauseName(b.Cause))), Member("failures", std::to_string(b.Failures)),
                    Member("nextTry", Json(plat::FormatUtc(b.NextTry)))},
                   '{', '}');
  // keysPinned is true when either pinned keys or root keys exist.
  const std::string update =
      Joined({Member("server", Json(s.UpdateServer)),
              Member("keysPinned", JsonBool(!s.KeyFingerprints.empty() || !roots.empty())),
              Member("keyFingerprints", Joined(keys, '[', ']')),
              Member("rootFingerprints", Joined(roots, '[', ']')),
              Member("rootThreshold", std::to_string(s.RootThreshold)),
              Member("rootVersion", std::to_string(s.RootVersion)),
              Member("lastCheck", JsonOrNull(s.Host.LastCheck)),
              Member("lastCheckResult", JsonOrNull(s.Host.LastCheckResult)),
              Member("lastCheckFailed", JsonBool(s.Host.LastCheckFailed)),
              Member("lastCheckAdvice", JsonOrNull(s.Host.LastCheckFailed ? s.Host.LastCheckAdvice : std::string())),
              Member("heldRelease", s.Held ? Json(s.Host.HeldRelease) : "null"),
              Member("heldFrom", JsonOrNull(s.Held ? s.Host.HeldFrom : std::string())),
              Member("lastUpdate", lastUpdate),
              Member("lastInstalled", lastInstalled),
              Member("failingSince", JsonOrNull(s.Host.FailingSince)),
              Member("highestReleaseSerial", JsonOrNull(s.ReleaseSerial)),
              Member("installationId", JsonOrNull(s.Installation)),
              Member("swapPending", JsonBool(s.SwapPending)),
              Member("blockedBy", JsonOrNull(s.Blocked.Object)),
              Member("blockedSince", JsonOrNull(s.Blocked.Since)),
              Member("rolledBack", Joined(rolledBack, '[', ']')),
              Member("backOff", backOff),
              Member("stoppedForUpdateSince", JsonOrNull(s.StoppedForUpdateSince))},
             '{', '}');
  // The login's name and where it comes from; never its password.
  const bool loginKnown = !s.DbLogin.Denied && !s.DbLogin.Name.empty();
  // A denied login gives null for name, source and error alike.
  const std::string database =
      Joined({Member("login", loginKnown ? Json(s.DbLogin.Name) : "null"),
              Member("loginSource", s.DbLogin.Denied ? "null" : Json(DbLoginSourceName(s.DbLogin.Source))),
              Member("loginError", JsonOrNull(s.DbLogin.Denied ? std::string() : s.DbLogin.Error))},
             '{', '}');
  // exitCode repeats the health level as a number, the same value the text form shows as its exit
  // code.
  return Joined({Member("formatVersion", std::to_string(kStatusJsonFormat)),
                 Member("health", Json(LevelName(s.Level()))), Member("exitCode", std::to_string(s.Level())),
                 Member("problems", Joined(problems, '[', ']')), Member("service", service),
                 Member("files", Joined(files, '[', ']')), Member("plugins", Joined(plugins, '[', ']')),
                 Member("backup", backup), Member("database", database), Member("update", update)},
                '{', '}') +
         "\n";
}
