#include "restarter/FileUpgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/Md5.h"
#include "common/Events.h"
#include "common/RolledBack.h"
#include "platform/FakeClock.h"
#include "restarter/FileSwap.h"
#include "restarter/RestarterTestSupport.h"
#include "restarter/ScriptedServiceManager.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;
using restarter_test::TraceLines;

class FileUpgradeTest : public ::testing::Test {
 protected:
  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1700000000)};
  plat::TClockOverride Override{Clock};
  TScriptedService Service;
  TScriptedServiceManager Manager{Service};
  std::string P = fixtures::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { Service.Status.CurrentState = plat::kServiceRunning; }
  void TearDown() override { plat::RemoveTree(P); }
  void Run(uint32_t healthSeconds = kDefaultHealthSeconds) { RunFileUpgrade(Manager, P, healthSeconds); }
  std::string Staging() const { return In(P, "update"); }
};

TEST_F(FileUpgradeTest, ReplacesExistingFileWithTraceInOrderAndRestartsService) {
  Put(P, "KARVOService.exe", "old");
  Put(P, "update/KARVOService.exe", "new");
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
}

TEST_F(FileUpgradeTest, InstallsEachStagedFileAtItsRelativePlaceExceptTheDownloadFolder) {
  struct TCase {
    std::string Staged, Installed;  // Installed empty: must not be installed anywhere
  } cases[] = {
      {"update/A", "A"},
      {"update/B", "B"},
      {"update/sdll/X.dll", "sdll/X.dll"},  // no sdll folder in P yet
      {"update/tmp/Y", ""},
      {"update/deep/b/Z", "deep/b/Z"},  // deeper than one folder: installed too
  };
  for (const TCase& c : cases) Put(P, c.Staged, "content of " + c.Staged);
  Run();
  for (const TCase& c : cases) {
    if (!c.Installed.empty()) EXPECT_EQ(Content(P, c.Installed), "content of " + c.Staged) << c.Staged;
  }
  EXPECT_FALSE(plat::FileExists(In(P, "tmp/Y")));
  EXPECT_FALSE(plat::FileExists(In(P, "Y")));
  EXPECT_FALSE(plat::DirectoryExists(Staging()));
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Starting Service");
  for (const std::string& line : lines) EXPECT_EQ(line.find("Something went wrong"), std::string::npos) << line;
  // Files of sub-folders come before the files directly in Update.
  auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  EXPECT_LT(at("Updating file: X.dll"), at("Updating file: A"));
  EXPECT_LT(at("Updating file: Z"), at("Updating file: B"));
}

TEST_F(FileUpgradeTest, OnlyTheLowerCaseTmpFolderIsSkipped) {
  // Alone in its run: on Windows Tmp and tmp name the same folder.
  for (const char* name : {"Tmp", "TMP"}) {
    Put(P, std::string("update/") + name + "/W", name);
    Run();
    EXPECT_EQ(Content(P, std::string(name) + "/W"), name);
    plat::RemoveTree(In(P, name));
  }
}

TEST_F(FileUpgradeTest, EmptyStagingFolderIsRemovedAndServiceStarted) {
  plat::ForceDirectories(Staging());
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

TEST_F(FileUpgradeTest, FailedMoveRollsBackWhatWasSwappedAndStartsTheOldSet) {
  Put(P, "sdll/X.dll", "old x");
  Put(P, "update/sdll/X.dll", "new x");
  Put(P, "update/sdll/Added.dll", "added");
  Put(P, "update/A", "a");
  plat::ForceDirectories(In(P, "A"));  // a folder in the way: the move of A fails
  Put(P, "A/keep", "k");
  Run();
  EXPECT_EQ(Content(P, "sdll/X.dll"), "old x") << "swapped before the error, put back";
  EXPECT_FALSE(plat::FileExists(In(P, "sdll/Added.dll"))) << "added before the error, removed";
  EXPECT_EQ(Content(P, "A/keep"), "k");
  EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap")));
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Something went wrong, restarting service: Could not move update file: ", 0), 0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().rfind("Update rolled back: Could not move update file: ", 0), 0u) << lines.back();
  EXPECT_EQ(Service.Status.CurrentState, plat::kServiceRunning);
  EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
  EXPECT_FALSE(WasRolledBack(P, "sdll/X.dll", "", Md5OfString("new x"))) << "a failed move says nothing of the new files";
}

bool ProcessGone = false;

// The new version in the health window, scripted: what it does and whether
// that counts as a failure.
TEST_F(FileUpgradeTest, ServiceThatDoesNotStayUpIsRolledBackAndRecorded) {
  struct TCase {
    const char* Name;
    std::function<void(plat::TServiceStatus&, uint64_t)> AfterStart;  // gets the fake time since the start
    const char* Reason;  // "" when the update stays
  } cases[] = {
      {"stays up", nullptr, ""},
      {"process ends", [](plat::TServiceStatus& s, uint64_t) { s = {0, plat::kServiceStopped, 0, 1067, 0, 0, 0, 0, 0}; },
       "the service stopped with exit code 1067"},
      {"stops with its own error", [](plat::TServiceStatus& s, uint64_t) { s = {0, plat::kServiceStopped, 0, 1066, 5, 0, 0, 0, 0}; },
       "the service stopped with exit code 1066/5"},
      {"new process", [](plat::TServiceStatus& s, uint64_t t) { s.ProcessId = t > 20000 ? 222 : 111; },
       "the service's process ended"},
      {"process gone, still reported running", [](plat::TServiceStatus&, uint64_t t) { ProcessGone = t > 20000; },
       "the service's process ended"},
      {"asked to stop", [](plat::TServiceStatus& s, uint64_t t) { if (t > 20000) s = {0, plat::kServiceStopped, 0, 0, 0, 0, 0, 0, 0}; }, ""},
      {"fails after the window", [](plat::TServiceStatus& s, uint64_t t) { if (t > 31000) s = {0, plat::kServiceStopped, 0, 1067, 0, 0, 0, 0, 0}; }, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveTree(P);
    Put(P, "KARVOService.exe", "old");
    Put(P, "update/KARVOService.exe", "new");
    Put(P, "update/sdll/New.dll", "added");
    Service = TScriptedService();
    Service.Status.CurrentState = plat::kServiceRunning;
    Service.TransitionMs = 0;
    ProcessGone = false;
    Service.ProcessRunning = [](uint32_t id) { return !(ProcessGone && id == 111); };
    uint64_t started = 0;
    bool afterFirstStart = false;
    Service.Evolve = [&](plat::TServiceStatus& s, uint64_t now) {
      if (Service.StartRequests == 1 && !afterFirstStart) {
        afterFirstStart = true;
        started = now;
        s.ProcessId = 111;
      }
      if (afterFirstStart && Service.StartRequests == 1 && c.AfterStart && now > started &&
          s.CurrentState == plat::kServiceRunning)
        c.AfterStart(s, now - started);
    };
    // The trace file may outlive the folder's removal (Windows keeps it open): count what this run adds.
    const std::string rolledBackLine = std::string("Update rolled back: ") + c.Reason;
    std::vector<std::string> lines = TraceLines(P);
    const auto before = std::count(lines.begin(), lines.end(), rolledBackLine);
    fixtures::TRecordingEventSink events;
    Run(30);
    lines = TraceLines(P);
    const bool rolledBack = *c.Reason != 0;
    EXPECT_EQ(Content(P, "KARVOService.exe"), rolledBack ? "old" : "new");
    EXPECT_EQ(plat::FileExists(In(P, "sdll/New.dll")), !rolledBack);
    EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap"))) << "nothing kept once decided";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), rolledBackLine) - before, rolledBack ? 1 : 0);
    EXPECT_EQ(WasRolledBack(P, "KARVOService.exe", "", Md5OfString("new")), rolledBack);
    EXPECT_EQ(WasRolledBack(P, "sdll\\New.dll", "", Md5OfString("added")), rolledBack);
    EXPECT_EQ(Service.StartRequests, rolledBack ? 2 : 1);
    EXPECT_EQ(Service.StartType, plat::kServiceAutoStart);
    // The event names each file (in the order found) with its versions (these have none), and the reason.
    const std::vector<plat::TEventRecord> reported = events.Events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].Id, rolledBack ? uint32_t(EventUpdateRolledBack) : uint32_t(EventUpdateInstalled));
    ASSERT_EQ(reported[0].Strings.size(), rolledBack ? 2u : 1u);
    const std::string& files = reported[0].Strings[0];
    EXPECT_NE(files.find("KARVOService.exe - -> -"), std::string::npos) << files;
    EXPECT_NE(files.find("sdll" + std::string(plat::PathDelim) + "New.dll - -> -"), std::string::npos) << files;
    if (rolledBack) EXPECT_EQ(reported[0].Strings[1], c.Reason);
  }
}

TEST_F(FileUpgradeTest, NextHandOffInTheHealthWindowKeepsItsOwnSwap) {
  // The new service stages another update at once: the next restarter stops
  // it (no error) and begins its swap while this run still watches.
  Put(P, "KARVOService.exe", "old");
  Put(P, "update/KARVOService.exe", "new");
  Service.TransitionMs = 0;
  std::unique_ptr<TFileSwap> next;
  uint64_t started = 0;
  Service.Evolve = [&](plat::TServiceStatus& s, uint64_t now) {
    if (Service.StartRequests == 1 && started == 0) started = now;
    if (started != 0 && now > started + 5000 && !next) {
      next = std::make_unique<TFileSwap>(P);
      next->Begin();
      s.CurrentState = plat::kServiceStopped;
    }
  };
  Run();
  ASSERT_TRUE(next);
  EXPECT_EQ(Content(P, "KARVOService.exe"), "new");
  EXPECT_TRUE(plat::FileExists(In(P, "update.swap/journal"))) << "the next run's journal stays";
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Update rolled back", 0) == 0; }));
}

TEST_F(FileUpgradeTest, RefusedStartRollsBackAndStartsTheOldSet) {
  Put(P, "KARVOService.exe", "old");
  Put(P, "update/KARVOService.exe", "new");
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
  Put(P, "update/A", "a");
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

}  // namespace
