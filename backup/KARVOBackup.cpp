#include "backup/KARVOBackup.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "backup/BackupMonitor.h"
#include "backup/BackupResult.h"
#include "common/ConnectionFailure.h"
#include "common/Database.h"
#include "common/FileVersion.h"
#include "common/ServerSettings.h"
#include "common/StatusRecord.h"
#include "common/ProgramLayout.h"
#include "platform/Clock.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "trace/XYTrace.h"

namespace {

uint32_t CurrentInterval = NormalInterval;
bool DebugLog = false;

const std::string kThreadPrefix = "KARVO Backup thread: ";

// [Backup] ProcedureMinutes of server.ini in seconds.
int ProcedureSeconds(const TBackupLimits& limits) {
  const int64_t minutes = ReadProcedureMinutes();
  return static_cast<int>(
      std::min<int64_t>(minutes * limits.SecondsPerProcedureMinute, std::numeric_limits<int>::max()));
}

// One run of _Execute: the work connection and the prepared call live as long
// as the run and are reused by every cycle.
class TBackupRun {
 public:
  explicit TBackupRun(const TBackupLimits& limits)
      : FLimits(limits), FConnection(CreateDbConnection(std::string())), FProcedure(*FConnection, "PRunBackup", true) {}

  // Steps of one cycle up to the wait; errors are written, never raised.
  // requested: the host asked for this run at once.
  void Cycle(bool requested) {
    FOutcome = TOutcome();
    FOutcome.Requested = requested;
    if (requested) WriteTrace(TraceProgress, "Backup run requested");
    try {
      Work();
    } catch (const std::exception& e) {
      WriteTrace(TraceError, kThreadPrefix + e.what());
      Failed(kThreadPrefix + e.what());
    } catch (...) {
      WriteTrace(TraceError, kThreadPrefix + "Unknown error");
      Failed(kThreadPrefix + "Unknown error");
    }
    try {
      if (FConnection->Connected()) FConnection->Close();
    } catch (...) {
    }
    try {
      Record();
    } catch (...) {
    }
  }

  std::string LastAddress;
  std::string LastLogin;  // as DescribeDbLogin gave it, traced when it changes
  bool ReportConnection = true;
  std::function<void()> AfterCycle;

 private:
  void Work() {
    const std::string address = ReadServerSettings(&DebugLog);
    if (address != LastAddress) {
      WriteTrace(TraceError, "SQL Server address changed: " + address);
      LastAddress = address;
      ReportConnection = true;
    }
    // The login of every cycle's connections: one that cannot be used fails
    // the run visibly; no other login stands in for it.
    const TDbLogin login = CurrentDbLogin();
    const std::string describedLogin = DescribeDbLogin(login);
    if (describedLogin != LastLogin) {
      WriteTrace(TraceError, "Database login: " + describedLogin);
      LastLogin = describedLogin;
    }
    if (!login.Error.empty()) {
      WriteTrace(TraceError, login.Error);
      Failed(login.Error);
      FMonitor.LoginFailed(login.Error);
      ReportConnection = true;
      CurrentInterval = RetryInterval;
      return;
    }
    TConnectionFailure failure;
    if (!TestServerConnection(address, login, BackupAppName(), &failure)) {
      const std::string text = ConnectionFailedText(address, failure);
      WriteTrace(TraceError, text);
      Failed(text);
      FMonitor.ConnectionFailed(address);
      ReportConnection = true;
      CurrentInterval = RetryInterval;
      return;
    }
    if (ReportConnection) {
      WriteTrace(TraceError, "Connection successful (" + address + ")");
      ReportConnection = false;
    }
    FMonitor.ConnectionWorked(address);
    CurrentInterval = NormalInterval;
    ConfigureDbConnection(*FConnection);  // read afresh, like the test's
    FConnection->SetConnectionString(LoginConnectionString(address, login, BackupAppName(), kMainDatabase));
    std::string version;
    try {
      version = GetDatabaseVersion(FConnection.get(), nullptr, FLimits.VersionQuerySeconds);
    } catch (const plat::TDbException& e) {
      // A version query that failed or ran out of its time is a failed run,
      // tried again on the short period like a connection that failed.
      const std::string text = kThreadPrefix + e.what();
      WriteTrace(TraceError, text);
      FMonitor.ProcedureFailed(text);
      Failed(text);
      CurrentInterval = RetryInterval;
      return;
    }
    if (!IsDatabaseVersionAtLeast(version, kBackupMinimumDbVersion)) {
      WriteTrace(TraceError, kThreadPrefix + "Fendra version error (" + address + ")");
      Failed(kThreadPrefix + "Fendra version error (" + address + ")");
      return;
    }
    FProcedure.SetCommandTimeout(ProcedureSeconds(FLimits));
    const std::string error = ExecuteStoredProcedure(FProcedure);
    if (!error.empty()) {
      WriteTrace(TraceError, error);
      FMonitor.ProcedureFailed(error);
      Failed(error);
      // A call that never ended (a lock wait, say) is tried again on the short period.
      if (FProcedure.TimedOut()) CurrentInterval = RetryInterval;
    } else {
      const std::string text = FormatBackupResult(FProcedure.ReturnValue(), FProcedure.Message(), DebugLog);
      if (!text.empty()) WriteTrace(TraceError, text);
      const TBackupMonitor::TOutcome outcome = FMonitor.BackupResult(text);
      // The record keeps the whole result, also where the trace shows nothing.
      FOutcome.Result = FormatBackupResult(FProcedure.ReturnValue(), FProcedure.Message(), true);
      FOutcome.Succeeded = outcome.Succeeded;
      FOutcome.Failed = outcome.Failed;
    }
    if (AfterCycle) AfterCycle();
  }

  void Failed(const std::string& text) {
    FOutcome.Failed = true;
    FOutcome.Result = text;
  }

  // The run's end in the plug-in's record, for the host's watchdog, the
  // restarter and the status command.
  void Record() {
    const std::string now = plat::FormatUtc(plat::Clock().UtcSeconds());
    FRecord.LastRun = now;
    std::string result = FOutcome.Result;
    while (!result.empty() && (result[0] == '\r' || result[0] == '\n' || result[0] == '\t')) result.erase(0, 1);
    FRecord.LastResult = result;
    if (FOutcome.Succeeded) FRecord.LastSuccess = now;
    if (FOutcome.Failed) FRecord.LastFailure = now;
    if (FOutcome.Requested) ++FRecord.RequestedRuns;
    if (!WriteBackupRecord(plat::ProgramFolder(), FRecord))
      WriteTrace(TraceError, kThreadPrefix + "Could not write " + BackupRecordPath(plat::ProgramFolder()));
  }

  struct TOutcome {
    std::string Result;
    bool Succeeded = false;
    bool Failed = false;
    bool Requested = false;
  };

  const TBackupLimits FLimits;
  std::unique_ptr<plat::TDbConnection> FConnection;
  plat::TDbStoredProc FProcedure;
  TBackupMonitor FMonitor;
  TOutcome FOutcome;
  TBackupRecord FRecord = ReadBackupRecord(plat::ProgramFolder());
};

}  // namespace

const std::string& BackupAppName() {
  static const std::string name = plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), "") + " (Backup)";
  return name;
}

void BackupLoaded() noexcept {
  try {
    const std::string host = plat::ProgramFolder();
    const std::string folder = LogFolder(host, "Backup");
    if (!plat::DirectoryExists(folder)) plat::ForceDirectories(folder);
    SetTraceFolder(folder);
    SetTraceLevel(TraceProgress);
    // The version of the installed plug-in file, whatever name this copy was loaded under.
    const std::string version = GetFileVersionString(host + kPluginFolderName + plat::PathDelim + "KARVOBackup.dll");
    WriteTrace(TraceProgress, BackupAppName() + " loaded (Ver: " + version + ")");
  } catch (...) {
  }
}

void BackupUnloaded() noexcept {
  try {
    WriteTrace(TraceProgress, BackupAppName() + " unloaded");
  } catch (...) {
  }
}

plat::TEvent OpenBackupNowEvent() noexcept {
  try {
    return plat::TEvent::Open(kBackupNowEventName);
  } catch (...) {
    return plat::TEvent();
  }
}

void RunBackupCycles(const plat::TEvent& stopEvent, const plat::TEvent& backupNow,
                     const std::function<void()>& afterCycle, const TBackupLimits& limits) noexcept {
  try {
    plat::TComInit com;
    TBackupRun run(limits);
    run.AfterCycle = afterCycle;
    run.LastAddress = ReadServerSettings(&DebugLog);
    WriteTrace(TraceError, "SQL Server address: " + run.LastAddress);
    const plat::TAnyEvent stopOrNow(stopEvent, backupNow);
    bool stop = false, requested = false;
    while (!stop) {
      // The period is measured on the monotonic clock: a change of the wall
      // clock, or midnight, neither shortens nor stretches it.
      const uint64_t start = plat::Clock().MonotonicMs();
      run.Cycle(requested);
      requested = false;
      const uint64_t spent = plat::Clock().MonotonicMs() - start;
      const uint32_t wait = spent >= CurrentInterval ? 0 : static_cast<uint32_t>(CurrentInterval - spent);
      switch (stopOrNow.WaitFor(wait)) {
        case plat::TWaitResult::Signalled:
          // Only the plug-in resets the request; the host never resets the stop.
          stop = stopEvent.IsSet();
          requested = !stop && backupNow.Reset();
          break;
        case plat::TWaitResult::TimedOut: break;
        case plat::TWaitResult::Failed:
          // A broken event must not make the cycles run back to back: the
          // wait is taken in full, and the backups go on.
          WriteTrace(TraceError, kThreadPrefix + "Waiting on the stop event failed");
          plat::Clock().Sleep(wait);
          break;
      }
    }
  } catch (const std::exception& e) {
    WriteTrace(TraceError, kThreadPrefix + e.what());
  } catch (...) {
    WriteTrace(TraceError, kThreadPrefix + "Unknown error");
  }
}
