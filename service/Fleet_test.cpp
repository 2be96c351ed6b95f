// A fleet's releases end to end against the fixture servers: update checks
// while the publisher writes the served tree, and the fleet report:
// installations ask the fixture update server for the configuration, the
// server writes its access logs as Apache and IIS would, and the publisher's
// report reads them. The installations take turns in this program's folder and
// machine values, each with an identifier of its own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/FileVersion.h"
#include "update/FleetReport.h"
#include "update/InstallationId.h"
#include "common/Md5.h"
#include "update/ReleaseLine.h"
#include "update/RolledBack.h"
#include "common/StatusRecord.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "service/UpdateCheck.h"
#include "tests/support/CheckOutcome.h"
#include "tests/support/Fixtures.h"
#include "tools/FleetReportTool.h"
#include "tools/Publish.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

const char* const PluginVersion = "7.65535.0.42";  // the version resource fixture's

// A whole gzip file of text, as one member.
std::string GzipMember(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  stream.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server fixture is not running";
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in fixture is not running";
    fixtures::SetStandInScript("{}");
    Folder = plat::ProgramFolder();
    AccessLog = fixtures::StateFolder("KARVO_UPDATE_DIR") + "access.log";
    W3cLog = fixtures::StateFolder("KARVO_UPDATE_DIR") + "w3c.log";
    plat::ReadWholeFile(AccessLog, Before);
    plat::ReadWholeFile(W3cLog, W3cBefore);
    plat::ReadMachineValue(InstallationIdValue, OwnId);
    Patch = fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D;
    ASSERT_TRUE(plat::ForceDirectories(Patch));
    ASSERT_TRUE(plat::WriteWholeFile(fixtures::UpdateServerRoot() + "fleet-New.dll", "new plug-in"));
    // A roll-out over two days that began an hour ago: the first group has it, the last one not yet.
    TRolloutLine rollout;
    rollout.Start = plat::Clock().UtcSeconds() - 3600;
    rollout.Days = 2;
    Config = "#release;20261212102030;2099-01-01T00:00:00Z;KarvoService\r\n" + FormatRolloutLines(rollout) +
             "\r\n1v0v0r00;sdll\\New.dll;1.0.0.1;" + Md5OfString("new plug-in") + ";" + fixtures::UpdateServerUrl() +
             "/fleet-New.dll\r\n";
    ASSERT_TRUE(plat::WriteWholeFile(Patch + "config", Config));
    plat::RemoveFile(Patch + "config.sig");
    SetTraceFolder(TraceFolder = fixtures::ScratchFolder("fleet-trace"));
    SetTraceLevel(TraceProgress);
  }
  void TearDown() override {
    SetTraceFolder(fixtures::ScratchFolder("fleet-trace-done"));
    plat::RemoveTree(TraceFolder);
    for (const char* name : {"update", "sdll", "Logs", "update.cache"}) plat::RemoveTree(Folder + name);
    for (const char* name : {"server.ini", "config", "update.rolledback", "Settings.cfg"})
      plat::RemoveFile(Folder + name);
    plat::RemoveFile(Patch + "config");
    for (const char* name : {"files", "releases"}) plat::RemoveTree(fixtures::UpdateServerRoot() + name);
    if (OwnId.empty())
      plat::RemoveMachineValue(InstallationIdValue);
    else
      plat::WriteMachineValue(InstallationIdValue, OwnId);
  }
  // One installation and what it has.
  struct TInstallation {
    std::string Id;
    bool HasNewFile = false;     // the release's sdll\New.dll is installed already
    bool RolledBack = false;     // that file was rolled back here before
    bool BackupFailing = false;  // the backup plug-in's last run failed
    bool Plugin = false;         // a backup plug-in with a version resource
    const char* Rollout = "early";
    bool Report = true;
  };
  // It checks twice, so that the second request tells the first one's outcome.
  void RunInstallation(const TInstallation& i) {
    ASSERT_TRUE(plat::WriteMachineValue(InstallationIdValue, i.Id));
    for (const char* name : {"update", "sdll", "Logs", "update.cache"}) plat::RemoveTree(Folder + name);
    plat::RemoveFile(Folder + "update.rolledback");
    ASSERT_TRUE(plat::ForceDirectories(Folder + "sdll"));
    if (i.HasNewFile) {
      ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "New.dll", "new plug-in"));
    }
#ifdef KARVO_PE_FIXTURE
    std::string dll;
    if (i.Plugin) {
      ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(KARVO_PE_FIXTURE), dll));
      ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "KARVOBackup.dll", dll));
    }
#endif
    TBackupRecord backup;
    backup.LastSuccess = i.BackupFailing ? "2026-12-10T00:00:00Z" : "2026-12-12T00:00:00Z";
    backup.LastFailure = i.BackupFailing ? "2026-12-12T00:00:00Z" : "";
    ASSERT_TRUE(plat::ForceDirectories(plat::ExtractFilePath(BackupRecordPath(Folder))));
    ASSERT_TRUE(WriteBackupRecord(Folder, backup));
    if (i.RolledBack) {
      ASSERT_TRUE(RecordRolledBack(Folder, "sdll\\New.dll", "1.0.0.1", Md5OfString("new plug-in")));
    }
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() +
                                                                "\r\nRollout=" + i.Rollout +
                                                                (i.Report ? "" : "\r\nReport=0") + "\r\n")));
    const bool stages = !i.HasNewFile && !i.RolledBack && std::string(i.Rollout) != "late";
    EXPECT_EQ(fixtures::RunUpdateCheck(Folder), stages) << i.Id;
    EXPECT_EQ(fixtures::RunUpdateCheck(Folder), stages) << i.Id;
  }
  // What the server logged during this test.
  std::string NewLogLines() {
    std::string log;
    plat::ReadWholeFile(AccessLog, log);
    return log.substr(Before.size());
  }
  // The server's W3C log as a file of this test's requests: the directives
  // the server wrote first, then the lines of this test.
  std::string NewW3cLog() {
    std::string log;
    plat::ReadWholeFile(W3cLog, log);
    const size_t fields = log.find("#Fields:");
    const size_t headerEnd = fields == std::string::npos ? 0 : log.find('\n', fields) + 1;
    return log.substr(0, headerEnd) + log.substr(W3cBefore.size());
  }

  std::string Folder, AccessLog, W3cLog, Before, W3cBefore, OwnId, Patch, Config, TraceFolder;
};

// Installations with the release's files, held back by the roll-out, with
// the files staged and with them rolled back, one with a backup plug-in of a
// known version, one that reports nothing, and one gone for two days: the
// report says the same of them from the server's Combined log, from its W3C
// log as IIS writes it, and from a rotation whose older part is compressed.
TEST_F(FleetTest, ReportsEachReleaseFromTheServersAccessLogInEachFormat) {
  const std::string withFiles(32, 'a'), rolledBack(32, 'b'), staged(32, 'c'), held(32, 'd'), quiet(32, 'e'),
      gone(32, 'f');
  RunInstallation({withFiles, true, false, false, true});
  RunInstallation({rolledBack, false, true});
  RunInstallation({staged});
  RunInstallation({held, false, false, true, false, "late"});
  RunInstallation({quiet, false, false, true, false, "early", false});  // Report=0: nothing but the request itself
  std::string log = NewLogLines(), w3c = NewW3cLog();
  EXPECT_EQ(log.find(quiet), std::string::npos) << log;
  EXPECT_NE(log.find("GET /patch/KarvoService/config HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_NE(w3c.find("GET /patch/KarvoService/config - "), std::string::npos) << w3c;
  // An installation last seen two days ago, by an older service that said
  // less, and lines that are no visit: a download, and one of no format.
  const std::string goneQuery = "id=" + gone + "&version=1.0.0.0&release=20261201000000&backup=ok&update=current";
  const std::string goneLine = "10.1.2.3 - - [10/Dec/2026:11:00:00 +0100] \"GET /patch/KarvoService/config?" +
                               goneQuery + " HTTP/1.1\" 200 512\n";
  log = goneLine + log + "10.1.2.3 - - [12/Dec/2026:11:00:00 +0100] \"GET /files/x?id=" + withFiles +
        " HTTP/1.1\" 200 5\ngarbage\n";
  w3c += "2026-12-10 10:00:00 10.0.0.1 GET /patch/KarvoService/config " + goneQuery +
         " 80 - 10.1.2.3 - - 200 0 0 5\r\n2026-12-12 10:00:00 10.0.0.1 GET /files/x id=" + withFiles +
         " 80 - 10.1.2.3 - - 200 0 0 5\r\ngarbage\r\n";
  const std::string folder = fixtures::ScratchFolder("fleetreport");
  ASSERT_TRUE(plat::WriteWholeFile(folder + "access.log", log));
  ASSERT_TRUE(plat::WriteWholeFile(folder + "u_ex261212.log", w3c));
  // Rotated: the older part, the gone installation's visit among it, as two gzip members.
  const size_t half = log.find('\n', log.size() / 2) + 1;
  const size_t quarter = log.find('\n', log.size() / 4) + 1;
  ASSERT_TRUE(plat::WriteWholeFile(folder + "rotated.log.1.gz", GzipMember(log.substr(0, quarter)) +
                                                                    GzipMember(log.substr(quarter, half - quarter))));
  ASSERT_TRUE(plat::WriteWholeFile(folder + "rotated.log", log.substr(half)));

  const std::string version = GetFileVersionString(plat::ProgramFile());
#ifdef KARVO_PE_FIXTURE
  const std::string plugins = "{\"\": 3, \"" + std::string(PluginVersion) + "\": 1}";
#else
  const std::string plugins = "{\"\": 4}";
#endif
  const std::string expected =
      "{\"releases\": [{\"release\": \"20261212102030\", \"seen\": 4, \"withFiles\": 1, \"held\": 1, "
      "\"withoutFiles\": 2, \"versions\": {\"" +
      version + "\": 4}, \"pluginVersions\": " + plugins + ", \"rolledBack\": 1, \"rolledBackIds\": [\"" + rolledBack +
      "\"], \"failingBackups\": 1, \"failingBackupIds\": [\"" + held + "\"]}], \"unseen\": [{\"id\": \"" + gone +
      "\", \"lastSeen\": \"2026-12-10T10:00:00Z\", \"release\": \"20261201000000\", \"version\": \"1.0.0.0\", "
      "\"plugin\": \"\"}]";
  const int64_t now = plat::Clock().UtcSeconds();
  const struct {
    const char* Name;
    std::vector<std::string> Files;
  } cases[] = {
      {"the Combined Log Format", {folder + "access.log"}},
      {"IIS's W3C extended format", {folder + "u_ex261212.log"}},
      {"a rotation compressed with gzip", {folder + "rotated.log", folder + "rotated.log.1.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFleetReport report;
    std::string error;
    ASSERT_TRUE(BuildFleetReport(c.Files, now, report, error)) << error;
    // Only "garbage" is of no format.
    EXPECT_EQ(report.LinesUnderstood, report.Lines - 1);
    const std::string json = FleetReportJson(report);
    EXPECT_EQ(json.substr(0, expected.size()), expected) << json;
    const std::string text = FleetReportText(report);
    EXPECT_NE(text.find("\n  1 with its files, 1 held back by the roll-out, 2 without its files\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  rolled back: 1\n    " + rolledBack + "\n  failing backups: 1\n    " + held + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n" + std::to_string(report.LinesUnderstood) + " of " + std::to_string(report.Lines) +
                        " lines understood\n"),
              std::string::npos)
        << text;
  }
}

// Logs the report cannot use give an error naming the cause, not an empty fleet.
TEST_F(FleetTest, ReportRefusesLogsItCannotReadOrUnderstand) {
  const std::string folder = fixtures::ScratchFolder("fleetreport-bad");
  const std::string visit = "GET /patch/KarvoService/config?id=" + std::string(32, 'a') + "&version=1.0.0.0";
  const std::string whole = GzipMember("10.1.2.3 - - [12/Dec/2026:11:00:00 +0100] \"" + visit + " HTTP/1.1\" 200 5\n");
  const struct {
    const char* Name;
    std::string Content;
    std::string Error;  // what the error says after the file's path; "" for "0 of 2 lines understood: "
  } cases[] = {
      // Python's http.server writes local time without a zone, which says no time for certain.
      {"no line of a format read here",
       "127.0.0.1 - - [12/Dec/2026 11:00:00] \"" + visit + " HTTP/1.1\" 200 -\ngarbage\n", ""},
      {"W3C lines without their #Fields directive",
       "2026-12-12 10:00:00 GET /patch/KarvoService/config id=" + std::string(32, 'a') + " 200\r\ngarbage\r\n", ""},
      {"a gzip rotation cut short", whole.substr(0, whole.size() - 6), ": its compressed data ends early"},
      {"gzip data damaged", whole.substr(0, 10) + std::string(whole.size() - 10, 'x'),
       ": its compressed data is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = folder + "access.log.1.gz";
    ASSERT_TRUE(plat::WriteWholeFile(file, c.Content));
    TFleetReport report;
    std::string error;
    EXPECT_FALSE(BuildFleetReport({file}, plat::Clock().UtcSeconds(), report, error));
    if (c.Error.empty())
      EXPECT_EQ(error.rfind("0 of 2 lines understood: ", 0), 0u) << error;
    else
      EXPECT_EQ(error.rfind("Cannot read the log " + file + c.Error, 0), 0u) << error;
  }
  TFleetReport report;
  std::string error;
  EXPECT_FALSE(BuildFleetReport({folder + "access.log.missing"}, plat::Clock().UtcSeconds(), report, error));
  EXPECT_EQ(error, "Cannot read the log " + folder + "access.log.missing");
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
    if (fixtures::RunUpdateCheck(Folder)) ++staged;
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
