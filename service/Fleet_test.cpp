// A fleet's releases end to end against the fixture servers: update checks
// while the publisher writes the served tree, and the fleet report:
// installations ask the fixture update server for the configuration, the
// server writes its access log as Apache would, and the publisher's report
// reads it. The installations take turns in this program's folder and
// machine values, each with an identifier of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/FileVersion.h"
#include "common/FleetReport.h"
#include "common/InstallationId.h"
#include "common/Md5.h"
#include "common/RolledBack.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "service/UpdateCheck.h"
#include "tests/support/Fixtures.h"
#include "tools/FleetReportTool.h"
#include "tools/Publish.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server fixture is not running";
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in fixture is not running";
    fixtures::SetStandInScript("{}");
    Folder = plat::ProgramFolder();
    AccessLog = fixtures::StateFolder("KARVO_UPDATE_DIR") + "access.log";
    plat::ReadWholeFile(AccessLog, Before);
    plat::ReadMachineValue(InstallationIdValue, OwnId);
    Patch = fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D;
    ASSERT_TRUE(plat::ForceDirectories(Patch));
    ASSERT_TRUE(plat::WriteWholeFile(fixtures::UpdateServerRoot() + "fleet-New.dll", "new plug-in"));
    Config = "#release;20261212102030;2099-01-01T00:00:00Z;KarvoService\r\n1v0v0r00;sdll\\New.dll;1.0.0.1;" +
             Md5OfString("new plug-in") + ";" + fixtures::UpdateServerUrl() + "/fleet-New.dll\r\n";
    ASSERT_TRUE(plat::WriteWholeFile(Patch + "config", Config));
    plat::RemoveFile(Patch + "config.sig");
    SetTraceFolder(TraceFolder = fixtures::ScratchFolder("fleet-trace"));
    SetTraceLevel(TraceProgress);
  }
  void TearDown() override {
    SetTraceFolder(fixtures::ScratchFolder("fleet-trace-done"));
    plat::RemoveTree(TraceFolder);
    for (const char* name : {"update", "sdll", "Logs"}) plat::RemoveTree(Folder + name);
    for (const char* name : {"server.ini", "config", "update.rolledback", "Settings.cfg"})
      plat::RemoveFile(Folder + name);
    plat::RemoveFile(Patch + "config");
    for (const char* name : {"files", "releases"}) plat::RemoveTree(fixtures::UpdateServerRoot() + name);
    if (OwnId.empty())
      plat::RemoveMachineValue(InstallationIdValue);
    else
      plat::WriteMachineValue(InstallationIdValue, OwnId);
  }
  // One installation: its identifier, its backups' last result, its update
  // history; it checks twice, so that the second request tells the first one's outcome.
  void RunInstallation(const std::string& id, bool backupFailing, bool rolledBack, bool report = true) {
    ASSERT_TRUE(plat::WriteMachineValue(InstallationIdValue, id));
    for (const char* name : {"update", "sdll", "Logs"}) plat::RemoveTree(Folder + name);
    plat::RemoveFile(Folder + "update.rolledback");
    TBackupRecord backup;
    backup.LastSuccess = backupFailing ? "2026-12-10T00:00:00Z" : "2026-12-12T00:00:00Z";
    backup.LastFailure = backupFailing ? "2026-12-12T00:00:00Z" : "";
    ASSERT_TRUE(plat::ForceDirectories(plat::ExtractFilePath(BackupRecordPath(Folder))));
    ASSERT_TRUE(WriteBackupRecord(Folder, backup));
    if (rolledBack) {
      ASSERT_TRUE(RecordRolledBack(Folder, "sdll\\New.dll", "1.0.0.1", Md5OfString("new plug-in")));
    }
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() +
                                                                (report ? "" : "\r\nReport=0") + "\r\n")));
    EXPECT_EQ(CheckForUpdates(), !rolledBack);
    EXPECT_EQ(CheckForUpdates(), !rolledBack);
  }
  // What the server logged during this test.
  std::string NewLogLines() {
    std::string log;
    plat::ReadWholeFile(AccessLog, log);
    return log.substr(Before.size());
  }

  std::string Folder, AccessLog, Before, OwnId, Patch, Config, TraceFolder;
};

TEST_F(FleetTest, ReportsEachReleaseFromTheServersAccessLog) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), quiet(32, 'd'), gone(32, 'e');
  RunInstallation(a, false, false);
  RunInstallation(b, true, true);
  RunInstallation(c, false, false);
  RunInstallation(quiet, true, false, false);  // Report=0: nothing but the request itself
  std::string log = NewLogLines();
  EXPECT_EQ(log.find(quiet), std::string::npos) << log;
  EXPECT_NE(log.find("GET /patch/KarvoService/config HTTP/1.1\" 200"), std::string::npos) << log;
  // An installation last seen two days ago, in the Common Log Format, and lines that are no visit.
  log += "10.1.2.3 - - [" + std::string("10/Dec/2026:11:00:00 +0100") +
         "] \"GET /patch/KarvoService/config?id=" + gone +
         "&version=1.0.0.0&release=20261201000000&backup=ok"
         "&update=current HTTP/1.1\" 200 512\n"
         "10.1.2.3 - - [12/Dec/2026:11:00:00 +0100] \"GET /files/x?id=" +
         a +
         " HTTP/1.1\" 200 5\n"
         "garbage\n";
  const std::string logFile = fixtures::ScratchFolder("fleetreport") + "access.log";
  ASSERT_TRUE(plat::WriteWholeFile(logFile, log));

  TFleetReport report;
  std::string error;
  const int64_t now = plat::Clock().UtcSeconds();
  ASSERT_TRUE(BuildFleetReport({logFile}, now, report, error)) << error;
  ASSERT_EQ(report.Releases.size(), 1u) << FleetReportText(report);
  const TReleaseSummary& r = report.Releases[0];
  EXPECT_EQ(r.Release, "20261212102030");
  EXPECT_EQ(r.Seen, 3);
  const std::string version = GetFileVersionString(plat::ProgramFile());
  EXPECT_EQ(r.Versions, (std::map<std::string, int32_t>{{version, 3}}));
  EXPECT_EQ(r.RolledBack, 1);
  EXPECT_EQ(r.FailingBackups, 1);
  ASSERT_EQ(report.Unseen.size(), 1u);
  EXPECT_EQ(report.Unseen[0].Id, gone);
  EXPECT_EQ(plat::FormatUtc(report.Unseen[0].Time), "2026-12-10T10:00:00Z");
  EXPECT_EQ(FleetReportJson(report),
            "{\"releases\": [{\"release\": \"20261212102030\", \"seen\": 3, \"versions\": {\"" + version +
                "\": 3}, \"rolledBack\": 1, \"failingBackups\": 1}], \"unseen\": [{\"id\": \"" + gone +
                "\", \"lastSeen\": \"2026-12-10T10:00:00Z\", \"release\": \"20261201000000\", \"version\": "
                "\"1.0.0.0\"}]}\n");

  EXPECT_FALSE(BuildFleetReport({logFile, logFile + ".missing"}, now, report, error));
  EXPECT_NE(error.find(logFile + ".missing"), std::string::npos) << error;
}

// A release published again and again into the served tree while a service
// checks for updates: every check gets the files its configuration names.
TEST_F(FleetTest, ChecksWhileReleasesArePublishedGetNoMismatch) {
  const std::string release = fixtures::ScratchFolder("fleet-release");
  ASSERT_TRUE(plat::ForceDirectories(release + "sdll"));
  ASSERT_TRUE(plat::WriteWholeFile(
      Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress(),
                                                     "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
  plat::RemoveFile(Patch + "config");
  std::atomic<bool> done{false};
  std::string publishError;
  std::thread publisher([&] {
    for (int i = 0; i < 20 && publishError.empty(); ++i) {
      plat::WriteWholeFile(release + "sdll" + D + "New.dll", std::string(2 << 20, char('a' + i)));
      plat::WriteWholeFile(release + "Settings.cfg", std::string(1 << 20, char('A' + i)));
      TPublishOptions o;
      o.ReleaseFolder = release;
      o.BaseUrl = fixtures::UpdateServerUrl();
      o.RequiredDbVersion = "1v0v0r00";
      o.OutputFolder = fixtures::UpdateServerRoot();
      o.UnversionedVersion = "1.0.0." + std::to_string(i + 1);
      // The default serial: one above the last when the clock's second is the same.
      o.Keep = 20;  // what is removed when is the publisher's own test
      std::vector<TUpdateEntry> files;
      if (!Publish(o, files, publishError)) break;
    }
    done = true;
  });
  int checks = 0, staged = 0;
  while (!done) {
    for (const char* name : {"update", "sdll"}) plat::RemoveTree(Folder + name);
    plat::RemoveFile(Folder + "Settings.cfg");
    if (CheckForUpdates()) ++staged;
    ++checks;
  }
  publisher.join();
  EXPECT_EQ(publishError, "");
  EXPECT_GT(staged, 0) << checks << " checks";
  for (const std::string& line : fixtures::TraceMessages(TraceFolder)) {
    EXPECT_NE(line.rfind("MD5 mismatched", 0), 0u) << line;
    EXPECT_NE(line.rfind("Error while downloading", 0), 0u) << line;
  }
  plat::RemoveTree(release);
}

}  // namespace
