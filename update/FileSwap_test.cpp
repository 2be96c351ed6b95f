// The swap ended by a crash after each of its file operations in turn: the
// next start of the service, or the next restarter, finds one whole set.
#include "update/FileSwap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "common/Md5.h"
#include "update/RolledBack.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/RestarterTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

using restarter_test::Content;
using restarter_test::In;
using restarter_test::Put;
using restarter_test::Stage;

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
    Stage(P, "KARVOService.exe", kNew.Service);
    Stage(P, "sdll/KARVOBackup.dll", kNew.Backup);
    Stage(P, "tools/GrantFolderAccess.exe", kNew.Tool);
  }
  int RunRestarter(int crashAfter, bool serviceFails) {
    std::vector<std::string> args{P, std::to_string(crashAfter)};
    if (serviceFails) args.push_back("fail");
    return plat::RunAndWait(fixtures::HostPath(CRASHING_RESTARTER), args, P);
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

// The real recovery sequence: the service's start settles the swap, then the
// next hand-off runs a restarter on whatever update\ still holds.
TEST_F(FileSwapCrash, ServiceStartAndTheHandOffAfterACrashAtAnyStepFindOneWholeSet) {
  bool sawNew = false;
  const int steps = CrashAtEveryStep(false, [&] {
    RecoverInterruptedSwap(P);
    EXPECT_EQ(RunRestarter(0, false), 0);
    sawNew = sawNew || Is(kNew);
  });
  // The plan's one journal write, the six file operations (two keeps, a new
  // folder, three moves) and the "installed" mark: the journal's writes do not
  // grow with the number of files.
  EXPECT_EQ(steps, 8) << "crash points";
  EXPECT_TRUE(sawNew) << "a crash after the last move keeps the new set";
  EXPECT_TRUE(Is(kNew)) << "the run that got through installed the new set: " << Describe();
  EXPECT_FALSE(plat::DirectoryExists(In(P, "update.swap"))) << "kept files go after a healthy start";
}

TEST_F(FileSwapCrash, NextRestarterAfterACrashAtAnyStepFindsOneWholeSet) {
  CrashAtEveryStep(false, [&] { EXPECT_EQ(RunRestarter(0, false), 0); });
}

TEST_F(FileSwapCrash, CrashDuringARollBackEndsWithTheOldSet) {
  const int steps = CrashAtEveryStep(true, [&] {
    RecoverInterruptedSwap(P);
    EXPECT_EQ(RunRestarter(0, true), 0);
  });
  EXPECT_GT(steps, 12) << "the roll-back's operations were crashed too";
  EXPECT_TRUE(Is(kOld)) << Describe();
  EXPECT_TRUE(WasRolledBack(P, "KARVOService.exe", "", Md5OfString(kNew.Service)));
}

// A journal changed after the crash: a line that fails its checksum or names
// a path outside the program folder is not acted on, and every kept file goes
// back whatever the journal says.
TEST_F(FileSwapCrash, DamagedOrForeignJournalNeverLosesAFileNorTouchesOneOutside) {
  const std::string outside = fixtures::ScratchFolder("outside-victim");
  Put(outside, "victim.txt", "precious");
  // The relative way from the program folder to the victim.
  const std::string escape = std::string("..") + plat::PathDelim +
                             plat::ExtractFileName(outside.substr(0, outside.size() - 1)) + plat::PathDelim +
                             "victim.txt";
  struct TCase {
    const char* Name;
    std::function<std::string(const std::string& journal)> Change;
  } cases[] = {
      {"a byte flipped in every line",
       [](std::string j) {
         for (size_t pos = 0; (pos = j.find("\t", pos)) != std::string::npos; ++pos) j[pos - 1] ^= 0x20;
         return j;
       }},
      {"keep lines turned into in lines",
       [](std::string j) {
         for (size_t pos = 0; (pos = j.find("keep ", pos)) != std::string::npos;) j.replace(pos, 5, "in ");
         return j;
       }},
      {"lines naming a file outside",
       [&](std::string j) { return j + JournalLine("keep " + escape) + JournalLine("in " + escape); }},
      {"the journal deleted", [](std::string) { return std::string(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Prepare();
    // Crashed after the backup plug-in was kept and replaced.
    int n = 1;
    for (; n < 100; ++n) {
      Prepare();
      ASSERT_EQ(RunRestarter(n, false), kCrashed);
      if (Content(P, "sdll/KARVOBackup.dll") == kNew.Backup) break;
    }
    const std::string journal = In(P, "update.swap/journal");
    std::string text;
    ASSERT_TRUE(plat::ReadWholeFile(journal, text));
    const std::string changed = c.Change(text);
    if (changed.empty()) {
      ASSERT_TRUE(plat::RemoveFile(journal));
    } else {
      ASSERT_TRUE(plat::WriteWholeFile(journal, changed));
    }
    RecoverInterruptedSwap(P);
    EXPECT_EQ(RunRestarter(0, false), 0);
    EXPECT_TRUE(Is(kOld) || Is(kNew)) << Describe();
    EXPECT_NE(Content(P, "sdll/KARVOBackup.dll"), "<missing>");
    EXPECT_EQ(Content(outside, "victim.txt"), "precious");
  }
  plat::RemoveTree(outside);
}

// A journal line as the previous version sealed it: with an unkeyed checksum
// (FNV-1a) that anybody can compute.
std::string UnkeyedLine(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(hash));
  return text + "\t" + hex + "\n";
}

// A journal whose checksums are valid but not keyed with this installation's
// key is not acted on: planted, it moves no installed file; left by the
// previous version's swap, only what it kept in old\ goes back.
TEST(FileSwapJournal, JournalWithUnkeyedChecksumsIsNotActedOn) {
  const std::string P = fixtures::ScratchFolder("unkeyed-journal");
  const std::string D = plat::PathDelim;
  Put(P, "KARVOService.exe", "service");
  Put(P, "sdll/KARVOBackup.dll", "backup");
  std::string journal = UnkeyedLine("begin 1 1");
  for (const char* line : {"in sdll\\KARVOBackup.dll", "keep KARVOService.exe", "in KARVOService.exe", "rollback"})
    journal += UnkeyedLine(ToPlatformSeparators(line));
  Put(P, "update.swap/journal", journal);
  Stage(P, "KARVOService.exe", "staged");
  EXPECT_FALSE(RecoverInterruptedSwap(P)) << "nothing to settle, no restart";
  EXPECT_EQ(Content(P, "sdll/KARVOBackup.dll"), "backup");
  EXPECT_EQ(Content(P, "KARVOService.exe"), "service");
  EXPECT_EQ(Content(P, "update/KARVOService.exe"), "staged");
  EXPECT_FALSE(UpdateSwapUnderWay(P)) << "the journal blocks no update";

  // The previous version's swap, interrupted: the kept file goes back, the
  // added one (named only by the unkeyed journal) stays.
  Put(P, "update.swap/old/KARVOService.exe", "old service");
  Put(P, "sdll/Added.dll", "added");
  Put(P, "update.swap/journal", journal + UnkeyedLine("in sdll" + D + "Added.dll"));
  EXPECT_TRUE(RecoverInterruptedSwap(P));
  EXPECT_EQ(Content(P, "KARVOService.exe"), "old service");
  EXPECT_EQ(Content(P, "sdll/KARVOBackup.dll"), "backup");
  EXPECT_EQ(Content(P, "sdll/Added.dll"), "added");
  EXPECT_FALSE(UpdateSwapUnderWay(P));
  plat::RemoveTree(P);
}

}  // namespace
