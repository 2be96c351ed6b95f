#pragma once
// What "KARVOService.exe /STATUS" shows: the service as the SCM has it, the
// installed files with their versions, the status records of the host and the
// backup plug-in, the backup watchdog and the self-update, with a verdict.
// Read-only: nothing here writes a file, a trace line or an event. Any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/DbLogin.h"
#include "update/RolledBack.h"
#include "common/StatusRecord.h"
#include "update/UpdatesBlocked.h"

namespace plat {
class IServiceHandle;
class IServiceManager;
struct TServiceStatus;
}  // namespace plat

// The version of the JSON form; it grows only by new keys until it changes.
constexpr int kStatusJsonFormat = 1;

// Levels of the verdict, which are the exit codes of /STATUS.
enum TStatusLevel : int { StatusHealthy = 0, StatusWarning = 1, StatusFailing = 2 };

// Update checks older than this (counted from the service's start when none
// ended yet) are stale.
constexpr int64_t kCheckStaleSeconds = 3 * 3600;

struct TStatusProblem {
  TStatusLevel Level = StatusWarning;
  std::string Text;
};

struct TInstalledFile {
  std::string Path;  // relative to the program folder
  std::string Version;
};

struct TSuiteStatus {
  // The service in the SCM: "not installed", "unknown" when the SCM cannot be
  // asked, else its state ("running", "stopped", "paused", ...).
  std::string ServiceState;
  uint32_t ProcessId = 0;      // the running service process, 0 when none
  std::string ProcessVersion;  // that process's program file's version
  // The program of this folder, and the one the SCM starts for the service
  // ("" when not known); ProgramIsThis is false when they differ.
  std::string Program;
  std::string RegisteredProgram;
  bool ProgramIsThis = true;
  // A service that does not run: when it stopped (StopSeen), or else the
  // time of its run's last record (it ended without a stop); "" when unknown.
  std::string StoppedSince;
  bool StopSeen = false;
  // Free space on the program folder's drive; FreeSpaceKnown false when it cannot be asked.
  bool FreeSpaceKnown = false;
  uint64_t FreeBytes = 0;
  std::vector<TInstalledFile> Files;
  THostRecord Host;
  TBackupRecord Backup;
  int32_t AlertHours = 0;  // the watchdog's setting, 0 off
  // No success for AlertHours, judged from the records at once (as the watchdog judges).
  bool WatchdogAlert = false;
  // "cannot write <path>: <reason>" of the record the service, or the backup
  // plug-in, last failed to write; "" when none.
  std::string HostRecordFailure;
  std::string BackupRecordFailure;
  std::string UpdateServer;
  std::vector<std::string> KeyFingerprints;   // SHA-256 of each pinned release key
  std::vector<std::string> RootFingerprints;  // SHA-256 of each root key of the set in force
  int32_t RootThreshold = 0;                  // how many of them sign; 0: no root keys
  int64_t RootVersion = 0;                    // the root set in force: 1 built in, higher followed
  std::string ReleaseSerial;                  // the highest accepted release serial, "" when none
  std::string Installation;                   // the installation identifier, "" before the first start
  bool SwapPending = false;                   // a swap whose new files are not proven yet
  std::vector<TRolledBackFile> RolledBack;
  // What the restarter last did with an update, and the last one it installed.
  TUpdateRecord LastUpdate;
  // A release the phased roll-out holds back from this installation, while it
  // does (Host.HeldRelease may be empty for a configuration without a serial).
  bool Held = false;
  // A restarter object another user holds; Object "" when updates are not blocked.
  TUpdatesBlocked Blocked;
  // The update the restarter backed off, while that holds (Failures is 0 when none).
  TUpdateBackOff BackOff;
  // The update road's mark that it stopped the service: the time it says, ""
  // when there is no mark.
  std::string StoppedForUpdateSince;
  // The database login in force (CurrentDbLogin), its password cleared.
  TDbLogin DbLogin;
  std::vector<TStatusProblem> Problems;

  // The worst level among the problems.
  TStatusLevel Level() const;
};

// Reads everything for the program folder (ending in a separator) at the UTC
// time now, and judges it.
TSuiteStatus ReadSuiteStatus(const std::string& programFolder, plat::IServiceManager& manager, int64_t now);
// The problems of what was read, each with what to do, at the UTC time now
// (ReadSuiteStatus's last step; Problems is filled anew).
void JudgeSuiteStatus(TSuiteStatus& status, int64_t now);

// The program the SCM starts for the service (the path of its command line),
// "" when it cannot be read.
std::string RegisteredProgram(plat::IServiceHandle& service);
// Whether a registered program is this program: the same path as the file
// system compares them, or another spelling of the same file (a short name, a
// doubled separator). A program that is not there is not this one.
bool SameProgram(const std::string& registered, const std::string& program);

// The service this program answers for, running, to send it a control that
// asks for what ("update check", "backup run") on behalf of command ("/CHECK",
// "/BACKUP"), with its status. nullptr, with what to tell the administrator in
// refusal, when it cannot be reached, is not running, or was registered with
// another folder's program (whose records this program would never see).
std::unique_ptr<plat::IServiceHandle> OpenRunningService(plat::IServiceManager& manager, const std::string& what,
                                                         const std::string& command, plat::TServiceStatus& status,
                                                         std::string& refusal);

// The text for a person, and one JSON object for a monitoring system.
std::string StatusText(const TSuiteStatus& status);
std::string StatusJson(const TSuiteStatus& status);
