/*
 * Tests three folder-access helpers. GrantFolderOf reduces a program's path to its folder.
 * BuildCaclsCommandLine quotes folder and account into a cacls call that grants full control
 * recursively and keeps the existing entries. Starting a missing tool or failing the world-group
 * look-up must not throw.
 */
#include "folderaccess/FolderAccess.h"

#include <gtest/gtest.h>

namespace {

TEST(FolderAccessTest, GrantFolderIsProgramFolderWithoutTrailingBackslashes) {
  struct TCase {
    const char* ProgramFile;
    const char* Folder;
  } cases[] = {
      {"C:\\Tools\\GrantFolderAccess.exe", "C:\\Tools"},
      {"C:\\GrantFolderAccess.exe", "C:"},
      {"\\\\server\\share\\dir\\GrantFolderAccess.exe", "\\\\server\\share\\dir"},
      {"C:\\a\\\\\\GrantFolderAccess.exe", "C:\\a"},
      {"C:\\Donn\xe9\x65s\\GrantFolderAccess.exe", "C:\\Donn\xe9\x65s"},  // ANSI bytes pass unchanged
  };
  // The file name goes, then every backslash before it. For example,
  // "C:\\a\\\\\\GrantFolderAccess.exe" keeps "C:\\a", and a program at a drive's root leaves the
  // bare "C:".
  for (const TCase& c : cases) EXPECT_EQ(GrantFolderOf(c.ProgramFile), c.Folder) << c.ProgramFile;
}

TEST(FolderAccessTest, CommandLineQuotesFolderAndAccountAndGrantsFullControl) {
  struct TCase {
    const char* Folder;
    const char* Account;
    const char* CommandLine;
  } cases[] = {
      {"C:\\Tools", "Everyone", "cacls \"C:\\Tools\" /t /e /g \"Everyone\":f"},
      {"C:\\Tools", "Tout le monde", "cacls \"C:\\Tools\" /t /e /g \"Tout le monde\":f"},
      // A drive alone would be its current folder: the root itself is passed.
      {"C:", "Jeder", "cacls \"C:\\.\" /t /e /g \"Jeder\":f"},
      {"d:", "Jeder", "cacls \"d:\\.\" /t /e /g \"Jeder\":f"},
      {"\\\\server\\share\\dir", "Everyone", "cacls \"\\\\server\\share\\dir\" /t /e /g \"Everyone\":f"},
      // A failed look-up leaves the account name empty.
      {"C:\\Tools", "", "cacls \"C:\\Tools\" /t /e /g :f"},
  };
  // An empty account is not quoted, so only ":f" follows /g.
  for (const TCase& c : cases) EXPECT_EQ(BuildCaclsCommandLine(c.Folder, c.Account), c.CommandLine) << c.Folder;
}

TEST(FolderAccessTest, ToolThatCannotBeStartedIsNoError) {
  // This path names no existing tool, so starting it fails. The call must still return normally.
  GrantFullAccessWith("C:\\no such folder\\cacls.exe", "C:\\Tools");  // returns, throws nothing
  std::string name = "unchanged";
  // The outcome depends on the machine, so both results are checked. A non-zero result must leave
  // the name untouched, and zero must fill it.
  int result = GetWorldGroupName(name);
  if (result != 0)
    EXPECT_EQ(name, "unchanged") << "a failed look-up leaves the name alone";
  else
    EXPECT_FALSE(name.empty());
}

}  // namespace
