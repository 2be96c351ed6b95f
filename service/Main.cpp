// KARVOService: an administrator's command (status, check, help), or: opens
// the trace log, writes the start lines and runs the service application
// (install, uninstall, or the service under the SCM). Install and uninstall
// end with 1 when they failed.
#include <exception>
#include <memory>

#include "common/Database.h"
#include "common/FileVersion.h"
#include "common/ServerSettings.h"
#include "update/UpdatePaths.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Program.h"
#include "platform/Service.h"
#include "platform/ServiceManager.h"
#include "platform/UserMessage.h"
#include "service/AdminCommands.h"
#include "service/KARVOService.h"
#include "trace/XYTrace.h"

namespace {
const char* const ApplicationTitle = "KARVO Service";

// Shows an exception of the start-up without waiting for anybody.
void ShowException(const std::string& message) { plat::NotifyUserNoWait(ApplicationTitle, message); }
}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  // An administrator's switch touches neither the trace log nor the SCM's dispatcher.
  const TProgramArguments arguments = ParseProgramArguments(args);
  if (arguments.Command != TProgramCommand::Service) return RunAdminCommand(arguments, plat::SystemServiceManager());

  // Registering and removing the service tell a script whether they did it;
  // a run, also one outside the SCM, ends with 0.
  const bool registering = plat::ParseServiceCommandLine(args).Mode != plat::TServiceRunMode::Run;
  int exitCode = 0;
  std::unique_ptr<TKARVOService> service;
  try {
    const std::string traceFolder = LogFolder(plat::ProgramFolder(), "Service");
    plat::ForceDirectories(traceFolder);  // a failure shows when writing
    SetTraceFolder(traceFolder);
    SetTraceLevel(TraceProgress);
    WriteTrace(TraceProgress, "Starting Service (Ver: " + GetFileVersionString(plat::ProgramFile()) + ")");
    WriteTrace(TraceError, "SQL Server address: " + ReadServerSettings());
    WriteTrace(TraceError, "ODBC driver: " + ConfiguredDbDriver());
    const TDbLogin login = CurrentDbLogin();
    WriteTrace(TraceError, "Database login: " + DescribeDbLogin(login));
    if (!login.Error.empty()) WriteTrace(TraceError, login.Error);
    service = std::make_unique<TKARVOService>();
    KARVOService = service.get();
    if (!plat::RunServiceApplication(*service, args) && registering) exitCode = 1;
  } catch (const std::exception& e) {
    WriteTrace(TraceError, e.what());
    ShowException(e.what());
    if (registering) exitCode = 1;
  } catch (...) {
    WriteTrace(TraceError, "Unknown exception");
    ShowException(std::string());
    if (registering) exitCode = 1;
  }
  WriteTrace(TraceProgress, "Stopping Service");
  KARVOService = nullptr;
  try {
    service.reset();  // the backup status check
  } catch (...) {
  }
  return exitCode;
}
