// The administrator's view: the verdict of /STATUS from the SCM's answer and
// the status records, against a scripted service manager and records written
// into a folder of the test's own.
#include "service/AdminStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "update/UpdatePaths.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScriptedServiceManager.h"
#include "tests/support/Fixtures.h"

namespace {

// The cases of the table change the fixture's records and service.
class AdminStatusTest : public ::testing::Test {
 public:
  // Resets the fixture to a healthy baseline. The service runs with pid 4242 and the host record
  // carries the same pid, the backup plug-in runs, the last check is 30 minutes old (under
  // kCheckStaleSeconds, 3 hours), and the last backup succeeded 10 minutes ago. The table test
  // calls it again before each case, so each case changes only what it names.
  void SetUp() override {
    // Dir is passed to ReadSuiteStatus as the program folder, and the concatenations below add
    // names to it directly, so it ends in a separator.
    Dir = fixtures::ScratchFolder("adminstatus");
    plat::ForceDirectories(Dir + "sdll");
    Service = TScriptedService();
    Host = THostRecord();
    Backup = TBackupRecord();
    // The scripted SCM answer and the host record must name the same pid; with different pids the
    // status reads the record as an earlier process's ("record of an earlier process").
    Service.Status.CurrentState = plat::kServiceRunning;
    Service.Status.ProcessId = 4242;
    Host.ProcessId = 4242;
    // The run started two hours ago, so the 30-minute-old check lies inside this run.
    Host.Started = Ago(7200);
    Host.Get("KARVOBackup.dll").State = plugin_state::Running;
    Host.LastCheck = Ago(1800);
    Host.LastCheckResult = "No updates found";
    Backup.LastSuccess = Backup.LastRun = Ago(600);
    Backup.LastResult = "Database FendraMDF backup succcessful";
    // The stop mark is a machine-wide value, not a file in Dir, so removing Dir does not remove
    // it; it is cleared here so a mark left by another case or test does not turn a running
    // service's verdict.
    plat::RemoveMachineValue(kStoppedForUpdateValue);
  }
  void TearDown() override {
    // Both the folder and the machine value are removed, since the value would outlive the scratch
    // folder.
    plat::RemoveTree(Dir);
    plat::RemoveMachineValue(kStoppedForUpdateValue);
  }

  // Formats a time relative to the fixed Now; a negative argument gives a future time (a week
  // ahead in one case, an hour ahead for a hold).
  std::string Ago(int64_t seconds) { return plat::FormatUtc(Now - seconds); }
  // The restarter's record of an update it could not install.
  void BackOff(TBackOffCause cause, int64_t nextTry, uint32_t wait = 300) {
    // Writes a back-off record through WriteUpdateBackOff, the writer the status reads back.
    // nextTry is absolute while wait is the restarter's own wait, so a case can place the next try
    // beyond the wait.
    TUpdateBackOff b;
    b.Offer = {{"sdll\\KARVOBackup.dll", "2.0.0.1", "aa"}};
    b.File = "sdll\\KARVOBackup.dll";
    b.Reason = "Could not keep existing file: in use (held by viewer.exe (pid 77))";
    b.Cause = cause;
    b.Failures = 2;
    b.NextTry = nextTry;
    b.WaitSeconds = wait;
    // ASSERT_TRUE in a void helper only ends this helper; the calling case goes on and its
    // expectations then report the difference.
    ASSERT_TRUE(WriteUpdateBackOff(Dir, b));
  }
  void MarkStoppedForUpdate() {
    // The mark's time is Ago(900), fifteen minutes before Now, which is the "since" the expected
    // texts show.
    ASSERT_TRUE(plat::WriteMachineValue(kStoppedForUpdateValue, "stopped for an update since " + Ago(900)));
  }
  TSuiteStatus Read() {
    // The records are written on each Read, so changes a case makes to Host and Backup after SetUp
    // are what ReadSuiteStatus sees; the manager is built from the current Service for the same
    // reason.
    EXPECT_TRUE(WriteHostRecord(Dir, Host));
    EXPECT_TRUE(WriteBackupRecord(Dir, Backup));
    TScriptedServiceManager manager(Service);
    return ReadSuiteStatus(Dir, manager, Now);
  }

  // A fixed instant, so each formatted time in the expected texts follows from Ago offsets.
  const int64_t Now = 1765540800;  // 2025-12-12 12:00:00
  std::string Dir;
  TScriptedService Service;
  THostRecord Host;
  TBackupRecord Backup;
};

// Each kind of trouble gives its level and says what it is; healthy is 0.
TEST_F(AdminStatusTest, TheVerdictNamesEachProblemWithItsLevel) {
  // One row per case: a name for SCOPED_TRACE, a change made after SetUp, the expected level, and
  // a piece of the text that must appear ("" skips that check).
  const struct {
    const char* Name;
    std::function<void(AdminStatusTest&)> Change;
    TStatusLevel Level;
    const char* Problem;
  } cases[] = {
      {"healthy", [](AdminStatusTest&) {}, StatusHealthy, ""},
      {"not installed", [](AdminStatusTest& t) { t.Service.Name = "Other"; }, StatusFailing,
       "The service is not running (not installed): register it from this folder: \""},
      {"stopped", [](AdminStatusTest& t) { t.Service.Status.CurrentState = plat::kServiceStopped; }, StatusFailing,
       "The service is not running (stopped): start it: sc start KARVOService; Logs"},
      {"stopped, and since when",
       [](AdminStatusTest& t) {
         t.Service.Status.CurrentState = plat::kServiceStopped;
         // A stop recorded 900 seconds ago appears as "stopped since" with that time.
         t.Host.Stopped = t.Ago(900);
       },
       StatusFailing,
       "The service is not running (stopped since 2025-12-12T11:45:00Z): start it: sc start KARVOService"},
      {"ended without a stop",
       [](AdminStatusTest& t) {
         t.Service.Status.CurrentState = plat::kServiceStopped;
         // A last record 60 seconds ago with no stop time is reported as an end without a stop,
         // dated by that record.
         t.Host.Written = t.Ago(60);
       },
       StatusFailing,
       "The service is not running (stopped, without a stop after its last record at 2025-12-12T11:59:00Z): start "
       "it: sc start KARVOService; Logs"},
      // The registration names the program quoted, with or without arguments.
      {"registered from this folder",
       [](AdminStatusTest& t) { t.Service.Program = "\"" + t.Dir + plat::ExtractFileName(plat::ProgramFile()) + "\""; },
       StatusHealthy, ""},
      // Its service writes no record here: the one reason is the other program.
      {"registered from another folder",
       [](AdminStatusTest& t) {
         t.Service.Program = "\"C:\\Old\\KARVOService.exe\" /x";
         // The pid differs as well, yet the loop requires exactly one problem for this case: the
         // other-program problem stands alone, and no missing-record problem is added.
         t.Host.ProcessId = 17;
       },
       StatusFailing, "The service runs another program: C:\\Old\\KARVOService.exe, not this one ("},
      {"registered from another folder, unquoted",
       [](AdminStatusTest& t) { t.Service.Program = "C:\\Program Files\\KARVO\\KARVOService.exe -x"; }, StatusFailing,
       "runs another program: C:\\Program Files\\KARVO\\KARVOService.exe, not this one"},
      {"process gone, still reported running",
       [](AdminStatusTest& t) { t.Service.ProcessRunning = [](uint32_t) { return false; }; }, StatusFailing,
       "(stopped (its process ended))"},
      {"backup plug-in failed",
       [](AdminStatusTest& t) {
         // Only the backup plug-in's failure is failing; the quarantined Reports.dll case below is
         // a warning.
         TPluginRecord& p = t.Host.Get("KARVOBackup.dll");
         p.State = plugin_state::Failed;
         p.Reason = "it has no _Execute";
       },
       StatusFailing, "The backup plug-in is failed: it has no _Execute"},
      {"record of an earlier process", [](AdminStatusTest& t) { t.Host.ProcessId = 17; }, StatusFailing,
       "has not written its status record"},
      // Judged from the records at once, not from the watchdog's last pass.
      {"watchdog alert", [](AdminStatusTest& t) { t.Backup.LastSuccess = t.Ago(27 * 3600); }, StatusFailing,
       "No successful backup for 27 hours (the watchdog alerts after 26 hours)"},
      {"no success, first start 30 hours ago, before the watchdog's first pass",
       [](AdminStatusTest& t) {
         // With no success at all, the age counts from FirstStart (30 hours), not from this run's
         // start 30 seconds ago, so it already passes the 26-hour alert.
         t.Backup.LastSuccess.clear();
         t.Host.FirstStart = t.Ago(30 * 3600);
         t.Host.Started = t.Ago(30);
       },
       StatusFailing, "No successful backup for 30 hours"},
      {"a success dated next week counts as none",
       [](AdminStatusTest& t) {
         // A success a week after Now is ignored, so the age again counts from FirstStart: 30
         // hours.
         t.Backup.LastSuccess = t.Ago(-7 * 24 * 3600);
         t.Host.FirstStart = t.Ago(30 * 3600);
       },
       StatusFailing, "No successful backup for 30 hours"},
      {"paused", [](AdminStatusTest& t) { t.Service.Status.CurrentState = 7; }, StatusWarning, "The service is paused"},
      {"paused, last success older than AlertHours",
       [](AdminStatusTest& t) {
         // Pausing alone is a warning, but a 30-hour-old success still makes the verdict failing;
         // the worst level wins.
         t.Service.Status.CurrentState = 7;
         t.Backup.LastSuccess = t.Ago(30 * 3600);
       },
       StatusFailing, "No successful backup for 30 hours"},
      {"another plug-in quarantined",
       [](AdminStatusTest& t) {
         // Quarantined an hour before Now, with the expected "until" 24 hours after QuarantinedAt,
         // that is 23 hours after Now.
         TPluginRecord& p = t.Host.Get("Reports.dll");
         p.State = plugin_state::Quarantined;
         p.Reason = "quarantined after 3 crashes within an hour";
         p.QuarantinedAt = t.Ago(3600);
       },
       StatusWarning,
       "The plug-in Reports.dll is quarantined (quarantined after 3 crashes within an hour, until "
       "2025-12-13T11:00:00Z); lift it with KARVOService.exe /RESET Reports.dll"},
      {"backup plug-in held back",
       [](AdminStatusTest& t) {
         // The backup plug-in held back is failing, and its reason is shown as written.
         TPluginRecord& p = t.Host.Get("KARVOBackup.dll");
         p.State = plugin_state::HeldBack;
         p.Reason = "held back after 3 crashes within an hour, next try at 2025-12-12T12:10:00Z";
       },
       StatusFailing, "The backup plug-in is held back: held back after 3 crashes within an hour, next try at "},
      {"backup plug-in held back: what to do",
       [](AdminStatusTest& t) {
         // A shorter reason, so the expected piece checks the advice added after it: wait for the
         // retry or lift the hold with /RESET.
         TPluginRecord& p = t.Host.Get("KARVOBackup.dll");
         p.State = plugin_state::HeldBack;
         p.Reason = "next try at 2025-12-12T12:10:00Z";
       },
       StatusFailing, "; it is tried again then, or lift the hold now: KARVOService.exe /RESET KARVOBackup.dll"},
      {"last run failed",
       [](AdminStatusTest& t) {
         // Failure and run are both 60 seconds old while the success is 10 minutes old: the latest
         // run failed, but the watchdog is not reached, so this is only a warning.
         t.Backup.LastFailure = t.Backup.LastRun = t.Ago(60);
         t.Backup.LastResult = "Database FendraMDF backup fail";
       },
       StatusWarning, "The last backup run failed: Database FendraMDF backup fail"},
      {"check failed",
       [](AdminStatusTest& t) {
         // The result and the advice are joined with "; " in the text.
         t.Host.LastCheckFailed = true;
         t.Host.LastCheckResult = "Update configuration refused (signature)";
         t.Host.LastCheckAdvice = "tell whoever publishes the releases";
       },
       StatusWarning,
       "The last update check failed: Update configuration refused (signature); tell whoever publishes the releases"},
      {"checks stale", [](AdminStatusTest& t) { t.Host.LastCheck = t.Ago(4 * 3600); }, StatusWarning,
       "No update check for 4 hours"},
      // Met an hour ago and renewed since: failing, whatever the checks say.
      {"a restarter object held by another user",
       [](AdminStatusTest& t) {
         // Tab-separated: object name, the time shown as "since" (two hours ago), and the last
         // renewal (10 minutes ago, inside the three-hour window).
         plat::WriteWholeFile(t.Dir + "update.blocked",
                              "Global\\KARVOServiceRestarterMutex\t" + t.Ago(7200) + "\t" + t.Ago(600) + "\n");
       },
       StatusFailing,
       "Updates blocked: the restarter object Global\\KARVOServiceRestarterMutex is held by a user who is neither "
       "SYSTEM nor an administrator (since 2025-12-12T10:00:00Z)"},
      // Nobody met it for longer than checks may be stale: over.
      {"a blocked record nobody renewed",
       [](AdminStatusTest& t) {
         // Last renewed 4 hours ago, past kCheckStaleSeconds (3 hours), so the record no longer
         // counts and the verdict stays healthy.
         plat::WriteWholeFile(t.Dir + "update.blocked",
                              "Global\\KARVOServiceRestarterMutex\t" + t.Ago(9 * 3600) + "\t" + t.Ago(4 * 3600) + "\n");
       },
       StatusHealthy, ""},
      {"update backed off, a file held",
       [](AdminStatusTest& t) { t.BackOff(TBackOffCause::FileNotMoved, t.Now + 240); }, StatusWarning,
       "  warning: Update backed off until 2025-12-12T12:04:00Z: sdll\\KARVOBackup.dll: Could not keep existing "
       "file: in use (held by viewer.exe (pid 77)) (failure 2 in a row); close the program that holds the file, or "
       "wait: it is tried again then\n"},
      {"update backed off, a staged file changed",
       [](AdminStatusTest& t) { t.BackOff(TBackOffCause::StagedChanged, t.Now + 240); }, StatusWarning,
       "(failure 2 in a row); nothing to do: it is downloaded again and tried then; if this repeats, look for a "
       "program that changes the files in the folder update (an antivirus)\n"},
      {"a back-off whose next try has come is over",
       [](AdminStatusTest& t) { t.BackOff(TBackOffCause::FileNotMoved, t.Now); }, StatusHealthy, ""},
      // As the service judges it: no longer than its own wait from now.
      {"a back-off further off than its wait (the clock went back) is over",
       [](AdminStatusTest& t) { t.BackOff(TBackOffCause::FileNotMoved, t.Now + 301, 300); }, StatusHealthy, ""},
      {"a back-off whose seal does not hold is not shown",
       [](AdminStatusTest& t) {
         // Prepending a line to the written record breaks its seal; the status then drops the
         // whole back-off instead of showing the changed count.
         t.BackOff(TBackOffCause::FileNotMoved, t.Now + 240);
         std::string text;
         ASSERT_TRUE(plat::ReadWholeFile(t.Dir + "update.backoff", text));
         ASSERT_TRUE(plat::WriteWholeFile(t.Dir + "update.backoff", "failures 9\n" + text));
       },
       StatusHealthy, ""},
      {"stopped by an update, not started again",
       [](AdminStatusTest& t) {
         // Stopped with the mark set is reported as stopped by an update, with the mark's time and
         // the recovery task's advice.
         t.Service.Status.CurrentState = plat::kServiceStopped;
         t.MarkStoppedForUpdate();
       },
       StatusFailing,
       "  failing: The service was stopped by an update since 2025-12-12T11:45:00Z and not started again; the "
       "recovery task starts it within 10 minutes, or start it now: sc start KARVOService\n"},
      // The mark goes once the restarter or the service sees it run.
      {"stop mark while the service runs", [](AdminStatusTest& t) { t.MarkStoppedForUpdate(); }, StatusHealthy, ""},
  };
  // TEST_F runs SetUp only once before the body, so the loop calls it for each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    c.Change(*this);
    const TSuiteStatus status = Read();
    EXPECT_EQ(status.Level(), c.Level);
    const std::string text = StatusText(status);
    // An empty Problem means the case checks the level and the empty problem list only.
    if (*c.Problem) {
      EXPECT_NE(text.find(c.Problem), std::string::npos) << text;
    }
    // Healthy exactly when no problem was found; a problem at any level makes the verdict
    // non-zero.
    EXPECT_EQ(status.Problems.empty(), c.Level == StatusHealthy) << text;
    // rfind at position 0 is a prefix test: it covers both the quoted and the unquoted
    // registration.
    if (std::string(c.Name).rfind("registered from another folder", 0) == 0) {
      EXPECT_EQ(status.Problems.size(), 1u) << text;
    }
  }
}

// A drive short of the room an update's download leaves free: a warning that
// says which drive and why.
TEST_F(AdminStatusTest, LittleFreeSpaceOnTheProgramFoldersDriveIsAWarning) {
  // The first read asks the real drive, so only the MiB rounding (integer division by 1024*1024)
  // of whatever is free is checked.
  TSuiteStatus status = Read();
  EXPECT_TRUE(status.FreeSpaceKnown);
  EXPECT_NE(StatusText(status).find("Free on its drive: " + std::to_string(status.FreeBytes / (1024 * 1024)) + " MiB"),
            std::string::npos);
  // A free space of 10 MiB, under the 256 MiB the text says updates leave free.
  status.FreeBytes = 10 * 1024 * 1024;
  // JudgeSuiteStatus fills Problems anew, so judging again without reading shows the effect of the
  // changed free space alone.
  JudgeSuiteStatus(status, Now);
  EXPECT_EQ(status.Level(), StatusWarning);
  const std::string text = StatusText(status);
  EXPECT_NE(text.find("warning: Only 10 MiB free on the drive of " + Dir + ": updates leave 256 MiB free"),
            std::string::npos)
      << text;
}

// What the update road did: the restarter's last result and the last update
// it installed, and a release the roll-out holds back, with its time.
TEST_F(AdminStatusTest, TheLastUpdateAndAHeldReleaseAreShown) {
  // Two results in order: the later, rolled-back one becomes the last update, while the earlier
  // one remains the last installed.
  ASSERT_TRUE(RecordUpdateResult(Dir, "installed", "sdll\\KARVOBackup.dll 1.0.0.1 -> 1.0.0.2", ""));
  ASSERT_TRUE(RecordUpdateResult(Dir, "rolled back", "sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3",
                                 "the plug-in KARVOBackup.dll is failed (it has no _Execute)"));
  // The record is read back for its stored times, which the expected lines quote.
  const TUpdateRecord record = ReadUpdateRecord(Dir);
  Host.HeldRelease = "20261212000000";
  // HeldFrom an hour after Now, so the hold is still in force and shown with that time.
  Host.HeldFrom = Ago(-3600);
  const TSuiteStatus status = Read();
  EXPECT_EQ(status.Level(), StatusHealthy) << "a roll-back or a hold is no fault of this installation";
  const std::string text = StatusText(status);
  for (const std::string& line :
       {std::string("  Held by the roll-out: release 20261212000000, reaches this installation from "
                    "2025-12-12T13:00:00Z\n"),
        "  Last update: " + record.LastRun +
            " rolled back: sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3: the plug-in KARVOBackup.dll is failed (it has no "
            "_Execute)\n",
        "  Last installed: " + record.LastInstalled + ": sdll\\KARVOBackup.dll 1.0.0.1 -> 1.0.0.2\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The expected lines show the flattened form this parse returns: dotted key paths, [i] for
  // elements, # for counts, one key per line.
  const std::string parsed = fixtures::ParseJsonWithPython(StatusJson(status));
  for (const std::string& line :
       {std::string("update.heldRelease=\"20261212000000\""), std::string("update.heldFrom=\"2025-12-12T13:00:00Z\""),
        std::string("update.lastUpdate.result=\"rolled back\""),
        std::string("update.lastUpdate.reason=\"the plug-in KARVOBackup.dll is failed (it has no _Execute)\""),
        std::string("update.lastInstalled.files=\"sdll\\\\KARVOBackup.dll 1.0.0.1 -> 1.0.0.2\""),
        std::string("service.programIsThis=true"), std::string("service.stoppedSince=null")})
    EXPECT_NE(parsed.find(line + "\n"), std::string::npos) << line << "\n" << parsed;
  // Once its time has come the hold is over, whatever the record says.
  Host.HeldFrom = Ago(60);
  EXPECT_EQ(StatusText(Read()).find("Held by the roll-out"), std::string::npos);
}

// Texts from the records reach a JSON parser intact, whatever they hold; the
// rolled-back offers and a swap under way are shown.
TEST_F(AdminStatusTest, JsonCarriesEveryTextIntactAndTheUpdateState) {
  // A quote, a backslash, CR LF, a tab, a control byte and a two-byte UTF-8 character; the parsed
  // value must keep each one, escaped as expected below.
  Backup.LastResult = "q\"uote\\ back\r\nline\ttab\x01 \xC3\xBC";
  // One well-formed tab-separated line and one broken line: only the well-formed one is counted
  // (rolledBack#=1).
  ASSERT_TRUE(plat::WriteWholeFile(Dir + "update.rolledback", "sdll\\new.dll\t1.0.0.2\tabc\nbroken line\n"));
  // A journal inside update.swap makes a swap pending.
  plat::ForceDirectories(Dir + "update.swap");
  ASSERT_TRUE(plat::WriteWholeFile(Dir + "update.swap" + plat::PathDelim + "journal", "begin\n"));
  // A file without a readable version is still listed, with version null.
  ASSERT_TRUE(plat::WriteWholeFile(Dir + "sdll" + plat::PathDelim + "KARVOBackup.dll", "not a PE file"));
  const TSuiteStatus status = Read();
  const std::string parsed = fixtures::ParseJsonWithPython(StatusJson(status));
  // The path separator is escaped in JSON on a backslash platform and appears as "/" elsewhere.
  const std::string files0 =
      std::string("files[0].path=\"sdll") + (plat::PathDelim[0] == '\\' ? "\\\\" : "/") + "KARVOBackup.dll\"";
  const std::vector<std::string> expected = {"backup.lastResult=\"q\\\"uote\\\\ back\\r\\nline\\ttab\\u0001 \\u00fc\"",
                                             "health=\"ok\"",
                                             "formatVersion=1",
                                             "service.processId=4242",
                                             "update.swapPending=true",
                                             "update.rolledBack#=1",
                                             "update.rolledBack[0].path=\"sdll\\\\new.dll\"",
                                             "update.rolledBack[0].version=\"1.0.0.2\"",
                                             "update.highestReleaseSerial=null",
                                             "backup.lastFailure=null",
                                             "files#=1",
                                             files0,
                                             "files[0].version=null"};
  for (const std::string& line : expected)
    EXPECT_NE(parsed.find(line + "\n"), std::string::npos) << line << "\n" << parsed;

  // The update road's protective states: keys that are null while there are none.
  for (const char* none : {"update.backOff=null\n", "update.stoppedForUpdateSince=null\n"})
    EXPECT_NE(parsed.find(none), std::string::npos) << none << parsed;
  // With both set while the service runs, only the back-off is a problem (problems#=1, warning),
  // yet the JSON still carries the stop mark's time.
  BackOff(TBackOffCause::FileNotMoved, Now + 240);
  MarkStoppedForUpdate();
  const std::string guarded = fixtures::ParseJsonWithPython(StatusJson(Read()));
  for (const char* line :
       {"health=\"warning\"", "problems#=1", "update.backOff.file=\"sdll\\\\KARVOBackup.dll\"",
        "update.backOff.reason=\"Could not keep existing file: in use (held by viewer.exe (pid 77))\"",
        "update.backOff.cause=\"file-not-moved\"", "update.backOff.failures=2",
        "update.backOff.nextTry=\"2025-12-12T12:04:00Z\"", "update.stoppedForUpdateSince=\"2025-12-12T11:45:00Z\""})
    EXPECT_NE(guarded.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << guarded;
}

}  // namespace
