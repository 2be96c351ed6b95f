// The service framework on the Windows SCM. The dispatcher runs on the main
// thread (it calls the control handler there); the SCM's ServiceMain thread
// is the service thread. Control codes wake the service thread through a
// posted thread message, which its message wait sees.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Service.h"
#include "platform/ServiceBackend.h"
#include "platform/UserMessage.h"
#include "platform/win32/WinSupport.h"

#include <sddl.h>

namespace plat {
namespace {

// The one service of the process, for the SCM's callbacks.
TService* GService = nullptr;
SERVICE_STATUS_HANDLE GStatusHandle = nullptr;
DWORD GCheckPoint = 0;

constexpr UINT WakeMessage = WM_USER + 0x4B;

void WINAPI DefaultHandler(DWORD code) {
  if (GService) GService->Controller(code);
}

bool EnsureRegistration(TService& service);

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  TService& service = *GService;
  const std::string& name = service.Identity().Name;
  TServiceControlHandler own = service.GetServiceController();
  LPHANDLER_FUNCTION handler = own ? reinterpret_cast<LPHANDLER_FUNCTION>(own) : DefaultHandler;
  GStatusHandle = RegisterServiceCtrlHandlerW(W(name).c_str(), handler);
  if (!GStatusHandle) {
    service.ReportFailure("The service's control handler cannot be registered: " + SystemErrorMessage(GetLastError()));
    return;
  }
  EnsureRegistration(service);
  detail::RunServiceBody(service);
}

// Install and uninstall without SILENT are run by a person at a prompt: the
// box opens in that person's session (also over Remote Desktop) and waits.
// The text goes to the prompt that started the program too, for a script.
void Tell(const TService& service, bool silent, bool ok, const std::string& text) {
  WriteConsoleText(text + "\n");
  if (!silent)
    ShowMessage(service.Identity().DisplayName, text, !ok);
  else if (!ok)
    WriteServiceEventLog(service.Identity().Name, text);
}

// Restarts after a crash or a failed stop, as the identity asks.
bool SetFailureActions(SC_HANDLE service, const TServiceIdentity& id) {
  if (id.RestartDelaysMs.empty()) return true;
  std::vector<SC_ACTION> actions;
  for (uint32_t delay : id.RestartDelaysMs) actions.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = id.FailureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return false;
  // Also when the service stops itself with an exit code that is not 0.
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  return true;
}

// Who may do what with the service: the system's defaults, except that an
// interactive or service logon (a local user) may no longer send the
// user-defined controls (an update check, a backup run at once); those are
// for the system and administrators. False when the system did not take it.
bool RestrictControls(SC_HANDLE service) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORC;;;IU)"
          L"(A;;CCLCSWLORC;;;SU)",
          SDDL_REVISION_1, &raw, nullptr))
    return false;
  const std::unique_ptr<void, TLocalFree> descriptor(raw);
  return SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, raw) != 0;
}

void SetDescription(SC_HANDLE service, const TServiceIdentity& id) {
  if (id.Description.empty()) return;
  std::wstring text = W(id.Description);
  SERVICE_DESCRIPTIONW description{&text[0]};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);  // a missing text harms nothing
}

// The recurring tasks, through the system's schtasks.exe: bounded, as a start
// must not hang on the task scheduler.
constexpr uint32_t SchedulerWaitMs = 10000;

std::string SchedulerTool() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return U(std::wstring(folder, length < MAX_PATH ? length : 0)) + "\\schtasks.exe";
}

bool CreateRecurringTask(const TServiceIdentity::TRecurringTask& task) {
  std::string command = "\"" + ProgramFolder() + task.Program + "\"";
  for (const std::string& arg : task.Args) command += " " + arg;
  return RunToolAndWait(SchedulerTool(),
                        {"/Create", "/SC", "MINUTE", "/MO", std::to_string(task.EveryMinutes), "/RU", "SYSTEM", "/TN",
                         task.Name, "/TR", command, "/F"},
                        SchedulerWaitMs) == 0;
}

// Wine's schtasks.exe knows no /Query and says 0 to it: every task seems there.
bool RecurringTaskExists(const std::string& name) {
  return RunToolAndWait(SchedulerTool(), {"/Query", "/TN", name}, SchedulerWaitMs) == 0;
}

void RemoveRecurringTask(const std::string& name) {
  RunToolAndWait(SchedulerTool(), {"/Delete", "/TN", name, "/F"}, SchedulerWaitMs);
}

// Creates the identity's tasks (when missing only, or every one); the names
// of those that could not be made.
std::string CreateRecurringTasks(const TServiceIdentity& id, bool missingOnly) {
  std::string failed;
  for (const TServiceIdentity::TRecurringTask& task : id.RecurringTasks)
    if (!(missingOnly && RecurringTaskExists(task.Name)) && !CreateRecurringTask(task))
      failed += (failed.empty() ? "scheduled task " : ", ") + task.Name;
  return failed;
}

// At every start the service makes sure of what /INSTALL sets beside the
// entry itself (the description, the failure actions, the start type, the
// event sources and the recurring tasks), so an installation that an update brought to this
// version has them too. What fails goes to the event log; the start goes on.
bool EnsureRegistration(TService& service) {
  const TServiceIdentity& id = service.Identity();
  std::string failed;
  TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  TScmHandle own(manager ? OpenServiceW(manager.Get(), W(id.Name).c_str(),
                                       SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | WRITE_DAC)
                         : nullptr);
  if (!own) {
    failed = "the service's entry cannot be opened: " + SystemErrorMessage(GetLastError());
  } else {
    SetDescription(own.Get(), id);
    if (!RestrictControls(own.Get())) failed = "access rights: " + SystemErrorMessage(GetLastError());
    if (!SetFailureActions(own.Get(), id)) failed = "failure actions: " + SystemErrorMessage(GetLastError());
    DWORD needed = 0;
    QueryServiceConfigW(own.Get(), nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    const DWORD wanted = id.AutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    if (QueryServiceConfigW(own.Get(), config, static_cast<DWORD>(buffer.size()), &needed) &&
        config->dwStartType != wanted && config->dwStartType != SERVICE_DISABLED &&
        !ChangeServiceConfigW(own.Get(), SERVICE_NO_CHANGE, wanted, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr))
      failed = "start type: " + SystemErrorMessage(GetLastError());
  }
  for (const TServiceIdentity::TEventSource& e : id.EventSources)
    if (!InstallEventSource(e.Source, ProgramFolder() + e.MessageFile)) failed = "event source " + e.Source;
  const std::string tasks = CreateRecurringTasks(id, true);
  if (!tasks.empty()) failed += (failed.empty() ? "" : "; ") + tasks;
  if (!failed.empty()) service.ReportFailure("The service's registration could not be completed: " + failed);
  return failed.empty();
}

// The command line the manager starts a service with; "" when it cannot be read.
std::string RegisteredCommandLine(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed) || !config->lpBinaryPathName)
    return std::string();
  return U(config->lpBinaryPathName);
}

bool Running(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
}

// How long /UNINSTALL waits for a running service to stop before it removes
// it, and then for the entry to go.
constexpr DWORD UninstallStopWaitMs = 30000;
constexpr DWORD RemovalWaitMs = 10000;

// Stops a running service and waits, bounded, until the manager says stopped.
void StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) return;
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  for (DWORD waited = 0; waited < UninstallStopWaitMs && Running(service); waited += 250) ::Sleep(250);
}

// "sc stop <name>, then sc start <name>": what restarts the service at a prompt.
std::string RestartCommands(const std::string& name) { return "sc stop " + name + ", then sc start " + name; }

// An existing entry of this name (another folder's, or an earlier install's)
// takes this program's identity: path, type, start type, display name. What it
// pointed at, and whether it ran, goes into told.
TScmHandle Repoint(SC_HANDLE manager, const TServiceIdentity& id, const std::wstring& image, DWORD type,
                   std::string& told) {
  TScmHandle existing(OpenServiceW(manager, W(id.Name).c_str(), SERVICE_ALL_ACCESS));
  if (!existing) return existing;
  const std::string before = RegisteredCommandLine(existing.Get());
  if (!ChangeServiceConfigW(existing.Get(), type, id.AutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                            SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"",
                            W(id.DisplayName).c_str()))
    return TScmHandle();
  const std::string beforeProgram =
      before.size() > 1 && before[0] == '"' ? before.substr(1, before.find('"', 1) - 1) : before;
  if (before == U(image) || SameFile(beforeProgram, ProgramFile())) {
    told = "Service installed successfully (it was registered from here already; its registration is renewed)";
  } else {
    told = "Service " + id.Name + " re-pointed from " + (before.empty() ? std::string("an unknown program") : before) +
           " to " + U(image);
    if (Running(existing.Get())) told += "; it runs the old program until it is restarted: " + RestartCommands(id.Name);
  }
  return existing;
}

bool Install(const TService& service, bool silent) {
  const TServiceIdentity& id = service.Identity();
  const std::string again = "\"" + ProgramFile() + "\" /INSTALL";
  TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!manager) {
    Tell(service, silent, false,
         "Service installation failed: " + SystemErrorMessage(GetLastError()) + "; run it as an administrator");
    return false;
  }
  const std::wstring image = L"\"" + W(ProgramFile()) + L"\"";
  const DWORD type = SERVICE_WIN32_OWN_PROCESS | (id.Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
  TScmHandle created(CreateServiceW(manager.Get(), W(id.Name).c_str(), W(id.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                                    type, id.AutoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                    nullptr /* LocalSystem */, nullptr));
  // An entry that was there stays on a failure below: it is not this install's to remove.
  const bool fresh = static_cast<bool>(created);
  std::string told = "Service installed successfully";
  if (!created) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
      Tell(service, silent, false,
           "Service installation failed: the service " + id.Name +
               " is still registered, marked for deletion; it goes once it has stopped and no program has it open: "
               "run sc stop " +
               id.Name + ", close the services console and the event viewer, then run " + again +
               " again (or restart the machine first)");
      return false;
    }
    if (error == ERROR_SERVICE_EXISTS) created = Repoint(manager.Get(), id, image, type, told);
    if (!created) {
      const DWORD cause = error == ERROR_SERVICE_EXISTS ? GetLastError() : error;
      Tell(service, silent, false,
           "Service installation failed: " + SystemErrorMessage(cause) +
               (error == ERROR_SERVICE_EXISTS
                    ? "; the service " + id.Name + " exists and could not be changed: remove it (sc stop " + id.Name +
                          ", then sc delete " + id.Name + ") and run " + again + " again"
                    : std::string()));
      return false;
    }
  }
  SetDescription(created.Get(), id);
  if (!RestrictControls(created.Get())) {
    const DWORD error = GetLastError();
    if (fresh) DeleteService(created.Get());  // all or nothing
    Tell(service, silent, false, "Service installation failed: access rights: " + SystemErrorMessage(error));
    return false;
  }
  if (!SetFailureActions(created.Get(), id)) {
    const DWORD error = GetLastError();
    if (fresh) DeleteService(created.Get());  // all or nothing
    Tell(service, silent, false, "Service installation failed: " + SystemErrorMessage(error));
    return false;
  }
  for (const TServiceIdentity::TEventSource& e : id.EventSources) {
    if (!InstallEventSource(e.Source, ProgramFolder() + e.MessageFile)) {
      if (fresh) DeleteService(created.Get());  // all or nothing
      Tell(service, silent, false, "Event source registration failed: " + e.Source);
      return false;
    }
  }
  // The service works without its tasks: a task that cannot be made is noted,
  // and every start tries again.
  const std::string tasks = CreateRecurringTasks(id, false);
  if (!tasks.empty()) WriteServiceEventLog(id.Name, "The service's registration could not be completed: " + tasks);
  Tell(service, silent, true, told);
  return true;
}

// Stops a running service first: a running one would stay registered, marked
// for deletion, until it stopped. Fails while the entry is still there after
// the removal, saying what keeps it.
bool Uninstall(const TService& service, bool silent) {
  const std::string& name = service.Identity().Name;
  TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  TScmHandle existing(
      manager ? OpenServiceW(manager.Get(), W(name).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr);
  if (!existing) {
    const DWORD error = GetLastError();
    Tell(service, silent, false,
         "Service removal failed: " +
             (error == ERROR_SERVICE_DOES_NOT_EXIST
                  ? "the service " + name + " is not installed"
                  : SystemErrorMessage(error) +
                        (error == ERROR_ACCESS_DENIED ? "; run it as an administrator" : std::string())));
    return false;
  }
  StopAndWait(existing.Get());
  if (!DeleteService(existing.Get())) {
    const DWORD error = GetLastError();
    Tell(service, silent, false, "Service removal failed: " + SystemErrorMessage(error));
    return false;
  }
  for (const TServiceIdentity::TEventSource& e : service.Identity().EventSources) RemoveEventSource(e.Source);
  for (const TServiceIdentity::TRecurringTask& task : service.Identity().RecurringTasks) RemoveRecurringTask(task.Name);
  const bool running = Running(existing.Get());
  existing.Reset();  // the entry goes with the last handle, once the service's process has let go
  bool remains = true;
  for (DWORD waited = 0; remains && waited <= RemovalWaitMs; waited += 250) {
    if (waited) ::Sleep(250);
    TScmHandle still(OpenServiceW(manager.Get(), W(name).c_str(), SERVICE_QUERY_STATUS));
    remains = still || GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (remains) {
    Tell(service, silent, false,
         "Service marked for deletion, but still registered: " +
             (running ? "it did not stop; stop it: sc stop " + name
                      : std::string("a program has it open; close the services console and the event viewer, or "
                                    "restart the machine")));
    return false;
  }
  Tell(service, silent, true, "Service uninstalled successfully");
  return true;
}

}  // namespace

namespace detail {

void ReportServiceStatus(const TService& service, TServiceState state) {
  if (!GStatusHandle || GService != &service) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | (service.Identity().Interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
  status.dwCurrentState = static_cast<DWORD>(state);
  status.dwControlsAccepted = state == TServiceState::StartPending
                                  ? 0
                                  : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  const bool pending = state == TServiceState::StartPending || state == TServiceState::StopPending ||
                       state == TServiceState::PausePending || state == TServiceState::ContinuePending;
  if (state == TServiceState::Stopped && service.ExitCode() != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = service.ExitCode();
  }
  status.dwCheckPoint = pending ? ++GCheckPoint : (GCheckPoint = 0);
  status.dwWaitHint = pending ? ServiceWaitHintMs : 0;
  SetServiceStatus(GStatusHandle, &status);
}

uint32_t PrepareServiceThread() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the thread's queue
  return GetCurrentThreadId();
}

void WakeServiceThread(uint32_t threadId) { PostThreadMessageW(threadId, WakeMessage, 0, 0); }

bool WaitThreadMessage(uint32_t ms) {
  MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
  return true;
}

void DrainThreadMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.hwnd) DispatchMessageW(&msg);
  }
}

}  // namespace detail

void WriteServiceEventLog(const std::string& source, const std::string& message) {
  WriteEvent(source, TEventType::Error, EventIdText, {message});
}

bool RunServiceApplication(TService& service, const std::vector<std::string>& args) {
  try {
    const TServiceCommandLine command = ParseServiceCommandLine(args);
    if (command.Mode == TServiceRunMode::Install) return Install(service, command.Silent);
    if (command.Mode == TServiceRunMode::Uninstall) return Uninstall(service, command.Silent);
    GService = &service;
    std::wstring name = W(service.Identity().Name);
    SERVICE_TABLE_ENTRYW table[] = {{&name[0], ServiceMain}, {nullptr, nullptr}};
    const bool ok = StartServiceCtrlDispatcherW(table) != 0;
    if (!ok) service.ReportFailure("The service manager cannot be reached: " + SystemErrorMessage(GetLastError()));
    GStatusHandle = nullptr;
    GService = nullptr;
    return ok;
  } catch (...) {
    GService = nullptr;
    return false;
  }
}

}  // namespace plat
