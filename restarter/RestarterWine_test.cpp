// The real restarter under Wine against the real service control manager, with
// a small test service installed as KARVOService (removed before and after).
#include <gtest/gtest.h>

#include "common/FileVersion.h"
#include "common/Md5.h"
#include "common/RolledBack.h"
#include "platform/AnsiProcess.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "restarter/RestarterTestSupport.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;
using restarter_test::Stage;
using restarter_test::TraceLines;

const char* const kService = "KARVOService";

class RestarterWine : public ::testing::Test {
 protected:
  std::string Sc = plat::AnsiToUtf8(plat::SystemFolderAnsi()) + "\\sc.exe";
  std::string P = "C:\\karvo-restarter-test\\";
  std::string OldService;

  int ScRun(const std::vector<std::string>& args) { return plat::RunAndWait(Sc, args); }
  void RemoveService() {
    ScRun({"stop", kService});
    WaitForState(plat::kServiceStopped, 10000);
    ScRun({"delete", kService});
  }
  // Running, as the manager says and with its process alive (Wine's manager
  // may say running after the process ended).
  bool Running() {
    auto manager = plat::SystemServiceManager().OpenManager();
    if (!manager) return false;
    auto service = manager->OpenServiceByName(kService);
    plat::TServiceStatus status;
    return service && service->QueryStatus(status) && status.CurrentState == plat::kServiceRunning &&
           plat::SystemServiceManager().ProcessRunning(status.ProcessId);
  }
  // The service's state, 0 when it cannot be queried.
  uint32_t State() {
    auto manager = plat::SystemServiceManager().OpenManager();
    if (!manager) return 0;
    auto service = manager->OpenServiceByName(kService);
    plat::TServiceStatus status;
    return service && service->QueryStatus(status) ? status.CurrentState : 0;
  }
  bool WaitForState(uint32_t state, uint32_t ms) {
    for (uint32_t waited = 0; waited < ms; waited += 100) {
      if (State() == state) return true;
      plat::SystemClock().Sleep(100);
    }
    return State() == state;
  }
  void SetUp() override {
    RemoveService();
    plat::RemoveTree(P);
    plat::ForceDirectories(P);
    Put(P, "server.ini", "[Update]\r\nHealthSeconds=3\r\n");  // a short health window
    // The service runs from the program folder, as the real one does.
    ASSERT_TRUE(plat::ReadWholeFile(plat::HostPath(TEST_SERVICE_EXE), OldService));
    ASSERT_TRUE(plat::WriteWholeFile(P + "KARVOService.exe", OldService));
    ASSERT_EQ(ScRun({"create", kService, "binPath=", P + "KARVOService.exe", "start=", "auto"}), 0);
  }
  void TearDown() override {
    RemoveService();
    plat::RemoveTree(P);
  }
  int RunRestarter() {
    std::string bytes;
    EXPECT_TRUE(plat::ReadWholeFile(plat::HostPath(RESTARTER_EXE), bytes));
    EXPECT_TRUE(plat::WriteWholeFile(P + "KARVOServiceRestarter.exe", bytes));
    return plat::RunAndWait(P + "KARVOServiceRestarter.exe", {"Global\\KARVOServiceRestarterSemaphore"}, P);
  }
};

TEST_F(RestarterWine, StopsServiceInstallsStagedFilesAndStartsItAgain) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  Put(P, "A.txt", "old");
  Stage(P, "A.txt", "new");
  Stage(P, "sdll/X.dll", "x");
  Put(P, "update/tmp/partial", "p");
  plat::TSemaphore handOff = plat::TSemaphore::Create("Global\\KARVOServiceRestarterSemaphore", 0, 1);
  ASSERT_TRUE(handOff.Valid());

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_EQ(handOff.WaitNative(0), plat::TWaitResult::Signalled) << "the hand-off semaphore was released";
  EXPECT_EQ(Content(P, "A.txt"), "new");
  EXPECT_EQ(Content(P, "sdll/X.dll"), "x");
  EXPECT_FALSE(plat::DirectoryExists(P + "update"));
  EXPECT_FALSE(plat::FileExists(P + "tmp\\partial"));
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Performing file upgrade");
  EXPECT_EQ(lines[1], "Stopping Service");
  EXPECT_EQ(lines.back(), "Starting Service");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleting existing file: " + P + "A.txt"), lines.end());
  EXPECT_EQ(State(), plat::kServiceRunning);
}

TEST_F(RestarterWine, MissingStagingFolderStartsStoppedService) {
  EXPECT_EQ(RunRestarter(), 0);  // no semaphore, no Update: both fine
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Something went wrong, restarting service: ", 0), 0u) << lines[2];
  EXPECT_EQ(State(), plat::kServiceRunning);
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST_F(RestarterWine, NewServiceThatEndsAtOnceIsRolledBackAndTheOldOneRunsAgain) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  const std::string newService = plat::HostPath(EXITS_AT_ONCE_EXE);
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(newService, bytes));
  Stage(P, "KARVOService.exe", bytes);
  Stage(P, "sdll/Added.dll", "added");

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_TRUE(Content(P, "KARVOService.exe") == OldService) << "the old program is back byte for byte";
  EXPECT_FALSE(plat::FileExists(P + "sdll\\Added.dll")) << "what the update added is gone";
  EXPECT_FALSE(plat::DirectoryExists(P + "update.swap"));
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_TRUE(HasLineStartingWith(lines, "Update rolled back: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Running()) << "the old program runs again";
  const std::string version = GetFileVersionString(newService);
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(WasRolledBack(P, "KARVOService.exe", version, GetFileMD5(newService))) << "not offered again";
}

TEST_F(RestarterWine, NewServiceWhoseProcessEndsInTheHealthWindowIsRolledBack) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(plat::HostPath(CRASHING_SERVICE_EXE), bytes));
  Stage(P, "KARVOService.exe", bytes);

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_TRUE(Content(P, "KARVOService.exe") == OldService) << "the old program is back";
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_TRUE(HasLineStartingWith(lines, "Update rolled back: the service's process ended"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(Running()) << "the old program runs again";
}

TEST_F(RestarterWine, FileHeldOpenWithoutSharingRollsBackTheFilesSwappedBefore) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  Put(P, "sdll/First.dll", "old first");
  Put(P, "Second.txt", "old second");
  Stage(P, "sdll/First.dll", "new first");  // sub-folders go first
  Stage(P, "Second.txt", "new second");
  ASSERT_TRUE(plat::StartProgram(plat::HostPath(HOLD_FILE_EXE), {P + "Second.txt"}, P));
  for (int i = 0; i < 100 && !plat::FileExists(P + "Second.txt.held"); ++i) plat::SystemClock().Sleep(100);
  ASSERT_TRUE(plat::FileExists(P + "Second.txt.held")) << "the holder did not open the file";

  EXPECT_EQ(RunRestarter(), 0);
  Put(P, "Second.txt.release", "");

  EXPECT_EQ(Content(P, "sdll/First.dll"), "old first") << "the file swapped before is put back";
  plat::SystemClock().Sleep(500);
  EXPECT_EQ(Content(P, "Second.txt"), "old second");
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_TRUE(HasLineStartingWith(lines, "Something went wrong, restarting service: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLineStartingWith(lines, "Update rolled back: ")) << ::testing::PrintToString(lines);
  EXPECT_EQ(State(), plat::kServiceRunning);
}

TEST_F(RestarterWine, StagedRestarterIsInstalledAndRunsAtTheNextHandOff) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(plat::HostPath(RESTARTER_EXE), bytes));
  const std::string newRestarter = bytes + std::string("new build", 9);  // other bytes, the same program
  Stage(P, "KARVOServiceRestarter.exe", newRestarter);

  EXPECT_EQ(RunRestarter(), 0);  // runs the installed restarter from P

  EXPECT_EQ(Content(P, "KARVOServiceRestarter.exe"), newRestarter) << "the running restarter was replaced";
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_FALSE(HasLineStartingWith(lines, "Something went wrong")) << ::testing::PrintToString(lines);
  EXPECT_EQ(State(), plat::kServiceRunning);
  // The next hand-off starts the new file.
  Stage(P, "Next.txt", "next");
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.exe", {"Global\\KARVOServiceRestarterSemaphore"}, P), 0);
  EXPECT_EQ(Content(P, "Next.txt"), "next");
  lines = TraceLines(P);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Performing file upgrade"), 2);
  EXPECT_EQ(State(), plat::kServiceRunning);
}

}  // namespace
