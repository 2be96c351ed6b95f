/*
 * Exercises the plat platform layer on its host, covering UTF-8, UTF-16, wide and ANSI text
 * conversion, path splitting, file and folder operations, links, named events, mutexes and
 * semaphores, the fake clock, threads, library loading, child processes, the listing of processes
 * that hold a file, and COM initialisation. TempFolder gives most file tests a per-process scratch
 * folder that each test creates and removes itself. Several tests adapt to the host, skipping or
 * narrowing their checks on Windows, on Wine, or when a helper program such as trace_writer has
 * not been built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/AnsiProcess.h"
#include "platform/Com.h"
#include "tests/support/FakeClock.h"
#include "platform/File.h"
#include "platform/FileHolders.h"
#include "platform/Files.h"
#include "platform/Library.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "tests/support/Fixtures.h"

namespace {

// The process id and tag keep concurrent runs and different tests apart. Leftovers from an earlier
// run are removed, but the folder is not created, so callers call ForceDirectories.
std::string TempFolder(const std::string& tag) {
  std::string f = plat::FromPath(std::filesystem::temp_directory_path()) + plat::PathDelim + "karvo-plat-" +
                  std::to_string(plat::CurrentProcessId()) + "-" + tag + plat::PathDelim;
  plat::RemoveTree(f);
  return f;
}

TEST(Text, RoundTripsAndRepairsMalformedInput) {
  const std::string polish = "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80";  // "Zażółć 😀"
  std::u16string u16 = plat::Utf8ToUtf16(polish);
  // Six letters, a blank and two units for the emoji make 9.
  EXPECT_EQ(u16.size(), 9u);  // the emoji takes a surrogate pair
  EXPECT_EQ(plat::Utf16ToUtf8(u16), polish);
  EXPECT_EQ(plat::WideToUtf8(plat::Utf8ToWide(polish)), polish);
  // Malformed input is not rejected: each bad sequence becomes U+FFFD.
  EXPECT_EQ(plat::Utf8ToUtf16("a\xC3"), (std::u16string{u'a', 0xFFFD})) << "truncated sequence";
  EXPECT_EQ(plat::Utf8ToUtf16("\xC0\xAF"), std::u16string(1, 0xFFFD)) << "overlong form";
  EXPECT_EQ(plat::Utf16ToUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD") << "lone surrogate";
  EXPECT_TRUE(plat::SameTextAscii("Install", "iNSTALL"));
  // Equal prefixes do not make equal texts; the lengths differ.
  EXPECT_FALSE(plat::SameTextAscii("Install", "Instal"));
}

// Without a byte-order mark a text file is the machine's own text: what was
// written in its ANSI code page (Notepad's default) reads back unchanged. The
// run on a Polish machine (KARVO_ANSI_SAMPLE=polish) takes a text that
// Windows-1252 cannot hold.
TEST(Text, UnmarkedTextIsReadInTheMachinesCodePage) {
  // The variable picks the sample text; without it, or with any other value, the Windows-1252 text
  // is used.
  const char* sample = std::getenv("KARVO_ANSI_SAMPLE");
  const std::string french = sample && std::string(sample) == "polish"
                                 ? "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85"  // "Zażółć gęślą"
                                 : "Donn\xC3\xA9"
                                   "es \xE2\x82\xAC";  // "Données €"
  const std::string ansi = plat::Utf8ToAnsi(french);
  // Guards the rest: if the code page cannot represent the text, the decode checks would fail for
  // the wrong reason.
  ASSERT_EQ(plat::AnsiToUtf8(ansi), french) << "this machine's code page cannot hold the test text";
  EXPECT_EQ(plat::DecodeTextFile(ansi), plat::Utf8ToUtf16(french));
  // With a UTF-8 byte-order mark the mark is stripped and the rest is read as UTF-8, whatever the
  // code page.
  EXPECT_EQ(plat::DecodeTextFile("\xEF\xBB\xBF" + french), plat::Utf8ToUtf16(french)) << "a mark still rules";
  if (!plat::AnsiProcessesAvailable()) {
    // POSIX, whose text is UTF-8: bytes that are not UTF-8 came from Windows.
    EXPECT_EQ(plat::AnsiToUtf8(french), french);
    // The two bytes are not UTF-8, so they are read as Windows-1252: 0xB3 becomes U+00B3 and 0x80
    // becomes the euro sign.
    EXPECT_EQ(plat::AnsiToUtf8("Host\xB3\x80"), "Host\xC2\xB3\xE2\x82\xAC");
  }
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(plat::IsValidUtf8(""));
  EXPECT_TRUE(plat::IsValidUtf8("Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(plat::IsValidUtf8("\xEF\xBF\xBD")) << "U+FFFD written out";
  // Each string is rejected for a different fault, not just the ones the conversion tests repair.
  for (const char* bad : {"a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "Host\xB3\x80", "\xFF"})
    EXPECT_FALSE(plat::IsValidUtf8(bad)) << bad;
  // Bytes Windows-1252 leaves undefined, like 0x81, pass through as the same code point, while
  // 0x80 and 0x9F map to the euro sign and Y with diaeresis.
  EXPECT_EQ(plat::Windows1252ToUtf8("Z\xB3ote \x80\x81\x9F"), "Z\xC2\xB3ote \xE2\x82\xAC\xC2\x81\xC5\xB8");
}

TEST(Paths, SplitsAtEitherSeparatorAndFindsTheProgram) {
  // The folder part keeps its trailing separator.
  EXPECT_EQ(plat::ExtractFilePath("C:\\KARVO\\sdll\\KARVOBackup.dll"), "C:\\KARVO\\sdll\\");
  EXPECT_EQ(plat::ExtractFileName("C:\\KARVO\\sdll\\KARVOBackup.dll"), "KARVOBackup.dll");
  EXPECT_EQ(plat::ExtractFileName("/opt/karvo/KARVOService"), "KARVOService");
  // The dot in the folder name is not an extension; only the last component's extension goes, and
  // a name without one stays as it is.
  EXPECT_EQ(plat::ChangeFileExt("C:\\a.b\\KARVOService.exe", ""), "C:\\a.b\\KARVOService");
  EXPECT_EQ(plat::ChangeFileExt("C:\\a.b\\KARVOService", ""), "C:\\a.b\\KARVOService");
  std::string folder = plat::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), plat::PathDelim[0]);
  EXPECT_TRUE(plat::FileExists(plat::ProgramFile()));
  // The address of a function in this executable must resolve to the program file itself.
  EXPECT_EQ(plat::ModuleFile(reinterpret_cast<const void*>(&TempFolder)), plat::ProgramFile());
}

TEST(Files, FoldersListsAndMoves) {
  const std::string root = TempFolder("files");
  const std::string deep = root + "a" + plat::PathDelim + "b" + plat::PathDelim + "c" + plat::PathDelim;
  ASSERT_TRUE(plat::ForceDirectories(deep));
  ASSERT_TRUE(plat::WriteWholeFile(root + "One.DLL", "1"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "two.dll", "22"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "three.txt", "3"));
  // A folder whose name matches the mask, to check that folders are listed too.
  ASSERT_TRUE(plat::ForceDirectories(root + "x.dll"));
  ASSERT_TRUE(plat::WriteWholeFile(deep + "z", "z"));

  std::vector<std::string> names;
  bool sawFolder = false;
  // Only the mask filters; folders come back with IsDirectory set rather than being left out.
  for (const auto& e : plat::ListFolder(root, "*.dll")) {
    if (e.IsDirectory)
      sawFolder = e.Name == "x.dll";
    else
      names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"One.DLL", "two.dll"})) << "masks match without case";
  EXPECT_TRUE(sawFolder) << "folders are listed with their attribute";
  // A missing folder lists as empty, not as an error.
  EXPECT_TRUE(plat::ListFolder(root + "missing", "*").empty());

  EXPECT_TRUE(plat::RenameFile(root + "three.txt", deep + "three.txt"));
  // The target already exists from the move above, so the rename must fail and leave the source in
  // place.
  EXPECT_FALSE(plat::RenameFile(root + "two.dll", deep + "three.txt")) << "an existing target is never replaced";
  EXPECT_TRUE(plat::FileExists(root + "two.dll"));
  EXPECT_TRUE(plat::RemoveFile(root + "two.dll"));
  // Removing a file that no longer exists reports failure.
  EXPECT_FALSE(plat::RemoveFile(root + "two.dll"));
  // FileExists is false for a folder even though the name exists.
  EXPECT_FALSE(plat::FileExists(root + "x.dll"));
  EXPECT_TRUE(plat::DirectoryExists(root + "x.dll"));
  EXPECT_TRUE(plat::RemoveTree(root));
  EXPECT_FALSE(plat::DirectoryExists(root));
}

// The links point at a folder outside the tree, so removal entering a link would delete files the
// test later expects.
TEST(Files, TreeRemovalNeverEntersALink) {
  const std::string root = fixtures::UnixScratchFolder("links");
  const std::string outside = fixtures::UnixScratchFolder("links-outside");
  ASSERT_TRUE(plat::ForceDirectories(outside + "sub"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "precious", "p"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "decoy", "d"));
  ASSERT_TRUE(plat::WriteWholeFile(outside + "sub" + plat::PathDelim + "deep", "d"));
  ASSERT_TRUE(plat::ForceDirectories(root + "tree"));
  const std::string tree = root + "tree" + plat::PathDelim;
  ASSERT_TRUE(fixtures::MakeSymlink(outside, tree + "folderlink"));
  ASSERT_TRUE(fixtures::MakeSymlink(outside + "decoy", tree + "filelink"));
  ASSERT_TRUE(fixtures::MakeSymlink(outside, root + "toplink"));
  // Wine shows a link to a file as the file: removing it removes the decoy.
  const bool fileLinkSeen = plat::IsLink(tree + "filelink");

  for (const plat::TDirEntry& e : plat::ListFolder(tree, "*")) {
    // Every entry is a link, except the file link on hosts that show it as its target.
    EXPECT_TRUE(e.IsLink || (e.Name == "filelink" && !fileLinkSeen)) << e.Name;
    EXPECT_FALSE(e.IsDirectory) << e.Name << ": a link is no folder to enter";
  }
  EXPECT_TRUE(plat::IsLink(tree + "folderlink"));
  EXPECT_FALSE(plat::IsLink(outside));

  // Removing a path that is itself a link either removes the link or leaves it; it must not follow
  // it.
  const bool removed = plat::RemoveTree(root + "toplink");
  EXPECT_EQ(removed, !plat::IsLink(root + "toplink")) << "a path that is a link loses the link, or stays";
  // Tree removal must agree with the top-level case, because the tree holds links of the same
  // kind.
  EXPECT_EQ(plat::RemoveTree(tree), removed);
  EXPECT_EQ(plat::DirectoryExists(tree), !removed) << "a link that cannot be removed keeps its tree";
  EXPECT_TRUE(plat::FileExists(outside + "precious")) << "nothing outside the tree goes";
  EXPECT_TRUE(plat::FileExists(outside + "sub" + plat::PathDelim + "deep"));
  // Only where the file link was seen as a link is the decoy sure to survive.
  if (fileLinkSeen) {
    EXPECT_TRUE(plat::FileExists(outside + "decoy"));
  }
  plat::RemoveTree(root);
  plat::RemoveTree(outside);
}

TEST(Files, ReplacingAndLinkingKeepTheNameInPlace) {
  const std::string root = TempFolder("replace");
  ASSERT_TRUE(plat::ForceDirectories(root));
  ASSERT_TRUE(plat::WriteWholeFile(root + "installed", "old"));
  ASSERT_TRUE(plat::WriteWholeFile(root + "staged", "new"));
  // LinkFile gives the installed file a second name, the same file rather than a copy, as SameFile
  // then confirms.
  ASSERT_TRUE(plat::LinkFile(root + "installed", root + "kept"));
  EXPECT_FALSE(plat::LinkFile(root + "installed", root + "kept")) << "an existing name is not replaced";
  EXPECT_TRUE(plat::SameFile(root + "installed", root + "kept"));
  EXPECT_FALSE(plat::SameFile(root + "installed", root + "staged"));
  EXPECT_FALSE(plat::SameFile(root + "installed", root + "missing"));
  // The staged file takes the installed name; the second name still refers to the file it
  // replaced.
  ASSERT_TRUE(plat::RenameFileOver(root + "staged", root + "installed"));
  std::string content;
  EXPECT_TRUE(plat::ReadWholeFile(root + "installed", content));
  EXPECT_EQ(content, "new");
  EXPECT_TRUE(plat::ReadWholeFile(root + "kept", content));
  EXPECT_EQ(content, "old") << "the second name keeps the old content";
  EXPECT_FALSE(plat::FileExists(root + "staged"));
  // A missing source fails and leaves the target in place.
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
  // Masks match without case, '?' takes exactly one character, and '*' also matches an empty name.
  for (const Case& c : cases) EXPECT_EQ(plat::MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(File, CreateTruncateEmptiesAndAppendAppends) {
  const std::string root = TempFolder("file");
  plat::ForceDirectories(root);
  const std::string path = root + "f.bin";
  ASSERT_TRUE(plat::WriteWholeFile(path, "0123456789"));
  {
    // CreateTruncate empties the file as it opens it, before any write.
    plat::TFile f = plat::TFile::CreateTruncate(path);
    ASSERT_TRUE(f.Valid());
    std::string content;
    ASSERT_TRUE(plat::ReadWholeFile(path, content));
    EXPECT_EQ(content, "") << "emptied at once";
    EXPECT_TRUE(f.Write("ab", 2));
  }
  {
    plat::TFile a = plat::TFile::OpenAppend(path);
    // Two append handles on one file are both valid; each write lands at the end, so the writes
    // interleave as c, d, e after "ab".
    plat::TFile b = plat::TFile::OpenAppend(path);  // shared for writing
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a.Write("c", 1));
    EXPECT_TRUE(b.Write("d", 1));
    EXPECT_TRUE(a.Write("e", 1));
  }
  std::string content;
  ASSERT_TRUE(plat::ReadWholeFile(path, content));
  EXPECT_EQ(content, "abcde");
  EXPECT_FALSE(plat::TFile::OpenRead(root + "missing").Valid());
  plat::RemoveTree(root);
}

TEST(Sync, NamedEventsAreManualResetAndShared) {
  const std::string name = "karvo-test-event-" + std::to_string(plat::CurrentProcessId());
  plat::TEvent ev = plat::TEvent::Create(name);
  ASSERT_TRUE(ev.Valid());
  EXPECT_FALSE(ev.AlreadyExisted());
  // A fresh event starts unset.
  EXPECT_EQ(ev.WaitNative(0), plat::TWaitResult::TimedOut);
  plat::TEvent same = plat::TEvent::Create(name);
  // Creating an existing name opens it and reports that it already existed.
  EXPECT_TRUE(same.AlreadyExisted());
  plat::TEvent opened = plat::TEvent::Open(name);
  ASSERT_TRUE(opened.Valid());
  plat::TEvent dup = ev.Duplicate();
  // The duplicate keeps the event alive after the original handle closes.
  ev.Close();  // the duplicate keeps it alive
  EXPECT_TRUE(opened.Set());
  EXPECT_EQ(dup.WaitNative(0), plat::TWaitResult::Signalled);
  // Manual reset: a wait does not clear the event.
  EXPECT_EQ(dup.WaitNative(0), plat::TWaitResult::Signalled) << "stays set";
  plat::TEvent borrowed = plat::TEvent::Borrow(dup.Native());
  EXPECT_TRUE(borrowed.IsSet());
  // Closing a borrowed event leaves the handle it borrowed open.
  borrowed.Close();  // a borrowed handle is not closed
  EXPECT_TRUE(dup.IsSet());
  EXPECT_FALSE(plat::TEvent::Open("karvo-no-such-event").Valid());
  // A default event holds no handle, so waiting on it fails rather than timing out.
  EXPECT_EQ(plat::TEvent().WaitNative(0), plat::TWaitResult::Failed);
}

TEST(Sync, AWaitEndsWhenAnotherThreadSets) {
  plat::TEvent ev = plat::TEvent::Create("");
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.Set();
  });
  // The long time-out means only the other thread's Set can end the wait promptly.
  EXPECT_EQ(ev.WaitFor(10000), plat::TWaitResult::Signalled);
  setter.join();
}

// Either event ends the wait, the second only when there is one; without the
// first every wait fails.
TEST(Sync, AWaitOnTwoEventsEndsWithEither) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    const plat::TEvent first = plat::TEvent::Create(""), second = plat::TEvent::Create("");
    const plat::TAnyEvent either(first, second);
    // Neither event is set yet, so a short wait times out.
    EXPECT_EQ(either.WaitNative(20), plat::TWaitResult::TimedOut);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (which == 0 ? first : second).Set();
    });
    EXPECT_EQ(either.WaitFor(10000), plat::TWaitResult::Signalled);
    setter.join();
    EXPECT_EQ(either.WaitNative(0), plat::TWaitResult::Signalled) << "stays set";
  }
  const plat::TEvent set = plat::TEvent::Create(""), none;
  set.Set();
  // A missing second event is ignored, but a missing first event fails the wait even when the
  // second is set.
  EXPECT_EQ(plat::TAnyEvent(set, none).WaitNative(0), plat::TWaitResult::Signalled);
  EXPECT_EQ(plat::TAnyEvent(none, set).WaitNative(0), plat::TWaitResult::Failed);
}

TEST(Sync, NamedMutexHasOneOwnerAtATimeAndWaitersGetItOnRelease) {
  const std::string name = "Global\\KARVOPlatformTestMutex";
  // A zero time-out takes the mutex only if it is free.
  plat::TNamedMutex first = plat::TNamedMutex::Acquire(name, 0);
  ASSERT_TRUE(first.Held());
  // Another thread: a Windows mutex is its owning thread's again.
  bool heldMeanwhile = true, heldLater = false;
  std::thread other([&] {
    // The main thread holds the mutex for 400 ms, so this 100 ms attempt fails while it waits.
    heldMeanwhile = plat::TNamedMutex::Acquire(name, 100).Held();
    const plat::TNamedMutex later = plat::TNamedMutex::Acquire(name, 10000);
    // The mutex handed over by Release is held and not flagged abandoned.
    heldLater = later.Held() && !later.Abandoned();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  first.Release();
  other.join();
  EXPECT_FALSE(heldMeanwhile);
  EXPECT_TRUE(heldLater) << "the waiter gets it once released";
  // The thread's mutex went out of scope, releasing it, so it is free again.
  EXPECT_TRUE(plat::TNamedMutex::Acquire(name, 0).Held());
}

TEST(Sync, SemaphoreCountsReleases) {
  const std::string name = "Global\\karvo-test-sem-" + std::to_string(plat::CurrentProcessId());
  // The semaphore starts with no count, so the first wait times out.
  plat::TSemaphore sem = plat::TSemaphore::Create(name, 0, 1);
  ASSERT_TRUE(sem.Valid());
  EXPECT_EQ(sem.WaitNative(10), plat::TWaitResult::TimedOut);
  plat::TSemaphore other = plat::TSemaphore::Open(name);
  ASSERT_TRUE(other.Valid());
  EXPECT_TRUE(other.Release());
  EXPECT_EQ(sem.WaitNative(1000), plat::TWaitResult::Signalled);
  // One release allows exactly one wait.
  EXPECT_EQ(sem.WaitNative(0), plat::TWaitResult::TimedOut);
  other.Close();
  sem.Close();
  // With both handles closed the name no longer opens.
  EXPECT_FALSE(plat::TSemaphore::Open(name).Valid()) << "gone with its last handle";
}

TEST(FakeClock, WaitsAdvanceTimeAndRunScheduledActions) {
  plat::TLocalTime start;
  start.Year = 2024;
  start.Month = 2;
  start.Day = 28;
  start.Hour = 23;
  start.Minute = 59;
  // The fake clock starts at 23:59 on 28 February 2024, with its millisecond count at zero.
  plat::TFakeClock clock(start);
  plat::TClockOverride use(clock);
  plat::TEvent ev = plat::TEvent::Create("");
  // Waits on the fake clock advance its time instead of sleeping.
  EXPECT_EQ(ev.WaitFor(1000), plat::TWaitResult::TimedOut);
  EXPECT_EQ(clock.Now(), 1000u);
  // The action runs when fake time reaches 5000 ms, inside the following wait.
  clock.At(5000, [&] { ev.Set(); });
  EXPECT_EQ(ev.WaitFor(60000), plat::TWaitResult::Signalled);
  EXPECT_EQ(clock.Now(), 5000u) << "the wait ends when the event is set, not at its time-out";
  // Another 60000 ms makes 65000 in all: one minute five seconds after 23:59, 00:00:05 on 29
  // February.
  plat::Clock().Sleep(60000);
  plat::TLocalTime now = plat::Clock().LocalTime();
  EXPECT_EQ(now.Month, 2);
  EXPECT_EQ(now.Day, 29) << "2024 is a leap year";
  EXPECT_EQ(now.Minute, 0);
  EXPECT_EQ(now.Second, 5);
  // Moving the wall clock back an hour gives 23:00:05 on the 28th.
  clock.ShiftWallClock(-3600 * 1000);
  EXPECT_EQ(clock.MonotonicMs(), 65000u) << "wall clock changes leave monotonic time alone";
  EXPECT_EQ(plat::Clock().LocalTime().Day, 28);
}

class TCounter : public plat::TThread {
 public:
  explicit TCounter(bool fail) : FFail(fail) {}
  // Waiting in the destructor keeps the thread from outliving the object it runs on.
  ~TCounter() override { WaitFor(); }

 protected:
  void Execute() override {
    // The value set before the loop is the one a failing run leaves behind.
    SetReturnValue(7);
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FFail) throw std::runtime_error("boom");
    SetReturnValue(1);
  }

 private:
  bool FFail;
};

TEST(Thread, ReturnValueTerminateAndEscapingErrors) {
  TCounter ok(false);
  ASSERT_TRUE(ok.Start());
  ok.Terminate();
  EXPECT_EQ(ok.WaitFor(), 1);
  TCounter failing(true);
  ASSERT_TRUE(failing.Start());
  failing.Terminate();
  // The escaping error ends Execute before its last SetReturnValue, so the earlier 7 remains.
  EXPECT_EQ(failing.WaitFor(), 7) << "the value it had when the error happened";
  EXPECT_EQ(failing.FatalError(), "boom");
  TCounter never(false);
  // A thread never started reports 0 without blocking.
  EXPECT_EQ(never.WaitFor(), 0);

  std::atomic<uint32_t> id{0};
  plat::TEvent done = plat::TEvent::Create("");
  // A plain thread function's exception is swallowed instead of ending the process.
  ASSERT_TRUE(plat::StartThread([&] {
    id = plat::CurrentThreadId();
    done.Set();
    throw std::runtime_error("swallowed");
  }));
  ASSERT_EQ(done.WaitNative(10000), plat::TWaitResult::Signalled);
  EXPECT_NE(id.load(), 0u);
  // The function ran on a thread of its own.
  EXPECT_NE(id.load(), plat::CurrentThreadId());
}

TEST(Library, MissingOrForeignFilesDoNotLoad) {
  const std::string root = TempFolder("lib");
  plat::ForceDirectories(root);
  // A file with the library's extension but text content, so loading fails with an error message.
  plat::WriteWholeFile(root + "fake.dll", "not a library at all");
  plat::TLibrary fake = plat::TLibrary::Load(root + "fake.dll");
  EXPECT_FALSE(fake.Valid());
  EXPECT_FALSE(fake.Error().empty());
  EXPECT_FALSE(plat::TLibrary::Load(root + "missing.dll").Valid());
  // Looking up a symbol in a library that did not load gives null.
  EXPECT_EQ(fake.Symbol("_Execute"), nullptr);
  plat::RemoveTree(root);
}

TEST(Process, RunAndWaitGivesTheExitCode) {
  // The trace test helper exits with 2 when its arguments are wrong.
  std::string writer = plat::ProgramFolder() + ".." + plat::PathDelim + "trace" + plat::PathDelim + "trace_writer";
  if (!plat::FileExists(writer)) writer += ".exe";
  if (!plat::FileExists(writer)) GTEST_SKIP() << "trace_writer not built";
  EXPECT_EQ(plat::RunAndWait(writer, {}), 2);
  // The argument with a blank must reach the helper as one argument for its count to be right.
  EXPECT_EQ(plat::RunAndWait(writer, {"a b", "c", "0"}), 0) << "an argument with a blank stays one argument";
  // A program that cannot start gives -1, which is also what StartProgram's false stands for.
  EXPECT_EQ(plat::RunAndWait(writer + ".missing", {}), -1);
  EXPECT_FALSE(plat::StartProgram(writer + ".missing", {}, ""));
}

TEST(Process, ToolThatRunsPastItsTimeOutIsEnded) {
  std::string writer = plat::ProgramFolder() + ".." + plat::PathDelim + "trace" + plat::PathDelim + "trace_writer";
  if (!plat::FileExists(writer)) writer += ".exe";
  if (!plat::FileExists(writer)) GTEST_SKIP() << "trace_writer not built";
  EXPECT_EQ(plat::RunToolAndWait(writer, {}, 30000), 2);
  EXPECT_EQ(plat::RunToolAndWait(writer + ".missing", {}, 30000), -1);
  const std::string folder = TempFolder("tool");
  plat::ForceDirectories(folder);
  const uint64_t begun = plat::SystemClock().MonotonicMs();
  // The helper would run far longer, so the 300 ms time-out must end it and give -1 well within
  // the 10 s bound.
  EXPECT_EQ(plat::RunToolAndWait(writer, {folder, "endless", "2000000000"}, 300), -1);
  EXPECT_LT(plat::SystemClock().MonotonicMs() - begun, 10000u) << "not waited for";
  // The same with input for a tool that never reads it.
  std::string output;
  EXPECT_EQ(plat::RunToolWithInput(writer, {}, "unread\n", output, 30000), 2);
  EXPECT_EQ(plat::RunToolWithInput(writer + ".missing", {}, "", output, 30000), -1);
  const uint64_t again = plat::SystemClock().MonotonicMs();
  // Input the tool never reads must not block the time-out either.
  EXPECT_EQ(plat::RunToolWithInput(writer, {folder, "endless", "2000000000"}, "unread\n", output, 300), -1);
  EXPECT_LT(plat::SystemClock().MonotonicMs() - again, 10000u) << "not waited for";
  plat::RemoveTree(folder);
}

// The holders of a file: this process through an open file, and natively
// another program; each one until it lets go, whatever path names the file
// meanwhile.
TEST(FileHolders, NamesEveryProcessThatHoldsTheFileUntilItLetsGo) {
  const std::string folder = TempFolder("holders");
  plat::ForceDirectories(folder);
  const std::string path = folder + "held file.txt";
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "no file, no holder";
  ASSERT_TRUE(plat::WriteWholeFile(path, "x"));
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "nobody holds it";
  const uint32_t self = plat::CurrentProcessId();
  // A holder is listed as its image file name followed by its process id, which is the form every
  // comparison below expects.
  const std::string me = plat::ExtractFileName(plat::ProcessImagePath(self)) + " (pid " + std::to_string(self) + ")";
  {
    const plat::TFile held = plat::TFile::OpenRead(path);
    ASSERT_TRUE(held);
    const std::vector<std::string> holders = plat::ProgramsHoldingFile(path);
    // On Windows an empty list means the host names no holders, so the test ends there.
    if (holders.empty() && plat::PathDelim[0] == '\\')
      GTEST_SKIP() << "the Restart Manager names no holder (Wine's answers with an empty list)";
    EXPECT_EQ(holders, std::vector<std::string>{me});
  }
  EXPECT_TRUE(plat::ProgramsHoldingFile(path).empty()) << "let go";
  if (plat::PathDelim[0] == '\\') return;  // the holder below is a Unix program

  // Drops this process from a listing, leaving only the other program.
  const auto holdersNow = [&](const std::string& name) {
    std::vector<std::string> holders = plat::ProgramsHoldingFile(name);
    holders.erase(std::remove(holders.begin(), holders.end(), me), holders.end());
    return holders;
  };
  // Polls up to 200 times, 50 ms apart, about 10 s, then checks once more.
  const auto waitFor = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) plat::SystemClock().Sleep(50);
    return done();
  };
  // A program that never forks while it holds the file.
  const char* const holder =
      "import os, sys, time\n"
      "held = open(sys.argv[1])\n"
      "while not os.path.exists(sys.argv[1] + '.release'): time.sleep(0.05)\n";
  // exec replaces the shell with python3, so the holder's process is python3 itself; the script is
  // $0 and the path $1.
  ASSERT_TRUE(plat::StartProgram("/bin/sh", {"-c", "exec python3 -c \"$0\" \"$1\"", holder, path}, folder));
  ASSERT_TRUE(waitFor([&] { return !holdersNow(path).empty(); })) << "the holder did not open the file";
  const std::vector<std::string> holders = holdersNow(path);
  ASSERT_EQ(holders.size(), 1u) << ::testing::PrintToString(holders);
  EXPECT_EQ(holders[0].rfind("python3 (pid ", 0), 0u) << holders[0];
  // This process opens the file too, so after the rename both holders must be found.
  const plat::TFile held = plat::TFile::OpenRead(path);
  const std::string moved = folder + "moved.txt";
  ASSERT_TRUE(plat::RenameFile(path, moved));
  std::vector<std::string> both = plat::ProgramsHoldingFile(moved);
  EXPECT_EQ(both.size(), 2u) << "found by its new name: " << ::testing::PrintToString(both);
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end(), [](const std::string& a, const std::string& b) {
    // The id is read from the digits after "(pid ".
    const auto id = [](const std::string& e) { return std::stol(e.substr(e.rfind("(pid ") + 5)); };
    return id(a) < id(b);
  })) << "in the order of their ids";
  // The holder loops until this file exists, then exits and lets go.
  ASSERT_TRUE(plat::WriteWholeFile(path + ".release", ""));
  EXPECT_TRUE(waitFor([&] { return holdersNow(moved).empty(); })) << "the holder let go";
  plat::RemoveTree(folder);
}

TEST(Com, InitialisedForTheScopeOnly) {
  // A fresh thread starts with COM uninitialised, whatever this thread did before.
  std::thread t([] {
    EXPECT_FALSE(fixtures::ComInitialisedOnThisThread());
    {
      plat::TComInit com;
      EXPECT_TRUE(com.Initialised());
#ifdef _WIN32
      // Only on Windows does the check confirm COM is really initialised; elsewhere only
      // Initialised is tested.
      EXPECT_TRUE(fixtures::ComInitialisedOnThisThread());
#endif
    }
    // Leaving the scope uninitialises COM again.
    EXPECT_FALSE(fixtures::ComInitialisedOnThisThread());
  });
  t.join();
}

}  // namespace
