/*
 * Checks ProgramsHoldingFile end to end in one test. A missing file and a file nobody has open
 * give no holders, and this process is named while it has the file open and is dropped once it
 * closes it. On POSIX a separate python3 process is then found, still found after the file is
 * renamed, listed with this process in pid order, and dropped once it exits. The entry for this
 * process is built in the "name (pid N)" form the function promises.
 */
#include "platform/FileHolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Waits.h"

namespace {

// The holders of a file: this process through an open file, and natively
// another program; each one until it lets go, whatever path names the file
// meanwhile.
TEST(FileHolders, NamesEveryProcessThatHoldsTheFileUntilItLetsGo) {
  const std::string folder = fixtures::ScratchFolder("holders");
  plat::ForceDirectories(folder);
  const std::string path = folder + "held file.txt";
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "no file, no holder";
  ASSERT_TRUE(plat::WriteWholeFile(path, "x"));
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "nobody holds it";
  const uint32_t self = plat::CurrentProcessId();
  // The entry expected for this process: the file name of its own image plus " (pid N)".
  const std::string me = plat::ExtractFileName(plat::ProcessImagePath(self)) + " (pid " + std::to_string(self) + ")";
  {
    const plat::TFile held = plat::TFile::OpenRead(path);
    ASSERT_TRUE(held);
    const std::vector<std::string> holders = plat::ProgramsHoldingFile(path);
    // A backslash delimiter marks Windows, where an empty answer means the Restart Manager cannot
    // tell; the rest is skipped rather than failed.
    if (holders.empty() && plat::PathDelim[0] == '\\')
      GTEST_SKIP() << "the Restart Manager names no holder (Wine's answers with an empty list)";
    EXPECT_EQ(holders, std::vector<std::string>{me});
  }
  // Leaving the scope destroyed held, which closed the file, so no holder may remain.
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "let go";
  if (plat::PathDelim[0] == '\\') return;  // the holder below is a Unix program

  // This process holds the file again further down, so it is filtered out here to leave only the
  // child's entry.
  const auto holdersNow = [&](const std::string& name) {
    std::vector<std::string> holders = plat::ProgramsHoldingFile(name);
    holders.erase(std::remove(holders.begin(), holders.end(), me), holders.end());
    return holders;
  };
  const auto waitFor = [&](const std::function<bool()>& done) { return fixtures::WaitUntil(done, 10000, 50); };
  // A program that never forks while it holds the file.
  const char* const holder =
      "import os, sys, time\n"
      "held = open(sys.argv[1])\n"
      "while not os.path.exists(sys.argv[1] + '.release'): time.sleep(0.05)\n";
  // exec makes python3 replace the shell in the same process, so the holder's pid and /proc comm
  // are python3's rather than sh's; $0 is the script and $1 the path.
  ASSERT_TRUE(plat::StartProgram("/bin/sh", {"-c", "exec python3 -c \"$0\" \"$1\"", holder, path}, folder));
  // The child opens the file on its own schedule, so the test polls rather than checking once.
  ASSERT_TRUE(waitFor([&] { return !holdersNow(path).empty(); })) << "the holder did not open the file";
  const std::vector<std::string> holders = holdersNow(path);
  ASSERT_EQ(holders.size(), 1u) << ::testing::PrintToString(holders);
  // rfind with position 0 is a starts-with test; only the pid varies.
  EXPECT_EQ(holders[0].rfind("python3 (pid ", 0), 0u) << holders[0];
  const plat::TFile held = plat::TFile::OpenRead(path);
  const std::string moved = folder + "moved.txt";
  // Both processes hold the file while it is renamed, so finding it under the new name shows
  // matching by device and inode, not by path.
  ASSERT_TRUE(plat::RenameFile(path, moved));
  std::vector<std::string> both = plat::ProgramsHoldingFile(moved);
  // Two entries: this process through held and python3; holdersNow is not used here, so this
  // process stays in the list.
  EXPECT_EQ(both.size(), 2u) << "found by its new name: " << ::testing::PrintToString(both);
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end(), [](const std::string& a, const std::string& b) {
    // Parses the number after "(pid "; "python3 (pid 4312)" gives 4312.
    const auto id = [](const std::string& e) { return std::stol(e.substr(e.rfind("(pid ") + 5)); };
    return id(a) < id(b);
  })) << "in the order of their ids";
  // The script polls for a marker named after the original path; once it appears the script ends
  // and its file is closed.
  ASSERT_TRUE(plat::WriteWholeFile(path + ".release", ""));
  // Filters this process out, since held still has the file open.
  EXPECT_TRUE(waitFor([&] { return holdersNow(moved).empty(); })) << "the holder let go";
  plat::RemoveTree(folder);
}

}  // namespace
