/*
 * Checks splitting at either separator, extension removal beside a dotted folder name, and that
 * the program's folder, file and module path agree.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Files.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(Paths, SplitsAtEitherSeparatorAndFindsTheProgram) {
  EXPECT_EQ(plat::ExtractFilePath("C:\\KARVO\\sdll\\KARVOBackup.dll"), "C:\\KARVO\\sdll\\");
  EXPECT_EQ(plat::ExtractFileName("C:\\KARVO\\sdll\\KARVOBackup.dll"), "KARVOBackup.dll");
  EXPECT_EQ(plat::ExtractFileName("/opt/karvo/KARVOService"), "KARVOService");
  EXPECT_EQ(plat::ChangeFileExt("C:\\a.b\\KARVOService.exe", ""), "C:\\a.b\\KARVOService");
  EXPECT_EQ(plat::ChangeFileExt("C:\\a.b\\KARVOService", ""), "C:\\a.b\\KARVOService");
  std::string folder = plat::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), plat::PathDelim[0]);
  EXPECT_TRUE(plat::FileExists(plat::ProgramFile()));
  // A function of the test executable itself, so the module holding it is the program file.
  EXPECT_EQ(plat::ModuleFile(reinterpret_cast<const void*>(&fixtures::ScratchFolder)), plat::ProgramFile());
}

}  // namespace
