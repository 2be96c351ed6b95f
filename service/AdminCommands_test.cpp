// The switches the program takes (the administrator's and the service
// framework's), and /CHECK.
#include "service/AdminCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScriptedServiceManager.h"
#include "update/UpdatePaths.h"

namespace {

// Each row gives the arguments, the expected command and Json.
TEST(ParseProgramArguments, AdministratorsSwitchesAndTheFrameworks) {
  const struct {
    std::vector<std::string> Args;
    TProgramCommand Command;
    bool Json;
  } cases[] = {
      {{}, TProgramCommand::Service, false},
      {{"/INSTALL"}, TProgramCommand::Service, false},
      {{"-uninstall", "-silent"}, TProgramCommand::Service, false},
      {{"/STATUS"}, TProgramCommand::Status, false},
      {{"-status", "/Json"}, TProgramCommand::Status, true},
      {{"/CHECK"}, TProgramCommand::Check, false},
      {{"/?"}, TProgramCommand::Help, false},
      {{"-HELP"}, TProgramCommand::Help, false},
      {{"/STATUS", "/?"}, TProgramCommand::Help, false},
      {{"/BOGUS"}, TProgramCommand::Unknown, false},
      {{"status"}, TProgramCommand::Unknown, false},
      {{"/"}, TProgramCommand::Unknown, false},
      {{"/JSON"}, TProgramCommand::Unknown, true},
      {{"/CHECK", "/JSON"}, TProgramCommand::Unknown, true},
      {{"/STATUS", "/CHECK"}, TProgramCommand::Unknown, false},
      {{"/INSTALL", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/RESET", "Reports.dll"}, TProgramCommand::Reset, false},
      {{"-reset", "sdll\\Reports.dll"}, TProgramCommand::Reset, false},
      {{"/RESET"}, TProgramCommand::Unknown, false},
      {{"/RESET", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/RESET", "a.dll", "/CHECK"}, TProgramCommand::Unknown, false},
      {{"/BACKUP"}, TProgramCommand::Backup, false},
      {{"-test"}, TProgramCommand::Test, false},
      {{"/BACKUP", "/TEST"}, TProgramCommand::Unknown, false},
      {{"/TEST", "/INSTALL"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "karvo_backup"}, TProgramCommand::SetLogin, false},
      {{"-setlogin", "/builtin"}, TProgramCommand::SetLogin, false},
      {{"/SETLOGIN"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "karvo_backup", "/INSTALL"}, TProgramCommand::Unknown, false},
  };
  for (const auto& c : cases) {
    // PrintToString names the argument list in a failure message.
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const TProgramArguments parsed = ParseProgramArguments(c.Args);
    EXPECT_EQ(parsed.Command, c.Command);
    EXPECT_EQ(parsed.Json, c.Json);
    // Unknown must hold text exactly when the command is Unknown.
    EXPECT_EQ(parsed.Unknown.empty(), c.Command != TProgramCommand::Unknown);
  }
  EXPECT_EQ(ParseProgramArguments({"/SETLOGIN", "karvo_backup"}).Login, "karvo_backup");
  // /BUILTIN leaves an empty login, which RunAdminCommand turns into the built-in login.
  EXPECT_EQ(ParseProgramArguments({"/SETLOGIN", "/BUILTIN"}).Login, "") << "the built-in login";
}

// /CHECK against a scripted service whose control 128 writes the records a
// check, and after it the restarter, would write into the program's folder;
// on the fake clock, so the waits cost no time.
TEST(CheckNow, ExitsZeroOnlyForAnInstalledUpdateOrNothingToDo) {
  // The records go in the program folder itself, because /CHECK reads plat::ProgramFolder() and
  // takes no folder.
  const std::string folder = plat::ProgramFolder();
  struct TCase {
    const char* Name;
    bool Running;
    std::function<void(THostRecord&)> Check;  // the check's record; nullptr: control refused
    const char* Result;                       // the restarter's, some fake seconds later; nullptr: none
    int Code;
    std::vector<std::string> Said;
  };
  // The result text of a check that staged a file; the staged cases expect it echoed before the
  // wait for the restarter.
  const std::string staged = "Staged: sdll\\KARVOBackup.dll 1.0.0.3";
  auto stage = [&](THostRecord& r) {
    r.LastCheckResult = staged;
    r.LastCheckStaged = true;
  };
  // The cases cover every TCheckExitCode: refusals and undecided or timed-out checks give 2, a
  // failure or an update not installed gives 1, nothing to do or an installed update gives 0, and
  // a held release gives 3.
  const TCase cases[] = {
      {"not running", false, nullptr, nullptr, CheckNotAsked, {"The service is not running: no update check."}},
      {"control refused", true, nullptr, nullptr, CheckNotAsked, {"run this as an administrator"}},
      {"nothing to do",
       true,
       [](THostRecord& r) { r.LastCheckResult = "No updates found"; },
       nullptr,
       CheckDone,
       {": No updates found\nNothing to do.\n"}},
      {"skipped, an update under way",
       true,
       [](THostRecord& r) { r.LastCheckResult = "Skipped, a hand-off is under way"; },
       nullptr,
       CheckNotAsked,
       {": Skipped, a hand-off is under way\nNothing was decided: KARVOService.exe /STATUS shows why"}},
      {"check failed",
       true,
       [](THostRecord& r) {
         // A failed check without staging exits CheckFailed and prints its advice.
         r.LastCheckFailed = true;
         r.LastCheckResult = "Update configuration refused, no signature";
         r.LastCheckAdvice = "tell whoever publishes the releases";
       },
       nullptr,
       CheckFailed,
       {" failed: Update configuration refused, no signature\nWhat to do: tell whoever publishes the releases\n"}},
      {"held by the roll-out",
       true,
       [](THostRecord& r) {
         // A non-empty HeldFrom selects CheckHeld, whatever the result text says.
         r.LastCheckResult = "Release 20261212000000 is held back by the phased roll-out until 2025-12-14T12:00:00Z";
         r.HeldRelease = "20261212000000";
         r.HeldFrom = "2025-12-14T12:00:00Z";
       },
       nullptr,
       CheckHeld,
       {"held back by the phased roll-out until 2025-12-14T12:00:00Z; nothing to do here until then."}},
      {"installed",
       true,
       stage,
       "installed",
       CheckDone,
       {staged + "\nWaiting for the restarter", "Installed at ", ": sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3\n"}},
      {"rolled back",
       true,
       stage,
       "rolled back",
       CheckFailed,
       {"Rolled back at ",
        ": sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3: the plug-in KARVOBackup.dll is failed (it has no _Execute)\n",
        "these files are not offered to this installation again"}},
      {"installed, another file of the offer not downloaded",
       true,
       [&](THostRecord& r) {
         // Staged and failed together: the command still waits for the restarter and, with
         // "installed" as the result, prints the installation yet exits CheckFailed.
         stage(r);
         r.LastCheckFailed = true;
         r.LastCheckResult = "1 file(s) could not be downloaded, the first: Error while downloading file: A.dll; " +
                             std::string("staged: sdll\\KARVOBackup.dll 1.0.0.3");
       },
       "installed",
       CheckFailed,
       {" failed: 1 file(s) could not be downloaded", "Installed at "}},
      {"no restarter took it over",
       true,
       stage,
       "",
       CheckFailed,
       {"Not installed: " + staged + "; not installed, no restarter took it over; Logs"}},
      {"no outcome", true, stage, nullptr, CheckNotAsked, {"No outcome of the update within 720 seconds"}},
  };
  // Each case starts from a removed Logs tree, its own fake clock and a host record at Checks 7
  // for process 4242.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(folder + "Logs");
    plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1765540800));
    // Scoped to the loop body, so each case's waits run on its own fake clock.
    plat::TClockOverride useClock(clock);
    THostRecord host;
    host.ProcessId = 4242;
    host.Checks = 7;
    ASSERT_TRUE(WriteHostRecord(folder, host));
    TScriptedService service;
    service.Status.CurrentState = c.Running ? plat::kServiceRunning : plat::kServiceStopped;
    service.Status.ProcessId = 4242;
    // Only control 128 with a Check function is accepted; it writes a copy of the host record with
    // Checks 8, the change the command waits for.
    service.Control = [&](uint32_t code) {
      if (code != 128 || !c.Check) return false;
      THostRecord record = host;
      record.Checks = 8;
      record.LastCheck = "2025-12-12T12:00:05Z";
      c.Check(record);
      EXPECT_TRUE(WriteHostRecord(folder, record));
      // A non-empty Result is recorded as the restarter's 40 fake seconds later; a nullptr Result
      // schedules nothing, so the staged wait runs to its 720-second deadline.
      if (c.Result && *c.Result)
        clock.At(clock.Now() + 40000, [&] {
          // The change text is what the installed and rolled-back cases expect after the
          // timestamp; only a result other than "installed" carries a reason.
          EXPECT_TRUE(RecordUpdateResult(folder, c.Result, "sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3",
                                         std::string(c.Result) == "installed"
                                             ? ""
                                             : "the plug-in KARVOBackup.dll is failed (it has no _Execute)"));
        });
      // An empty Result instead has the same process record a later check (Checks 9), failed and
      // no longer staged, 61 fake seconds on; the record is captured by copy and the lambda is
      // mutable, so only that copy changes.
      if (c.Result && !*c.Result)  // the hand-off failed: the same run records it
        clock.At(clock.Now() + 61000, [&, record]() mutable {
          record.Checks = 9;
          record.LastCheckFailed = true;
          record.LastCheckStaged = false;
          record.LastCheckResult += "; not installed, no restarter took it over";
          record.LastCheckAdvice = "Logs\\Service\\ says why";
          EXPECT_TRUE(WriteHostRecord(folder, record));
        });
      return true;
    };
    TScriptedServiceManager manager(service);
    // The command's text is read back from captured standard output.
    testing::internal::CaptureStdout();
    const int code = RunAdminCommand(ParseProgramArguments({"/CHECK"}), manager);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.Code) << said;
    // Each expected part must appear somewhere in the text, in any order.
    for (const std::string& part : c.Said) EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
  }
  // Removes what the last case left behind.
  plat::RemoveTree(folder + "Logs");
}

// The service of another folder writes its records there: /CHECK from here
// does not ask it, and says which program to ask.
TEST(CheckNow, AnotherFoldersServiceIsNotAskedFromHere) {
  TScriptedService service;
  service.Status.CurrentState = plat::kServiceRunning;
  // The service's program is quoted here; the expected text shows it unquoted in the sentence and
  // quoted in the command to run.
  service.Program = "\"C:\\Old\\KARVOService.exe\"";
  // The control would be accepted, so only the count below shows it is never sent.
  service.Control = [](uint32_t) { return true; };
  TScriptedServiceManager manager(service);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunAdminCommand(ParseProgramArguments({"/CHECK"}), manager), CheckNotAsked);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("The service runs C:\\Old\\KARVOService.exe, not this program: ask it with "
                      "\"C:\\Old\\KARVOService.exe\" /CHECK"),
            std::string::npos)
      << said;
  EXPECT_EQ(std::count(service.Calls.begin(), service.Calls.end(), "control=128"), 0);
}

}  // namespace
