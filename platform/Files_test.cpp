/*
 * Checks the Files.h operations on scratch folders. Covers creating nested folders, listing with a
 * mask, renaming, and removing files and trees. Also checks that tree removal never follows
 * symbolic links, allowing for Wine's behaviour with them, and that replacing a file in one step
 * leaves a hard link with the old content. Ends with the MatchesMask wildcard rules. Each test
 * removes its own folders.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(Files, FoldersListsAndMoves) {
  const std::string root = fixtures::ScratchFolder("files");
  const std::string deep = root + "a" + plat::PathDelim + "b" + plat::PathDelim + "c" + plat::PathDelim;
  ASSERT_TRUE(plat::ForceDirectories(deep));
  ASSERT_TRUE(plat::WriteWholeFile(root + "One.DLL", "1"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "two.dll", "22"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "three.txt", "3"));
  // A folder whose name matches the mask, to check that folders are listed too and flagged as
  // such.
  ASSERT_TRUE(plat::ForceDirectories(root + "x.dll"));
  ASSERT_TRUE(plat::WriteWholeFile(deep + "z", "z"));

  std::vector<std::string> names;
  bool sawFolder = false;
  for (const auto& e : plat::ListFolder(root, "*.dll")) {
    // sawFolder ends true only when the folder listed is x.dll.
    if (e.IsDirectory)
      sawFolder = e.Name == "x.dll";
    else
      names.push_back(e.Name);
  }
  // ListFolder keeps the file system's order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"One.DLL", "two.dll"})) << "masks match without case";
  EXPECT_TRUE(sawFolder) << "folders are listed with their attribute";
  EXPECT_TRUE(plat::ListFolder(root + "missing", "*").empty());

  EXPECT_TRUE(plat::RenameFile(root + "three.txt", deep + "three.txt"));
  // three.txt already sits in deep after the move above, so this rename must fail and leave
  // two.dll in place.
  EXPECT_FALSE(plat::RenameFile(root + "two.dll", deep + "three.txt")) << "an existing target is never replaced";
  EXPECT_TRUE(plat::FileExists(root + "two.dll"));
  EXPECT_TRUE(plat::RemoveFile(root + "two.dll"));
  // The second removal fails because the file is already gone.
  EXPECT_FALSE(plat::RemoveFile(root + "two.dll"));
  EXPECT_FALSE(plat::FileExists(root + "x.dll"));
  EXPECT_TRUE(plat::DirectoryExists(root + "x.dll"));
  EXPECT_TRUE(plat::RemoveTree(root));
  EXPECT_FALSE(plat::DirectoryExists(root));
}

TEST(Files, TreeRemovalNeverEntersALink) {
  const std::string root = fixtures::UnixScratchFolder("links");
  const std::string outside = fixtures::UnixScratchFolder("links-outside");
  ASSERT_TRUE(plat::ForceDirectories(outside + "sub"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "precious", "p"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "decoy", "d"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "sub" + plat::PathDelim + "deep", "d"));
  ASSERT_TRUE(plat::ForceDirectories(root + "tree"));
  const std::string tree = root + "tree" + plat::PathDelim;
  // folderlink and toplink point at the outside folder, and filelink at a file in it; removing the
  // tree must leave everything in outside.
  ASSERT_TRUE(fixtures::MakeSymlink(outside, tree + "folderlink"));
  ASSERT_TRUE(fixtures::MakeSymlink(outside + "decoy", tree + "filelink"));
  ASSERT_TRUE(fixtures::MakeSymlink(outside, root + "toplink"));
  // Wine shows a link to a file as the file: removing it removes the decoy.
  const bool fileLinkSeen = plat::IsLink(tree + "filelink");

  for (const plat::TDirEntry& e : plat::ListFolder(tree, "*")) {
    // Every entry must be a link, except filelink under Wine, which shows it as a plain file.
    EXPECT_TRUE(e.IsLink || (e.Name == "filelink" && !fileLinkSeen)) << e.Name;
    EXPECT_FALSE(e.IsDirectory) << e.Name << ": a link is no folder to enter";
  }
  EXPECT_TRUE(plat::IsLink(tree + "folderlink"));
  EXPECT_FALSE(plat::IsLink(outside));

  // True where a link can be removed by itself; under Wine toplink stays and the result is false.
  const bool removed = plat::RemoveTree(root + "toplink");
  EXPECT_EQ(removed, !plat::IsLink(root + "toplink")) << "a path that is a link loses the link, or stays";
  // The tree goes exactly when links can be removed, because otherwise folderlink stays and keeps
  // its tree alive.
  EXPECT_EQ(plat::RemoveTree(tree), removed);
  EXPECT_EQ(plat::DirectoryExists(tree), !removed) << "a link that cannot be removed keeps its tree";
  EXPECT_TRUE(plat::FileExists(outside + "precious")) << "nothing outside the tree goes";
  EXPECT_TRUE(plat::FileExists(outside + "sub" + plat::PathDelim + "deep"));
  // The decoy is sure to survive only where filelink was seen as a link; under Wine removing it
  // removes the decoy.
  if (fileLinkSeen) {
    EXPECT_TRUE(plat::FileExists(outside + "decoy"));
  }
  plat::RemoveTree(root);
  plat::RemoveTree(outside);
}

TEST(Files, ReplacingAndLinkingKeepTheNameInPlace) {
  const std::string root = fixtures::ScratchFolder("replace");
  ASSERT_TRUE(plat::ForceDirectories(root));
  ASSERT_TRUE(plat::WriteWholeFile(root + "installed", "old"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "staged", "new"));
  // kept becomes a second name for the file installed names now, the one holding "old".
  ASSERT_TRUE(plat::LinkFile(root + "installed", root + "kept"));
  EXPECT_FALSE(plat::LinkFile(root + "installed", root + "kept")) << "an existing name is not replaced";
  EXPECT_TRUE(plat::SameFile(root + "installed", root + "kept"));
  EXPECT_FALSE(plat::SameFile(root + "installed", root + "staged"));
  EXPECT_FALSE(plat::SameFile(root + "installed", root + "missing"));
  // installed now names the staged file, while kept still names the old one.
  ASSERT_TRUE(plat::RenameFileOver(root + "staged", root + "installed"));
  std::string content;
  EXPECT_TRUE(plat::ReadWholeFile(root + "installed", content));
  EXPECT_EQ(content, "new");
  EXPECT_TRUE(plat::ReadWholeFile(root + "kept", content));
  EXPECT_EQ(content, "old") << "the second name keeps the old content";
  EXPECT_FALSE(plat::FileExists(root + "staged"));
  // A missing source fails and leaves installed as it was.
  EXPECT_FALSE(plat::RenameFileOver(root + "missing", root + "installed"));
  plat::RemoveTree(root);
}

TEST(Files, MaskRules) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {{"KARVOBackup.dll", "*.dll", true},
               {"a.DLL", "*.dll", true},
               {"a.dll.bak", "*.dll", false},
               {"2024-03-05.log", "*.log", true},
               {"log", "*.log", false},
               {"ab", "a?", true},
               {"a", "a?", false},
               {"anything", "*", true},
               {"", "*", true}};
  // "a" fails against "a?" because "?" needs exactly one character; "log" fails against "*.log"
  // because the "." has nothing to match.
  for (const Case& c : cases) EXPECT_EQ(plat::MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

}  // namespace
