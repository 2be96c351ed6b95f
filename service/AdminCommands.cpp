#include "service/AdminCommands.h"

#include <memory>

#include "common/FileVersion.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "service/AdminStatus.h"
#include "service/KARVOService.h"
#include "service/SetLogin.h"
#include "service/Supervision.h"

namespace {

int Print(const std::string& text, int exitCode) {
  plat::WriteConsoleText(text);
  return exitCode;
}

int ShowStatus(bool json, plat::IServiceManager& manager) {
  const TSuiteStatus status = ReadSuiteStatus(plat::ProgramFolder(), manager, plat::Clock().UtcSeconds());
  return Print(json ? StatusJson(status) : StatusText(status), status.Level());
}

int CheckNow(plat::IServiceManager& manager) {
  std::unique_ptr<plat::IServiceManagerConnection> connection = manager.OpenManager();
  std::unique_ptr<plat::IServiceHandle> service =
      connection ? connection->OpenServiceByName(KARVOServiceName) : nullptr;
  if (!service)
    return Print("The service " + std::string(KARVOServiceName) + " cannot be reached (not installed, or no rights).\n",
                 2);
  plat::TServiceStatus status;
  if (!service->QueryStatus(status) || status.CurrentState != plat::kServiceRunning)
    return Print("The service is not running: no update check.\n", 2);
  const std::string folder = plat::ProgramFolder();
  const uint32_t checksBefore = ReadHostRecord(folder).Checks;
  if (!service->SendControl(ServiceControlCheckNow))
    return Print("The service did not take the request for an update check.\n", 2);
  plat::WriteConsoleText("Update check requested, waiting for its outcome...\n");
  const uint64_t deadline = plat::Clock().MonotonicMs() + CheckWaitSeconds * 1000ull;
  while (plat::Clock().MonotonicMs() < deadline) {
    const THostRecord record = ReadHostRecord(folder);
    if (record.Checks != checksBefore)
      return Print("Update check at " + record.LastCheck + (record.LastCheckFailed ? " failed: " : ": ") +
                       record.LastCheckResult + "\n",
                   record.LastCheckFailed ? 1 : 0);
    if (!service->QueryStatus(status) || status.CurrentState == plat::kServiceStopped)
      return Print("The service stopped before the check ended.\n", 2);
    plat::Clock().Sleep(500);
  }
  return Print("No outcome within " + std::to_string(CheckWaitSeconds / 60) + " minutes.\n", 2);
}

int ResetPlugin(const std::string& plugin) {
  const std::string file = plat::ExtractFileName(plugin);
  if (!RequestPluginReset(plat::ProgramFolder(), file))
    return Print("The reset of " + file + " cannot be noted: run it as an administrator.\n", 2);
  return Print("The service lifts the quarantine or hold of " + file +
                   " and clears its crash count within a minute (at its next start when it is stopped).\n",
               0);
}

}  // namespace

TProgramArguments ParseProgramArguments(const std::vector<std::string>& args) {
  bool status = false, check = false, reset = false, help = false, json = false, framework = false;
  bool setLogin = false, loginGiven = false;
  TProgramArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string word = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') ? plat::UpperAscii(arg.substr(1)) : "";
    if (word == "RESET") {
      reset = true;
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '/' && args[i + 1][0] != '-')
        out.Plugin = args[++i];
    } else if (word == "SETLOGIN") {
      setLogin = true;
      if (i + 1 < args.size() && !args[i + 1].empty()) {
        const std::string& next = args[i + 1];
        const bool isSwitch = next[0] == '/' || next[0] == '-';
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
    else if (word == "?" || word == "HELP")
      help = true;
    else if (out.Unknown.empty())
      out.Unknown = arg;
  }
  const bool admin = status || check || json || reset || setLogin;
  if (out.Unknown.empty() && ((admin && framework) || (status + check + reset + setLogin > 1) || (json && !status) ||
                              (reset && plat::ExtractFileName(out.Plugin).empty()) || (setLogin && !loginGiven)))
    for (const std::string& arg : args) out.Unknown += (out.Unknown.empty() ? "" : " ") + arg;
  if (!out.Unknown.empty())
    out.Command = TProgramCommand::Unknown;
  else if (help)
    out.Command = TProgramCommand::Help;
  else if (status)
    out.Command = TProgramCommand::Status;
  else if (check)
    out.Command = TProgramCommand::Check;
  else if (reset)
    out.Command = TProgramCommand::Reset;
  else if (setLogin)
    out.Command = TProgramCommand::SetLogin;
  out.Json = json;
  return out;
}

std::string UsageText() {
  const std::string version = GetFileVersionString(plat::ProgramFile());
  return "KARVO Service" + (version.empty() ? std::string() : " " + version) +
         "\n"
         "\n"
         "  KARVOService.exe /STATUS [/JSON]      how the suite is; exit code 0 healthy,\n"
         "                                        1 warning, 2 failing; /JSON: as JSON\n"
         "  KARVOService.exe /CHECK               check for updates now, show the outcome\n"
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
         "                                        update left it stopped)\n"
         "  KARVOService.exe /UNINSTALL [/SILENT] remove the service and its recovery task\n"
         "  KARVOService.exe /? | /HELP           this text\n"
         "  KARVOService.exe                      (run by the service control manager)\n"
         "\n"
         "Switches may be written with / or -, in any case. /CHECK, /RESET, /SETLOGIN,\n"
         "/INSTALL and /UNINSTALL need an administrator.\n";
}

int RunAdminCommand(const TProgramArguments& arguments, plat::IServiceManager& manager) {
  switch (arguments.Command) {
    case TProgramCommand::Status: return ShowStatus(arguments.Json, manager);
    case TProgramCommand::Check: return CheckNow(manager);
    case TProgramCommand::Reset: return ResetPlugin(arguments.Plugin);
    case TProgramCommand::SetLogin:
      return arguments.Login.empty() ? UseBuiltInLogin() : SetSiteLogin(arguments.Login, plat::ReadSecretLine);
    case TProgramCommand::Help: return Print(UsageText(), 0);
    case TProgramCommand::Unknown: return Print("Not understood: " + arguments.Unknown + "\n\n" + UsageText(), 1);
    case TProgramCommand::Service: break;
  }
  return 0;
}
