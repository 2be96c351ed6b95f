/*
 * Defines the backup-now event name and reads [Backup] ProcedureMinutes, falling back to
 * DefaultProcedureMinutes.
 */
#include "common/BackupNow.h"

#include "common/ServerSettings.h"

const char* const kBackupNowEventName = "KARVOBackupNow";

int32_t ReadProcedureMinutes() { return ReadServerIniNumber("Backup", "ProcedureMinutes", DefaultProcedureMinutes); }
