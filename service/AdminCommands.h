#pragma once
// The switches of KARVOService.exe for an administrator at a prompt: /STATUS
// (with /JSON), /CHECK, /BACKUP, /TEST, /RESET <plug-in file>, /SETLOGIN <login> | /BUILTIN
// (service/SetLogin.h), /? and /HELP. They run without the SCM's dispatcher,
// write to the console the program was started from and nothing to the trace
// log or the event log. The service framework's own switches (INSTALL,
// UNINSTALL, SILENT) and a start without switches go to the framework.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {
class IServiceManager;
}

enum class TProgramCommand { Service, Status, Check, Backup, Test, Reset, SetLogin, Help, Unknown };

struct TProgramArguments {
  TProgramCommand Command = TProgramCommand::Service;
  bool Json = false;    // /STATUS /JSON
  std::string Plugin;   // /RESET's plug-in file name
  std::string Login;    // /SETLOGIN's login name; "" with /BUILTIN
  std::string Unknown;  // the first argument not understood
};

// Switches after "/" or "-", in any case; /RESET takes the argument after it
// (a file name of sdll\, or its path there). An argument that is no known
// switch, /JSON without /STATUS, /RESET without a file, or switches that do
// not go together make the command Unknown (Unknown then holds the argument,
// or all of them). /SETLOGIN takes the login after it, or /BUILTIN.
TProgramArguments ParseProgramArguments(const std::vector<std::string>& args);

// The text of /? and /HELP.
std::string UsageText();

// /CHECK's exit codes: the update installed or nothing to do; the check
// failed or its update was not installed (rolled back, backed off, not taken
// over); the check could not be asked for, decided nothing (skipped while an
// update is under way or updates are blocked), or no outcome came in time; a
// release is held back from this installation by the phased roll-out.
enum TCheckExitCode : int { CheckDone = 0, CheckFailed = 1, CheckNotAsked = 2, CheckHeld = 3 };

// Runs an administrator's command and returns the program's exit code:
// /STATUS the verdict (0 healthy, 1 warning, 2 failing); /CHECK a
// TCheckExitCode: it asks the running service for a check, waits for its
// outcome and, when it staged an update, for the restarter's result (the
// update kept after the health window, or not); /BACKUP and /TEST as
// service/AdminBackup.h and service/AdminConnection.h say; /RESET 0 when the
// service was asked to lift the plug-in's quarantine
// or hold (it does so within a minute, or at its next start), 2 when it could
// not be asked (not an administrator); /SETLOGIN as service/SetLogin.h says;
// /? 0; an unknown switch 1.
int RunAdminCommand(const TProgramArguments& arguments, plat::IServiceManager& manager);

// How long /CHECK waits for the check's outcome; for the restarter's result,
// its waits (server.ini [Update] StopWaitSeconds, SelfTestSeconds,
// HealthSeconds) and this for the hand-off and the starts.
constexpr uint32_t CheckWaitSeconds = 1800;
constexpr uint32_t kHandOffMarginSeconds = 300;
