/*
 * Checks that CreateTruncate empties an existing file as soon as it opens, and that two append
 * handles open on one file each write at the end, so interleaved writes appear in call order.
 */
#include "platform/File.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(File, CreateTruncateEmptiesAndAppendAppends) {
  const std::string root = fixtures::ScratchFolder("file");
  plat::ForceDirectories(root);
  const std::string path = root + "f.bin";
  ASSERT_TRUE(plat::WriteWholeFile(path, "0123456789"));
  {
    plat::TFile f = plat::TFile::CreateTruncate(path);
    ASSERT_TRUE(f.Valid());
    std::string content;
    // Read through a second handle while f is still open, so the check shows the file was emptied
    // at open, not at close.
    ASSERT_TRUE(plat::ReadWholeFile(path, content));
    EXPECT_EQ(content, "") << "emptied at once";
    EXPECT_TRUE(f.Write("ab", 2));
  }
  {
    plat::TFile a = plat::TFile::OpenAppend(path);
    plat::TFile b = plat::TFile::OpenAppend(path);  // shared for writing
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a.Write("c", 1));
    EXPECT_TRUE(b.Write("d", 1));
    EXPECT_TRUE(a.Write("e", 1));
  }
  std::string content;
  ASSERT_TRUE(plat::ReadWholeFile(path, content));
  // "ab" from the truncating handle, then c, d and e in call order across both append handles.
  EXPECT_EQ(content, "abcde");
  EXPECT_FALSE(plat::TFile::OpenRead(root + "missing").Valid());
  plat::RemoveTree(root);
}

}  // namespace
