// /BACKUP's request and wait, against a scripted service manager on the fake
// clock: the test plays the running service and its backup plug-in, which
// write the records the command reads.
#include "service/AdminBackup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/StatusRecord.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "service/KARVOService.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ScriptedServiceManager.h"

namespace {

// Used both as the service's process and in the host record, so the plug-in check matches the
// running service.
constexpr uint32_t kPid = 4242;

class AdminBackupTest : public ::testing::Test {
 protected:
  // Each test starts with a running service, the backup plug-in running in its process, and a
  // backup record whose last run succeeded with no requested runs counted.
  void SetUp() override {
    Folder = fixtures::ScratchFolder("admin-backup");
    Service.Status.CurrentState = plat::kServiceRunning;
    Service.Status.ProcessId = kPid;
    SetPluginState(plugin_state::Running);
    TBackupRecord record;
    record.LastRun = record.LastSuccess = "2024-05-01T09:55:00Z";
    ASSERT_TRUE(WriteBackupRecord(Folder, record));
    // A minute of procedure time: the command waits at most 2 + 5 minutes.
    ASSERT_TRUE(plat::WriteWholeFile(plat::ProgramFolder() + "server.ini", "[Backup]\r\nProcedureMinutes=1\r\n"));
  }
  // ReadProcedureMinutes takes no folder, so the setting lives in the program folder rather than
  // the scratch folder and is removed after each test.
  void TearDown() override { plat::RemoveFile(plat::ProgramFolder() + "server.ini"); }

  // Writes a whole new host record for kPid holding only the backup plug-in's entry, replacing
  // whatever was there.
  void SetPluginState(const char* state, const std::string& reason = "") {
    THostRecord host;
    host.ProcessId = kPid;
    host.Get(kBackupPluginFile).State = state;
    host.Get(kBackupPluginFile).Reason = reason;
    ASSERT_TRUE(WriteHostRecord(Folder, host));
  }

  // The plug-in ends a run at fake time atMs: requested or not, with its result.
  void RunEndsAt(uint64_t atMs, bool requested, bool failed, const std::string& result) {
    // The closure copies its arguments and this; only a requested run increments RequestedRuns,
    // which is the counter the command waits on.
    Clock.At(atMs, [=] {
      TBackupRecord record = ReadBackupRecord(Folder);
      // LastRun comes from fake time, so a test can compute the expected timestamp in advance.
      record.LastRun = plat::FormatUtc(Clock.UtcSeconds());
      (failed ? record.LastFailure : record.LastSuccess) = record.LastRun;
      record.LastResult = result;
      if (requested) ++record.RequestedRuns;
      WriteBackupRecord(Folder, record);
    });
  }

  int Run() {
    // A new scripted manager over the fixture's Service is made per call, so changes a case makes
    // to Service apply to the next Run.
    TScriptedServiceManager manager(Service);
    return RunBackupNow(manager, Folder, [this](const std::string& text) { Output += text; });
  }

  bool Has(const std::string& part) const { return Output.find(part) != std::string::npos; }

  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1714557600)};  // 2024-05-01 10:00:00
  // Declared after Clock, which it refers to, because members are built in declaration order.
  plat::TClockOverride UseClock{Clock};
  TScriptedService Service;
  std::string Folder;
  std::string Output;
};

// The answer is the run the request caused: a run of the schedule that ends
// meanwhile is not it.
TEST_F(AdminBackupTest, TheRequestedRunsResultIsTheAnswer) {
  const struct {
    const char* Name;
    bool Failed;
    std::string Result;
    int Code;
    std::string Says;
  } cases[] = {
      {"succeeded", false, "Database FendraMDF backup succcessful", 0,
       " succeeded: Database FendraMDF backup succcessful\n"},
      {"failed", true,
       "Connection failed. Invalid SQL server address (db). Login failed for FendraUser (Login failed for user "
       "'FendraUser'. [18456]). Check ...",
       1, " failed: Connection failed. Invalid SQL server address (db). Login failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Output.clear();
    Service.Calls.clear();
    std::string endedAt;
    // Only control 129 is accepted; it schedules a scheduled run ending failed at +2 s and the
    // requested run at +5 s, so the command must pass over the first.
    Service.Control = [&](uint32_t code) {
      if (code != ServiceControlBackupNow) return false;
      // The requested run ends 5 fake seconds on, so its LastRun equals this timestamp.
      endedAt = plat::FormatUtc(Clock.UtcSeconds() + 5);
      // Failed and not requested: taking this run would give exit 1 and print its text, and the
      // checks below rule out both.
      RunEndsAt(Clock.Now() + 2000, false, true, "a scheduled run");
      RunEndsAt(Clock.Now() + 5000, true, c.Failed, c.Result);
      return true;
    };
    EXPECT_EQ(Run(), c.Code) << Output;
    EXPECT_TRUE(Has("Backup run requested, waiting for its outcome...\n")) << Output;
    EXPECT_TRUE(Has("Backup run at " + endedAt + c.Says)) << Output;
    EXPECT_FALSE(Has("a scheduled run")) << Output;
    // The control is sent exactly once, with no retry.
    EXPECT_EQ(std::count(Service.Calls.begin(), Service.Calls.end(), "control=129"), 1) << "asked once";
  }
}

TEST_F(AdminBackupTest, NoRunIsAskedForWhereNoneCanRun) {
  const struct {
    const char* Name;
    std::function<void()> Arrange;
    std::string Says;
  } cases[] = {
      {"not installed", [&] { Service.Name = "Other"; }, "The service KARVOService cannot be reached"},
      {"stopped", [&] { Service.Status.CurrentState = plat::kServiceStopped; }, "The service is not running"},
      {"another folder's service", [&] { Service.Program = "C:\\Other\\KARVOService.exe"; },
       "The service runs C:\\Other\\KARVOService.exe, not this program: ask it with"},
      {"held back", [&] { SetPluginState(plugin_state::HeldBack, "3 crashes within an hour"); },
       "The backup plug-in is not running (held back: 3 crashes within an hour)"},
      {"another process's record", [&] { Service.Status.ProcessId = kPid + 1; },
       "The backup plug-in is not running (not started)"},
      {"the control refused", [&] { Service.Control = [](uint32_t) { return false; }; },
       "The service did not take the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case resets Service and reruns SetUp for fresh defaults, so its Arrange changes one
    // thing only.
    Service = TScriptedService();
    // Accepting by default leaves the refusal case as the only one that fails at the control
    // itself.
    Service.Control = [](uint32_t) { return true; };
    SetUp();
    Output.clear();
    c.Arrange();
    EXPECT_EQ(Run(), 2) << Output;
    EXPECT_TRUE(Has(c.Says)) << Output;
    EXPECT_FALSE(Has("waiting")) << Output;
    const bool asked = std::count(Service.Calls.begin(), Service.Calls.end(), "control=129") == 1;
    // Only the refusal case passes every check before the control, so only there is control 129
    // recorded.
    EXPECT_EQ(asked, c.Says == "The service did not take the request") << "asked only where it may run";
  }
}

// A request nobody answers, or a plug-in or service that goes while the
// command waits: exit 2, never a wait without end.
TEST_F(AdminBackupTest, AWaitWithoutAnswerEnds) {
  // The control is accepted, but nothing writes the backup record, so RequestedRuns never moves
  // and the command waits the full 2 * 1 + 5 = 7 minutes.
  Service.Control = [](uint32_t) { return true; };
  const uint64_t start = Clock.Now();
  EXPECT_EQ(Run(), 2) << Output;
  EXPECT_TRUE(Has("No outcome within 7 minutes")) << Output;
  EXPECT_GE(Clock.Now() - start, 7 * 60000u);
  // The upper bound allows the deadline to be overrun by about one 500 ms poll.
  EXPECT_LE(Clock.Now() - start, 7 * 60000u + 1000);

  Output.clear();
  // Three fake seconds into the wait, the plug-in leaves the running state.
  Clock.At(Clock.Now() + 3000, [this] { SetPluginState(plugin_state::Returned); });
  EXPECT_EQ(Run(), 2) << Output;
  EXPECT_TRUE(Has("The backup plug-in stopped before the run ended")) << Output;

  Output.clear();
  // Restores the state the previous part left as Returned; without it the command would refuse
  // before sending the control.
  SetPluginState(plugin_state::Running);
  // Now the service stops mid-wait, which the status query in the wait loop catches.
  Clock.At(Clock.Now() + 3000, [this] { Service.Status.CurrentState = plat::kServiceStopped; });
  EXPECT_EQ(Run(), 2) << Output;
  EXPECT_TRUE(Has("The service stopped before the backup run ended")) << Output;
}

}  // namespace
