#pragma once
// The service host's watch over its plug-ins, kept in the host record
// (Logs\Service\status.ini, see common/StatusRecord.h):
// - each plug-in's state as its thread moves on (loading, running, returned,
//   failed to load and why), with a trace line and an event for what went wrong;
// - crashes: only a crash the dying process names (its crash record) counts,
//   against that plug-in's file (its digest): another file, a roll-back's
//   among them, starts with a clean count. A run that ended without a stop
//   and names nothing is traced and reported once and counts for no plug-in.
//   After 3 crashes within an hour a plug-in is quarantined (not loaded) for
//   24 hours, until its file changes or until /RESET; the backup plug-in is
//   never quarantined but held back and tried again after 10 minutes, then
//   20, 40, ... at most every 6 hours, until it runs an hour without a crash;
// - the backup watchdog, which reads the backup plug-in's record, so neither a
//   hung procedure nor a plug-in that does not run can silence it: when no run
//   succeeded for [Backup] AlertHours hours of server.ini (default 26, 0 off),
//   counted from the last success on disk (one dated in the future counts as
//   none) or, before any, from the first run the host recorded, "KARVO Backup
//   thread: No successful backup for <n> hours" goes to Logs\Backup\ with
//   event 2002, again every AlertHours hours; a later success brings event 2003;
// - a record that could not be written is written again every minute.
// Any thread; one object per service run.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/StatusRecord.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"

constexpr int32_t kDefaultAlertHours = 26;
// server.ini [Backup] AlertHours: how long without a successful backup the
// watchdog waits before it raises its alert (0: never).
int32_t ReadAlertHours();
// Crashes within this many seconds that quarantine a plug-in (hold the backup plug-in back).
constexpr int64_t kCrashWindowSeconds = 3600;
constexpr size_t kCrashesToQuarantine = 3;
// How long a quarantine lasts before the plug-in is tried once more.
constexpr int64_t kQuarantineSeconds = 24 * 3600;
// The backup plug-in's holds: the first, doubled with each further one, at most the longest.
constexpr int64_t kFirstHoldSeconds = 600;
constexpr int64_t kLongestHoldSeconds = 6 * 3600;
// The length of the hold that follows holds earlier holds in a row.
int64_t HoldSeconds(uint32_t earlierHolds);

// Where the watchdog counts from, in UTC seconds: the last success of the
// backup record, or, without one, the host's first start (or this run's
// start); -1 when there is nothing to count from. A time later than now
// counts as none; successInFuture (when given) then says so for the success.
int64_t BackupQuietSince(const THostRecord& host, const TBackupRecord& backup, int64_t now,
                         bool* successInFuture = nullptr);
// Update checks failing this long without a break are reported.
constexpr int64_t kChecksFailingAlertSeconds = 24 * 3600;

class TSupervisor {
 public:
  // programFolder ends in a separator.
  explicit TSupervisor(std::string programFolder);

  // The start of a run: takes over the record of the run before it and
  // counts its crash, if it ended without a stop.
  void BeginRun(uint32_t processId);
  // Whether the plug-in at path may be loaded now. A plug-in with 3 crashes
  // of its file within the hour is refused: quarantined, or, the backup
  // plug-in, held back (trace line and event). A quarantine ends after 24
  // hours or with a changed file, a hold at its next try. A refused plug-in
  // is kept for DueStarts.
  bool MayStart(const std::string& path);
  void Loading(const std::string& path);
  void Running(const std::string& path);
  // Not started (cannot be loaded, no _Execute, no event or thread): why.
  void NotStarted(const std::string& path, const std::string& reason);
  // _Execute returned: before its stop event was set, or because of it.
  void Ended(const std::string& path, bool stopSet);
  // The run ends through a stop: the record says so, so the next run does
  // not count a crash.
  void EndRun();
  // Once a minute: the backup watchdog.
  void CheckWatchdog();
  // Once a minute: writes the record again when its last write failed,
  // lifts what /RESET asked for, ends a back-off that is over, and gives the
  // paths of the refused plug-ins that may start now (a hold or quarantine
  // ended, a reset), for the host to start.
  std::vector<std::string> DueStarts();
  // An update check ended: its time and outcome go into the record. When
  // checks have failed without a break for a day, "Update checks have failed
  // for <n> hours: <outcome>" is traced with event 1102, once per such spell.
  void UpdateChecked(const TUpdateCheckOutcome& outcome);
  void UpdateChecked(bool failed, const std::string& outcome) { UpdateChecked(TUpdateCheckOutcome{failed, outcome}); }

  // The crash record's path: the dying process writes the plug-in's name there.
  static std::string CrashRecordPath(const std::string& programFolder);

 private:
  void Set(const std::string& path, const char* state, const std::string& reason);
  void Save();
  void Lift(TPluginRecord& p, const std::string& why);
  bool MayStartBackup(TPluginRecord& p, int64_t now);
  bool MayStartOther(TPluginRecord& p, const std::string& digest, int64_t now);
  void ApplyResets();

  std::mutex FLock;
  std::string FFolder;
  THostRecord FRecord;
  XYTraceHelper FBackupTrace;                   // the watchdog writes into the backup plug-in's log
  std::map<std::string, std::string> FRefused;  // the refused plug-ins: upper-case file name -> path
  bool FUnsaved = false;                        // the record's last write failed
  std::string FFutureSuccess;                   // the success in the future traced last
};

// /RESET: asks the service of the program folder to lift the plug-in's
// quarantine or hold and clear its crash count, at its next minute or start.
// Noted among the machine values, which only an administrator may write;
// false when it cannot be noted.
bool RequestPluginReset(const std::string& programFolder, const std::string& file);

// For the crash handler: the plug-in whose _Execute runs on this thread.
void SetThreadPlugin(const std::string* fileName);
// Called once when the process crashes: names the crashing thread's plug-in
// (if any) in the crash record of the folder given.
void SetCrashRecordFolder(const std::string& programFolder);
void RecordCrash() noexcept;
