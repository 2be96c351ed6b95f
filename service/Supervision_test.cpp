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
#include "common/Md5.h"
#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/ScriptedServiceManager.h"
#include "service/AdminStatus.h"
#include "platform/ServiceManager.h"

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

using fixtures::Count;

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
  // Each end without a stop is reported once, with the time of the run's last record.
  const auto events = Events();
  EXPECT_EQ(events,
            (std::vector<std::string>{"1006 2024-05-01T10:00:00Z", "2002 26", "2002 52", "1006 2024-05-03T14:00:00Z",
                                      "2003 Database FendraMDF backup succcessful"}));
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

// Runs of the service that end without a stop: one the dying process names
// counts against that plug-in's file, the third within an hour quarantines
// it; ends that name nothing (a kill, a power loss) blame no plug-in, so
// three of them leave the backup plug-in running.
TEST_F(SupervisionTest, OnlyANamedCrashCountsAndOnlyAgainstTheFileThatCrashed) {
  const std::string a = Sdll + "a.dll", backup = Sdll + "KARVOBackup.dll";
  uint32_t pid = 10;
  // One run: the plug-ins start, then the process dies, naming crashed (or nothing).
  auto crashRun = [&](const std::string& crashed) {
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    std::vector<bool> started;
    for (const std::string& path : {backup, a}) {
      started.push_back(run.MayStart(path));
      if (started.back()) {
        run.Loading(path);
        run.Running(path);
      }
    }
    if (!crashed.empty()) plat::WriteWholeFile(TSupervisor::CrashRecordPath(Dir), crashed);
    Clock.Advance(5 * kMinuteMs);
    return started;  // no EndRun: the process dies
  };
  for (int kill = 0; kill < 4; ++kill) EXPECT_EQ(crashRun(""), (std::vector<bool>{true, true})) << "kill " << kill;
  EXPECT_EQ(Events(), (std::vector<std::string>{"1006 2024-05-01T10:00:00Z", "1006 2024-05-01T10:05:00Z",
                                                "1006 2024-05-01T10:10:00Z"}))
      << "each end reported once, with the time of its run's last record";
  for (const TPluginRecord& p : ReadHostRecord(Dir).Plugins) EXPECT_TRUE(p.Crashes.empty()) << p.File;

  // Named crashes of a.dll: the third within the hour quarantines it; the
  // backup plug-in beside it runs on.
  EXPECT_EQ(crashRun("a.dll"), (std::vector<bool>{true, true}));
  EXPECT_EQ(crashRun("a.dll"), (std::vector<bool>{true, true}));
  EXPECT_EQ(crashRun("a.dll"), (std::vector<bool>{true, true}));
  EXPECT_EQ(crashRun(""), (std::vector<bool>{true, false})) << "the third crash within the hour quarantines a.dll";
  EXPECT_EQ(Events().back(), "1004 a.dll, quarantined after 3 crashes within an hour");
  EXPECT_EQ(ReadHostRecord(Dir).Find("a.dll")->State, plugin_state::Quarantined);

  // Crashes count against the file: releases that crash once each, each
  // rolled back to the good file, never hold the good file back.
  const std::string good = "backup, good";
  for (int release = 1; release <= 4; ++release) {
    plat::WriteWholeFile(backup, "backup, release " + std::to_string(release));
    EXPECT_TRUE(crashRun("KARVOBackup.dll")[0]) << "release " << release;
    plat::WriteWholeFile(backup, good);  // the roll-back
  }
  EXPECT_TRUE(crashRun("")[0]);
  EXPECT_EQ(ReadHostRecord(Dir).Find("KARVOBackup.dll")->Crashes.size(), 0u) << "the good file starts clean";
}

// A quarantine ends with /RESET (which clears the count), after 24 hours
// (one more try), or with a new file.
TEST_F(SupervisionTest, AQuarantineEndsByResetAfterADayOrWithANewFile) {
  const std::string a = Sdll + "a.dll";
  uint32_t pid = 10;
  auto quarantine = [&] {
    for (int crash = 0; crash < 3; ++crash) {
      TSupervisor run(Dir);
      run.BeginRun(++pid);
      if (!run.MayStart(a)) return false;
      run.Loading(a);
      run.Running(a);
      plat::WriteWholeFile(TSupervisor::CrashRecordPath(Dir), "a.dll");
      Clock.Advance(kMinuteMs);
    }
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    const bool refused = !run.MayStart(a);
    run.EndRun();
    return refused;
  };
  ASSERT_TRUE(quarantine());

  // /RESET while the service runs: lifted at its next minute, and started.
  {
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    EXPECT_FALSE(run.MayStart(a));
    EXPECT_TRUE(run.DueStarts().empty());
    ASSERT_TRUE(RequestPluginReset(Dir, "a.dll"));
    EXPECT_EQ(run.DueStarts(), std::vector<std::string>{a});
    EXPECT_TRUE(run.MayStart(a));
    EXPECT_TRUE(ReadHostRecord(Dir).Find("a.dll")->Crashes.empty());
    EXPECT_EQ(Events().back(), "1008 a.dll, reset by an administrator (/RESET)");
    run.EndRun();
  }

  // 24 hours later it is tried once more, also within a run.
  ASSERT_TRUE(quarantine());
  {
    TSupervisor run(Dir);
    run.BeginRun(++pid);
    EXPECT_FALSE(run.MayStart(a));
    Clock.Advance(23 * kHourMs);
    EXPECT_TRUE(run.DueStarts().empty());
    Clock.Advance(kHourMs);
    EXPECT_EQ(run.DueStarts(), std::vector<std::string>{a});
    EXPECT_TRUE(run.MayStart(a));
    run.EndRun();
  }

  // A new file lifts it at once.
  ASSERT_TRUE(quarantine());
  plat::WriteWholeFile(a, "plug-in a, mended");
  TSupervisor run(Dir);
  run.BeginRun(++pid);
  EXPECT_TRUE(run.MayStart(a));
  EXPECT_TRUE(ReadHostRecord(Dir).Find("a.dll")->Crashes.empty());
}

// The backup plug-in is never quarantined: after 3 crashes within an hour it
// is held back and tried again after 10, 20, 40 ... minutes, at most every 6
// hours, while the service runs; a try that runs an hour ends the back-off.
// A record that quarantined it under the old rule is lifted at the start.
TEST_F(SupervisionTest, TheBackupPluginIsHeldBackOnABackOffScheduleAndNeverQuarantined) {
  const std::string backup = Sdll + "KARVOBackup.dll";
  THostRecord old;
  old.ProcessId = 9;
  old.Stopped = plat::FormatUtc(Clock.UtcSeconds());
  TPluginRecord& q = old.Get("KARVOBackup.dll");
  q.State = plugin_state::Quarantined;
  q.Reason = "quarantined after 3 crashes within an hour";
  q.QuarantinedMd5 = GetFileMD5(backup);
  q.Crashes = {Clock.UtcSeconds() - 60, Clock.UtcSeconds() - 30, Clock.UtcSeconds() - 10};
  ASSERT_TRUE(WriteHostRecord(Dir, old));

  uint32_t pid = 10;
  std::unique_ptr<TSupervisor> run;
  auto start = [&] {
    run = std::make_unique<TSupervisor>(Dir);
    run->BeginRun(++pid);
    return run->MayStart(backup);
  };
  auto crash = [&] {
    run->Loading(backup);
    run->Running(backup);
    plat::WriteWholeFile(TSupervisor::CrashRecordPath(Dir), "KARVOBackup.dll");
    Clock.Advance(kMinuteMs);  // the manager's restart
  };
  ASSERT_TRUE(start()) << "the old quarantine is lifted";
  EXPECT_EQ(Events().front(), "1008 KARVOBackup.dll, the backup plug-in is never quarantined, it is held back instead");
  crash();
  ASSERT_TRUE(start());
  crash();
  ASSERT_TRUE(start());
  crash();
  // Held back, then tried again when each hold ends: a crash of each try
  // holds it back for twice as long, at most 6 hours.
  std::vector<int64_t> holds;
  for (int hold = 0; hold < 8; ++hold) {
    ASSERT_FALSE(start()) << hold;
    const THostRecord record = ReadHostRecord(Dir);
    const TPluginRecord* p = record.Find("KARVOBackup.dll");
    ASSERT_EQ(p->State, plugin_state::HeldBack);
    int64_t until = 0;
    ASSERT_TRUE(plat::ParseUtc(p->HeldUntil, until));
    holds.push_back((until - Clock.UtcSeconds()) / 60);
    EXPECT_NE(p->Reason.find("next try at " + p->HeldUntil), std::string::npos) << p->Reason;
    EXPECT_EQ(Events().back().substr(0, 26), "1007 KARVOBackup.dll, held") << Events().back();
    Clock.Advance(static_cast<uint64_t>(until - Clock.UtcSeconds()) * 1000 - kMinuteMs);
    EXPECT_TRUE(run->DueStarts().empty());
    Clock.Advance(kMinuteMs);
    ASSERT_EQ(run->DueStarts(), std::vector<std::string>{backup});
    ASSERT_TRUE(run->MayStart(backup)) << "tried again";
    crash();
  }
  EXPECT_EQ(holds, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 360, 360}));
  // The fault is gone: the try runs, and an hour later the back-off is over.
  ASSERT_FALSE(start());
  Clock.Advance(6 * kHourMs);
  ASSERT_EQ(run->DueStarts(), std::vector<std::string>{backup});
  ASSERT_TRUE(run->MayStart(backup));
  run->Loading(backup);
  run->Running(backup);
  Clock.Advance(kHourMs);
  run->DueStarts();
  EXPECT_EQ(ReadHostRecord(Dir).Find("KARVOBackup.dll")->Holds, 0u);
  for (const std::string& e : Events()) EXPECT_EQ(e.find("1004 "), std::string::npos) << e;
}

// A last success dated in the future (a clock that once ran ahead) counts as
// none: the watchdog alerts AlertHours after the first start, traced once.
TEST_F(SupervisionTest, ASuccessDatedInTheFutureDoesNotSilenceTheWatchdog) {
  TBackupRecord ahead;
  ahead.LastSuccess = ahead.LastRun = plat::FormatUtc(Clock.UtcSeconds() + 7 * 24 * 3600);
  ASSERT_TRUE(WriteBackupRecord(Dir, ahead));
  TSupervisor run(Dir);
  run.BeginRun(1);
  for (int minute = 0; minute < 27 * 60; ++minute) {
    Clock.Advance(kMinuteMs);
    run.CheckWatchdog();
  }
  EXPECT_EQ(Events(), std::vector<std::string>{"2002 26"});
  EXPECT_EQ(Count(BackupLog(), "The last successful backup is dated in the future, it counts as none: "), 1u);
}

// A record that cannot be written (here: a folder where its new file would
// go) is noted, so /STATUS can say what failed, and written within a minute
// once it can be; meanwhile the watchdog counts from the backup plug-in's
// own unsaved record.
TEST_F(SupervisionTest, ARecordThatCannotBeWrittenIsTriedAgainEveryMinuteAndNoted) {
  TSupervisor run(Dir);
  run.BeginRun(1);
  const std::string blocker = HostRecordPath(Dir) + ".new";
  const std::string backupBlocker = BackupRecordPath(Dir) + ".new";
  ASSERT_TRUE(plat::ForceDirectories(blocker) && plat::ForceDirectories(backupBlocker));
  run.UpdateChecked(false, "No updates found");  // a change of state the record cannot take
  EXPECT_EQ(HostRecordWriteFailure(Dir).rfind("cannot write " + HostRecordPath(Dir) + ": ", 0), 0u)
      << HostRecordWriteFailure(Dir);
  EXPECT_EQ(Events().back().rfind("1009 cannot write ", 0), 0u);
  TBackupRecord success;
  Clock.Advance(30 * kHourMs);
  success.LastSuccess = success.LastRun = plat::FormatUtc(Clock.UtcSeconds());
  EXPECT_FALSE(WriteBackupRecord(Dir, success));
  EXPECT_FALSE(BackupRecordWriteFailure(Dir).empty());
  run.CheckWatchdog();
  EXPECT_EQ(Count(BackupLog(), "No successful backup"), 0u) << "the plug-in's own last success counts";
  {
    TScriptedService service;
    service.Status.CurrentState = plat::kServiceRunning;
    service.Status.ProcessId = 1;
    TScriptedServiceManager manager(service);
    const TSuiteStatus status = ReadSuiteStatus(Dir, manager, Clock.UtcSeconds());
    const std::string text = StatusText(status);
    EXPECT_EQ(status.Level(), StatusFailing);
    EXPECT_NE(text.find("failing: The service cannot write " + HostRecordPath(Dir) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("check the free space on the disk and the permissions of the folder"), std::string::npos);
    EXPECT_NE(text.find("failing: The backup plug-in cannot write " + BackupRecordPath(Dir)), std::string::npos);
    EXPECT_EQ(text.find("No successful backup"), std::string::npos) << text;
  }

  plat::RemoveTree(blocker);
  run.DueStarts();  // the next minute
  EXPECT_TRUE(HostRecordWriteFailure(Dir).empty());
  EXPECT_EQ(ReadHostRecord(Dir).LastCheckResult, "No updates found");
  plat::RemoveTree(backupBlocker);
  EXPECT_TRUE(WriteBackupRecord(Dir, success));
  EXPECT_TRUE(BackupRecordWriteFailure(Dir).empty());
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
