/*
 * Parses the program's arguments into one command and runs the administrator's commands; each
 * writes its text to the console and returns the exit code. /CHECK notes the host record's Checks
 * counter and the update record's Runs counter before it sends the check-now control, so any
 * change seen afterwards belongs to this request. It then polls the host record until Checks
 * moves. A check that staged files passes to WaitForUpdate. That loop polls until the restarter's
 * Runs counter moves, the same service process records a later failed check, or a deadline built
 * from the restarter's settings passes.
 */
#include "service/AdminCommands.h"

#include <memory>

#include "common/FileVersion.h"
#include "update/RestarterSettings.h"
#include "update/RolledBack.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "service/AdminBackup.h"
#include "service/AdminConnection.h"
#include "service/AdminStatus.h"
#include "service/KARVOService.h"
#include "service/SetLogin.h"
#include "service/Supervision.h"

namespace {

// Returns the exit code it is given, so each caller prints and returns in one statement.
int Print(const std::string& text, int exitCode) {
  plat::WriteConsoleText(text);
  return exitCode;
}

int ShowStatus(bool json, plat::IServiceManager& manager) {
  const TSuiteStatus status = ReadSuiteStatus(plat::ProgramFolder(), manager, plat::Clock().UtcSeconds());
  // The verdict's Level is the exit code: 0 healthy, 1 warning, 2 failing, as the usage text says.
  return Print(json ? StatusJson(status) : StatusText(status), status.Level());
}

// What the restarter did with the staged update, as /CHECK ends with it; a
// check that failed for part of its offer fails however the rest went.
int UpdateOutcome(const TUpdateRecord& u, const std::string& folder, bool checkFailed) {
  const std::string files = u.LastFiles.empty() ? std::string() : ": " + u.LastFiles;
  if (u.LastResult == update_result::Installed)
    return Print("Installed at " + u.LastRun + files + "\n", checkFailed ? CheckFailed : CheckDone);
  std::string next = "KARVOService.exe /STATUS shows what to do";
  if (u.LastResult == update_result::RolledBack) {
    next =
        "the previous version runs again, and these files are not offered to this installation again: tell "
        "whoever publishes the releases";
  } else if (u.LastResult == update_result::BackedOff) {
    TUpdateBackOff backOff;
    if (ReadUpdateBackOff(folder, backOff))
      next = "it is tried again from " + plat::FormatUtc(backOff.NextTry) + "; " + next;
  }
  // Any result other than Installed or RolledBack prints as "Not installed", and every result that
  // is not Installed exits CheckFailed.
  const std::string what = u.LastResult == update_result::RolledBack ? "Rolled back" : "Not installed";
  return Print(
      what + " at " + u.LastRun + files + (u.LastReason.empty() ? "" : ": " + u.LastReason) + "\n" + next + ".\n",
      CheckFailed);
}

// After a check that staged files: the restarter stops the service, installs
// them, starts it and watches it for its health window, then keeps or rolls
// back; or no restarter takes them over, which the service's run that
// staged them records as a later check.
int WaitForUpdate(const std::string& folder, const THostRecord& staged, uint32_t runsBefore) {
  const TRestarterSettings settings = ReadRestarterSettings();
  // Worked example: with settings summing to 420 seconds plus the 300-second margin, the wait is
  // 720 seconds, the figure the /CHECK test expects.
  const uint32_t seconds =
      settings.StopWaitSeconds + settings.SelfTestSeconds + settings.HealthSeconds + kHandOffMarginSeconds;
  plat::WriteConsoleText("Update check at " + staged.LastCheck + (staged.LastCheckFailed ? " failed: " : ": ") +
                         staged.LastCheckResult +
                         (staged.LastCheckFailed ? "\nWhat to do: " + staged.LastCheckAdvice : std::string()) +
                         "\nWaiting for the restarter to install what was staged and watch the service for " +
                         std::to_string(settings.HealthSeconds) + " seconds...\n");
  const uint64_t deadline = plat::Clock().MonotonicMs() + seconds * 1000ull;
  while (plat::Clock().MonotonicMs() < deadline) {
    const TUpdateRecord update = ReadUpdateRecord(folder);
    // runsBefore was read before the check was requested, so only a result the restarter records
    // afterwards counts.
    if (update.Runs != runsBefore) return UpdateOutcome(update, folder, staged.LastCheckFailed);
    const THostRecord host = ReadHostRecord(folder);
    // The same process with a newer, failed check means the service run that staged the files
    // recorded that they were not taken over; a record from a restarted process does not match.
    if (host.ProcessId == staged.ProcessId && host.Checks != staged.Checks && host.LastCheckFailed)
      return Print("Not installed: " + host.LastCheckResult + "; " + host.LastCheckAdvice + "\n", CheckFailed);
    plat::Clock().Sleep(1000);
  }
  // A timeout exits CheckNotAsked, since no outcome was seen.
  return Print("No outcome of the update within " + std::to_string(seconds) +
                   " seconds: Logs\\Restarter\\ says how far it got, KARVOService.exe /STATUS how things are.\n",
               CheckNotAsked);
}

int CheckNow(plat::IServiceManager& manager) {
  plat::TServiceStatus status;
  std::string refusal;
  const std::unique_ptr<plat::IServiceHandle> service =
      OpenRunningService(manager, "update check", "/CHECK", status, refusal);
  if (!service) return Print(refusal + "\n", CheckNotAsked);
  const std::string folder = plat::ProgramFolder();
  // Both counters are read before the control, so a check or update finished earlier cannot be
  // taken for this one.
  const uint32_t checksBefore = ReadHostRecord(folder).Checks;
  const uint32_t runsBefore = ReadUpdateRecord(folder).Runs;
  if (!service->SendControl(ServiceControlCheckNow))
    return Print("The service did not take the request for an update check: run this as an administrator.\n",
                 CheckNotAsked);
  plat::WriteConsoleText("Update check requested, waiting for its outcome...\n");
  // 1800 seconds; the timeout text divides this by 60 and says 30 minutes.
  const uint64_t deadline = plat::Clock().MonotonicMs() + CheckWaitSeconds * 1000ull;
  while (plat::Clock().MonotonicMs() < deadline) {
    const THostRecord record = ReadHostRecord(folder);
    if (record.Checks != checksBefore) {
      const std::string at = "Update check at " + record.LastCheck;
      // Staged is tested first: a check that staged files but failed for others still waits for
      // the restarter and hands its failure on.
      if (record.LastCheckStaged) return WaitForUpdate(folder, record, runsBefore);
      if (record.LastCheckFailed)
        return Print(at + " failed: " + record.LastCheckResult +
                         (record.LastCheckAdvice.empty() ? std::string() : "\nWhat to do: " + record.LastCheckAdvice) +
                         "\n",
                     CheckFailed);
      // A non-empty HeldFrom means the phased roll-out holds a release back, which exits
      // CheckHeld.
      if (!record.HeldFrom.empty())
        return Print(at + ": " + record.LastCheckResult + "; nothing to do here until then.\n", CheckHeld);
      // A check that did not look (an update under way, updates blocked, the service stopping) decided nothing.
      if (record.LastCheckResult != "No updates found")
        return Print(at + ": " + record.LastCheckResult +
                         "\nNothing was decided: KARVOService.exe /STATUS shows why; ask again once that is over.\n",
                     CheckNotAsked);
      return Print(at + ": " + record.LastCheckResult + "\nNothing to do.\n", CheckDone);
    }
    // A failed status query counts the same as a stopped service.
    if (!service->QueryStatus(status) || status.CurrentState == plat::kServiceStopped)
      return Print("The service stopped before the check ended: Logs\\Service\\ says why.\n", CheckNotAsked);
    plat::Clock().Sleep(500);
  }
  return Print("No outcome within " + std::to_string(CheckWaitSeconds / 60) +
                   " minutes: Logs\\Service\\ says how far the check got.\n",
               CheckNotAsked);
}

int ResetPlugin(const std::string& plugin) {
  // ExtractFileName reduces a path such as sdll\Reports.dll to Reports.dll, the name the reset is
  // noted for.
  const std::string file = plat::ExtractFileName(plugin);
  if (!RequestPluginReset(plat::ProgramFolder(), file))
    return Print("The reset of " + file + " cannot be noted: run it as an administrator.\n", 2);
  return Print("The service lifts the quarantine or hold of " + file +
                   " and clears its crash count within a minute (at its next start when it is stopped).\n",
               0);
}

}  // namespace

// Each switch only sets a flag in the loop; the rules on combinations and the choice of command
// come after it, so argument order matters only for the values that /RESET and /SETLOGIN take.
TProgramArguments ParseProgramArguments(const std::vector<std::string>& args) {
  bool status = false, check = false, backup = false, test = false, reset = false, help = false, json = false,
       framework = false;
  bool setLogin = false, loginGiven = false;
  TProgramArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters or without a leading / or - gives an empty word,
    // which matches no switch, so "/" and "status" both end as Unknown.
    const std::string word = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') ? plat::UpperAscii(arg.substr(1)) : "";
    if (word == "RESET") {
      reset = true;
      // The next argument is taken as the plug-in only when it is neither empty nor a switch;
      // otherwise Plugin stays empty and the check after the loop rejects the command.
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '/' && args[i + 1][0] != '-')
        out.Plugin = args[++i];
    } else if (word == "SETLOGIN") {
      setLogin = true;
      if (i + 1 < args.size() && !args[i + 1].empty()) {
        const std::string& next = args[i + 1];
        const bool isSwitch = next[0] == '/' || next[0] == '-';
        // A plain next argument is the login, and /BUILTIN in any case gives an empty login; any
        // other switch is left for the loop, and loginGiven stays false.
        if (!isSwitch || plat::UpperAscii(next.substr(1)) == "BUILTIN") {
          loginGiven = true;
          out.Login = isSwitch ? std::string() : next;
          ++i;
        }
      }
    } else if (word == "INSTALL" || word == "UNINSTALL" || word == "SILENT")
      framework = true;
    else if (word == "STATUS")
      status = true;
    else if (word == "JSON")
      json = true;
    else if (word == "CHECK")
      check = true;
    else if (word == "BACKUP")
      backup = true;
    else if (word == "TEST")
      test = true;
    else if (word == "?" || word == "HELP")
      help = true;
    else if (out.Unknown.empty())
      out.Unknown = arg;
  }
  // /JSON counts as an administrator switch, so /INSTALL /JSON is refused too.
  const bool admin = status || check || backup || test || json || reset || setLogin;
  // The booleans sum as integers to count command switches, with /HELP not among them, so "/STATUS
  // /?" still gives Help. Worked example: /STATUS /CHECK sums to 2, and Unknown becomes "/STATUS
  // /CHECK", all arguments joined by spaces.
  if (out.Unknown.empty() &&
      ((admin && framework) || (status + check + backup + test + reset + setLogin > 1) || (json && !status) ||
       (reset && plat::ExtractFileName(out.Plugin).empty()) || (setLogin && !loginGiven)))
    for (const std::string& arg : args) out.Unknown += (out.Unknown.empty() ? "" : " ") + arg;
  // The precedence is Unknown, then Help, then the single command switch; with none of them set,
  // Command keeps its default of Service.
  if (!out.Unknown.empty())
    out.Command = TProgramCommand::Unknown;
  else if (help)
    out.Command = TProgramCommand::Help;
  else if (status)
    out.Command = TProgramCommand::Status;
  else if (check)
    out.Command = TProgramCommand::Check;
  else if (backup)
    out.Command = TProgramCommand::Backup;
  else if (test)
    out.Command = TProgramCommand::Test;
  else if (reset)
    out.Command = TProgramCommand::Reset;
  else if (setLogin)
    out.Command = TProgramCommand::SetLogin;
  // Json is kept even when the command is Unknown.
  out.Json = json;
  return out;
}

std::string UsageText() {
  // An empty version string leaves the title without a version.
  const std::string version = GetFileVersionString(plat::ProgramFile());
  return "KARVO Service" + (version.empty() ? std::string() : " " + version) +
         "\n"
         "\n"
         "  KARVOService.exe /STATUS [/JSON]      how the suite is; exit code 0 healthy,\n"
         "                                        1 warning, 2 failing; /JSON: as JSON\n"
         "  KARVOService.exe /CHECK               check for updates now and wait for the outcome\n"
         "                                        (an update installed and kept, or rolled back);\n"
         "                                        exit code 0 installed or nothing to do,\n"
         "                                        1 failed, rolled back or not installed,\n"
         "                                        2 not asked or no outcome, 3 held by the roll-out\n"
         "  KARVOService.exe /BACKUP              have the running service back up now and\n"
         "                                        show the run's result; exit code 0 done,\n"
         "                                        1 the run failed, 2 it could not be asked\n"
         "  KARVOService.exe /TEST                test the connection to the SQL Server of\n"
         "                                        server.ini and say why it fails; exit\n"
         "                                        code 0 it works, 1 it does not\n"
         "  KARVOService.exe /RESET <plug-in>     lift a plug-in's quarantine (or the backup\n"
         "                                        plug-in's hold) and clear its crash count,\n"
         "                                        e.g. /RESET Reports.dll\n"
         "  KARVOService.exe /SETLOGIN <login>    use the site's own SQL login: the password is\n"
         "                                        read from the standard input (typed without\n"
         "                                        echo), checked against the SQL Server of\n"
         "                                        server.ini and stored for this machine\n"
         "  KARVOService.exe /SETLOGIN /BUILTIN   use the built-in login again\n"
         "  KARVOService.exe /INSTALL [/SILENT]   register the service and its recovery task\n"
         "                                        (restarts it within 10 minutes when an\n"
         "                                        update left it stopped); an existing service\n"
         "                                        is pointed at this folder; exit code 1 failed\n"
         "  KARVOService.exe /UNINSTALL [/SILENT] stop and remove the service and its recovery\n"
         "                                        task; exit code 1 failed\n"
         "  KARVOService.exe /? | /HELP           this text\n"
         "  KARVOService.exe                      (run by the service control manager)\n"
         "\n"
         "Switches may be written with / or -, in any case. /CHECK, /BACKUP, /RESET,\n"
         "/SETLOGIN, /INSTALL and /UNINSTALL need an administrator.\n";
}

int RunAdminCommand(const TProgramArguments& arguments, plat::IServiceManager& manager) {
  switch (arguments.Command) {
    case TProgramCommand::Status: return ShowStatus(arguments.Json, manager);
    case TProgramCommand::Check: return CheckNow(manager);
    case TProgramCommand::Backup: return RunBackupNow(manager, plat::ProgramFolder(), plat::WriteConsoleText);
    case TProgramCommand::Test: return TestDatabaseConnection(plat::WriteConsoleText);
    case TProgramCommand::Reset: return ResetPlugin(arguments.Plugin);
    case TProgramCommand::SetLogin:
      // An empty Login only comes from /BUILTIN, since the parser rejects /SETLOGIN without a
      // login.
      return arguments.Login.empty() ? UseBuiltInLogin() : SetSiteLogin(arguments.Login, plat::ReadSecretLine);
    case TProgramCommand::Help: return Print(UsageText(), 0);
    case TProgramCommand::Unknown: return Print("Not understood: " + arguments.Unknown + "\n\n" + UsageText(), 1);
    // Service runs nothing here and falls through to 0.
    case TProgramCommand::Service: break;
  }
  return 0;
}
