#pragma once
// The service host's watch over its plug-ins, kept in the host record
// (Logs\Service\status.ini, see common/StatusRecord.h):
// - each plug-in's state as its thread moves on (loading, running, returned,
//   failed to load and why), with a trace line and an event for what went wrong;
// - crashes: a run that ended without a stop counts as a crash of the plug-in
//   whose thread crashed (the crash record the dying process leaves names it),
//   or, when nothing names one, of every plug-in that was running; after 3
//   crashes within an hour a plug-in is quarantined (not loaded) until its
//   file changes;
// - the backup watchdog, which reads the backup plug-in's record, so neither a
//   hung procedure nor a plug-in that does not run can silence it: when no run
//   succeeded for [Backup] AlertHours hours of server.ini (default 26, 0 off),
//   counted from the last success on disk or, before any, from the first run
//   the host recorded, "KARVO Backup thread: No successful backup for <n>
//   hours" goes to Logs\Backup\ with event 2002, again every AlertHours
//   hours; a later success brings event 2003.
// Any thread; one object per service run.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/StatusRecord.h"
#include "trace/XYTrace.h"

constexpr int32_t kDefaultAlertHours = 26;
// server.ini [Backup] AlertHours: how long without a successful backup the
// watchdog waits before it raises its alert (0: never).
int32_t ReadAlertHours();
// Crashes within this many seconds that quarantine a plug-in.
constexpr int64_t kCrashWindowSeconds = 3600;
constexpr size_t kCrashesToQuarantine = 3;
// Update checks failing this long without a break are reported.
constexpr int64_t kChecksFailingAlertSeconds = 24 * 3600;

class TSupervisor {
 public:
  // programFolder ends in a separator.
  explicit TSupervisor(std::string programFolder);

  // The start of a run: takes over the record of the run before it and
  // counts its crash, if it ended without a stop.
  void BeginRun(uint32_t processId);
  // Whether the plug-in at path may be loaded; a quarantined one whose file
  // is unchanged is refused (trace line and event). A changed file lifts the
  // quarantine.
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
  // An update check ended: its time and outcome go into the record. When
  // checks have failed without a break for a day, "Update checks have failed
  // for <n> hours: <outcome>" is traced with event 1102, once per such spell.
  void UpdateChecked(bool failed, const std::string& outcome);

  // The crash record's path: the dying process writes the plug-in's name there.
  static std::string CrashRecordPath(const std::string& programFolder);

 private:
  void Set(const std::string& path, const char* state, const std::string& reason);
  void Save();

  std::mutex FLock;
  std::string FFolder;
  THostRecord FRecord;
  XYTraceHelper FBackupTrace;  // the watchdog writes into the backup plug-in's log
};

// For the crash handler: the plug-in whose _Execute runs on this thread.
void SetThreadPlugin(const std::string* fileName);
// Called once when the process crashes: names the crashing thread's plug-in
// (if any) in the crash record of the folder given.
void SetCrashRecordFolder(const std::string& programFolder);
void RecordCrash() noexcept;
