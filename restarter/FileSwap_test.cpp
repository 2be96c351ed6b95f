// The swap ended by a crash after each of its file operations in turn: the
// next start of the service, or the next restarter, finds one whole set.
#include "restarter/FileSwap.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/Md5.h"
#include "common/RolledBack.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "restarter/RestarterTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;

const int kCrashed = 99;

struct TSet {
  const char* Service;
  const char* Backup;
  const char* Tool;  // "<missing>" where the update adds it
};
const TSet kOld = {"old service", "old backup", "<missing>"};
const TSet kNew = {"new service", "new backup", "new tool"};

class FileSwapCrash : public ::testing::Test {
 protected:
  std::string P = fixtures::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { plat::RemoveTree(P); }

  void Prepare() {
    plat::RemoveTree(P);
    Put(P, "KARVOService.exe", kOld.Service);
    Put(P, "sdll/KARVOBackup.dll", kOld.Backup);
    Put(P, "update/KARVOService.exe", kNew.Service);
    Put(P, "update/sdll/KARVOBackup.dll", kNew.Backup);
    Put(P, "update/tools/GrantFolderAccess.exe", kNew.Tool);
  }
  int RunRestarter(int crashAfter, bool serviceFails) {
    std::vector<std::string> args{P, std::to_string(crashAfter)};
    if (serviceFails) args.push_back("fail");
    return plat::RunAndWait(plat::HostPath(CRASHING_RESTARTER), args, P);
  }
  bool Is(const TSet& set) {
    return Content(P, "KARVOService.exe") == set.Service && Content(P, "sdll/KARVOBackup.dll") == set.Backup &&
           Content(P, "tools/GrantFolderAccess.exe") == set.Tool &&
           plat::DirectoryExists(In(P, "tools")) == (set.Tool != kOld.Tool);
  }
  std::string Describe() {
    return Content(P, "KARVOService.exe") + " | " + Content(P, "sdll/KARVOBackup.dll") + " | " +
           Content(P, "tools/GrantFolderAccess.exe");
  }

  // Crashes the run after its 1st, 2nd, ... operation until it gets through;
  // after each crash recover() must leave a whole set (expected when not
  // empty). Returns the number of crash points.
  int CrashAtEveryStep(bool serviceFails, const std::function<void()>& recover) {
    int n = 1;
    for (;; ++n) {
      Prepare();
      const int rc = RunRestarter(n, serviceFails);
      if (rc == 0) break;
      EXPECT_EQ(rc, kCrashed) << "after operation " << n;
      recover();
      EXPECT_TRUE(Is(kOld) || Is(kNew)) << "after operation " << n << ": " << Describe();
      EXPECT_FALSE(RecoverInterruptedSwap(P)) << "nothing left to recover after operation " << n;
      if (n > 100) {
        ADD_FAILURE() << "the run never gets through";
        break;
      }
    }
    return n - 1;
  }
};

TEST_F(FileSwapCrash, ServiceStartAfterACrashAtAnyStepFindsOneWholeSet) {
  bool sawNew = false;
  const int steps = CrashAtEveryStep(false, [&] {
    RecoverInterruptedSwap(P);
    sawNew = sawNew || Is(kNew);
  });
  EXPECT_GE(steps, 10) << "journal lines and file operations";
  EXPECT_TRUE(sawNew) << "a crash after the last move keeps the new set";
  EXPECT_TRUE(Is(kNew)) << "the run that got through installed the new set: " << Describe();
  EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap"))) << "kept files go after a healthy start";
}

TEST_F(FileSwapCrash, NextRestarterAfterACrashAtAnyStepFindsOneWholeSet) {
  CrashAtEveryStep(false, [&] {
    plat::RemoveTree(In(P, "update"));  // the next check stages again; here nothing
    EXPECT_EQ(RunRestarter(0, false), 0);
  });
}

TEST_F(FileSwapCrash, CrashDuringARollBackEndsWithTheOldSet) {
  const int steps = CrashAtEveryStep(true, [&] { RecoverInterruptedSwap(P); });
  EXPECT_GT(steps, 12) << "the roll-back's operations were crashed too";
  EXPECT_TRUE(Is(kOld)) << Describe();
  EXPECT_TRUE(WasRolledBack(P, "KARVOService.exe", "", Md5OfString(kNew.Service)));
}

}  // namespace
