// The backup cycle against the stand-in SQL Server, on a fake clock: the
// database calls are real, the minutes between the cycles are not.
#include "backup/KARVOBackup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "platform/Library.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "common/StatusRecord.h"
#include "common/Events.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "trace/XYTrace.h"

namespace {

using fixtures::Count;

constexpr uint64_t kMinute = 60000;

class BackupCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in SQL Server is not running";
    Logs = fixtures::ScratchFolder("backup-logs");
    SetTraceFolder(Logs);
    SetTraceLevel(TraceProgress);
    fixtures::SetStandInScript("{}");
    WriteServerIni(fixtures::StandInAddress());
    Stop = plat::TEvent::Create("");
    Now = plat::TEvent::Create("");
  }
  void TearDown() override {
    plat::RemoveFile(BackupRecordPath(plat::ProgramFolder()));
    SetTraceFolder(std::string());
    plat::RemoveFile(plat::ProgramFolder() + "server.ini");
    plat::RemoveTree(Logs);
  }

  static void WriteServerIni(const std::string& address, bool log = false, const std::string& more = "") {
    plat::WriteWholeFile(
        plat::ProgramFolder() + "server.ini",
        fixtures::ServerIniText(address, std::string("[Debug]\r\nLog=") + (log ? "1" : "0") + "\r\n" + more));
  }

  // The events reported so far as "mm:ss id text" (fake time, from the start).
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : Sink.Events()) {
      EXPECT_EQ(e.Source, "KARVO Backup");
      std::string text;
      for (const auto& s : e.Strings) text += s;
      out.push_back(std::to_string(e.Id) + " " + text);
    }
    return out;
  }

  // The trace lines so far as "mm:ss text" (the fake day starts at 10:00:00).
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    const std::string all = fixtures::ReadTraceFolder(Logs);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find("\r\n", pos);
      std::string line = all.substr(pos, end - pos);
      // A result text has line breaks of its own; keep it in one entry.
      while (end != std::string::npos && end + 2 < all.size() && all[end + 2] == '\t') {
        size_t next = all.find("\r\n", end + 2);
        line += all.substr(end, next - end);
        end = next;
      }
      out.push_back(line.substr(3));  // drop the hour
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    return out;
  }

  static std::vector<std::string> Grep(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l.substr(0, 5));
    return out;
  }

  // Runs the cycles until the fake clock reaches stopAt. The database's own
  // time-outs run in real time: here a minute of ProcedureMinutes lasts 2
  // seconds, and the version query has 2.
  void RunUntil(uint64_t stopAt) {
    Clock.At(stopAt, [this] { Stop.Set(); });
    RunBackupCycles(Stop, Now, AfterCycle, Limits);
  }

  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1714557600)};  // 2024-05-01 10:00:00
  plat::TClockOverride UseClock{Clock};
  std::string Logs;
  plat::TEvent Stop;
  plat::TEvent Now;  // the host's request for a run at once
  // Called at the end of each cycle's work.
  std::function<void()> AfterCycle;
  TBackupLimits Limits{2, 2};
  fixtures::TRecordingEventSink Sink;
};

TEST_F(BackupCycleTest, UnreachableServerIsRetriedEveryMinuteUntilItAnswers) {
  fixtures::SetStandInScript(R"({"password": "not the system's"})");  // every login is refused
  Clock.At(2 * kMinute + 30000, [] { fixtures::SetStandInScript("{}"); });
  RunUntil(19 * kMinute);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "SQL Server address: " + fixtures::StandInAddress()), std::vector<std::string>{"00:00"});
  // The line administrators grep for, with the driver's reason and what to check after it.
  EXPECT_EQ(Grep(lines, "Connection failed. Invalid SQL server address (" + fixtures::StandInAddress() +
                            "). Login failed for FendraUser (Login failed for user 'FendraUser'. [18456]). Check "),
            (std::vector<std::string>{"00:00", "01:00", "02:00"}));
  EXPECT_EQ(Grep(lines, "Connection successful ("), std::vector<std::string>{"03:00"});
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"PRunBackup\""), 4u) << "at 3, 8, 13 and 18 minutes";
  EXPECT_EQ(Clock.Now(), 19 * kMinute) << "a stop during the wait returns at once";
  const std::string record = fixtures::StandInRecord();
  EXPECT_NE(record.find("\"app\": \"" + BackupAppName() + "\""), std::string::npos) << record;
  EXPECT_TRUE(Events().empty()) << "a server that never answered has not been lost";
}

TEST_F(BackupCycleTest, AChangedAddressIsReportedAndConnectionSuccessfulFollowsAgain) {
  const std::string port = std::to_string(fixtures::Port("KARVO_STANDIN_DIR"));
  Clock.At(7 * kMinute, [&] { WriteServerIni("127.1," + port); });  // the same server, written another way
  RunUntil(11 * kMinute);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "SQL Server address changed: 127.1," + port), std::vector<std::string>{"10:00"});
  EXPECT_EQ(Grep(lines, "Connection successful ("), (std::vector<std::string>{"00:00", "10:00"}));
}

TEST_F(BackupCycleTest, ADriverMendedInServerIniServesTheNextCycle) {
  plat::WriteWholeFile(plat::ProgramFolder() + "server.ini",
                       "[Server]\r\nserver=" + fixtures::StandInAddress() + "\r\nDriver=No Such Driver\r\n");
  Clock.At(30000, [] { WriteServerIni(fixtures::StandInAddress()); });
  RunUntil(2 * kMinute);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "ODBC driver not installed: No Such Driver"), std::vector<std::string>{"00:00"});
  EXPECT_TRUE(Grep(lines, "Connection failed. Invalid SQL server address (").empty()) << "the address is not at fault";
  EXPECT_EQ(Grep(lines, "Connection successful ("), std::vector<std::string>{"01:00"});
  EXPECT_TRUE(Grep(lines, "KARVO Backup thread: ").empty()) << "the work connection kept the old driver";
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"PRunBackup\""), 1u);
}

TEST_F(BackupCycleTest, AnOldDatabaseGetsTheVersionErrorAndNoBackup) {
  fixtures::SetStandInScript(R"({"ustawienia": {"ver_instal": "4v3v000", "release": "99"}})");
  RunUntil(11 * kMinute);
  EXPECT_EQ(Grep(Lines(), "KARVO Backup thread: Fendra version error (" + fixtures::StandInAddress() + ")"),
            (std::vector<std::string>{"00:00", "05:00", "10:00"}));
  EXPECT_EQ(Count(fixtures::StandInRecord(), "PRunBackup"), 0u);
}

TEST_F(BackupCycleTest, ServerErrorsAreWrittenAndThePeriodStays) {
  fixtures::SetStandInScript(
      R"({"procedures": {"PRunBackup": {"errors": [[50000, "Backup device full"], [3013, "BACKUP DATABASE is terminating abnormally."]]}}})");
  RunUntil(6 * kMinute);
  const auto lines = Lines();
  const auto errors = Grep(lines, "[Executing procedure] ");
  EXPECT_EQ(errors, (std::vector<std::string>{"00:00", "05:00"}));
  bool both = false;
  for (const auto& l : lines)
    both = both ||
           (l.find("Error Code: 50000. ") != std::string::npos && l.find(", Error Code: 3013. ") != std::string::npos);
  EXPECT_TRUE(both);
}

// A "PRunBackup" that never answers (a lock wait) runs out of
// [Backup] ProcedureMinutes, measured by the driver in real time: a failed run
// with its error line and event, and the next run on the one-minute period.
TEST_F(BackupCycleTest, AProcedureThatNeverAnswersTimesOutAndIsTriedAgainAfterAMinute) {
  // The plug-in's own limits: a minute is a minute, the version query has 30 seconds.
  EXPECT_EQ(TBackupLimits().SecondsPerProcedureMinute, 60);
  EXPECT_EQ(TBackupLimits().VersionQuerySeconds, 30);
  WriteServerIni(fixtures::StandInAddress(), false, "[Backup]\r\nProcedureMinutes=1\r\n");
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"hang": true}}})");
  int cycle = 0;
  std::string firstRecord;
  AfterCycle = [&] {
    if (++cycle > 1) return;
    firstRecord = fixtures::StandInRecord();
    fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})");
  };
  const auto start = std::chrono::steady_clock::now();
  RunUntil(2 * kMinute - 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9) << "the call had its minute";
  EXPECT_LE(seconds, 10.0);
  EXPECT_EQ(cycle, 2);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "[Executing procedure] Timeout expired Error Code: "), std::vector<std::string>{"00:00"});
  EXPECT_EQ(Grep(lines, "Database FendraMDF backup succcessful"), std::vector<std::string>{"01:00"})
      << "the next run a minute later";
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind(std::to_string(EventBackupFailed) + " [Executing procedure] Timeout expired", 0), 0u)
      << events[0];
  const size_t call = firstRecord.find("\"PRunBackup\"");
  ASSERT_NE(call, std::string::npos) << firstRecord;
  EXPECT_NE(firstRecord.find("\"attention\"", call), std::string::npos)
      << "the server was told to stop: " << firstRecord;
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"PRunBackup\""), 1u);
}

// A version query that never answers ends after its time: a failed run,
// reported, and the next run a minute later.
TEST_F(BackupCycleTest, AVersionQueryThatNeverAnswersIsAFailedRunTriedAgainAfterAMinute) {
  fixtures::SetStandInScript(R"({"version_hang": true})");
  Clock.At(30000, [] { fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 3}}})"); });
  RunUntil(2 * kMinute - 1);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "KARVO Backup thread: "), std::vector<std::string>{"00:00"});
  EXPECT_EQ(Grep(lines, "Database FendraMDF backup succcessful"), std::vector<std::string>{"01:00"});
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind(std::to_string(EventBackupFailed) + " KARVO Backup thread: ", 0), 0u) << events[0];
}

TEST_F(BackupCycleTest, TheDecodedResultIsWritten) {
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 131, "message": "2 files"}}})");
  RunUntil(1 * kMinute);
  const auto lines = Lines();
  EXPECT_EQ(Grep(lines, "\r\n\tDatabase FendraMDF backup succcessful 2 files"), std::vector<std::string>{"00:00"});
}

TEST_F(BackupCycleTest, NothingToReportWritesNothingUnlessLogIsOn) {
  RunUntil(1 * kMinute);
  EXPECT_TRUE(Grep(Lines(), "Procedure executed").empty());
  WriteServerIni(fixtures::StandInAddress(), true);
  Stop.Reset();
  RunUntil(2 * kMinute);
  EXPECT_EQ(Grep(Lines(), "Procedure executed - ProcResult = 0"), std::vector<std::string>{"01:00"});
}

TEST_F(BackupCycleTest, ALongCycleIsFollowedAtOnceAndWallClockJumpsDoNotMatter) {
  int cycle = 0;
  AfterCycle = [&] {
    if (++cycle == 1) Clock.Advance(7 * kMinute);         // a long backup
    if (cycle == 2) Clock.ShiftWallClock(-60 * kMinute);  // the wall clock set back an hour
  };
  RunUntil(13 * kMinute);
  EXPECT_EQ(cycle, 3) << "cycles at 0, 7 (at once after the long one) and 12 minutes";
}

TEST_F(BackupCycleTest, AStopDuringACycleReturnsWhenItsWaitBegins) {
  int cycle = 0;
  AfterCycle = [&] {
    if (++cycle == 2) Stop.Set();
  };
  RunBackupCycles(Stop, Now, AfterCycle);
  EXPECT_EQ(cycle, 2);
  EXPECT_EQ(Clock.Now(), 5 * kMinute);
}

}  // namespace

namespace {

// The plug-in keeps its own trace log: its load must not move the host's,
// as it would if the library bound to the host's copy of the trace unit. Its
// unload closes its file.
TEST(BackupPlugin, KeepsItsOwnTraceLogBesideTheHostsAndClosesItOnUnload) {
  const std::string hostLogs = fixtures::ScratchFolder("host-logs");
  const std::string pluginLogs = plat::ProgramFolder() + "Logs" + plat::PathDelim + "Backup" + plat::PathDelim;
  plat::RemoveTree(pluginLogs);
  SetTraceFolder(hostLogs);
  SetTraceLevel(TraceProgress);
  {
    plat::TLibrary plugin = plat::TLibrary::Load(fixtures::HostPath(KARVO_BACKUP_PLUGIN));
    ASSERT_TRUE(plugin.Valid()) << plugin.Error();
    EXPECT_NE(plugin.Symbol("_Execute"), nullptr);
    WriteTrace(TraceProgress, "host line");
  }
  // The unload closed the plug-in's day file; the host's stays open.
  for (const plat::TDirEntry& day : plat::ListFolder(pluginLogs, "*.log"))
    EXPECT_FALSE(fixtures::HeldOpen(pluginLogs + day.Name)) << day.Name;
  for (const plat::TDirEntry& day : plat::ListFolder(hostLogs, "*.log"))
    EXPECT_TRUE(fixtures::HeldOpen(hostLogs + day.Name)) << day.Name;
  SetTraceFolder(std::string());
  const std::string host = fixtures::ReadTraceFolder(hostLogs), plugin = fixtures::ReadTraceFolder(pluginLogs);
  EXPECT_NE(host.find("host line"), std::string::npos) << host;
  EXPECT_EQ(host.find("(Backup)"), std::string::npos) << host;
  EXPECT_NE(plugin.find(BackupAppName() + " loaded (Ver: "), std::string::npos) << plugin;
  EXPECT_NE(plugin.find(BackupAppName() + " unloaded"), std::string::npos) << plugin;
  EXPECT_EQ(plugin.find("host line"), std::string::npos) << plugin;
  plat::RemoveTree(hostLogs);
  plat::RemoveTree(pluginLogs);
}

}  // namespace

namespace {

constexpr uint64_t kHour = 60 * kMinute;
const std::string kMdfSuccess = "Database FendraMDF backup succcessful";

// The first failed test after a working one is reported, once per outage, and
// so is the first that works again after it.
TEST_F(BackupCycleTest, ALostConnectionIsReportedOncePerOutageAndSoIsItsEnd) {
  const std::string refuse = R"({"password": "not the system's"})";
  Clock.At(3 * kMinute, [&] { fixtures::SetStandInScript(refuse); });
  Clock.At(7 * kMinute + 30000, [] { fixtures::SetStandInScript("{}"); });
  Clock.At(10 * kMinute, [&] { fixtures::SetStandInScript(refuse); });
  RunUntil(14 * kMinute + 30000);
  const std::string lost = std::to_string(EventConnectionLost) + " " + fixtures::StandInAddress();
  const std::string restored =
      std::to_string(EventConnectionRestored) + " " + fixtures::StandInAddress() + "2024-05-01T10:05:00Z";
  EXPECT_EQ(Events(), (std::vector<std::string>{lost, restored, lost}))
      << "lost at 5 and 13 minutes, not at 6, 7 or 14; back at 8, failed since 5";
}

// What a run reports as failed, from the result's lines or the procedure's error.
TEST_F(BackupCycleTest, AFailureOfABackupRunIsReported) {
  struct TCase {
    const char* Script;
    std::string Event;
  } cases[] = {
      {R"({"procedures": {"PRunBackup": {"return": 135, "message": "disk full"}}})",
       "Database FendraMDF backup fail disk full"},
      {R"({"procedures": {"PRunBackup": {"return": 12417}}})", "Database FendraKONFIG log backup fail"},
      {R"({"procedures": {"PRunBackup": {"errors": [[50000, "Backup device full"]]}}})", "Backup device full"},
  };
  for (const TCase& c : cases) {
    fixtures::SetStandInScript(c.Script);
    const size_t before = Events().size();
    Stop.Reset();
    RunUntil(Clock.Now() + kMinute);
    const auto events = Events();
    ASSERT_EQ(events.size(), before + 1) << c.Script;
    EXPECT_EQ(events.back().substr(0, 5), std::to_string(EventBackupFailed) + " ") << c.Script;
    EXPECT_NE(events.back().find(c.Event), std::string::npos) << events.back();
  }
}

// Every run ends in the plug-in's record, whatever its result: the host's
// watchdog and the restarter read it.
TEST_F(BackupCycleTest, EachRunIsRecordedWithItsResult) {
  const std::string folder = plat::ProgramFolder();
  struct TCase {
    const char* Name;
    std::string Script;
    bool Success, Failure;
    std::string Result;
  } const cases[] = {
      {"success", R"({"procedures": {"PRunBackup": {"return": 3}}})", true, false, kMdfSuccess},
      {"nothing to report", "{}", false, false, "Procedure executed - ProcResult = 0"},
      {"failing result", R"({"procedures": {"PRunBackup": {"return": 12417}}})", false, true,
       "Database FendraKONFIG log backup fail"},
      {"server error", R"({"procedures": {"PRunBackup": {"errors": [[50000, "Backup device full"]]}}})", false, true,
       "Backup device full"},
      {"no connection", R"({"password": "not the system's"})", false, true,
       "Connection failed. Invalid SQL server address (" + fixtures::StandInAddress() +
           "). Login failed for FendraUser (Login failed for user 'FendraUser'. [18456]). Check on that SQL Server "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBackupRecord before = ReadBackupRecord(folder);
    fixtures::SetStandInScript(c.Script);
    Stop.Reset();
    Clock.Advance(kHour);  // every run a time of its own
    RunUntil(Clock.Now() + 1000);
    const TBackupRecord after = ReadBackupRecord(folder);
    const std::string now = plat::FormatUtc(Clock.UtcSeconds());
    EXPECT_EQ(after.LastRun.substr(0, 13), now.substr(0, 13));
    EXPECT_EQ(after.LastSuccess != before.LastSuccess, c.Success) << after.LastSuccess;
    EXPECT_EQ(after.LastFailure != before.LastFailure, c.Failure) << after.LastFailure;
    EXPECT_NE(after.LastResult.find(c.Result), std::string::npos) << after.LastResult;
  }
}

}  // namespace

namespace {

// The host's request for a run at once: set during the wait it starts a
// cycle at once, set during a cycle the next one follows at once; the
// period counts from the last cycle, and each requested run is counted in
// the record. A stop wins over a request.
TEST_F(BackupCycleTest, ARunAskedForRunsAtOnceAndIsCounted) {
  const std::string folder = plat::ProgramFolder();
  const uint32_t before = ReadBackupRecord(folder).RequestedRuns;
  Clock.At(90000, [this] { Now.Set(); });
  std::vector<uint64_t> cycles;
  AfterCycle = [&] {
    cycles.push_back(Clock.Now());
    if (cycles.size() == 2) Now.Set();  // during the requested run
  };
  RunUntil(8 * kMinute);
  EXPECT_EQ(cycles, (std::vector<uint64_t>{0, 90000, 90000, 90000 + 5 * kMinute}));
  EXPECT_EQ(Grep(Lines(), "Backup run requested"), (std::vector<std::string>{"01:30", "01:30"}));
  EXPECT_EQ(ReadBackupRecord(folder).RequestedRuns, before + 2);
  EXPECT_FALSE(Now.IsSet()) << "the plug-in took the requests";

  Now.Set();
  Stop.Set();
  cycles.clear();
  RunBackupCycles(Stop, Now, AfterCycle, Limits);
  EXPECT_EQ(cycles.size(), 1u) << "the first cycle, then the stop";
  EXPECT_EQ(ReadBackupRecord(folder).RequestedRuns, before + 2);
}

}  // namespace
