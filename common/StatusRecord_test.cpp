// The records on disk and the health rule the restarter asks of them.
#include "common/StatusRecord.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

// Values survive the trip through the file, line breaks and all; a damaged
// or missing file reads as an empty record.
TEST(StatusRecord, RecordsRoundTripAndDamageReadsAsEmpty) {
  const std::string dir = fixtures::ScratchFolder("records");
  TBackupRecord backup;
  backup.LastSuccess = "2024-05-01T10:00:00Z";
  backup.LastRun = "2024-05-01T10:05:00Z";
  // The result holds CR LF, a tab, an equals sign and a backslash before an n, so the round trip
  // must keep a real line break apart from a backslash followed by n.
  backup.LastResult = "Database FendraMDF backup succcessful\r\n\tC:\\Backup\\n.bak = a\\b";
  ASSERT_TRUE(WriteBackupRecord(dir, backup));
  const TBackupRecord read = ReadBackupRecord(dir);
  EXPECT_EQ(read.LastResult, backup.LastResult);
  EXPECT_EQ(read.LastSuccess, backup.LastSuccess);
  EXPECT_EQ(read.LastFailure, "");
  // A successful write must leave no file named the record path plus ".new".
  EXPECT_FALSE(plat::FileExists(BackupRecordPath(dir) + ".new"));

  THostRecord host;
  host.ProcessId = 42;
  host.Started = "2024-05-01T10:00:00Z";
  // Get returns a reference to the entry for that file and adds one when it is new. The two Get
  // calls give the two entries counted below.
  TPluginRecord& p = host.Get("KARVOBackup.dll");
  p.State = plugin_state::Failed;
  p.Reason = "it cannot be loaded: no such file";
  p.Crashes = {1714557600, 1714557700};
  host.Get("Other.DLL").State = plugin_state::Running;
  ASSERT_TRUE(WriteHostRecord(dir, host));
  const THostRecord again = ReadHostRecord(dir);
  EXPECT_EQ(again.ProcessId, 42u);
  ASSERT_EQ(again.Plugins.size(), 2u);
  // The entry was added in mixed case and is looked up in lower case, so Find matches file names
  // without regard to case.
  ASSERT_TRUE(again.Find("karvobackup.dll"));
  EXPECT_EQ(again.Find("karvobackup.dll")->Reason, "it cannot be loaded: no such file");
  EXPECT_EQ(again.Find("karvobackup.dll")->Crashes, (std::vector<int64_t>{1714557600, 1714557700}));
  // Entries keep the order of their first Get and the file name's case as given.
  EXPECT_EQ(again.Plugins[1].File, "Other.DLL");

  // The record is overwritten with bytes that do not parse. Reading it must then fall back to a
  // zero process id and no plug-ins.
  ASSERT_TRUE(plat::WriteWholeFile(HostRecordPath(dir), "\x01\x02 not an ini [\n=="));
  EXPECT_EQ(ReadHostRecord(dir).ProcessId, 0u);
  EXPECT_TRUE(ReadHostRecord(dir).Plugins.empty());
  plat::RemoveTree(dir);
}

// The restarter's results: each is counted, and a roll-back after an install
// leaves the install as the last one installed.
TEST(StatusRecord, UpdateResultsKeepTheLastInstalledUpdate) {
  const std::string dir = fixtures::ScratchFolder("updaterecord");
  EXPECT_EQ(ReadUpdateRecord(dir).Runs, 0u);
  ASSERT_TRUE(RecordUpdateResult(dir, update_result::Installed, "sdll\\KARVOBackup.dll 1.0.0.1 -> 1.0.0.2", ""));
  ASSERT_TRUE(RecordUpdateResult(dir, update_result::RolledBack, "sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3",
                                 "the plug-in KARVOBackup.dll is failed (it has no _Execute)"));
  const TUpdateRecord record = ReadUpdateRecord(dir);
  EXPECT_EQ(record.Runs, 2u);
  EXPECT_EQ(record.LastResult, "rolled back");
  EXPECT_EQ(record.LastFiles, "sdll\\KARVOBackup.dll 1.0.0.2 -> 1.0.0.3");
  EXPECT_EQ(record.LastReason, "the plug-in KARVOBackup.dll is failed (it has no _Execute)");
  // LastFiles and LastReason follow the latest call, but LastInstalledFiles keeps the install's
  // files through the later roll-back. Runs counts both calls.
  EXPECT_EQ(record.LastInstalledFiles, "sdll\\KARVOBackup.dll 1.0.0.1 -> 1.0.0.2");
  EXPECT_FALSE(record.LastInstalled.empty());
  EXPECT_FALSE(record.LastRun.empty());
  plat::RemoveTree(dir);
}

// Healthy only when the new process wrote the record, every plug-in that ran
// before runs again and the backup plug-in finished a run since that start.
TEST(StatusRecord, UpdateHealthFollowsThePluginsAndTheFirstBackupRun) {
  const std::string dir = fixtures::ScratchFolder("health");
  const std::vector<std::string> before = {"KARVOBackup.dll", "Other.dll"};
  // Writes a host record for process pid; a null otherState leaves Other.dll out of the record
  // entirely.
  auto host = [&](uint32_t pid, const char* backupState, const char* otherState) {
    THostRecord r;
    r.ProcessId = pid;
    r.Started = "2024-05-01T10:00:00Z";
    r.Get("KARVOBackup.dll").State = backupState;
    r.Get("KARVOBackup.dll").Reason = "why";
    if (otherState) r.Get("Other.dll").State = otherState;
    ASSERT_TRUE(WriteHostRecord(dir, r));
  };
  // Writes a backup record with LastRun as its only field.
  auto lastRun = [&](const char* when) {
    TBackupRecord b;
    b.LastRun = when;
    ASSERT_TRUE(WriteBackupRecord(dir, b));
  };
  struct TCase {
    const char* Name;
    uint32_t RecordPid;
    const char* Backup;
    const char* Other;
    const char* LastRun;
    TUpdateHealth Expected;
  } const cases[] = {
      {"another process wrote it", 7, plugin_state::Running, plugin_state::Running, "2024-05-01T10:01:00Z",
       TUpdateHealth::Pending},
      {"still loading", 9, plugin_state::Loading, plugin_state::Running, "", TUpdateHealth::Pending},
      {"no run since the start", 9, plugin_state::Running, plugin_state::Running, "2024-05-01T09:59:59Z",
       TUpdateHealth::Pending},
      {"a plug-in missing from the record", 9, plugin_state::Running, nullptr, "2024-05-01T10:01:00Z",
       TUpdateHealth::Pending},
      {"backup plug-in failed to load", 9, plugin_state::Failed, plugin_state::Running, "", TUpdateHealth::Failed},
      {"other plug-in returned", 9, plugin_state::Running, plugin_state::Returned, "2024-05-01T10:01:00Z",
       TUpdateHealth::Failed},
      {"quarantined", 9, plugin_state::Quarantined, plugin_state::Running, "", TUpdateHealth::Failed},
      {"all running, a run finished", 9, plugin_state::Running, plugin_state::Running, "2024-05-01T10:00:00Z",
       TUpdateHealth::Healthy},
  };
  // Every call passes 9 as the new process, so record pid 7 stays Pending although everything
  // runs. A LastRun one second before Started stays Pending, while a LastRun equal to Started
  // gives Healthy.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both records are rewritten for each case, so nothing carries over from the previous case.
    host(c.RecordPid, c.Backup, c.Other);
    lastRun(c.LastRun);
    std::string reason;
    EXPECT_EQ(UpdateHealth(dir, before, 9, reason), c.Expected);
    // A failed result must also give a reason that names the plug-in.
    if (c.Expected == TUpdateHealth::Failed) {
      EXPECT_NE(reason.find("the plug-in "), std::string::npos) << reason;
    }
  }
  std::string reason;
  // With an empty list, the record left by process 9 still gives Healthy for process 12345.
  EXPECT_EQ(UpdateHealth(dir, {}, 12345, reason), TUpdateHealth::Healthy) << "nothing ran before: staying up is all";
  plat::RemoveTree(dir);
}

// What runs before the update: the record's running plug-ins; without a
// record (a version that kept none) nothing is known to run.
TEST(StatusRecord, RunningPluginsBeforeAnUpdate) {
  const std::string dir = fixtures::ScratchFolder("runningbefore");
  // A plug-in file on disk, with no host record, does not count as running.
  plat::ForceDirectories(dir + "sdll");
  plat::WriteWholeFile(dir + "sdll" + plat::PathDelim + "KARVOBackup.dll", "x");
  EXPECT_TRUE(RunningPlugins(dir).empty());
  THostRecord r;
  r.ProcessId = 1;
  r.Get("A.dll").State = plugin_state::Running;
  r.Get("KARVOBackup.dll").State = plugin_state::Failed;
  ASSERT_TRUE(WriteHostRecord(dir, r));
  // Only entries in the Running state are returned, so the failed one is left out.
  EXPECT_EQ(RunningPlugins(dir), std::vector<std::string>{"A.dll"});
  plat::RemoveTree(dir);
}

}  // namespace
