#pragma once
// A backup run asked for at once (KARVOService.exe /BACKUP). The service's
// control 129 sets a named event that the service creates for each run of
// the host; the backup plug-in waits on it beside its stop event, runs a
// cycle at once when it is set, and counts the run in its record
// (TBackupRecord::RequestedRuns), which the command waits for. How long
// "PRunBackup" may take bounds that wait.
#include <cstdint>

// Manual-reset, in the service's own namespace; on Windows only SYSTEM and
// Administrators may open it.
extern const char* const kBackupNowEventName;  // "KARVOBackupNow"

// The time "PRunBackup" has when server.ini has no [Backup] ProcedureMinutes
// (or no number, or one below 1).
constexpr int32_t DefaultProcedureMinutes = 120;
// [Backup] ProcedureMinutes of server.ini, read afresh.
int32_t ReadProcedureMinutes();
