#pragma once
// The backup plug-in: every five minutes (every minute while the server cannot
// be reached) it runs the main database's "PRunBackup" and writes what the
// procedure reports to its own trace log, Logs\Backup\ beside the host program.
#include <cstdint>
#include <functional>
#include <string>

#include "common/BackupNow.h"
#include "common/Database.h"
#include "platform/Sync.h"

// Cycle periods: while the server answers, and after a failed connection test
// or a "PRunBackup" that ran out of its time.
constexpr uint32_t NormalInterval = 300000;
constexpr uint32_t RetryInterval = 60000;

// "PRunBackup" has [Backup] ProcedureMinutes (common/BackupNow.h), read every
// cycle. A call that runs out of it is cancelled on the server and is a
// failed run.

// The host program's file name without extension, followed by " (Backup)":
// the prefix of the load messages and the application name on the server.
const std::string& BackupAppName();

// The library's load and unload: trace folder, level and the two messages.
// Neither throws.
void BackupLoaded() noexcept;
void BackupUnloaded() noexcept;

// The time limits a cycle gives the database, in seconds: the version query's,
// and how long one minute of [Backup] ProcedureMinutes lasts. The plug-in
// uses the defaults; tests shorten them.
struct TBackupLimits {
  int VersionQuerySeconds = kVersionQuerySeconds;
  int SecondsPerProcedureMinute = 60;
};

// The body of _Execute: cycles until the stop event is seen set when a cycle's
// wait begins or during the wait. backupNow, when Valid(), is the host's
// request for a run at once: set during the wait, or during a cycle, it ends
// the wait, is reset and the next cycle runs at once, counted in the record
// as a requested run; the stop wins over it. Only waits on the stop event,
// and only resets backupNow. Never throws. afterCycle, when given, is called
// at the end of each cycle's work, before its connection closes.
void RunBackupCycles(const plat::TEvent& stopEvent, const plat::TEvent& backupNow,
                     const std::function<void()>& afterCycle = nullptr,
                     const TBackupLimits& limits = TBackupLimits()) noexcept;

// The host's backup-now event, when the host made one; not Valid() otherwise.
plat::TEvent OpenBackupNowEvent() noexcept;
