#pragma once
// "KARVOService.exe /BACKUP": has the running service's backup plug-in run a
// cycle at once (control 129, common/BackupNow.h) and waits for that run in
// the plug-in's record. Reads the records and the SCM, writes nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace plat {
class IServiceManager;
}

// Exit codes: 0 the run did not fail (a backup reported successful, or the
// procedure reported no failure), 1 the run failed (its reason printed), 2
// the run could not be asked for (service or backup plug-in not running, no
// rights) or no outcome came in time.
// Waits at most twice [Backup] ProcedureMinutes and 5 minutes: a cycle under
// way, then the requested one. print gets the text, a line at a time (a line
// when the request is sent, then the outcome). programFolder ends in a
// separator.
int RunBackupNow(plat::IServiceManager& manager, const std::string& programFolder,
                 const std::function<void(const std::string&)>& print);
