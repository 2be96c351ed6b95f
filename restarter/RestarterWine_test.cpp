// The real restarter under Wine against the real service control manager, with
// a small test service installed as KARVOService (removed before and after).
#include <gtest/gtest.h>

#include <thread>

#include "common/FileVersion.h"
#include "common/Md5.h"
#include "update/RolledBack.h"
#include "update/UpdatePaths.h"
#include "update/UpdatesBlocked.h"
#include "platform/AnsiProcess.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "update/FileSwap.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/RestarterTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Waits.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;
using restarter_test::Stage;
using restarter_test::TraceLines;

const char* const kService = "KARVOService";

// Each test starts from the same state: the service removed, the stopped-for-update machine value
// cleared, and folder P rebuilt with a short-window server.ini and the test service installed as
// an auto-start KARVOService. TearDown undoes all of it, so no test depends on another.
class RestarterWine : public ::testing::Test {
 protected:
  // sc.exe is taken from the system folder. The ANSI path is turned into UTF-8 so it can be passed
  // to RunAndWait like every other path here.
  std::string Sc = plat::AnsiToUtf8(plat::SystemFolderAnsi()) + "\\sc.exe";
  // Every path below is built by appending to P, so it must keep its trailing backslash.
  std::string P = "C:\\karvo-restarter-test\\";
  // Bytes of the test service as SetUp installs it. The roll-back tests compare KARVOService.exe
  // against them byte for byte.
  std::string OldService;

  int ScRun(const std::vector<std::string>& args) { return plat::RunAndWait(Sc, args); }
  // The results of stop and delete are not checked, so this also works when no such service
  // exists, as in the first SetUp. The wait gives the stop up to 10 seconds before the delete.
  void RemoveService() {
    ScRun({"stop", kService});
    WaitForState(plat::kServiceStopped, 10000);
    ScRun({"delete", kService});
  }
  // Running, as the manager says and with its process alive (Wine's manager
  // may say running after the process ended).
  bool Running() {
    // A manager that cannot be opened counts as not running.
    auto manager = plat::SystemServiceManager().OpenManager();
    if (!manager) return false;
    auto service = manager->OpenServiceByName(kService);
    plat::TServiceStatus status;
    // The manager must report running and the reported process id must be alive; either alone is
    // not enough.
    return service && service->QueryStatus(status) && status.CurrentState == plat::kServiceRunning &&
           plat::SystemServiceManager().ProcessRunning(status.ProcessId);
  }
  // The service's state, 0 when it cannot be queried.
  uint32_t State() {
    auto manager = plat::SystemServiceManager().OpenManager();
    if (!manager) return 0;
    auto service = manager->OpenServiceByName(kService);
    plat::TServiceStatus status;
    // A service that cannot be opened or queried yields 0, which never equals a real state, so
    // WaitForState then times out.
    return service && service->QueryStatus(status) ? status.CurrentState : 0;
  }
  bool WaitForState(uint32_t state, uint32_t ms) {
    // Returns whether State reached the wanted state within ms milliseconds.
    return fixtures::WaitUntil([&] { return State() == state; }, ms, 100);
  }
  void SetUp() override {
    RemoveService();
    // The stopped-for-update mark lives in machine settings, outside P. It must be cleared on its
    // own, or the recovery test could see a mark left from an earlier run.
    plat::RemoveMachineValue(kStoppedForUpdateValue);
    plat::RemoveTree(P);
    plat::ForceDirectories(P);
    // A short health window, self-test wait and back-off.
    Put(P, "server.ini", "[Update]\r\nHealthSeconds=3\r\nSelfTestSeconds=5\r\nBackOffSeconds=2,3\r\n");
    // The service runs from the program folder, as the real one does.
    ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(TEST_SERVICE_EXE), OldService));
    ASSERT_TRUE(plat::WriteWholeFile(P + "KARVOService.exe", OldService));
    // binPath points into P, so the restarter's swap replaces the very file the manager starts. A
    // non-zero sc exit fails the setup.
    ASSERT_EQ(ScRun({"create", kService, "binPath=", P + "KARVOService.exe", "start=", "auto"}), 0);
  }
  void TearDown() override {
    RemoveService();
    plat::RemoveMachineValue(kStoppedForUpdateValue);
    // Tries up to 100 times, 100 ms apart, about 10 seconds in all. A guard started by the last
    // restarter may still hold files in P.
    for (int i = 0; i < 100 && !plat::RemoveTree(P); ++i) plat::SystemClock().Sleep(100);  // a guard ending
  }
  void CopyRestarter() {
    std::string bytes;
    EXPECT_TRUE(plat::ReadWholeFile(fixtures::HostPath(RESTARTER_EXE), bytes));
    // The guard of the last run may take a moment to end.
    bool written = false;
    // Up to 100 attempts 100 ms apart. The write fails while a guard still runs from this file,
    // since Main starts the guard from the program's own file.
    for (int i = 0; i < 100 && !(written = plat::WriteWholeFile(P + "KARVOServiceRestarter.exe", bytes)); ++i)
      plat::SystemClock().Sleep(100);
    EXPECT_TRUE(written);
  }
  int RunInstalledRestarter() {
    // The hand-off semaphore name is the only argument, as the service passes it, and P is the
    // working folder. The returned exit code is always 0 when the restarter ends normally, because
    // Main never returns anything else.
    return plat::RunAndWait(P + "KARVOServiceRestarter.exe", {kRestarterSemaphoreName}, P);
  }
  int RunRestarter() {
    CopyRestarter();
    return RunInstalledRestarter();
  }
  void StartService() {
    // Does nothing when the service already runs, so the looped tests can call it every round.
    // Otherwise a failed start, or no running state within 10 seconds, aborts the test.
    if (Running()) return;
    ASSERT_EQ(ScRun({"start", kService}), 0);
    ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  }
  // count installed files files\<n>.txt with "old <n>", each staged with "new <n>".
  void StageMany(int count) {
    // Clears both the staging folder and the installed files, so each round of a loop starts with
    // a fresh old set and a fresh staged new set.
    plat::RemoveTree(P + "update");
    plat::RemoveTree(P + "files");
    for (int i = 0; i < count; ++i) {
      Put(P, "files/" + std::to_string(i) + ".txt", "old " + std::to_string(i));
      Stage(P, "files/" + std::to_string(i) + ".txt", "new " + std::to_string(i));
    }
  }
  // "old" or "new" when all count files are of one set, else how many of each.
  std::string SetOf(int count) {
    int old = 0, fresh = 0;
    for (int i = 0; i < count; ++i) {
      const std::string content = Content(P, "files/" + std::to_string(i) + ".txt");
      // Each comparison adds 0 or 1, so a file that is neither old nor new counts toward neither.
      old += content == "old " + std::to_string(i);
      fresh += content == "new " + std::to_string(i);
    }
    if (old == count) return "old";
    if (fresh == count) return "new";
    // For example, count 400 with 150 old and 250 new files gives "150 old, 250 new, 0 other". A
    // failed expectation then shows how the set was split.
    return std::to_string(old) + " old, " + std::to_string(fresh) + " new, " + std::to_string(count - old - fresh) +
           " other";
  }
  size_t JournalLines() {
    std::string text;
    plat::ReadWholeFile(P + "update.swap\\journal", text);
    // The number of newline characters is the number of ended journal lines. The kill tests poll
    // it to decide when to strike.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Ends the restarter that began the journal, as a kill would; with
  // guardToo, its guard (the process it started) first.
  bool KillJournalOwner(bool guardToo = false) {
    std::string text;
    // The journal must begin with "begin <pid> …". Without a journal, or with any other start,
    // nothing is killed and false is returned, which the callers read as the run having already
    // ended.
    if (!plat::ReadWholeFile(P + "update.swap\\journal", text) || text.compare(0, 6, "begin ") != 0) return false;
    // The pid is the text between "begin " and the next space; for "begin 1234 7" it is "1234".
    const std::string pid = text.substr(6, text.find(' ', 6) - 6);
    if (guardToo) {
      // The guard is taken to be the owner's one child process. None or several returns false with
      // nothing killed. The guard goes first because, once the owner ends, the guard takes over.
      const std::vector<uint32_t> guards = fixtures::ChildProcessIds(static_cast<uint32_t>(std::stoul(pid)));
      if (guards.size() != 1 || !Kill(std::to_string(guards[0]))) return false;
    }
    return Kill(pid);
  }
  bool Kill(const std::string& pid) {
    // taskkill /F ends the process at once, as a crash would. Exit code 0 means it was ended.
    return plat::RunAndWait(plat::AnsiToUtf8(plat::SystemFolderAnsi()) + "\\taskkill.exe", {"/F", "/PID", pid}) == 0;
  }
  bool WaitForLine(const std::string& prefix, uint32_t ms) {
    return fixtures::WaitUntil([&] { return HasLine(prefix); }, ms, 200);
  }
  bool HasLine(const std::string& prefix) {
    const std::vector<std::string> lines = TraceLines(P);
    // rfind(prefix, 0) == 0 is a starts-with test.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

TEST_F(RestarterWine, StopsServiceInstallsStagedFilesAndStartsItAgain) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  Put(P, "A.txt", "old");
  Stage(P, "A.txt", "new");
  // A file in a sub-folder that did not exist before, so the swap must also create folders.
  Stage(P, "sdll/X.dll", "x");
  // A leftover in the staging folder's tmp. The whole update folder must be gone afterwards,
  // leftover included.
  Put(P, "update/tmp/partial", "p");
  // Created with count 0 and maximum 1, so a zero-time wait later succeeds only if the restarter
  // released it.
  plat::TSemaphore handOff = plat::TSemaphore::Create("Global\\KARVOServiceRestarterSemaphore", 0, 1);
  ASSERT_TRUE(handOff.Valid());

  EXPECT_EQ(RunRestarter(), 0);

  // WaitNative(0) does not block. Signalled means the restarter released the semaphore during its
  // run.
  EXPECT_EQ(handOff.WaitNative(0), plat::TWaitResult::Signalled) << "the hand-off semaphore was released";
  EXPECT_EQ(Content(P, "A.txt"), "new");
  EXPECT_EQ(Content(P, "sdll/X.dll"), "x");
  EXPECT_FALSE(plat::DirectoryExists(P + "update"));
  EXPECT_FALSE(plat::FileExists(P + "tmp\\partial"));
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_GE(lines.size(), 2u);
  // The trace starts with the upgrade line and the stop, and ends with the start, so no step is
  // logged after the service is started again.
  EXPECT_EQ(lines.front(), "Performing file upgrade");
  EXPECT_EQ(lines[1], "Stopping Service");
  EXPECT_EQ(lines.back(), "Starting Service");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Deleting existing file: " + P + "A.txt"), lines.end());
  EXPECT_EQ(State(), plat::kServiceRunning);
}

TEST_F(RestarterWine, MissingStagingFolderStartsStoppedService) {
  // Neither the staging folder nor the hand-off semaphore exists. The run writes exactly three
  // trace lines, the last one the failure line, and still starts the service that SetUp left
  // stopped.
  EXPECT_EQ(RunRestarter(), 0);  // no semaphore, no Update: both fine
  std::vector<std::string> lines = TraceLines(P);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Something went wrong, restarting service: ", 0), 0u) << lines[2];
  EXPECT_EQ(State(), plat::kServiceRunning);
}

// Unlike the fixture's HasLine, which reads the trace again, this checks a list already read, so
// several checks see one snapshot.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST_F(RestarterWine, NewServiceThatEndsAtOnceIsRolledBackAndTheOldOneRunsAgain) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  const std::string newService = fixtures::HostPath(EXITS_AT_ONCE_EXE);
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(newService, bytes));
  const std::string version = GetFileVersionString(newService);
  // The new service is staged with its own file version. The roll-back record must carry it, and
  // the check below first makes sure it is not empty.
  Stage(P, "KARVOService.exe", bytes, version);
  Stage(P, "sdll/Added.dll", "added");
  // A file without a file version gets its version from the staging. The roll-back record must
  // carry exactly that version.
  Stage(P, "Plain.txt", "published without a version", "1.0.0.5");

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_TRUE(Content(P, "KARVOService.exe") == OldService) << "the old program is back byte for byte";
  EXPECT_FALSE(plat::FileExists(P + "sdll\\Added.dll")) << "what the update added is gone";
  EXPECT_FALSE(plat::DirectoryExists(P + "update.swap"));
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_TRUE(HasLineStartingWith(lines, "Update rolled back: ")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Running()) << "the old program runs again";
  EXPECT_FALSE(version.empty());
  // The record is matched by file name, version and the MD5 of the rolled-back bytes, so this
  // exact build is not offered again.
  EXPECT_TRUE(WasRolledBack(P, "KARVOService.exe", version, GetFileMD5(newService))) << "not offered again";
  EXPECT_TRUE(WasRolledBack(P, "Plain.txt", "1.0.0.5", Md5OfString("published without a version")))
      << "an unversioned file is recorded with the configuration's version, which the check compares";
}

TEST_F(RestarterWine, NewServiceWhoseProcessEndsInTheHealthWindowIsRolledBack) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(CRASHING_SERVICE_EXE), bytes));
  // This build starts and then ends. With HealthSeconds=3 from SetUp, its end falls inside the
  // health window.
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
  // The holder opens Second.txt without sharing. It reports success by creating Second.txt.held
  // and lets go when Second.txt.release appears.
  ASSERT_TRUE(plat::StartProgram(fixtures::HostPath(HOLD_FILE_EXE), {P + "Second.txt"}, P));
  for (int i = 0; i < 100 && !plat::FileExists(P + "Second.txt.held"); ++i) plat::SystemClock().Sleep(100);
  ASSERT_TRUE(plat::FileExists(P + "Second.txt.held")) << "the holder did not open the file";

  EXPECT_EQ(RunRestarter(), 0);
  // The release comes only after the restarter ended, so the whole run, roll-back included,
  // happened with the file held.
  Put(P, "Second.txt.release", "");

  EXPECT_EQ(Content(P, "sdll/First.dll"), "old first") << "the file swapped before is put back";
  // The pause gives the holder time to close the file before it is read.
  plat::SystemClock().Sleep(500);
  EXPECT_EQ(Content(P, "Second.txt"), "old second");
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_TRUE(HasLineStartingWith(lines, "Something went wrong, restarting service: "))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLineStartingWith(lines, "Update rolled back: ")) << ::testing::PrintToString(lines);
  EXPECT_EQ(State(), plat::kServiceRunning);
  TUpdateBackOff backOff;
  ASSERT_TRUE(ReadUpdateBackOff(P, backOff)) << "the held file backs the offer off";
  EXPECT_EQ(backOff.File, "Second.txt");
  // 2 is the first entry of BackOffSeconds=2,3 from SetUp; a first back-off uses the first wait.
  EXPECT_EQ(backOff.WaitSeconds, 2u);
  EXPECT_TRUE(HasLine("Update backed off until ")) << ::testing::PrintToString(lines);
}

TEST_F(RestarterWine, StagedRestarterIsInstalledAndRunsAtTheNextHandOff) {
  ASSERT_EQ(ScRun({"start", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceRunning, 10000));
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(RESTARTER_EXE), bytes));
  const std::string newRestarter = bytes + std::string("new build", 9);  // other bytes, the same program
  Stage(P, "KARVOServiceRestarter.exe", newRestarter);

  EXPECT_EQ(RunRestarter(), 0);  // runs the installed restarter from P

  // The run started from the installed file replaced that same file while running.
  EXPECT_EQ(Content(P, "KARVOServiceRestarter.exe"), newRestarter) << "the running restarter was replaced";
  EXPECT_TRUE(Content(P, "KARVOServiceRestarter.previous.exe") == bytes) << "the previous one stays as a fallback";
  std::vector<std::string> lines = TraceLines(P);
  EXPECT_FALSE(HasLineStartingWith(lines, "Something went wrong")) << ::testing::PrintToString(lines);
  EXPECT_EQ(State(), plat::kServiceRunning);
  // The next hand-off starts the new file.
  Stage(P, "Next.txt", "next");
  // Runs the file the first run installed, so a full upgrade here shows that the new bytes work as
  // a restarter.
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.exe", {"Global\\KARVOServiceRestarterSemaphore"}, P), 0);
  EXPECT_EQ(Content(P, "Next.txt"), "next");
  lines = TraceLines(P);
  // One upgrade line for each of the two hand-offs.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Performing file upgrade"), 2);
  EXPECT_EQ(State(), plat::kServiceRunning);
}

TEST_F(RestarterWine, StagedRestarterThatDoesNotAnswerItsSelfTestIsRolledBack) {
  StartService();
  std::string bytes, silent;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(RESTARTER_EXE), bytes));
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(EXITS_AT_ONCE_EXE), silent));  // ends without a word
  Stage(P, "KARVOServiceRestarter.exe", silent, "9.0.0.0");
  Stage(P, "A.txt", "new");

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_TRUE(Content(P, "KARVOServiceRestarter.exe") == bytes) << "the working restarter stays";
  // A.txt did not exist before. It is gone because the restarter's roll-back undoes the whole set,
  // not just the restarter.
  EXPECT_FALSE(plat::FileExists(P + "A.txt"));
  EXPECT_TRUE(HasLine("Update rolled back: the new restarter did not answer its self-test"))
      << ::testing::PrintToString(TraceLines(P));
  EXPECT_TRUE(WasRolledBack(P, "KARVOServiceRestarter.exe", "9.0.0.0", Md5OfString(silent)));
  EXPECT_TRUE(Running());

  // What the roll-back left in the swap's folder (the running restarter's
  // image, put away) blocks no later restarter update: a fixed one installs.
  const std::string fixed = bytes + std::string("fixed build", 11);
  // Another version and other bytes, so it is not the build recorded as rolled back.
  Stage(P, "KARVOServiceRestarter.exe", fixed, "9.0.0.1");
  // Runs the restarter already in P without copying it again, so the roll-back's leftovers in the
  // swap folder stay in place for this run.
  EXPECT_EQ(RunInstalledRestarter(), 0);
  EXPECT_EQ(Content(P, "KARVOServiceRestarter.exe"), fixed) << ::testing::PrintToString(TraceLines(P));
  EXPECT_FALSE(HasLine("Something went wrong")) << ::testing::PrintToString(TraceLines(P));
  EXPECT_TRUE(Running());
}

TEST_F(RestarterWine, TwoRestartersStartedTogetherInstallOneWholeSet) {
  StartService();
  // A large set keeps the first run busy long enough for the second to meet it, which the waiting
  // line expected below requires.
  const int count = 300;
  StageMany(count);
  // Copied once before both threads, so neither run's copy can collide with the other's running
  // image.
  CopyRestarter();
  int first = -1, second = -1;
  std::thread a([&] { first = RunInstalledRestarter(); });
  std::thread b([&] { second = RunInstalledRestarter(); });
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(SetOf(count), "new");
  EXPECT_TRUE(HasLine("Waiting for the restarter at work")) << ::testing::PrintToString(TraceLines(P));
  EXPECT_FALSE(HasLine("Update rolled back")) << ::testing::PrintToString(TraceLines(P));
  EXPECT_FALSE(plat::DirectoryExists(P + "update.swap"));
  EXPECT_TRUE(Running());
}

// The restarter killed at several points of a long swap: its guard brings the
// service back within two minutes on one whole set, and the next restarter
// finds nothing half done.
TEST_F(RestarterWine, RestarterKilledAtSeveralPointsIsTakenOverByItsGuard) {
  const int count = 400;
  // Kill points from near the start to deep into the journal. If the journal never reaches the
  // count, the wait gives up after about 15 seconds (3000 × 5 ms) and kills wherever the run is.
  for (size_t lines : {size_t(3), size_t(150), size_t(500), size_t(700)}) {
    SCOPED_TRACE("killed after " + std::to_string(lines) + " journal lines");
    StartService();
    StageMany(count);
    CopyRestarter();
    // Started without waiting, so the test can kill it mid-swap.
    ASSERT_TRUE(plat::StartProgram(P + "KARVOServiceRestarter.exe", {kRestarterSemaphoreName}, P));
    for (int i = 0; i < 3000 && JournalLines() < lines; ++i) plat::SystemClock().Sleep(5);
    EXPECT_TRUE(KillJournalOwner()) << "the run ended before the kill";
    bool settled = false;
    // Up to 1200 polls 100 ms apart, two minutes, until the service runs and the journal is gone,
    // meaning the guard finished.
    for (int i = 0; i < 1200 && !(settled = Running() && !plat::FileExists(P + "update.swap\\journal")); ++i)
      plat::SystemClock().Sleep(100);
    EXPECT_TRUE(settled) << "the service runs again within two minutes";
    const std::string set = SetOf(count);
    EXPECT_TRUE(set == "old" || set == "new") << set;
    // If the guard put the old set back, the staging folder must be gone too. Otherwise a later
    // run would install it over a swap that was undone.
    EXPECT_FALSE(plat::DirectoryExists(P + "update") && set == "old") << "never installed on top of an undone swap";
    EXPECT_TRUE(HasLine("The restarter ended before its work was done, its guard takes over"));
    EXPECT_EQ(RunRestarter(), 0);
    // A fresh restarter must leave the set exactly as the guard left it.
    EXPECT_EQ(SetOf(count), set);
    EXPECT_TRUE(Running());
  }
}

// Restarter and guard both killed mid-swap: nothing starts the service until
// the recovery's pass, which the task scheduler runs every 10 minutes (Wine's
// scheduler runs no task: the test runs the pass). It brings back one whole
// set and starts the service; after an administrator's own stop it does nothing.
TEST_F(RestarterWine, RestarterAndGuardKilledMidSwapTheRecoveryRunsAWholeSet) {
  const int count = 100;
  StartService();
  StageMany(count);
  CopyRestarter();
  ASSERT_TRUE(plat::StartProgram(P + "KARVOServiceRestarter.exe", {kRestarterSemaphoreName}, P));
  for (int i = 0; i < 3000 && JournalLines() < 100; ++i) plat::SystemClock().Sleep(5);
  // Guard and owner both killed, so nothing is left to finish the swap or start the service.
  ASSERT_TRUE(KillJournalOwner(true)) << "the run ended before the kill";
  // Two seconds in which anything still alive could start the service; the test expects nothing
  // does.
  plat::SystemClock().Sleep(2000);
  EXPECT_FALSE(Running()) << "no guard is left to start it";
  EXPECT_TRUE(plat::FileExists(P + "update.swap\\journal"));
  std::string mark;
  // The mark tells recovery that the stop belongs to an update.
  EXPECT_TRUE(plat::ReadMachineValue(kStoppedForUpdateValue, mark));
  EXPECT_EQ(mark.rfind("stopped for an update since ", 0), 0u) << mark;

  // The test runs the recovery pass itself, with the recovery switch, which makes Main skip the
  // hand-off and the upgrade.
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.exe", {kRestarterRecoverySwitch}, P), 0);

  EXPECT_TRUE(Running());
  const std::string set = SetOf(count);
  EXPECT_TRUE(set == "old" || set == "new") << set;
  EXPECT_FALSE(plat::FileExists(P + "update.swap\\journal"));
  EXPECT_TRUE(HasLine("The service was left stopped by an update, recovery starts it"))
      << ::testing::PrintToString(TraceLines(P));
  EXPECT_FALSE(plat::ReadMachineValue(kStoppedForUpdateValue, mark)) << "it runs again: the road's stop is over";

  // An administrator's own stop stays.
  ASSERT_EQ(ScRun({"stop", kService}), 0);
  ASSERT_TRUE(WaitForState(plat::kServiceStopped, 10000));
  const size_t lines = TraceLines(P).size();
  // No mark is left after the administrator's stop, so this pass must neither start the service
  // nor trace.
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.exe", {kRestarterRecoverySwitch}, P), 0);
  EXPECT_EQ(State(), plat::kServiceStopped);
  EXPECT_EQ(TraceLines(P).size(), lines) << "a pass that does nothing writes nothing";
}

// A swap left half done with a journal that was changed afterwards: damaged
// lines and lines with a valid checksum naming a file outside the program
// folder. The next restarter puts every kept file back and touches nothing
// outside.
TEST_F(RestarterWine, DamagedAndForeignJournalLeadToTheWholeOldSetAndNothingOutside) {
  StartService();
  const std::string victim = "C:\\karvo-restarter-victim.txt";
  ASSERT_TRUE(plat::WriteWholeFile(victim, "precious"));
  const int count = 20;
  // JournalLine gives a line with a valid checksum. The begin line names pid 1.
  std::string journal = JournalLine("begin 1 1");
  for (int i = 0; i < count; ++i) {
    const std::string name = "files\\" + std::to_string(i) + ".txt";
    // Half swapped: the old file kept, the new one in.
    Put(P, "update.swap/old/files/" + std::to_string(i) + ".txt", "old " + std::to_string(i));
    Put(P, "files/" + std::to_string(i) + ".txt", (i < count / 2 ? "new " : "old ") + std::to_string(i));
    if (i >= count / 2) plat::RemoveFile(P + "update.swap\\old\\" + name);
    std::string keep = JournalLine("keep " + name), in = JournalLine("in " + name);
    // One byte near the end of every third keep line is flipped, so its checksum fails and the
    // line is ignored. Even so, the set must end wholly old.
    if (i % 3 == 0) keep[keep.size() - 3] ^= 0x01;  // a changed byte
    journal += keep + (i < count / 2 ? in : "");
  }
  // Valid lines whose paths climb out of P with "..\\". The victim file outside must keep its
  // content.
  journal += JournalLine("in ..\\karvo-restarter-victim.txt") + JournalLine("keep ..\\karvo-restarter-victim.txt") +
             JournalLine("folder ..\\");
  ASSERT_TRUE(plat::WriteWholeFile(P + "update.swap\\journal", journal));
  // A new set is staged on top. It must not be installed, because the undone swap comes first and
  // the update folder is then removed.
  for (int i = 0; i < count; ++i) Stage(P, "files/" + std::to_string(i) + ".txt", "new " + std::to_string(i));

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_EQ(SetOf(count), "old");
  EXPECT_EQ(Content("C:\\", "karvo-restarter-victim.txt"), "precious");
  EXPECT_TRUE(HasLine("Update journal line ignored, damaged: ")) << ::testing::PrintToString(TraceLines(P));
  EXPECT_TRUE(HasLine("Update journal line ignored, unsafe path: in ..\\karvo-restarter-victim.txt"));
  EXPECT_FALSE(plat::DirectoryExists(P + "update")) << "not installed on top of the undone swap";
  EXPECT_FALSE(plat::DirectoryExists(P + "update.swap"));
  EXPECT_TRUE(Running());
  plat::RemoveFile(victim);
}

TEST_F(RestarterWine, ServiceHungInStopPendingIsLeftAloneAndNothingIsSwapped) {
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(HANGING_SERVICE_EXE), bytes));
  ASSERT_TRUE(plat::WriteWholeFile(P + "KARVOService.exe", bytes));
  // This server.ini replaces SetUp's and gives the hanging service 8 seconds to stop.
  Put(P, "server.ini", "[Update]\r\nHealthSeconds=3\r\nStopWaitSeconds=8\r\n");
  StartService();
  Put(P, "A.txt", "old");
  Stage(P, "A.txt", "new", "1.0.0.1");

  EXPECT_EQ(RunRestarter(), 0);

  EXPECT_TRUE(HasLine("Update not installed, the service did not stop")) << ::testing::PrintToString(TraceLines(P));
  EXPECT_FALSE(HasLine("Update rolled back"));
  EXPECT_EQ(Content(P, "A.txt"), "old");
  // A service that did not stop is not blamed on the staged files: there is no roll-back record
  // for them.
  EXPECT_FALSE(WasRolledBack(P, "A.txt", "1.0.0.1", Md5OfString("new"))) << "the update is not blamed";
  // The restarter leaves the hanging service alone; it reaches the stopped state by itself within
  // 30 seconds.
  EXPECT_TRUE(WaitForState(plat::kServiceStopped, 30000)) << "the hung service ends on its own";
}

TEST_F(RestarterWine, FileHeldOpenDuringARollBackBacksOffWithTheServiceStarted) {
  StartService();
  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(CRASHING_SERVICE_EXE), bytes));
  Stage(P, "KARVOService.exe", bytes);
  Put(P, "Held.txt", "old held");
  Stage(P, "Held.txt", "new held");
  CopyRestarter();
  ASSERT_TRUE(plat::StartProgram(P + "KARVOServiceRestarter.exe", {kRestarterSemaphoreName}, P));
  // Polls up to 300 times, 20 ms apart, until the swap has put the new Held.txt in. The file is
  // then held, so the roll-back after the crashing service cannot put the old one back.
  for (int i = 0; i < 300 && Content(P, "Held.txt") != "new held"; ++i) plat::SystemClock().Sleep(20);
  ASSERT_EQ(Content(P, "Held.txt"), "new held");
  ASSERT_TRUE(plat::StartProgram(fixtures::HostPath(HOLD_FILE_EXE), {P + "Held.txt"}, P));
  for (int i = 0; i < 100 && !plat::FileExists(P + "Held.txt.held"); ++i) plat::SystemClock().Sleep(100);
  ASSERT_TRUE(plat::FileExists(P + "Held.txt.held")) << "the holder did not open the file";

  // The two waits follow BackOffSeconds=2,3: first 2 seconds, then 3.
  EXPECT_TRUE(
      WaitForLine("Roll-back not complete, the service runs on the installed files; next attempt in 2 seconds", 60000))
      << ::testing::PrintToString(TraceLines(P));
  EXPECT_TRUE(
      WaitForLine("Roll-back not complete, the service runs on the installed files; next attempt in 3 seconds", 30000))
      << "the waits grow: " << ::testing::PrintToString(TraceLines(P));
  const std::vector<std::string> before = TraceLines(P);
  // Upgrade runs counted before the release. After the release, the roll-back must complete within
  // the run in progress, with no new run.
  const auto runs = std::count(before.begin(), before.end(), "Performing file upgrade");
  Put(P, "Held.txt.release", "");
  EXPECT_TRUE(WaitForLine("Update rolled back: ", 30000)) << ::testing::PrintToString(TraceLines(P));
  const std::vector<std::string> lines = TraceLines(P);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Performing file upgrade"), runs)
      << "no new runs while the file was held";
  EXPECT_EQ(Content(P, "Held.txt"), "old held");
  EXPECT_TRUE(Content(P, "KARVOService.exe") == OldService);
  plat::SystemClock().Sleep(2000);
  EXPECT_TRUE(Running());
  plat::RemoveFile(P + "Held.txt.release");
}

// Each restarter object made first by a program with a user's default
// security (Wine's one token gives every process the same user, whose default
// owner is neither SYSTEM nor Administrators; the suite's objects are made
// owned by Administrators): the real owner check refuses it. The mutex: no
// stop, nothing installed. The hand-off semaphore: not answered. The
// self-test semaphore: the restarter update is backed off, not recorded.
TEST_F(RestarterWine, RestarterObjectsAUsersProgramMadeFirstAreRefused) {
  // &object - objects turns each element reference into its index 0, 1 or 2, which names a
  // separate marker per round.
  const char* const objects[] = {kRestarterMutexName, kRestarterSemaphoreName, kRestarterSelfTestName};
  for (const char* const& object : objects) {
    SCOPED_TRACE(object);
    StartService();
    std::string bytes;
    ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(RESTARTER_EXE), bytes));
    const std::string newRestarter = bytes + std::string("new build", 9);
    plat::RemoveTree(P + "update");
    plat::RemoveFile(P + "update.backoff");
    Put(P, "A.txt", "old");
    Stage(P, "A.txt", "new");
    // Only the self-test round stages a new restarter, since only an installed restarter update
    // asks for the self-test.
    if (std::string(object) == kRestarterSelfTestName) Stage(P, "KARVOServiceRestarter.exe", newRestarter, "9.0.0.2");
    const std::string marker = P + "object-" + std::to_string(&object - objects);
    // The holder is told the kind of object, its name and its marker. It makes the object before
    // the restarter runs and keeps it until marker.release appears.
    ASSERT_TRUE(plat::StartProgram(fixtures::HostPath(HOLD_OBJECT_EXE),
                                   {std::string(object) == kRestarterMutexName ? "mutex" : "semaphore", object, marker},
                                   P));
    for (int i = 0; i < 100 && !plat::FileExists(marker + ".held"); ++i) plat::SystemClock().Sleep(100);
    ASSERT_TRUE(plat::FileExists(marker + ".held")) << "the holder did not make the object";

    EXPECT_EQ(RunRestarter(), 0);
    ASSERT_TRUE(plat::WriteWholeFile(marker + ".release", ""));
    for (int i = 0; i < 100 && plat::FileExists(marker + ".held"); ++i) plat::SystemClock().Sleep(100);
    ASSERT_FALSE(plat::FileExists(marker + ".held")) << "the holder let the object go";

    EXPECT_TRUE(HasLine(std::string("Restarter object held by another user: ") + object))
        << ::testing::PrintToString(TraceLines(P));
    TUpdatesBlocked blocked;
    // The blocked record must name the refused object.
    EXPECT_TRUE(ReadUpdatesBlocked(P, blocked) && blocked.Object == object);
    if (std::string(object) == kRestarterMutexName) {
      EXPECT_EQ(Content(P, "A.txt"), "old");
      EXPECT_TRUE(HasLine("Update not installed, updates are blocked"));
    }
    if (std::string(object) == kRestarterSelfTestName) {
      EXPECT_EQ(Content(P, "A.txt"), "old");
      EXPECT_TRUE(Content(P, "KARVOServiceRestarter.exe") == bytes) << "the working restarter stays";
      EXPECT_FALSE(WasRolledBack(P, "KARVOServiceRestarter.exe", "9.0.0.2", Md5OfString(newRestarter)))
          << "not blamed on the new restarter";
      TUpdateBackOff backOff;
      EXPECT_TRUE(ReadUpdateBackOff(P, backOff));
    }
    EXPECT_TRUE(Running());
    // Removing the blocked record keeps the next round from being blocked by this one.
    plat::RemoveFile(P + "update.blocked");
  }
}

// A new restarter that signals and does nothing (the test restarter): the
// previous one, started with /replace as the service does after the stop
// wait, puts itself back, records the new one as rolled back and installs.
TEST_F(RestarterWine, PreviousRestarterReplacesANewOneThatDidNothing) {
  StartService();
  std::string real, idle;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(RESTARTER_EXE), real));
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(TEST_RESTARTER_EXE), idle));
  // The idle test restarter is installed as the current one and the real one as previous, as after
  // an update that installed a new restarter.
  ASSERT_TRUE(plat::WriteWholeFile(P + "KARVOServiceRestarter.exe", idle));
  ASSERT_TRUE(plat::WriteWholeFile(P + "KARVOServiceRestarter.previous.exe", real));
  Put(P, "A.txt", "old");
  Stage(P, "A.txt", "new");
  // What the new one does at a hand-off: it answers and nothing else.
  plat::TSemaphore handOff = plat::TSemaphore::Create(kRestarterSemaphoreName, 0, 1);
  ASSERT_TRUE(handOff.Valid());
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.exe", {kRestarterSemaphoreName}, P), 0);
  EXPECT_EQ(handOff.WaitNative(0), plat::TWaitResult::Signalled);
  EXPECT_EQ(Content(P, "A.txt"), "old");

  // /replace is neither the guard nor the recovery switch, so Main still signals the hand-off and
  // then runs the upgrade with ReplaceNewRestarter set.
  EXPECT_EQ(plat::RunAndWait(P + "KARVOServiceRestarter.previous.exe", {kRestarterReplaceSwitch}, P), 0);

  // The earlier zero-time wait took the one count, so Signalled here means a second release by
  // this run.
  EXPECT_EQ(handOff.WaitNative(0), plat::TWaitResult::Signalled) << "the previous one answers too";
  EXPECT_TRUE(Content(P, "KARVOServiceRestarter.exe") == real) << "the previous restarter is back";
  // The previous file was moved back into place, so no copy of it is left under the previous name.
  EXPECT_FALSE(plat::FileExists(P + "KARVOServiceRestarter.previous.exe"));
  EXPECT_TRUE(WasRolledBack(P, "KARVOServiceRestarter.exe",
                            GetFileVersionString(fixtures::HostPath(TEST_RESTARTER_EXE)), Md5OfString(idle)));
  EXPECT_EQ(Content(P, "A.txt"), "new");
  EXPECT_TRUE(HasLine("Update rolled back: the new restarter did nothing at a hand-off"))
      << ::testing::PrintToString(TraceLines(P));
  EXPECT_TRUE(Running());
}

}  // namespace
