/*
 * Checks that a rolled-back file matches only with the same path, version and digest, ignoring
 * path separators and the case of path and digest. Also checks that recording the same file twice
 * leaves one entry.
 */
#include "common/RolledBack.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(RolledBack, OnlyTheSameFileVersionAndDigestCountAsRolledBack) {
  const std::string P = fixtures::ScratchFolder("rolledback");
  EXPECT_FALSE(WasRolledBack(P, "KARVOService.exe", "2.0.0.1", "0123abcd")) << "no record yet";
  ASSERT_TRUE(RecordRolledBack(P, "sdll\\KARVOBackup.dll", "2.0.0.1", "0123ABCD"));
  // The digest differs from the call above only in case, so this call must add no line.
  ASSERT_TRUE(RecordRolledBack(P, "sdll\\KARVOBackup.dll", "2.0.0.1", "0123abcd"));  // once only
  struct TCase {
    const char* Path;
    const char* Version;
    const char* Md5;
    bool Skipped;
  } cases[] = {
      {"sdll\\KARVOBackup.dll", "2.0.0.1", "0123abcd", true},
      {"sdll/karvobackup.DLL", "2.0.0.1", "0123ABCD", true},  // separator and case do not matter
      {"sdll\\KARVOBackup.dll", "2.0.0.2", "0123abcd", false},  // another version is tried
      {"sdll\\KARVOBackup.dll", "2.0.0.1", "0123abce", false},  // another digest is tried
      {"KARVOBackup.dll", "2.0.0.1", "0123abcd", false},        // another place
  };
  for (const TCase& c : cases)
    EXPECT_EQ(WasRolledBack(P, c.Path, c.Version, c.Md5), c.Skipped) << c.Path << " " << c.Version << " " << c.Md5;
  std::string record;
  ASSERT_TRUE(plat::ReadWholeFile(P + "update.rolledback", record));
  // Compared byte for byte: the record must hold exactly this single line.
  EXPECT_EQ(record, "sdll\\karvobackup.dll\t2.0.0.1\t0123abcd\n");
  plat::RemoveTree(P);
}

}  // namespace
