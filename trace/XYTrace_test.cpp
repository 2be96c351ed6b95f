/*
 * Tests the daily trace log through separate XYTraceHelper objects, most of them under a fake
 * clock that plat::TClockOverride installs for the test's scope. The tests cover the line format
 * and encoding, the level threshold, the change of file at midnight, appending after a restart,
 * the 30-day retention, folder changes and closing at the module's end. Two more check that
 * concurrent threads and a second process lose and tear no line. Each test works in its own
 * temporary root, removed before and after, and reads files back through a fixture that decodes
 * UTF-16LE.
 */
#include "trace/XYTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "tests/support/Fixtures.h"

namespace {

using plat::TFakeClock;
using plat::TLocalTime;

// Hour defaults to noon, so tests that pass only a date stay well away from midnight.
TLocalTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 12, uint16_t mi = 0, uint16_t s = 0) {
  TLocalTime t;
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  t.Minute = mi;
  t.Second = s;
  return t;
}

class TraceTest : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs and separate tests out of each other's
  // folders; removing the tree first clears what a crashed run left.
  void SetUp() override {
    Root = plat::FromPath(std::filesystem::temp_directory_path()) + plat::PathDelim + "karvo-trace-" +
           std::to_string(plat::CurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + plat::PathDelim;
    plat::RemoveTree(Root);
    // Folder lies two levels below Root, so the writer has to create missing parents, and
    // LevelTable can check that none appear when nothing is written.
    Folder = Root + "Logs" + plat::PathDelim + "Service" + plat::PathDelim;
  }
  void TearDown() override { plat::RemoveTree(Root); }

  // The file's bytes decoded from UTF-16LE.
  std::string Read(const std::string& name) {
    // "<missing>" makes an absent file fail the comparison with a readable value.
    return plat::FileExists(Folder + name) ? fixtures::ReadTraceFile(Folder + name) : "<missing>";
  }

  void Touch(const std::string& name) {
    plat::ForceDirectories(Folder);
    plat::WriteWholeFile(Folder + name, "x");
  }

  std::string Root, Folder;
};

TEST_F(TraceTest, LineFormatIsUtf16LeWithoutByteOrderMark) {
  TFakeClock clock(At(2024, 3, 5, 7, 8, 9));
  plat::TClockOverride use(clock);
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  // The non-ASCII tail is UTF-8 input that must come back unchanged after the round trip through
  // UTF-16LE.
  trace.Write(20, "Starting Service (Ver: 1.0.0.1) \xC5\xBC\xC3\xB3\xC5\x82w");  // "żółw"
  trace.Write(10, "");
  trace.Write(10, "two\r\nlines");

  std::string bytes;
  ASSERT_TRUE(plat::ReadWholeFile(Folder + "2024-03-05.log", bytes));
  ASSERT_GE(bytes.size(), 4u);
  // The first four bytes must be the hour's first digit and then the minute's... no, the two hour
  // digits "0" and "7", each followed by a zero byte; a byte-order mark would come before them.
  EXPECT_EQ(bytes.substr(0, 4), std::string("0\0"
                                            "7\0",
                                            4))
      << "no byte-order mark, time first";
  // An empty message still gets the stamp and its trailing space, and an embedded CR LF is written
  // as it is, not escaped.
  EXPECT_EQ(Read("2024-03-05.log"),
            "07:08:09 Starting Service (Ver: 1.0.0.1) \xC5\xBC\xC3\xB3\xC5\x82w\r\n"
            "07:08:09 \r\n"
            "07:08:09 two\r\nlines\r\n");
}

TEST_F(TraceTest, TheModulesEndClosesTheFileAndLaterLinesStillArrive) {
  TFakeClock clock(At(2024, 3, 5, 7, 8, 9));
  plat::TClockOverride use(clock);
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  trace.Write(20, "before");
  EXPECT_TRUE(fixtures::HeldOpen(Folder + "2024-03-05.log"));
  trace.Finish();
  EXPECT_FALSE(fixtures::HeldOpen(Folder + "2024-03-05.log"));
  // Advance takes milliseconds: 1000 moves 07:08:09 to 07:08:10, the stamp of the next line.
  clock.Advance(1000);
  trace.Write(20, "after");  // a destructor or a detached thread at the very end
  EXPECT_FALSE(fixtures::HeldOpen(Folder + "2024-03-05.log"));
  EXPECT_EQ(Read("2024-03-05.log"), "07:08:09 before\r\n07:08:10 after\r\n");
}

TEST_F(TraceTest, LevelTable) {
  struct Case {
    int32_t threshold;
    int32_t line;
    bool written;
  } cases[] = {
      {0, 10, false}, {-5, 10, false}, {-5, 0, false}, {20, 10, true}, {20, 20, true}, {10, 10, true}, {10, 20, false},
  };
  TFakeClock clock(At(2024, 3, 5));
  plat::TClockOverride use(clock);
  for (const Case& c : cases) {
    // Each case starts from an empty root, so a file left by an earlier case cannot pass for this
    // one.
    plat::RemoveTree(Root);
    XYTraceHelper trace;
    trace.SetFolder(Folder);
    trace.SetLevel(c.threshold);
    trace.Write(c.line, "x");
    EXPECT_EQ(plat::FileExists(Folder + "2024-03-05.log"), c.written)
        << "threshold " << c.threshold << ", line level " << c.line;
    if (!c.written) {
      EXPECT_FALSE(plat::DirectoryExists(Folder)) << "nothing written means no folder either";
    }
  }
}

TEST_F(TraceTest, NothingBeforeTheLevelIsSetAndNothingWithoutAFolder) {
  TFakeClock clock(At(2024, 3, 5));
  plat::TClockOverride use(clock);
  // An old dated file that survives shows that retention runs only when a line is actually
  // written.
  Touch("2000-01-01.log");
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.Write(10, "dropped");
  EXPECT_TRUE(plat::FileExists(Folder + "2000-01-01.log")) << "no retention run without a written line";
  EXPECT_FALSE(plat::FileExists(Folder + "2024-03-05.log"));
}

TEST_F(TraceTest, AppendsToTheExistingFileOfTheDay) {
  TFakeClock clock(At(2024, 3, 5, 10, 0, 0));
  plat::TClockOverride use(clock);
  plat::ForceDirectories(Folder);
  // "old" CR LF in UTF-16LE: 5 characters, 10 bytes.
  std::string old("o\0l\0d\0\r\0\n\0", 10);
  plat::WriteWholeFile(Folder + "2024-03-05.log", old);
  {
    XYTraceHelper first;
    first.SetFolder(Folder);
    first.SetLevel(20);
    first.Write(20, "a");
  }
  // A fresh object plays a restart and must append to the day's file, not truncate it.
  XYTraceHelper again;  // a program started again on the same day
  again.SetFolder(Folder);
  again.SetLevel(20);
  again.Write(20, "b");
  EXPECT_EQ(Read("2024-03-05.log"), "old\r\n10:00:00 a\r\n10:00:00 b\r\n");
}

TEST_F(TraceTest, MidnightStartsTheNextDaysFile) {
  TFakeClock clock(At(2024, 3, 5, 23, 59, 59));
  plat::TClockOverride use(clock);
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  trace.Write(20, "before");
  // From 23:59:59, 2000 ms gives 00:00:01 on the 6th, so each write picks its file by the current
  // date.
  clock.Advance(2000);
  trace.Write(20, "after");
  EXPECT_EQ(Read("2024-03-05.log"), "23:59:59 before\r\n");
  EXPECT_EQ(Read("2024-03-06.log"), "00:00:01 after\r\n");
}

TEST_F(TraceTest, RetentionKeepsThirtyDaysAndOnlyTouchesDatedFiles) {
  // Today is 2024-03-31: 03-01 is 30 days back and stays, 02-29 is 31 and goes. Impossible dates
  // stay, yet any separator character matches, and text after the day digits is allowed.
  const std::map<std::string, bool> files = {
      {"2024-03-01.log", true},   // 30 days before 2024-03-31
      {"2024-02-29.log", false},  // 31 days
      {"2023-12-31.log", false},
      {"2024-03-30.log", true},
      {"a.log", true},
      {"notes.log", true},
      {"2024-13-01.log", true},  // no such date
      {"2024-02-30.log", true},
      {"2020x01y01.log", false},  // separators are not examined
      {"2020\xC3\xA9"
       "01\xC3\xA9"
       "01.log",
       false},  // characters, not bytes, are counted
      {"2020-01-01-old.log", false},
      {"2020-01-01.txt", true},  // not a .log
  };
  for (const auto& [name, stays] : files) Touch(name);
  // A folder whose name matches the pattern must survive.
  plat::ForceDirectories(Folder + "2020-01-01.log");  // a folder, never deleted

  // Just after midnight, so the line written below is the first of the new day.
  TFakeClock clock(At(2024, 3, 31, 0, 0, 1));
  plat::TClockOverride use(clock);
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  trace.Write(20, "first line of the day");

  for (const auto& [name, stays] : files) EXPECT_EQ(plat::FileExists(Folder + name), stays) << name;
  EXPECT_TRUE(plat::DirectoryExists(Folder + "2020-01-01.log"));
  EXPECT_TRUE(plat::FileExists(Folder + "2024-03-31.log"));
}

TEST_F(TraceTest, ChangingTheFolderMovesTheNextLine) {
  TFakeClock clock(At(2024, 3, 5, 1, 2, 3));
  plat::TClockOverride use(clock);
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  trace.Write(20, "one");
  std::string other = Root + "Other" + plat::PathDelim;
  // Switching folders closes the open file, so the next line opens the day's file in the new
  // folder.
  trace.SetFolder(other);
  trace.Write(20, "two");
  EXPECT_EQ(Read("2024-03-05.log"), "01:02:03 one\r\n");
  EXPECT_TRUE(plat::FileExists(other + "2024-03-05.log"));
}

// Every line of every writer must arrive whole and exactly once.
void ExpectAllLines(const std::string& text, const std::vector<std::string>& tags, int perTag) {
  // One set of line numbers per tag, so a repeated number shows up as a duplicate.
  std::map<std::string, std::set<int>> seen;
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "torn last line";
    std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    // The first 9 characters are the stamp "hh:nn:ss "; the body must follow it.
    ASSERT_GT(line.size(), 9u) << line;
    std::string body = line.substr(9);
    size_t sp = body.find(" line ");
    ASSERT_NE(sp, std::string::npos) << "torn line: " << line;
    // sp + 6 skips " line " to reach the number.
    EXPECT_TRUE(seen[body.substr(0, sp)].insert(std::stoi(body.substr(sp + 6))).second) << "duplicate: " << line;
  }
  EXPECT_EQ(lines, tags.size() * perTag);
  for (const auto& t : tags) EXPECT_EQ(seen[t].size(), static_cast<size_t>(perTag)) << t;
}

TEST_F(TraceTest, EightThreadsLoseAndTearNothing) {
  // This test and the next use the real clock.
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  constexpr int kPerThread = 500;
  std::vector<std::string> tags;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    tags.push_back("t" + std::to_string(t));
    // The tag is captured by value and trace by reference; every thread is joined before the file
    // is read.
    threads.emplace_back([&trace, tag = tags.back()] {
      for (int i = 0; i < kPerThread; ++i) trace.Write(20, tag + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto logs = plat::ListFolder(Folder, "*.log");
  ASSERT_EQ(logs.size(), 1u);
  ExpectAllLines(Read(logs[0].Name), tags, kPerThread);
}

TEST_F(TraceTest, ASecondProcessOnTheSameDayLosesNothing) {
  // The helper writer sits beside the test program; it takes the folder, its tag and the line
  // count.
  std::string writer = plat::ProgramFolder();
#if defined(TRACE_WRITER_NAME)
  writer += TRACE_WRITER_NAME;
#endif
  ASSERT_TRUE(plat::FileExists(writer)) << writer;
  plat::ForceDirectories(Folder);
  constexpr int kLines = 300;
  // The other process writes its lines while this one writes its own, both into the same folder.
  std::thread other([&] { EXPECT_EQ(plat::RunAndWait(writer, {Folder, "other", std::to_string(kLines)}), 0); });
  XYTraceHelper trace;
  trace.SetFolder(Folder);
  trace.SetLevel(20);
  for (int i = 0; i < kLines; ++i) trace.Write(20, "self line " + std::to_string(i));
  other.join();
  auto logs = plat::ListFolder(Folder, "*.log");
  // Both processes must have used the same day's file (unless the day changed meanwhile).
  std::string all;
  for (const auto& l : logs) all += Read(l.Name);
  ExpectAllLines(all, {"self", "other"}, kLines);
}

TEST_F(TraceTest, ModuleFunctionsWriteThroughTheModuleState) {
  TFakeClock clock(At(2024, 3, 5, 6, 7, 8));
  plat::TClockOverride use(clock);
  SetTraceFolder(Folder);
  SetTraceLevel(20);
  WriteTrace(10, "module line");
  // Level 0 admits nothing, so "dropped" is never written.
  SetTraceLevel(0);
  WriteTrace(10, "dropped");
  // An empty folder closes the module's open file and leaves no folder set for later tests.
  SetTraceFolder(std::string());
  EXPECT_EQ(Read("2024-03-05.log"), "06:07:08 module line\r\n");
}

}  // namespace
