#pragma once
// What the service host and the backup plug-in keep on disk about their runs,
// so that the restarter, the host's watchdog and an administrator can tell
// whether backups run, across restarts and updates.
//
// Logs\Service\status.ini, written by the service host only:
//   [Service]  ProcessId, Started, FirstStart, Stopped, LastAlert, Written
//   [Plugin:<file name>]  Version, State, Reason, Reported, Md5, Crashes, CrashesMd5,
//                         QuarantinedMd5, QuarantinedAt, Holds, HeldUntil
//   [Update]  LastCheck, LastCheckResult, LastCheckFailed, LastCheckAdvice, LastCheckStaged, Checks,
//             FailingSince, FailingReported, HeldRelease, HeldFrom
// Logs\Backup\state.ini, written by the backup plug-in only:
//   [Backup]  LastSuccess, LastFailure, LastRun, LastResult, RequestedRuns
// Logs\Restarter\state.ini, written by the restarter only:
//   [Update]  Runs, LastRun, LastResult, LastFiles, LastReason, LastInstalled, LastInstalledFiles
//
// Times are UTC, "yyyy-mm-ddThh:mm:ssZ". Each file is replaced as a whole (a
// new file beside it, flushed, renamed over it), so a reader sees the old or
// the new record, never a part. Text is UTF-8 with a byte-order mark; a value
// keeps its line breaks as "\r" and "\n" (and "\" as "\\"). Any thread may
// read; each file has one writer at a time (its program's own lock). Readers
// share the file for reading, writing and deleting, so a reader never keeps
// the writer from replacing it. Keys a version does not know are ignored, and
// a missing key reads as empty: older records read as they are.
//
// A record that cannot be written is noted among the machine values
// (platform/Registry.h) as "cannot write <path>: <reason>", until a write of
// that record succeeds; the backup plug-in's unsaved record is kept there too,
// so the watchdog still sees its runs.
#include <cstdint>
#include <string>
#include <vector>

// The backup plug-in's file name in sdll\.
extern const char* const kBackupPluginFile;  // "KARVOBackup.dll"

// Plug-in states as the host records them.
namespace plugin_state {
extern const char* const Loading;      // its thread is loading it
extern const char* const Running;      // _Execute was called and has not returned
extern const char* const Returned;     // _Execute returned before its stop event was set
extern const char* const Failed;       // not started: Reason says why
extern const char* const Quarantined;  // not loaded after repeated crashes, for a day or until its file changes
extern const char* const HeldBack;     // the backup plug-in after repeated crashes: tried again at HeldUntil
extern const char* const Stopped;      // ended by the host's stop
}  // namespace plugin_state

struct TPluginRecord {
  std::string File;  // the file name in sdll\, as found
  std::string Version;
  std::string State;
  std::string Reason;
  std::string Reported;          // when the state was last written
  std::string Md5;               // the digest of the file as the last run loaded it
  std::vector<int64_t> Crashes;  // UTC seconds of the crashes of the last hour
  std::string CrashesMd5;        // the digest of the file those crashes count against
  std::string QuarantinedMd5;    // the digest of the file that was quarantined
  std::string QuarantinedAt;     // when it was quarantined
  uint32_t Holds = 0;            // the backup plug-in's holds in a row (its back-off)
  std::string HeldUntil;         // when the last hold ends: its next try
};

struct THostRecord {
  uint32_t ProcessId = 0;  // of the run that wrote it
  std::string Started;     // when that run began
  std::string FirstStart;  // the first run this record saw: the watchdog counts from it before any success
  std::string Stopped;     // set when that run ended through a stop; empty while it runs or after a crash
  std::string LastAlert;   // the watchdog's last alert
  std::string Written;     // when the record was last written
  std::vector<TPluginRecord> Plugins;
  // The update timer's last check: when it ended, what it found, whether it
  // failed; since when checks fail without a break, and when that was reported.
  std::string LastCheck;
  std::string LastCheckResult;
  bool LastCheckFailed = false;
  std::string LastCheckAdvice;   // what to do about a failed check
  bool LastCheckStaged = false;  // files were staged and handed to the restarter
  uint32_t Checks = 0;  // how many checks the record has seen: a new one is told from the last
  std::string FailingSince;
  std::string FailingReported;
  // A release the phased roll-out holds back from this installation, and
  // from when it applies here; "" when the last check saw none.
  std::string HeldRelease;
  std::string HeldFrom;

  // The plug-in's record (file names compared without case), or nullptr.
  TPluginRecord* Find(const std::string& file);
  const TPluginRecord* Find(const std::string& file) const;
  // The plug-in's record, added when missing.
  TPluginRecord& Get(const std::string& file);
};

struct TBackupRecord {
  std::string LastSuccess;  // the last run whose result reported a successful backup
  std::string LastFailure;  // the last run that failed (no connection, an error, a failing result)
  std::string LastRun;      // the end of the last run, whatever its result
  std::string LastResult;   // the decoded result, or the error, of the last run
  uint32_t RequestedRuns = 0;  // the runs the host asked for at once (/BACKUP), counted with their run
};

// What the restarter did with the updates handed to it: its last run's
// result, and the last update it installed.
namespace update_result {
extern const char* const Installed;     // "installed": kept after the health window
extern const char* const RolledBack;    // "rolled back": the new version did not run; not offered again
extern const char* const BackedOff;     // "backed off": could not be installed; tried again later
extern const char* const NotInstalled;  // "not installed": nothing was swapped (the service did not stop, blocked)
}  // namespace update_result

struct TUpdateRecord {
  uint32_t Runs = 0;          // how many results the record has seen: a new one is told from the last
  std::string LastRun;        // when the last result was recorded
  std::string LastResult;     // one of update_result
  std::string LastFiles;      // "<path> <old> -> <new>, ..." (UpdatedFilesText)
  std::string LastReason;     // why it was not installed
  std::string LastInstalled;  // when an update was last installed
  std::string LastInstalledFiles;
};

// Paths of the three records for a program folder (ending in a separator).
std::string HostRecordPath(const std::string& programFolder);
std::string BackupRecordPath(const std::string& programFolder);
std::string UpdateRecordPath(const std::string& programFolder);

// Reading never fails: a missing or damaged file gives an empty record. The
// backup record is the plug-in's unsaved one where that is newer (its runs
// while the file could not be written).
THostRecord ReadHostRecord(const std::string& programFolder);
TBackupRecord ReadBackupRecord(const std::string& programFolder);
// False when the record could not be written; the old one then stays, and
// failure (when given) receives "cannot write <path>: <reason>".
bool WriteHostRecord(const std::string& programFolder, const THostRecord& record, std::string* failure = nullptr);
bool WriteBackupRecord(const std::string& programFolder, const TBackupRecord& record, std::string* failure = nullptr);

// The restarter's record: reading never fails (empty when missing); a result
// is added with its time (files as UpdatedFilesText gives them); false when
// the record could not be written.
TUpdateRecord ReadUpdateRecord(const std::string& programFolder);
bool RecordUpdateResult(const std::string& programFolder, const std::string& result, const std::string& files,
                        const std::string& reason);

// Why the last write of the record failed ("cannot write <path>: <reason>"),
// or "" when it succeeded (or no failure is noted for that folder).
std::string HostRecordWriteFailure(const std::string& programFolder);
std::string BackupRecordWriteFailure(const std::string& programFolder);

// The health of a new version after an update. Healthy when the service
// process processId wrote the host record, every plug-in in runningBefore
// runs again, and, when the backup plug-in is among them, it has finished a
// run since that process started (whatever the run's result: the database's
// answers are not the update's doing). Failed (with the reason) as soon as one
// of those plug-ins did not start or ended; Pending while neither is known.
// With no plug-in running before, there is nothing to wait for: Healthy.
enum class TUpdateHealth { Pending, Healthy, Failed };
TUpdateHealth UpdateHealth(const std::string& programFolder, const std::vector<std::string>& runningBefore,
                           uint32_t processId, std::string& reason);

// The plug-ins that run now, as the restarter notes them before it stops the
// service. Without a host record (a version that kept none) none are known.
std::vector<std::string> RunningPlugins(const std::string& programFolder);
