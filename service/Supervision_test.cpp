// The host's watch over its plug-ins across runs of the service: the backup
// watchdog that restarts do not reset, crashes counted against the plug-in
// that caused them, and quarantine until the file changes. Each "run" is a
// new supervisor over the same folder, as a new service process would be.
#include "service/Supervision.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Events.h"
#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"

namespace {

constexpr uint64_t kMinuteMs = 60000;
constexpr uint64_t kHourMs = 60 * kMinuteMs;

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fixtures::ScratchFolder("supervision");
    Sdll = Dir + "sdll" + plat::PathDelim;
    plat::ForceDirectories(Sdll);
    plat::WriteWholeFile(Sdll + "a.dll", "plug-in a");
    plat::WriteWholeFile(Sdll + "KARVOBackup.dll", "backup");
    plat::RemoveFile(plat::ProgramFolder() + "server.ini");  // AlertHours: the default
  }
  void TearDown() override { plat::RemoveTree(Dir); }

  // Events as "id text".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : Sink.Events())
      out.push_back(std::to_string(e.Id) + " " + (e.Strings.empty() ? "" : e.Strings[0]));
    return out;
  }
  std::string BackupLog() {
    return fixtures::ReadTraceFolder(Dir + "Logs" + plat::PathDelim + "Backup" + plat::PathDelim);
  }

  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1714557600)};  // 2024-05-01 10:00:00
  plat::TClockOverride UseClock{Clock};
  fixtures::TRecordingEventSink Sink;
  std::string Dir, Sdll;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// A restart every 20 hours (stopped cleanly or not) does not reset the
// watchdog: with no success at all the alert comes 26 hours after the first
// start and every 26 hours after; a success ends it, and 26 hours after that
// success it comes again.
TEST_F(SupervisionTest, TheWatchdogCountsAcrossRestartsFromTheLastSuccessOnDisk) {
  std::vector<uint64_t> alerts;
  uint32_t pid = 100;
  auto run = std::make_unique<TSupervisor>(Dir);
  run->BeginRun(pid);
  size_t seen = 0;
  for (uint64_t t = kMinuteMs; t <= 80 * kHourMs; t += kMinuteMs) {
    Clock.Advance(kMinuteMs);
    if (t % (20 * kHourMs) == 0) {
      if (t % (40 * kHourMs) == 0) run->EndRun();  // every other restart a crash
      run = std::make_unique<TSupervisor>(Dir);
      run->BeginRun(++pid);
    }
    if (t == 60 * kHourMs) {
      TBackupRecord success;
      success.LastRun = success.LastSuccess = plat::FormatUtc(Clock.UtcSeconds());
      success.LastResult = "Database FendraMDF backup succcessful";
      ASSERT_TRUE(WriteBackupRecord(Dir, success));
    }
    run->CheckWatchdog();
    const auto events = Events();
    for (; seen < events.size(); ++seen)
      if (events[seen].compare(0, 5, "2002 ") == 0) alerts.push_back(t / kMinuteMs);
  }
  EXPECT_EQ(alerts, (std::vector<uint64_t>{26 * 60, 52 * 60})) << "and none at 78 h: the success at 60 h";
  EXPECT_EQ(Count(BackupLog(), "KARVO Backup thread: No successful backup for 26 hours"), 1);
  EXPECT_EQ(Count(BackupLog(), "KARVO Backup thread: No successful backup for 52 hours"), 1);
  const auto events = Events();
  EXPECT_EQ(events, (std::vector<std::string>{"2002 26", "2002 52", "2003 Database FendraMDF backup succcessful"}));
  // 26 hours after the success the next alert comes.
  Clock.Advance(6 * kHourMs);
  run->CheckWatchdog();
  EXPECT_EQ(Events().back(), "2002 26");
}

// AlertHours=0 turns the watchdog off.
TEST_F(SupervisionTest, AlertHoursZeroTurnsTheWatchdogOff) {
  plat::WriteWholeFile(plat::ProgramFolder() + "server.ini", "[Backup]\r\nAlertHours=0\r\n");
  TSupervisor run(Dir);
  run.BeginRun(1);
  Clock.Advance(100 * kHourMs);
  run.CheckWatchdog();
  EXPECT_TRUE(Events().empty());
  plat::RemoveFile(plat::ProgramFolder() + "server.ini");
}

// Runs that end without a stop count against the plug-in the crash record
// names (or, with none, every running plug-in); the third within an hour
// quarantines it until its file changes. The backup plug-in beside it runs on.
TEST_F(SupervisionTest, ThreeCrashesWithinAnHourQuarantineOnlyThePluginThatCrashed) {
  const std::string a = Sdll + "a.dll", backup = Sdll + "KARVOBackup.dll";
  uint32_t pid = 10;
  auto crashRun = [&](bool named) {
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    EXPECT_TRUE(run.MayStart(backup));
    run.Running(backup);
    if (!run.MayStart(a)) return false;
    run.Running(a);
    if (named) plat::WriteWholeFile(TSupervisor::CrashRecordPath(Dir), "a.dll");
    Clock.Advance(10 * kMinuteMs);
    return true;  // the process dies: no EndRun
  };
  // An unnamed end counts for both (seen at the next start); an hour later it
  // no longer counts.
  ASSERT_TRUE(crashRun(false));
  ASSERT_TRUE(crashRun(true));
  Clock.Advance(kHourMs);
  ASSERT_TRUE(crashRun(true));
  ASSERT_TRUE(crashRun(true));
  EXPECT_FALSE(crashRun(true)) << "the third crash within the hour quarantines a.dll";
  {
    const THostRecord record = ReadHostRecord(Dir);
    ASSERT_TRUE(record.Find("a.dll") && record.Find("KARVOBackup.dll"));
    EXPECT_EQ(record.Find("a.dll")->State, plugin_state::Quarantined);
    EXPECT_EQ(record.Find("KARVOBackup.dll")->State, plugin_state::Running);
    EXPECT_EQ(record.Find("KARVOBackup.dll")->Crashes.size(), 0u) << "the unnamed end is more than an hour old";
  }
  EXPECT_EQ(Count(Events().empty() ? "" : Events().back(), "1004 a.dll, quarantined after 3 crashes within an hour"),
            1);
  // A clean run keeps the quarantine; a new file lifts it.
  {
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    EXPECT_FALSE(run.MayStart(a));
    run.EndRun();
  }
  plat::WriteWholeFile(a, "plug-in a, mended");
  TSupervisor run(Dir);
  run.BeginRun(++pid);
  EXPECT_TRUE(run.MayStart(a));
  EXPECT_TRUE(ReadHostRecord(Dir).Find("a.dll")->Crashes.empty());
}

}  // namespace

// Hourly checks that fail: the record keeps each outcome and since when they
// fail, across a restart; after a day of failures event 1102 comes once, and
// a check that succeeds ends the spell.
TEST_F(SupervisionTest, UpdateChecksFailingForADayAreReportedOnceAndASuccessEndsIt) {
  auto run = std::make_unique<TSupervisor>(Dir);
  run->BeginRun(100);
  const std::string start = plat::FormatUtc(Clock.UtcSeconds());
  for (int hour = 0; hour <= 30; ++hour) {
    if (hour == 12) {  // a restart in between does not reset the count
      run->EndRun();
      run = std::make_unique<TSupervisor>(Dir);
      run->BeginRun(101);
    }
    run->UpdateChecked(true, "Update configuration not downloaded");
    Clock.Advance(kHourMs);
  }
  THostRecord record = ReadHostRecord(Dir);
  EXPECT_TRUE(record.LastCheckFailed);
  EXPECT_EQ(record.LastCheckResult, "Update configuration not downloaded");
  EXPECT_EQ(record.FailingSince, start);
  ASSERT_EQ(Sink.Events().size(), 1u);
  EXPECT_EQ(Sink.Events()[0].Id, uint32_t(EventUpdateChecksFailing));
  EXPECT_EQ(Sink.Events()[0].Strings, (std::vector<std::string>{"24", "Update configuration not downloaded"}));

  run->UpdateChecked(false, "No updates found");
  record = ReadHostRecord(Dir);
  EXPECT_FALSE(record.LastCheckFailed);
  EXPECT_EQ(record.LastCheck, plat::FormatUtc(Clock.UtcSeconds()));
  EXPECT_TRUE(record.FailingSince.empty() && record.FailingReported.empty());
  EXPECT_EQ(record.Checks, 32u) << "every check counted, across the restart";
}
