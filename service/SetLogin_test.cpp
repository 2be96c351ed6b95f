// "KARVOService.exe /SETLOGIN" as an administrator runs it (the real program,
// the password piped to its standard input), against the stand-in SQL Server
// that takes the site's login only; then the backup cycles and /STATUS with
// what it stored. The program lies in this test's own folder and reads the
// same server.ini; the machine values are the test's own.
#include "service/SetLogin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/KARVOBackup.h"
#include "common/Base64.h"
#include "common/DbLogin.h"
#include "common/Events.h"
#include "common/StatusRecord.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "service/AdminStatus.h"
#include "service/BackupStatus.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/ScriptedServiceManager.h"
#include "trace/XYTrace.h"

namespace {

const std::string kSiteName = "karvo_site";
// A semicolon, a quote and blanks: what a connection string could cut.
const std::string kSitePassword = "Si\"te; Pass 1";
const std::string kSiteOnly = R"({"user": "karvo_site", "password": "Si\"te; Pass 1"})";
constexpr uint64_t kMinute = 60000;

using fixtures::Count;

struct TRun {
  int Code = -1;
  std::string Output;
};

class SetLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
    Folder = plat::ProgramFolder();
    ASSERT_TRUE(plat::FileExists(Folder + KARVO_SERVICE_NAME));
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
    fixtures::SetStandInScript(kSiteOnly);
    ASSERT_TRUE(RemoveSiteLogin());
    Logs = fixtures::ScratchFolder("setlogin-logs");
    SetTraceFolder(Logs);
    SetTraceLevel(TraceProgress);
  }
  void TearDown() override {
    SetTraceFolder(std::string());
    plat::RemoveTree(Logs);
    RemoveSiteLogin();
    plat::RemoveFile(BackupRecordPath(Folder));
    plat::RemoveFile(Folder + "server.ini");
    fixtures::SetStandInScript("{}");
  }

  // KARVOService.exe with the arguments, input piped to it.
  TRun Program(const std::vector<std::string>& args, const std::string& input) {
    TRun run;
    run.Code = plat::RunToolWithInput(Folder + KARVO_SERVICE_NAME, args, input, run.Output, 60000);
    return run;
  }

  static bool Stored() {
    std::string text;
    return plat::ReadMachineSecretState(kSiteLoginSecret, text) != plat::TSecretRead::Missing;
  }

  // The backup cycles on the fake clock until stopAt; the database's own
  // time-outs are short.
  void RunBackups(uint64_t stopAt) {
    plat::TEvent stop = plat::TEvent::Create("");
    const plat::TEvent never = plat::TEvent::Create("");  // no run asked for at once
    Clock.At(stopAt, [&stop] { stop.Set(); });
    RunBackupCycles(stop, never, nullptr, TBackupLimits{2, 2});
  }
  std::string Trace() { return fixtures::ReadTraceFolder(Logs); }

  TSuiteStatus Status() {
    TScriptedService service;
    TScriptedServiceManager manager(service);
    return ReadSuiteStatus(Folder, manager, plat::Clock().UtcSeconds());
  }

  std::string Folder, Logs;
  plat::TFakeClock Clock{plat::TFakeClock::FromUnixSeconds(1714557600)};
  plat::TClockOverride UseClock{Clock};
};

// Nothing is stored unless the server took the login: a wrong password, none,
// a Windows login's name, or no server to ask.
TEST_F(SetLoginTest, NothingIsStoredThatTheServerDidNotAccept) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Input, Says;
    bool ServerIni;
    bool Tried;  // a login reached the server
  } cases[] = {
      {"wrong password",
       {"/SETLOGIN", kSiteName},
       "Wrong#Pass\n",
       "did not accept the login karvo_site to FendraMDF: Login failed for karvo_site (Login failed for user "
       "'karvo_site'.",
       true,
       true},
      {"no input", {"/SETLOGIN", kSiteName}, "", "No password was given: nothing was stored.", true, false},
      {"an empty line", {"-setlogin", kSiteName}, "\r\n", "No password was given: nothing was stored.", true, false},
      {"a Windows login", {"/SETLOGIN", "DOMAIN\\svc"}, kSitePassword + "\n", "is no SQL login name", true, false},
      {"no server.ini", {"/SETLOGIN", kSiteName}, kSitePassword + "\n", "server.ini names no SQL Server", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.ServerIni) plat::RemoveFile(Folder + "server.ini");
    fixtures::SetStandInScript(kSiteOnly);
    const TRun run = Program(c.Args, c.Input);
    EXPECT_EQ(run.Code, 1) << run.Output;
    EXPECT_NE(run.Output.find(c.Says), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("Pass"), std::string::npos) << "no password is shown: " << run.Output;
    EXPECT_FALSE(Stored());
    EXPECT_EQ(CurrentDbLogin().Source, TDbLoginSource::BuiltIn);
    EXPECT_EQ(Count(fixtures::StandInRecord(), "\"event\": \"login\""), c.Tried ? 1u : 0u) << fixtures::StandInRecord();
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  }
}

// After /SETLOGIN every backup runs under the site's login and the built-in
// one is never tried; /STATUS names it, never its password; /BUILTIN goes back.
TEST_F(SetLoginTest, TheStoredLoginServesTheBackupsAndStatusNamesItWithoutItsPassword) {
  const TRun run = Program({"/SETLOGIN", kSiteName}, kSitePassword + "\n");
  ASSERT_EQ(run.Code, 0) << run.Output;
  EXPECT_NE(run.Output.find("accepted the login karvo_site"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("Pass"), std::string::npos) << run.Output;
  std::string stored, sealed;
  ASSERT_TRUE(plat::ReadMachineSecret(kSiteLoginSecret, stored));
  ASSERT_TRUE(Base64Decode(stored, sealed));
  EXPECT_EQ(sealed.find(kSitePassword), std::string::npos) << "sealed, not in the clear";

  fixtures::SetStandInScript(kSiteOnly);
  RunBackups(6 * kMinute);
  VerifyBackupStatus("KARVO Service", 5);  // the service's check as it ends
  const std::string record = fixtures::StandInRecord();
  EXPECT_EQ(Count(record, "\"proc\": \"PRunBackup\""), 2u) << record;
  EXPECT_EQ(Count(record, "\"proc\": \"PVerifyBackupStatus\""), 1u) << record;
  EXPECT_EQ(Count(record, "\"event\": \"login\""), Count(record, "\"user\": \"karvo_site\"")) << record;
  EXPECT_EQ(Count(record, "FendraUser"), 0u) << "the built-in login is not tried: " << record;
  EXPECT_EQ(Count(record, "\"ok\": false"), 0u) << record;
  const std::string trace = Trace();
  EXPECT_EQ(Count(trace, "Database login: karvo_site (the site's)"), 1u) << trace;
  EXPECT_EQ(Count(trace, "Connection successful ("), 1u) << trace;

  const TSuiteStatus status = Status();
  const std::string text = StatusText(status), json = StatusJson(status);
  EXPECT_NE(text.find("  Login: karvo_site (the site's)\n"), std::string::npos) << text;
  const std::string parsed = fixtures::ParseJsonWithPython(json);
  for (const char* line :
       {"database.login=\"karvo_site\"\n", "database.loginSource=\"site\"\n", "database.loginError=null\n"})
    EXPECT_NE(parsed.find(line), std::string::npos) << line << parsed;
  for (const std::string& shown : {text, json, trace}) EXPECT_EQ(shown.find("Pass"), std::string::npos) << shown;

  const TRun builtIn = Program({"/SETLOGIN", "/BUILTIN"}, "");
  EXPECT_EQ(builtIn.Code, 0) << builtIn.Output;
  EXPECT_NE(builtIn.Output.find("built-in login FendraUser again"), std::string::npos) << builtIn.Output;
  EXPECT_FALSE(Stored());
  EXPECT_NE(StatusText(Status()).find("  Login: FendraUser (built-in)\n"), std::string::npos);
}

// A stored login that does not open: every cycle fails with the error in the
// trace, the backup record and /STATUS, one event, and no login at all reaches
// the server, though it would take the built-in one. Stored again, the next
// cycle runs.
TEST_F(SetLoginTest, AStoredLoginThatCannotBeReadFailsTheBackupsVisibly) {
  fixtures::SetStandInScript("{}");  // the built-in login would work
  std::string error, stored, sealed;
  ASSERT_TRUE(StoreSiteLogin(kSiteName, kSitePassword, error)) << error;
  ASSERT_TRUE(plat::ReadMachineSecret(kSiteLoginSecret, stored));
  ASSERT_TRUE(Base64Decode(stored, sealed));
  sealed[sealed.size() - 3] = static_cast<char>(sealed[sealed.size() - 3] ^ 1);
  ASSERT_TRUE(plat::WriteMachineSecret(kSiteLoginSecret, Base64Encode(sealed)));
  const std::string failure = CurrentDbLogin().Error;
  ASSERT_EQ(failure.rfind("the site's login cannot be read: it is damaged or was stored on another machine (", 0), 0u)
      << failure;

  fixtures::TRecordingEventSink sink;
  RunBackups(2 * kMinute + 1);
  const std::string trace = Trace();
  EXPECT_EQ(Count(trace, failure), 3u) << "every minute: " << trace;
  EXPECT_EQ(Count(trace, "Database login: none: the site's cannot be read"), 1u) << trace;
  EXPECT_EQ(fixtures::StandInRecord(), "") << "no login of any kind";
  const TBackupRecord backup = ReadBackupRecord(Folder);
  EXPECT_EQ(backup.LastResult, failure);
  EXPECT_EQ(backup.LastFailure, backup.LastRun);
  EXPECT_EQ(backup.LastSuccess, "");
  ASSERT_EQ(sink.Events().size(), 1u) << "reported once, not every minute";
  EXPECT_EQ(sink.Events()[0].Id, static_cast<uint32_t>(EventBackupFailed));
  EXPECT_EQ(sink.Events()[0].Strings, std::vector<std::string>{failure});

  const TSuiteStatus status = Status();
  EXPECT_EQ(status.Level(), StatusFailing);
  bool named = false;
  for (const TStatusProblem& p : status.Problems) named = named || (p.Level == StatusFailing && p.Text == failure);
  EXPECT_TRUE(named) << StatusText(status);
  const std::string parsed = fixtures::ParseJsonWithPython(StatusJson(status));
  EXPECT_NE(parsed.find("database.loginSource=\"site\"\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("database.login=null\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("database.loginError=\"the site's login cannot be read: "), std::string::npos) << parsed;

  fixtures::SetStandInScript(kSiteOnly);
  ASSERT_EQ(Program({"/SETLOGIN", kSiteName}, kSitePassword + "\n").Code, 0);
  fixtures::SetStandInScript(kSiteOnly);
  RunBackups(Clock.Now() + kMinute);
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"proc\": \"PRunBackup\""), 1u) << fixtures::StandInRecord();
  EXPECT_EQ(Count(Trace(), "Database login: karvo_site (the site's)"), 1u);
}

}  // namespace
