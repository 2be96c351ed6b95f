#include "restarter/FileUpgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "common/Md5.h"
#include "common/Events.h"
#include "update/RolledBack.h"
#include "common/ServerSettings.h"
#include "common/StatusRecord.h"
#include "update/UpdateManifest.h"
#include "update/UpdatePaths.h"
#include "update/UpdatesBlocked.h"
#include "platform/File.h"
#include "platform/FileHolders.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeObjectOwners.h"
#include "update/FileSwap.h"
#include "tests/support/RestarterTestSupport.h"
#include "tests/support/ScriptedServiceManager.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/Waits.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;
using restarter_test::Stage;
using restarter_test::TraceLines;

class FileUpgradeTest : public ::testing::Test {
 protected:
  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1700000000)};
  plat::TClockOverride Override{Clock};
  TScriptedService Service;
  TScriptedServiceManager Manager{Service};
  std::string P = fixtures::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override {
    Service.Status.CurrentState = plat::kServiceRunning;
    plat::RemoveMachineValue(kStoppedForUpdateValue);
  }
  void TearDown() override {
    plat::RemoveTree(P);
    plat::RemoveMachineValue(kStoppedForUpdateValue);
  }
  // The road's mark that it stopped the service.
  bool Marked() {
    std::string mark;
    return plat::ReadMachineValue(kStoppedForUpdateValue, mark);
  }
  void Mark() { ASSERT_TRUE(plat::WriteMachineValue(kStoppedForUpdateValue, "stopped for an update since then")); }
  void Run(uint32_t healthSeconds = TRestarterSettings().HealthSeconds) {
    TRestarterSettings settings;
    settings.HealthSeconds = healthSeconds;
    RunFileUpgrade(Manager, P, settings);
  }
  std::string Staging() const { return In(P, "update"); }
  // How often the trace holds line: a run's own lines are counted as a
  // difference, as the trace file may outlive the folder's removal (Windows keeps it open).
  long Count(const std::string& line) {
    const std::vector<std::string> lines = TraceLines(P);
    return static_cast<long>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(FileUpgradeTest, ReplacesExistingFileWithTraceInOrderAndRestartsService) {
  Put(P, "KARVOService.exe", "old");
  Stage(P, "KARVOService.exe", "new");
  Run();
  EXPECT_EQ(Content(P, "KARVOService.exe"), "new");
  EXPECT_FALSE(plat::DirectoryExists(Staging()));
  std::vector<std::string> expected = {
      "Performing file upgrade",
      "Stopping Service",
      "Updating file: KARVOService.exe",
      "Deleting existing file: " + In(P, "KARVOService.exe"),
      "Moving update file: " + In(P, "update/KARVOService.exe") + " to: " + In(P, "KARVOService.exe"),
      "Starting Service",
  };
  EXPECT_EQ(TraceLines(P), expected);
  EXPECT_EQ(Service.StopRequests, 1);
  EXPECT_EQ(Service.StartRequests, 1);
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
  EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
  EXPECT_FALSE(Marked()) << "the service runs again: a later stop is not the road's";
}

// A service that took the stop may go on reporting running for a moment. It
// is not asked again: Wine's manager ends a process asked twice and reports
// the service running, with no process, for ever after.
TEST_F(FileUpgradeTest, AServiceThatTookTheStopIsNotAskedAgain) {
  Put(P, "KARVOService.exe", "old");
  Stage(P, "KARVOService.exe", "new");
  Service.Status.ProcessId = 111;
  Service.StopShowsRunningMs = 3000;
  Service.SecondStopEndsProcess = true;
  Run();
  EXPECT_EQ(Service.StopRequests, 1);
  EXPECT_EQ(Content(P, "KARVOService.exe"), "new");
  EXPECT_EQ(TraceLines(P).back(), "Starting Service");
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
}

TEST_F(FileUpgradeTest, InstallsExactlyTheManifestsFilesAtTheirRelativePlaces) {
  const char* listed[] = {"A", "sdll/X.dll", "deep/b/Z"};  // no sdll or deep folder in P yet
  for (const char* f : listed) Stage(P, f, std::string("content of ") + f);
  Put(P, "update/tmp/Y", "download left over");
  Put(P, "update/Unlisted", "not verified");
  Run();
  for (const char* f : listed) EXPECT_EQ(Content(P, f), std::string("content of ") + f) << f;
  for (const char* f : {"tmp/Y", "Y", "Unlisted"}) EXPECT_FALSE(plat::FileExists(In(P, f))) << f;
  EXPECT_FALSE(plat::DirectoryExists(Staging()));
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Starting Service");
  for (const std::string& line : lines) EXPECT_EQ(line.find("Something went wrong"), std::string::npos) << line;
}

// Each staging folder the restarter must not install from: the old set stays,
// the staging folder goes, the service runs again, nothing is recorded.
TEST_F(FileUpgradeTest, UpdateIsRefusedUnlessEveryManifestFileIsThereAsVerified) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& staging)> Spoil;
  } cases[] = {
      {"no manifest", [](const std::string& s) { plat::RemoveFile(s + "update.manifest"); }},
      {"torn manifest",
       [](const std::string& s) {
         std::string text;
         plat::ReadWholeFile(s + "update.manifest", text);
         plat::WriteWholeFile(s + "update.manifest", text.substr(0, text.rfind("end")));
       }},
      {"a listed file missing", [](const std::string& s) { plat::RemoveFile(In(s, "sdll/X.dll")); }},
      {"a listed file changed since the check",
       [](const std::string& s) { plat::WriteWholeFile(In(s, "sdll/X.dll"), "other"); }},
      {"an unsafe path listed",
       [](const std::string& s) {
         std::vector<TManifestEntry> entries;
         ReadUpdateManifest(s, entries);
         entries.push_back({"../outside.txt", "", Md5OfString("x")});
         WriteUpdateManifest(s, entries);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(P);
    Put(P, "KARVOService.exe", "old");
    Put(P, "outside.txt", "x");
    Stage(P, "KARVOService.exe", "new");
    Stage(P, "sdll/X.dll", "new x");
    c.Spoil(In(P, "update/"));
    const long before = Count("Update refused, staged files incomplete");
    Run();
    EXPECT_EQ(Count("Update refused, staged files incomplete") - before, 1);
    EXPECT_EQ(Content(P, "KARVOService.exe"), "old");
    EXPECT_FALSE(plat::FileExists(In(P, "sdll/X.dll")));
    EXPECT_FALSE(plat::DirectoryExists(Staging())) << "never installed later either";
    EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
    EXPECT_FALSE(WasRolledBack(P, "KARVOService.exe", "", Md5OfString("new")));
  }
}

TEST_F(FileUpgradeTest, EmptyManifestRemovesTheStagingFolderAndStartsTheService) {
  plat::ForceDirectories(Staging());
  ASSERT_TRUE(WriteUpdateManifest(In(P, "update/"), {}));
  Run();
  EXPECT_FALSE(plat::DirectoryExists(Staging()));
  std::vector<std::string> expected = {"Performing file upgrade", "Stopping Service", "Starting Service"};
  EXPECT_EQ(TraceLines(P), expected);
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
}

TEST_F(FileUpgradeTest, MissingStagingFolderRestartsService) {
  Run();
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Performing file upgrade");
  EXPECT_EQ(lines[1], "Stopping Service");
  EXPECT_EQ(lines[2].rfind("Something went wrong, restarting service: ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(In(P, "update")), std::string::npos) << "the message names the folder";
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
  EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
}

// An install that fails: what was swapped goes back, the old set runs again,
// and the offer is backed off (recorded before the old service starts, whose
// check at start must not hand it over again at once), one step longer for
// each failure of the same offer in a row; it is not taken for a failed
// version. The record and the trace name the programs that hold the file, where
// the system can tell.
TEST_F(FileUpgradeTest, InstallThatFailsIsRolledBackAndBackedOffBeforeTheOldSetStarts) {
  plat::TFile holder;
  std::string heldBy;  // what the reason must end in
  struct TCase {
    const char* Name;
    const char* Failed;  // the file the record names
    std::function<void()> Spoil;
    const char* Reason;  // how the error begins
    TBackOffCause Cause;
  } const cases[] = {
      // A folder in the way: the move of A fails, as a held file's does.
      {"a file that cannot be moved", "A", [&] { Put(P, "A/keep", "k"); },
       "Could not move update file: ", TBackOffCause::FileNotMoved},
      // The same, while this process holds the staged file open.
      {"a file that cannot be moved, held open", "A",
       [&] {
         Put(P, "A/keep", "k");
         holder = plat::TFile::OpenRead(In(P, "update/A"));
         for (const std::string& h : plat::ProgramsHoldingFile(In(P, "update/A")))
           heldBy += (heldBy.empty() ? " (held by " : ", ") + h;
         if (!heldBy.empty()) heldBy += ")";
         if (plat::PathDelim[0] == '/') {
           EXPECT_NE(heldBy, "") << "the system tells natively";
         }
       },
       "Could not move update file: ", TBackOffCause::FileNotMoved},
      // Changed once the old service stopped, after it was verified.
      {"a staged file changed under the restarter", "A",
       [&] {
         Service.Evolve = [&](plat::TServiceStatus& s, uint64_t) {
           if (s.CurrentState == plat::kServiceStopped && Service.StartRequests == 0)
             plat::WriteWholeFile(In(P, "update/A"), "changed");
         };
       },
       "Staged file changed since it was verified: ", TBackOffCause::StagedChanged},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (uint32_t failures = 1; failures <= 5; ++failures) {
      plat::RemoveTree(In(P, "sdll"));
      plat::RemoveTree(In(P, "A"));
      Put(P, "sdll/X.dll", "old x");
      Stage(P, "sdll/X.dll", "new x");  // sub-folders first: swapped before A fails
      Stage(P, "sdll/Added.dll", "added");
      Stage(P, "A", "a");
      Service = TScriptedService();
      Service.Status.CurrentState = plat::kServiceRunning;
      c.Spoil();
      const auto spoiled = Service.Evolve;
      bool recordedAtRestart = false;
      Service.Evolve = [&](plat::TServiceStatus& s, uint64_t now) {
        if (spoiled) spoiled(s, now);
        TUpdateBackOff b;
        if (Service.StartRequests == 1 && !recordedAtRestart)
          recordedAtRestart = ReadUpdateBackOff(P, b) && b.Failures == failures;
      };
      Run();
      holder = plat::TFile();
      EXPECT_EQ(Content(P, "sdll/X.dll"), "old x") << "swapped before the error, put back";
      EXPECT_FALSE(plat::FileExists(In(P, "sdll/Added.dll"))) << "added before the error, removed";
      EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap")));
      EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
      EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
      EXPECT_TRUE(recordedAtRestart) << "recorded before the old set started";
      TUpdateBackOff backOff;
      ASSERT_TRUE(ReadUpdateBackOff(P, backOff));
      const uint32_t waits[] = {60, 300, 900, 3600, 3600};
      EXPECT_EQ(backOff.Failures, failures);
      EXPECT_EQ(backOff.WaitSeconds, waits[failures - 1]);
      EXPECT_EQ(backOff.File, c.Failed);
      EXPECT_EQ(backOff.Reason.rfind(c.Reason, 0), 0u) << backOff.Reason;
      EXPECT_EQ(backOff.Cause, c.Cause);
      if (heldBy.empty()) {
        EXPECT_EQ(backOff.Reason.find(" (held by "), std::string::npos) << backOff.Reason;
      } else {
        EXPECT_EQ(backOff.Reason.substr(backOff.Reason.size() - std::min(backOff.Reason.size(), heldBy.size())), heldBy)
            << backOff.Reason;
      }
      const int64_t now = Clock.UtcSeconds();
      EXPECT_GT(backOff.NextTry, now);
      EXPECT_LE(backOff.NextTry, now + waits[failures - 1]);
      EXPECT_TRUE(backOff.Defers("sdll\\X.dll", "", Md5OfString("new x"), now)) << "the whole offer waits";
      const std::vector<std::string> lines = TraceLines(P);
      EXPECT_EQ(lines.back().rfind(std::string("Update rolled back: ") + c.Reason, 0), 0u) << lines.back();
      EXPECT_EQ(
          lines[lines.size() - 2].rfind("Update backed off until " + plat::FormatUtc(backOff.NextTry) + " (failure " +
                                            std::to_string(failures) + " in a row), file: A: " + c.Reason,
                                        0),
          0u)
          << lines[lines.size() - 2];
      EXPECT_NE(lines[lines.size() - 2].find(heldBy), std::string::npos) << "the trace names the holders too";
      heldBy.clear();
      EXPECT_FALSE(WasRolledBack(P, "sdll/X.dll", "", Md5OfString("new x"))) << "says nothing of the new files";
    }
    // Another offer starts from the first step; one that installs ends the back-off.
    Put(P, "B/in-the-way", "x");
    Stage(P, "B", "new b");
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceRunning;
    Run();
    TUpdateBackOff backOff;
    ASSERT_TRUE(ReadUpdateBackOff(P, backOff));
    EXPECT_EQ(backOff.Failures, 1u);
    plat::RemoveTree(In(P, "B"));
    Stage(P, "B", "new b");
    Run(0);
    EXPECT_EQ(Content(P, "B"), "new b");
    EXPECT_FALSE(ReadUpdateBackOff(P, backOff)) << "an installed update ends the back-off";
    plat::RemoveTree(P);
  }
}

bool ProcessGone = false;

// The new version in the health window, scripted: what it does and whether
// that counts as a failure.
TEST_F(FileUpgradeTest, ServiceThatDoesNotStayUpIsRolledBackAndRecorded) {
  struct TCase {
    const char* Name;
    std::function<void(plat::TServiceStatus&, uint64_t)> AfterStart;  // gets the fake time since the start
    const char* Reason;                                               // "" when the update stays
  } cases[] = {
      {"stays up", nullptr, ""},
      {"process ends",
       [](plat::TServiceStatus& s, uint64_t) { s = {0, plat::kServiceStopped, 0, 1067, 0, 0, 0, 0, 0}; },
       "the service stopped with exit code 1067"},
      {"stops with its own error",
       [](plat::TServiceStatus& s, uint64_t) { s = {0, plat::kServiceStopped, 0, 1066, 5, 0, 0, 0, 0}; },
       "the service stopped with exit code 1066/5"},
      {"new process", [](plat::TServiceStatus& s, uint64_t t) { s.ProcessId = t > 20000 ? 222 : 111; },
       "the service's process ended"},
      {"process gone, still reported running", [](plat::TServiceStatus&, uint64_t t) { ProcessGone = t > 20000; },
       "the service's process ended"},
      {"stops itself cleanly",
       [](plat::TServiceStatus& s, uint64_t t) {
         if (t > 20000) s = {0, plat::kServiceStopped, 0, 0, 0, 0, 0, 0, 0};
       },
       "the service stopped with exit code 0"},
      {"fails after the window",
       [](plat::TServiceStatus& s, uint64_t t) {
         if (t > 31000) s = {0, plat::kServiceStopped, 0, 1067, 0, 0, 0, 0, 0};
       },
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(P);
    Put(P, "KARVOService.exe", "old");
    Stage(P, "KARVOService.exe", "new", "2.0.0.1");  // the configuration's version, whatever the file says
    Stage(P, "sdll/New.dll", "added");
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceRunning;
    Service.TransitionMs = 0;
    ProcessGone = false;
    Service.ProcessRunning = [](uint32_t id) { return !(ProcessGone && id == 111); };
    uint64_t started = 0;
    bool afterFirstStart = false;
    bool recordedAtRestart = false;
    Service.Evolve = [&](plat::TServiceStatus& s, uint64_t now) {
      if (Service.StartRequests == 2 && !recordedAtRestart)
        recordedAtRestart = WasRolledBack(P, "KARVOService.exe", "2.0.0.1", Md5OfString("new"));
      if (Service.StartRequests == 1 && !afterFirstStart) {
        afterFirstStart = true;
        started = now;
        s.ProcessId = 111;
      }
      if (afterFirstStart && Service.StartRequests == 1 && c.AfterStart && now > started &&
          s.CurrentState == plat::kServiceRunning)
        c.AfterStart(s, now - started);
    };
    const std::string rolledBackLine = std::string("Update rolled back: ") + c.Reason;
    const long before = Count(rolledBackLine);
    fixtures::TRecordingEventSink events;
    Run(30);
    const bool rolledBack = *c.Reason != 0;
    EXPECT_EQ(Content(P, "KARVOService.exe"), rolledBack ? "old" : "new");
    EXPECT_EQ(plat::FileExists(In(P, "sdll/New.dll")), !rolledBack);
    EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap"))) << "nothing kept once decided";
    EXPECT_EQ(Count(rolledBackLine) - before, rolledBack ? 1 : 0);
    EXPECT_EQ(WasRolledBack(P, "KARVOService.exe", "2.0.0.1", Md5OfString("new")), rolledBack);
    EXPECT_EQ(WasRolledBack(P, "sdll\\New.dll", "", Md5OfString("added")), rolledBack);
    EXPECT_EQ(Service.StartRequests, rolledBack ? 2 : 1);
    EXPECT_EQ(recordedAtRestart, rolledBack) << "recorded before the old version started again";
    EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
    // The event names each file (in the manifest's order) with the installed version (none here) and the
    // configuration's, and the reason.
    const std::vector<plat::TEventRecord> reported = events.Events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].Id, rolledBack ? uint32_t(EventUpdateRolledBack) : uint32_t(EventUpdateInstalled));
    ASSERT_EQ(reported[0].Strings.size(), rolledBack ? 2u : 1u);
    const std::string& files = reported[0].Strings[0];
    EXPECT_NE(files.find("KARVOService.exe - -> 2.0.0.1"), std::string::npos) << files;
    EXPECT_NE(files.find("sdll" + std::string(plat::PathDelim) + "New.dll - -> -"), std::string::npos) << files;
    if (rolledBack) {
      EXPECT_EQ(reported[0].Strings[1], c.Reason);
    }
    // The same result for /STATUS and /CHECK, in the restarter's record.
    const TUpdateRecord record = ReadUpdateRecord(P);
    EXPECT_EQ(record.LastResult, rolledBack ? "rolled back" : "installed");
    EXPECT_EQ(record.LastReason, c.Reason);
    EXPECT_EQ(record.LastFiles, files);
    EXPECT_EQ(record.LastInstalledFiles, rolledBack ? "" : files);
  }
}

// Staying up is not enough: what ran before the update (the host's record)
// must run again, and the backup plug-in must finish a run, within the window.
TEST_F(FileUpgradeTest, TheNewVersionMustRunThePluginsAndABackup) {
  struct TCase {
    const char* Name;
    const char* BackupState;  // what the new process records for the backup plug-in
    bool FinishesARun;
    const char* Reason;  // "" when the update stays
  } const cases[] = {
      {"plug-ins run, a backup run ends", plugin_state::Running, true, ""},
      {"backup plug-in cannot be loaded", plugin_state::Failed, false,
       "the plug-in KARVOBackup.dll is failed (it cannot be loaded: no _Execute)"},
      {"no backup run ends in the window", plugin_state::Running, false,
       "the plug-ins did not run, or the backup plug-in finished no run, within 30 seconds"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(P);
    Put(P, "sdll/KARVOBackup.dll", "old");
    Stage(P, "sdll/KARVOBackup.dll", "new");
    THostRecord before;
    before.ProcessId = 50;
    before.Get("KARVOBackup.dll").State = plugin_state::Running;
    before.Get("Other.dll").State = plugin_state::Running;
    ASSERT_TRUE(WriteHostRecord(P, before));
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceRunning;
    Service.TransitionMs = 0;
    uint64_t started = 0;
    bool recorded = false, ran = false;
    Service.Evolve = [&](plat::TServiceStatus& s, uint64_t now) {
      if (Service.StartRequests != 1) return;
      if (!started) {
        started = now;
        s.ProcessId = 111;
      }
      if (!recorded && now > started + 2000) {
        recorded = true;
        THostRecord r;
        r.ProcessId = 111;
        r.Started = plat::FormatUtc(plat::Clock().UtcSeconds());
        r.Get("KARVOBackup.dll").State = c.BackupState;
        r.Get("KARVOBackup.dll").Reason = "it cannot be loaded: no _Execute";
        r.Get("Other.dll").State = plugin_state::Running;
        WriteHostRecord(P, r);
      }
      if (c.FinishesARun && !ran && now > started + 5000) {
        ran = true;
        TBackupRecord b;
        b.LastRun = plat::FormatUtc(plat::Clock().UtcSeconds());
        WriteBackupRecord(P, b);
      }
    };
    Run(30);
    const bool rolledBack = *c.Reason != 0;
    EXPECT_EQ(Content(P, "sdll/KARVOBackup.dll"), rolledBack ? "old" : "new");
    const std::vector<std::string> lines = TraceLines(P);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Update rolled back: ") + c.Reason),
              rolledBack ? 1 : 0)
        << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(WasRolledBack(P, "sdll/KARVOBackup.dll", "", Md5OfString("new")), rolledBack);
  }
}

// The product's waits, and the server.ini keys that change them; a back-off
// list that is not valid keeps the product's.
TEST(RestarterSettings, ProductDefaultsAndTheirServerIniKeys) {
  const TRestarterSettings product;
  EXPECT_EQ(product.HealthSeconds, 60u);
  EXPECT_EQ(product.StopWaitSeconds, 300u);
  EXPECT_EQ(product.SelfTestSeconds, 60u);
  EXPECT_EQ(product.BackOffSeconds, (std::vector<uint32_t>{60, 300, 900, 3600}));
  EXPECT_EQ(product.BackOffWait(1), 60u);
  EXPECT_EQ(product.BackOffWait(9), 3600u) << "then hourly";
  const std::string ini = ServerIniPath();
  ASSERT_FALSE(plat::FileExists(ini)) << "no server.ini beside the tests";
  struct TCase {
    const char* List;
    std::vector<uint32_t> Taken;
  } const cases[] = {
      {"1,2,3", {1, 2, 3}},
      {"5", {5}},
      {"1,,3", product.BackOffSeconds},
      {"1,0", product.BackOffSeconds},
      {"1, 2", product.BackOffSeconds},
      {"90000", product.BackOffSeconds},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.List);
    ASSERT_TRUE(plat::WriteWholeFile(ini, std::string("[Update]\r\nHealthSeconds=3\r\nStopWaitSeconds=8\r\n"
                                                      "SelfTestSeconds=2\r\nBackOffSeconds=") +
                                              c.List + "\r\n"));
    const TRestarterSettings read = ReadRestarterSettings();
    EXPECT_EQ(read.HealthSeconds, 3u);
    EXPECT_EQ(read.StopWaitSeconds, 8u);
    EXPECT_EQ(read.SelfTestSeconds, 2u);
    EXPECT_EQ(read.BackOffSeconds, c.Taken);
  }
  plat::RemoveFile(ini);
  EXPECT_EQ(ReadRestarterSettings().BackOffSeconds, product.BackOffSeconds);
}

TEST_F(FileUpgradeTest, SecondRestarterWaitsForTheFirstAndThenWorksOnWhatItLeft) {
  Put(P, "KARVOService.exe", "old");
  Stage(P, "KARVOService.exe", "new");
  plat::TNamedMutex first = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
  ASSERT_TRUE(first.Held()) << "no other restarter may run beside the tests";
  std::thread second([&] { Run(); });
  const auto waiting = [&] {
    const std::vector<std::string> lines = TraceLines(P);
    return std::find(lines.begin(), lines.end(), "Waiting for the restarter at work") != lines.end();
  };
  // Once it says so, it waits for the mutex: the first still holds it.
  EXPECT_TRUE(fixtures::WaitUntil(waiting, 5000));
  EXPECT_EQ(Content(P, "KARVOService.exe"), "old") << "nothing is touched while the first one works";
  first.Release();
  second.join();
  EXPECT_EQ(Service.StopRequests, 1) << "the service is stopped only once the first is done";
  EXPECT_EQ(Content(P, "KARVOService.exe"), "new");
}

// Each restarter object another user's program made first (so the owner
// check says): the update is neither installed nor blamed on the files, the
// hand-off's semaphore is not answered, and updates are recorded as blocked.
TEST_F(FileUpgradeTest, RestarterObjectsAnotherUserMadeFirstBlockTheUpdateWithoutBlamingIt) {
  for (const char* object : {kRestarterMutexName, kRestarterSelfTestName, kRestarterSemaphoreName}) {
    SCOPED_TRACE(object);
    plat::RemoveTree(P);
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceRunning;
    Put(P, "KARVOService.exe", "old");
    Put(P, "KARVOServiceRestarter.exe", "old restarter");
    Stage(P, "KARVOService.exe", "new");
    Stage(P, "KARVOServiceRestarter.exe", "new restarter", "2.0.0.0");
    fixtures::TFakeObjectOwners owners;
    owners.Foreign.insert(object);
    // The other program's object; its semaphores answer in the restarter's place.
    plat::TNamedMutex otherMutex;
    plat::TSemaphore otherSemaphore;
    if (std::string(object) == kRestarterMutexName)
      otherMutex = plat::TNamedMutex::Acquire(object, 0);
    else
      otherSemaphore = plat::TSemaphore::Create(object, std::string(object) == kRestarterSelfTestName ? 1 : 0, 1);

    if (std::string(object) == kRestarterSemaphoreName) {
      EXPECT_FALSE(SignalHandOff(P, owners).Valid());
      EXPECT_EQ(otherSemaphore.WaitNative(0), plat::TWaitResult::TimedOut) << "not released";
    } else {
      TUpgradeOptions options;
      options.Owners = &owners;
      RunFileUpgrade(Manager, P, TRestarterSettings(), options);
      EXPECT_EQ(Content(P, "KARVOService.exe"), "old");
      EXPECT_EQ(Content(P, "KARVOServiceRestarter.exe"), "old restarter");
      EXPECT_FALSE(WasRolledBack(P, "KARVOServiceRestarter.exe", "2.0.0.0", Md5OfString("new restarter")));
      EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
    }
    if (std::string(object) == kRestarterMutexName) {
      EXPECT_EQ(Service.StopRequests, 0);
      EXPECT_EQ(TraceLines(P).back(), "Update not installed, updates are blocked");
    }
    if (std::string(object) == kRestarterSelfTestName) {
      TUpdateBackOff backOff;
      EXPECT_TRUE(ReadUpdateBackOff(P, backOff)) << "tried again later";
      EXPECT_EQ(TraceLines(P).back(),
                std::string("Update rolled back: the self-test semaphore is not the restarter's: ") + object);
    }
    EXPECT_EQ(Count(std::string("Restarter object held by another user: ") + object), 1);
    TUpdatesBlocked blocked;
    ASSERT_TRUE(ReadUpdatesBlocked(P, blocked));
    EXPECT_EQ(blocked.Object, object);
  }
}

// The previous restarter, started after a new one signalled and did nothing:
// the new one is recorded as rolled back, the previous one is the restarter
// again, and the update is installed.
TEST_F(FileUpgradeTest, ThePreviousRestarterPutsItselfBackAndInstallsTheUpdate) {
  Put(P, "KARVOServiceRestarter.exe", "new restarter that does nothing");
  Put(P, "KARVOServiceRestarter.previous.exe", "previous restarter");
  Put(P, "A.txt", "old");
  Stage(P, "A.txt", "new");
  fixtures::TRecordingEventSink events;
  TUpgradeOptions options;
  options.ReplaceNewRestarter = true;
  RunFileUpgrade(Manager, P, TRestarterSettings(), options);
  EXPECT_EQ(Content(P, "KARVOServiceRestarter.exe"), "previous restarter");
  EXPECT_FALSE(plat::FileExists(In(P, "KARVOServiceRestarter.previous.exe")));
  EXPECT_TRUE(WasRolledBack(P, "KARVOServiceRestarter.exe", "", Md5OfString("new restarter that does nothing")));
  EXPECT_EQ(Content(P, "A.txt"), "new");
  EXPECT_EQ(Count("Update rolled back: the new restarter did nothing at a hand-off"), 1);
  const std::vector<plat::TEventRecord> recorded = events.Events();
  EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(),
                          [](const plat::TEventRecord& e) { return e.Id == EventUpdateRolledBack; }),
            1);
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
}

TEST_F(FileUpgradeTest, ServiceThatCannotBeStoppedEndsTheRunWithoutSwapping) {
  Put(P, "KARVOService.exe", "old");
  Stage(P, "KARVOService.exe", "new");
  Service.Status.ProcessId = 111;
  Service.Evolve = [](plat::TServiceStatus& s, uint64_t) {
    if (s.CurrentState != plat::kServiceStopPending) return;
    s.CheckPoint = 1;  // hung: no progress, ever
    s.WaitHint = 5000;
  };
  Service.TransitionMs = 3600000;
  const uint64_t begun = Clock.MonotonicMs();
  TRestarterSettings settings;
  settings.HealthSeconds = 30;
  settings.StopWaitSeconds = 120;
  RunFileUpgrade(Manager, P, settings);
  EXPECT_GE(Clock.MonotonicMs() - begun, 120000u) << "waited the bound, not the 5 s wait hint";
  EXPECT_LT(Clock.MonotonicMs() - begun, 200000u);
  EXPECT_EQ(Content(P, "KARVOService.exe"), "old");
  EXPECT_EQ(Content(P, "update/KARVOService.exe"), "new") << "left for a later try";
  EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap")));
  EXPECT_FALSE(WasRolledBack(P, "KARVOService.exe", "", Md5OfString("new")));
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_EQ(lines.back(), "Update not installed, the service did not stop");
  EXPECT_EQ(Service.StartRequests, 0);
  EXPECT_EQ(ReadUpdateRecord(P).LastResult, "not installed");
  EXPECT_EQ(ReadUpdateRecord(P).LastReason, "the service did not stop within 120 seconds");

  // The stop ends after the restarter gave up: the mark it left lets the
  // recovery start the service, which a pass during the stop leaves alone.
  EXPECT_TRUE(Marked());
  RunRestarterRecovery(Manager, P);
  EXPECT_EQ(Service.StartRequests, 0) << "the stop is still under way";
  Service.Evolve = nullptr;
  Service.Status = plat::TServiceStatus();
  Service.Status.CurrentState = plat::kServiceStopped;
  RunRestarterRecovery(Manager, P);
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
  EXPECT_EQ(TraceLines(P).back(), "Starting Service");
  EXPECT_FALSE(Marked());
  EXPECT_EQ(Content(P, "KARVOService.exe"), "old");
}

TEST_F(FileUpgradeTest, RefusedStartRollsBackAndStartsTheOldSet) {
  Put(P, "KARVOService.exe", "old");
  Stage(P, "KARVOService.exe", "new");
  Service.TransitionMs = 0;
  Service.Evolve = [&](plat::TServiceStatus&, uint64_t) { Service.StartRefused = Service.StartRequests == 0; };
  Run();
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting Service"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Service could not be started: ", 0) == 0; }),
            1);
  EXPECT_EQ(lines.back(), "Update rolled back: the service did not start");
  EXPECT_EQ(Content(P, "KARVOService.exe"), "old");
  EXPECT_EQ(Service.StartRequests, 2) << "the old set is started again";
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
}

TEST_F(FileUpgradeTest, StartTypeEndsAutomaticWhenEveryStartFails) {
  // No staging folder: the run restarts the service, which goes through manual start.
  Service.StartRefused = true;
  Run();
  EXPECT_GE(Service.StartRequests, 2);
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceStopped);
  EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
}

TEST_F(FileUpgradeTest, LinksInTheStagingFolderAreNeitherFollowedNorInstalled) {
  plat::RemoveTree(P);
  P = fixtures::UnixScratchFolder("staged-links");
  const std::string outside = fixtures::UnixScratchFolder("outside-the-program-folder");
  Put(outside, "precious.txt", "keep me");
  Put(outside, "sub/deep.txt", "keep me too");
  Stage(P, "A", "a");
  ASSERT_TRUE(fixtures::MakeSymlink(outside, In(P, "update/sdll")));
  ASSERT_TRUE(fixtures::MakeSymlink(outside, In(P, "update/tmp")));
  Put(outside, "decoy.txt", "decoy");
  ASSERT_TRUE(fixtures::MakeSymlink(outside + "decoy.txt", In(P, "update/B")));
  // Wine shows a link to a file as the file itself, and moves the decoy.
  const bool fileLinkSeen = plat::IsLink(In(P, "update/B"));
  Run();
  EXPECT_EQ(Content(outside, "precious.txt"), "keep me");
  EXPECT_EQ(Content(outside, "sub/deep.txt"), "keep me too");
  EXPECT_EQ(Content(P, "A"), "a");
  if (fileLinkSeen) {
    EXPECT_FALSE(plat::FileExists(In(P, "B")));
    EXPECT_EQ(Content(outside, "decoy.txt"), "decoy");
  }
  EXPECT_FALSE(plat::DirectoryExists(In(P, "sdll"))) << "a linked folder is not installed";
  EXPECT_FALSE(plat::FileExists(In(P, "sdll/precious.txt")));
  for (const plat::TDirEntry& e : plat::ListFolder(In(P, "update"), "*"))
    EXPECT_TRUE(e.IsLink) << e.Name << ": only a link the system cannot remove may stay";

  // The staging folder itself a link: nothing is taken from where it points.
  // Wine leaves the links, and lists none that points nowhere: remove each by name.
  for (const char* name : {"update/sdll", "update/tmp", "update/B"}) EXPECT_TRUE(fixtures::RemoveSymlink(In(P, name)));
  ASSERT_TRUE(plat::RemoveTree(In(P, "update")));
  ASSERT_TRUE(fixtures::MakeSymlink(outside, In(P, "update")));
  Run();
  EXPECT_EQ(Content(outside, "precious.txt"), "keep me");
  EXPECT_FALSE(plat::FileExists(In(P, "precious.txt")));
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_EQ(lines.back().rfind("Something went wrong, restarting service: Staging folder is a link: ", 0), 0u)
      << lines.back();
  fixtures::RemoveSymlink(In(P, "update"));
  plat::RemoveTree(outside);
}

// The recovery's decision, pass by pass: only the road's stop is undone, and
// never under a restarter or guard at work.
TEST_F(FileUpgradeTest, RecoveryStartsOnlyAServiceTheRoadLeftStopped) {
  struct TCase {
    const char* Name;
    bool Mark;
    bool RestarterAtWork;
    uint32_t State;
    bool ProcessEnded;  // the manager still reports the state, the process is gone
    bool Started;       // the recovery settles and starts the service
    bool MarkAfter;
  } cases[] = {
      {"road's mark, stopped", true, false, plat::kServiceStopped, false, true, false},
      {"road's mark, reported running, process gone", true, false, plat::kServiceRunning, true, true, false},
      {"no mark: an administrator's stop", false, false, plat::kServiceStopped, false, false, false},
      {"road's mark, a restarter at work", true, true, plat::kServiceStopped, false, false, true},
      {"road's mark, running again", true, false, plat::kServiceRunning, false, false, false},
      {"road's mark, stop still under way", true, false, plat::kServiceStopPending, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(P);
    plat::RemoveMachineValue(kStoppedForUpdateValue);
    // A swap left half done: one file swapped, the other not yet.
    Put(P, "A.txt", "old a");
    Put(P, "B.txt", "old b");
    Put(P, "update/A.txt", "new a");
    {
      TFileSwap swap(P);
      swap.Begin({"A.txt", "B.txt"});
      swap.KeepInstalled("A.txt");
      swap.MoveIn(In(P, "update/A.txt"), "A.txt");
    }
    if (c.Mark) Mark();
    Service = TScriptedService();
    Service.Status.CurrentState = c.State;
    Service.Status.ProcessId = c.State == plat::kServiceStopped ? 0 : 222;
    if (c.ProcessEnded) Service.EndedProcessId = 222;
    const uint64_t begun = Clock.MonotonicMs();
    const size_t linesBefore = TraceLines(P).size();  // Windows keeps the last case's trace file
    if (c.RestarterAtWork) {
      plat::TNamedMutex atWork = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
      ASSERT_TRUE(atWork.Held()) << "no other restarter may run beside the tests";
      std::thread([&] { RunRestarterRecovery(Manager, P); }).join();
    } else {
      RunRestarterRecovery(Manager, P);
    }
    EXPECT_EQ(Marked(), c.MarkAfter);
    if (c.Started) {
      EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
      EXPECT_EQ(Content(P, "A.txt"), "old a") << "one whole set";
      EXPECT_FALSE(UpdateSwapUnderWay(P));
      const std::vector<std::string> lines = TraceLines(P);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "The service was left stopped by an update, recovery starts it"),
                lines.end());
      EXPECT_LT(Clock.MonotonicMs() - begun, 60000u) << "one pass brings it back";
    } else {
      EXPECT_EQ(Service.StartRequests, 0);
      EXPECT_EQ(Service.StopRequests, 0);
      EXPECT_EQ(Content(P, "A.txt"), "new a") << "the swap is left to whoever holds it";
      EXPECT_EQ(TraceLines(P).size(), linesBefore) << "a pass that does nothing writes nothing";
    }
  }
}

// Restarter and guard both killed mid-swap (the crashing restarter has no
// guard): the service stays stopped until the recovery's next pass, which
// brings back one whole set, old or new, and starts it.
TEST_F(FileUpgradeTest, RestarterAndGuardKilledMidSwapTheRecoveryRunsAWholeSet) {
  struct TCase {
    int CrashAfter;  // file operations: the plan, then per file a keep and a move, then "installed"
    const char* Set;
  } cases[] = {{3, "old"}, {6, "new"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("killed after operation " + std::to_string(c.CrashAfter));
    plat::RemoveTree(P);
    Put(P, "A.txt", "old");
    Put(P, "B.txt", "old");
    Stage(P, "A.txt", "new");
    Stage(P, "B.txt", "new");
    ASSERT_EQ(plat::RunAndWait(fixtures::HostPath(CRASHING_RESTARTER), {P, std::to_string(c.CrashAfter)}, P), 99);
    EXPECT_TRUE(Marked()) << "the killed run noted its stop";
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceStopped;  // as the killed run left it
    RunRestarterRecovery(Manager, P);
    EXPECT_EQ(Content(P, "A.txt"), c.Set);
    EXPECT_EQ(Content(P, "B.txt"), c.Set);
    EXPECT_FALSE(UpdateSwapUnderWay(P));
    EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
    EXPECT_FALSE(Marked());
  }
}

}  // namespace
