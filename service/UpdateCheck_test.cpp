// The update check against the fixture update server and the stand-in SQL
// Server. This binary has a folder of its own: server.ini is read beside the
// program, and the tests give the check that folder (config, update).
#include "service/UpdateCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "common/Md5.h"
#include "tests/support/FakeClock.h"
#include "update/RolledBack.h"
#include "platform/Clock.h"
#include "update/UpdateManifest.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "service/FleetQuery.h"
#include "tests/support/CheckOutcome.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Listener.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server fixture is not running";
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in fixture is not running";
    Folder = plat::ProgramFolder();
    for (const char* name : {"update", "sdll", "sub", "Installed", "update.cache"}) plat::RemoveTree(Folder + name);
    plat::RemoveFile(Folder + "config");
    Cache = Folder + "update.cache" + D;
    Served = fixtures::UpdateServerRoot() + "updatecheck" + D;
    plat::RemoveTree(Served);
    ASSERT_TRUE(plat::ForceDirectories(Served));
    ASSERT_TRUE(plat::ForceDirectories(fixtures::UpdateServerRoot() + "patch" + D + "KarvoService"));
    fixtures::SetStandInScript("{}");
    WriteServerIni(fixtures::StandInAddress());
    SetTraceLevel(TraceProgress);
    NewTrace();
  }
  // A trace of its own for what follows.
  void NewTrace() {
    if (!TraceFolder.empty()) plat::RemoveTree(TraceFolder);
    TraceFolder = fixtures::ScratchFolder("updatecheck-trace-" + std::to_string(++TraceCount));
    SetTraceFolder(TraceFolder);
  }
  void TearDown() override {
    SetTraceFolder(fixtures::ScratchFolder("updatecheck-trace-done"));
    plat::RemoveTree(TraceFolder);
    for (const char* name : {"update", "sdll", "sub", "Installed", "update.swap", "update.cache"})
      plat::RemoveTree(Folder + name);
    plat::RemoveFile(Folder + "server.ini");
    plat::RemoveFile(Folder + "config");
    plat::RemoveFile(Folder + "update.rolledback");
    plat::RemoveFile(Folder + "update.backoff");
  }

  void WriteServerIni(const std::string& dbServer) {
    std::string ini = "[Server]\r\nDriver=FreeTDS\r\n";
    if (!dbServer.empty()) ini += "server=" + dbServer + "\r\n";
    ini += "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n";
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "server.ini", ini));
  }
  void SetConfig(const std::string& text) {
    ASSERT_TRUE(plat::WriteWholeFile(fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D + "config", text));
  }
  // Serves content and gives its address.
  std::string Serve(const std::string& name, const std::string& content, const std::string& mode = "normal") {
    EXPECT_TRUE(plat::WriteWholeFile(Served + name, content));
    return fixtures::UpdateServerUrl() + "/mode/" + mode + "/updatecheck/" + name;
  }
  // The messages written so far, without their time stamps.
  std::vector<std::string> Trace() const { return fixtures::TraceMessages(TraceFolder); }
  bool Traced(const std::string& prefix) const {
    for (const std::string& line : Trace())
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  static std::string Entry(const std::string& db, const std::string& path, const std::string& version,
                           const std::string& md5, const std::string& url) {
    return db + ";" + path + ";" + version + ";" + md5 + ";" + url + "\r\n";
  }

  // A configuration line that stages nothing: for a newer database than the stand-in's.
  std::string EntryForANewerDatabase() {
    return Entry("9v0v0r00", "sdll\\Later.dll", "1.0.0.0", Md5OfString("later"), Serve("Later.dll", "later"));
  }
  // The update server's answers to the configuration's requests during one check.
  std::vector<std::string> ConfigAnswers(bool& staged) {
    const size_t since = fixtures::UpdateServerLogSize();
    staged = RunCheck();
    return fixtures::UpdateServerAnswers("/patch/KarvoService/config", since);
  }

  // One check of the program folder; what it came to in Outcome.
  bool RunCheck() { return fixtures::RunUpdateCheck(Folder, &Outcome); }

  std::string Folder, Served, TraceFolder, Cache;
  int TraceCount = 0;
  TUpdateCheckOutcome Outcome;
};

using TAnswers = std::vector<std::string>;

TEST_F(UpdateCheckTest, StagesVerifiedNewerFilesWithTheExactTrace) {
  const std::string good = "new plug-in", other = "other file";
  const std::string goodUrl = Serve("New.dll", good), badUrl = Serve("Bad.dll", other);
  const std::string upperMd5 = plat::UpperAscii(Md5OfString(other));
  const std::string missingUrl = fixtures::UpdateServerUrl() + "/updatecheck/Missing.dll";
  SetConfig("KARVO update configuration\r\n\r\n" +
            Entry("4v3v001r00", "sdll\\New.dll", "1.0.0.1", Md5OfString(good), goodUrl) +
            Entry("4v3v001r00", "Bad.dll", "1.0.0.1", upperMd5, badUrl) +
            Entry("1v0v0r00", "sub\\deeper\\Missing.dll", "1.0.0.1", Md5OfString(good), missingUrl) +
            Entry("4v3v001r01", "Later.dll", "1.0.0.1", Md5OfString(good), goodUrl) +
            Entry("4v3v001r00", "Six.dll", "1.0.0.1", Md5OfString(good), goodUrl + ";") + "a;b;c;d\r\n");
  // Left by an earlier check that was not consumed.
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update" + D + "old"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "update" + D + "old" + D + "Old.dll", "old"));

  EXPECT_TRUE(RunCheck());

  const std::string tmp = Folder + "update" + D + "tmp" + D;
  const std::vector<std::string> expected = {
      "Checking updates...",
      "Fetching database version...",
      "Downloading updated file: sdll" + D + "New.dll, Ver.: 1.0.0.1, for DB: 4v3v001r00 from: " + goodUrl,
      "Successfully downloaded: sdll" + D + "New.dll",
      "Staging file for update into: " + Folder + "update" + D + "sdll" + D + "New.dll",
      "Downloading updated file: Bad.dll, Ver.: 1.0.0.1, for DB: 4v3v001r00 from: " + badUrl,
      "Successfully downloaded: Bad.dll",
      "MD5 mismatched, update aborted. Deleting " + tmp + "Bad.dll",
      "Downloading updated file: sub" + D + "deeper" + D +
          "Missing.dll, Ver.: 1.0.0.1, for DB: 1v0v0r00 from: " + missingUrl,
      "Error while downloading file: sub" + D + "deeper" + D + "Missing.dll",
      // Staged, and failed all the same: a file of the offer is missing.
      fixtures::FailedCheckLine(
          Outcome, "1 file(s) could not be downloaded, the first: Error while downloading file: sub" + D + "deeper" +
                       D + "Missing.dll; staged: sdll" + D + "New.dll 1.0.0.1"),
  };
  EXPECT_EQ(Trace(), expected);
  EXPECT_TRUE(Outcome.Staged);
  std::string staged;
  EXPECT_TRUE(plat::ReadWholeFile(Folder + "update" + D + "sdll" + D + "New.dll", staged));
  EXPECT_EQ(staged, good);
  EXPECT_FALSE(plat::DirectoryExists(Folder + "update" + D + "old"));
  EXPECT_FALSE(plat::DirectoryExists(tmp));
  EXPECT_FALSE(plat::FileExists(Folder + "update" + D + "Bad.dll"));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
  // Nothing is installed by the check itself.
  EXPECT_FALSE(plat::FileExists(Folder + "sdll" + D + "New.dll"));
  // The restarter's list: what was verified, with the configuration's version and digest.
  std::vector<TManifestEntry> manifest;
  ASSERT_TRUE(ReadUpdateManifest(Folder + "update" + D, manifest));
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].RelativePath, "sdll\\New.dll");
  EXPECT_EQ(manifest[0].FileVersion, "1.0.0.1");
  EXPECT_EQ(manifest[0].FileMd5, Md5OfString(good));
}

// A check that finds the configuration unchanged asks with the kept copy's
// validators and downloads nothing; one that changed is downloaded in full.
TEST_F(UpdateCheckTest, UnchangedConfigurationIsNotDownloadedAgain) {
  const std::string waiting = EntryForANewerDatabase();
  SetConfig(waiting);
  bool staged = true;
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
  EXPECT_FALSE(staged);
  NewTrace();
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"304"});
  EXPECT_FALSE(staged);
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"Checking updates...", "Fetching database version...", "No updates found"}));
  EXPECT_EQ(plat::ListFolder(Folder + "update", "*").size(), 0u);
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
  EXPECT_EQ(Outcome.Text, "No updates found");

  SetConfig(waiting + Entry("1v0v0r00", "sdll\\Now.dll", "1.0.0.0", Md5OfString("now"), Serve("Now.dll", "now")));
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
  EXPECT_TRUE(staged);
  // The kept copy is the new one, and its entries count as the downloaded ones did.
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"304"});
  EXPECT_TRUE(staged);
  EXPECT_TRUE(plat::FileExists(Folder + "update" + D + "sdll" + D + "Now.dll"));
}

// A kept copy that is damaged, or a cache that cannot be written, costs a
// full download and nothing else; a whole copy is kept again where it can be.
TEST_F(UpdateCheckTest, DamagedOrUnwritableCacheMeansAFullDownload) {
  SetConfig(EntryForANewerDatabase());
  const std::string kept = Cache + "config";
  const std::string damaged = "Update cache file damaged, fetched in full: " + kept;
  const std::string unwritable = "Could not keep an update file in the cache: " + kept;
  auto rewrite = [&](const std::function<void(std::string&)>& change) {
    std::string text;
    ASSERT_TRUE(plat::ReadWholeFile(kept, text));
    change(text);
    ASSERT_TRUE(plat::WriteWholeFile(kept, text));
  };
  struct {
    const char* Name;
    std::function<void()> Damage;
    std::string Traced;
    bool KeptAgain;
  } const cases[] = {
      {"cut short", [&] { rewrite([](std::string& t) { t.resize(t.size() - 3); }); }, damaged, true},
      {"a byte changed", [&] { rewrite([](std::string& t) { t.back() ^= 1; }); }, damaged, true},
      {"its head changed", [&] { rewrite([](std::string& t) { t[t.find("size=") + 5] = 'x'; }); }, damaged, true},
      {"not one of the cache's files", [&] { plat::WriteWholeFile(kept, "<html>"); }, damaged, true},
      {"empty", [&] { plat::WriteWholeFile(kept, ""); }, damaged, true},
      {"a file where the folder belongs",
       [&] {
         plat::RemoveTree(Cache);
         plat::WriteWholeFile(Folder + "update.cache", "not a folder");
       },
       unwritable, false},
  };
  bool staged = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveFile(Folder + "update.cache");
    ASSERT_NE(ConfigAnswers(staged), TAnswers{});  // a whole copy is kept
    ASSERT_TRUE(plat::FileExists(kept));
    c.Damage();
    NewTrace();
    EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
    EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", c.Traced, "Fetching database version...",
                                                 "No updates found"}));
    EXPECT_EQ(ConfigAnswers(staged), TAnswers{c.KeptAgain ? "304" : "200"});
    EXPECT_FALSE(staged);
  }
  plat::RemoveFile(Folder + "update.cache");

  // A link where the folder belongs (where this system shows links) is not
  // the check's own: nothing is kept through it.
  const std::string outside = fixtures::UnixScratchFolder("updatecheck-cache-outside");
  ASSERT_TRUE(fixtures::MakeSymlink(outside, Folder + "update.cache"));
  if (plat::IsLink(Folder + "update.cache")) {
    EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
    EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
    EXPECT_EQ(plat::ListFolder(outside, "*").size(), 0u);
  }
  EXPECT_TRUE(fixtures::RemoveSymlink(Folder + "update.cache"));
  plat::RemoveTree(outside);
}

// A configuration the server no longer has is a failure, and its kept copy
// goes with it: it is never served from the cache again.
TEST_F(UpdateCheckTest, WithdrawnConfigurationFailsAndDropsTheKeptCopy) {
  const std::string config = EntryForANewerDatabase();
  SetConfig(config);
  bool staged = true;
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
  ASSERT_TRUE(plat::FileExists(Cache + "config"));
  plat::RemoveFile(fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D + "config");
  NewTrace();
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"404"});
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{
                "Checking updates...", "Update configuration not downloaded: HTTP status 404", "No updates found",
                fixtures::FailedCheckLine(Outcome, "Update configuration not downloaded: HTTP status 404")}));
  EXPECT_FALSE(plat::FileExists(Cache + "config"));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
  // Back with the same bytes: nothing kept to ask with.
  SetConfig(config);
  EXPECT_EQ(ConfigAnswers(staged), TAnswers{"200"});
}

TEST_F(UpdateCheckTest, NoCheckWhileASwapIsNotFinished) {
  SetConfig(Entry("1v0v0r00", "New.dll", "1.0.0.1", Md5OfString("new"), Serve("New.dll", "new")));
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update.swap"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "update.swap" + D + "journal", "begin 1 2\n"));
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(), std::vector<std::string>{"Update check skipped, an update is not finished"});
  EXPECT_FALSE(plat::DirectoryExists(Folder + "update"));
  plat::RemoveTree(Folder + "update.swap");
  EXPECT_TRUE(RunCheck()) << "checks again once the swap is settled";
}

TEST_F(UpdateCheckTest, ConfigurationNotInTheFormatEndsWithNoUpdatesFound) {
  SetConfig("<html><body>Maintenance</body></html>\r\n");
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "update" + D + "Old.dll", "old"));
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"Checking updates...", "Fetching database version...", "No updates found"}));
  EXPECT_FALSE(plat::FileExists(Folder + "update" + D + "Old.dll"));
  EXPECT_TRUE(plat::DirectoryExists(Folder + "update"));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

// Each failure says why, and nothing that arrived is left as "config", nor
// what an earlier check left there.
TEST_F(UpdateCheckTest, FailedConfigurationDownloadSaysWhyAndLeavesNoConfig) {
  const std::string server = fixtures::UpdateServerUrl();
  const std::string port = std::to_string(fixtures::Port("KARVO_UPDATE_DIR"));
  const std::string path = "/patch/KarvoService/config";
  struct {
    const char* Name;
    std::string Server;  // server.ini [Update] Server
    const char* Config;  // nullptr: the server has no configuration
    std::string Reason;  // the start of the reason
  } const cases[] = {
      {"configuration missing on the server", server, nullptr, "HTTP status 404"},
      {"error status over a configuration", server + "/mode/error503", "1v0v0r00;A.dll;1.0.0.0;x;y\r\n",
       "HTTP status 503"},
      // Zero bytes never count as a completed download.
      {"empty configuration", server, "", "empty, or no size announced"},
      {"no length announced", server + "/mode/chunked", "1v0v0r00;A.dll;1.0.0.0;x;y\r\n",
       "empty, or no size announced"},
      {"connection refused", "http://127.0.0.1:1", nullptr, ""},
      {"address without a scheme", "127.0.0.1:" + port, nullptr,
       "Not a valid http or https address: 127.0.0.1:" + port + path},
      {"address of another scheme", "ftp://127.0.0.1:" + port, nullptr,
       "Not a valid http or https address: ftp://127.0.0.1:" + port + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    plat::RemoveFile(fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D + "config");
    if (c.Config) SetConfig(c.Config);
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + c.Server)));
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "config", "left by an earlier check"));
    ASSERT_TRUE(plat::ForceDirectories(Folder + "update"));
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "update" + D + "Old.dll", "old"));
    NewTrace();
    EXPECT_FALSE(RunCheck());
    const std::vector<std::string> trace = Trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0], "Checking updates...");
    const std::string prefix = "Update configuration not downloaded: " + c.Reason;
    EXPECT_EQ(trace[1].compare(0, prefix.size(), prefix), 0) << trace[1];
    EXPECT_GT(trace[1].size(), std::string("Update configuration not downloaded: ").size());
    EXPECT_EQ(trace[2], "No updates found");
    EXPECT_EQ(trace[3], fixtures::FailedCheckLine(Outcome, trace[1])) << "the check ends naming its failure";
    EXPECT_NE(trace[3].find("check that this machine reaches " + c.Server), std::string::npos) << trace[3];
    EXPECT_FALSE(plat::FileExists(Folder + "config"));
    EXPECT_TRUE(plat::FileExists(Folder + "update" + D + "Old.dll"));  // folders untouched
  }
  // The lines are errors: they show at the error level alone.
  WriteServerIni(fixtures::StandInAddress());
  plat::RemoveFile(fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D + "config");
  NewTrace();
  SetTraceLevel(TraceError);
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "Update configuration not downloaded: HTTP status 404",
                         fixtures::FailedCheckLine(Outcome, "Update configuration not downloaded: HTTP status 404")}));
}

// No built-in address: a service whose server.ini names no update server
// asks nobody, not even the address earlier builds had built in.
TEST_F(UpdateCheckTest, NoUpdateServerConfiguredSendsNoRequest) {
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  if (std::string(KARVO_UPDATE_SERVER) != "") GTEST_SKIP() << "this build names an update server: " KARVO_UPDATE_SERVER;
  EXPECT_EQ(UpdateConfigUrl(), "");
  fixtures::TListener listener(8480);
  ASSERT_TRUE(listener.Listening()) << "127.0.0.1:8480 is taken";
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", "No update server configured", "No updates found",
                                               fixtures::FailedCheckLine(Outcome, "No update server configured")}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listener.Connections(), 0);
}

TEST_F(UpdateCheckTest, NoDatabaseServerConfiguredStopsBeforeReadingTheConfiguration) {
  SetConfig(Entry("1v0v0r00", "A.dll", "1.0.0.0", Md5OfString("a"), Serve("A.dll", "a")));
  WriteServerIni("");
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"Checking updates...", "No updates found",
                                      fixtures::FailedCheckLine(Outcome, "No SQL Server address in server.ini")}));
  EXPECT_TRUE(plat::FileExists(Folder + "config"));
}

TEST_F(UpdateCheckTest, DatabaseGate) {
  const std::string url = Serve("A.dll", "a");
  const std::string md5 = Md5OfString("a");
  SetConfig(Entry("1v0v0r00", "Base.dll", "1.0.0.0", md5, url) + Entry("1v0v0r01", "Above.dll", "1.0.0.0", md5, url) +
            Entry("0v0v0r00", "Zero.dll", "1.0.0.0", md5, url) + Entry("1v0v0", "Short.dll", "1.0.0.0", md5, url));
  struct {
    const char* Name;
    std::string DbServer;
    const char* Script;
    std::vector<std::string> Staged;
  } const cases[] = {
      // Unreachable: the default 1v0v0r00 decides.
      {"database unreachable", "127.0.0.1,1", "{}", {"Base.dll", "Zero.dll"}},
      // No 'ver_instal' row: the empty version passes nothing.
      {"empty database version", fixtures::StandInAddress(), "{\"ustawienia\": {}}", {}},
      {"database 4v3v001r00", fixtures::StandInAddress(), "{}", {"Base.dll", "Above.dll", "Zero.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteServerIni(c.DbServer);
    fixtures::SetStandInScript(c.Script);
    NewTrace();
    EXPECT_EQ(RunCheck(), !c.Staged.empty());
    EXPECT_EQ(Traced("Could not fetch database version: "), c.DbServer == "127.0.0.1,1");
    for (const char* name : {"Base.dll", "Above.dll", "Zero.dll", "Short.dll"}) {
      const bool expected = std::find(c.Staged.begin(), c.Staged.end(), name) != c.Staged.end();
      EXPECT_EQ(plat::FileExists(Folder + "update" + D + name), expected) << name;
    }
  }
}

// A database that cannot be asked: a check that therefore stages nothing
// failed, and its last line says why and what to look at.
TEST_F(UpdateCheckTest, AnUnreadableDatabaseVersionFailsACheckThatStagedNothing) {
  SetConfig(Entry("1v0v0r01", "Above.dll", "1.0.0.0", Md5OfString("a"), Serve("A.dll", "a")));
  WriteServerIni("127.0.0.1,1");
  EXPECT_FALSE(RunCheck());
  const std::vector<std::string> trace = Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "No updates found");
  const std::string reason = Outcome.Text;
  EXPECT_EQ(reason.rfind("The database version could not be read (", 0), 0u) << reason;
  EXPECT_EQ(trace.back(), fixtures::FailedCheckLine(Outcome, reason));
  EXPECT_NE(trace.back().find("check the connection to the SQL Server"), std::string::npos) << trace.back();
}

#ifdef KARVO_PE_FIXTURE
// Installed copies carry the file version 7.65535.0.42.
TEST_F(UpdateCheckTest, VersionGateComparesNumbers) {
  std::string dll;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(KARVO_PE_FIXTURE), dll));
  ASSERT_TRUE(plat::ForceDirectories(Folder + "Installed"));
  const std::string url = Serve("A.dll", "a");
  struct {
    const char* Offered;
    bool Installed;
    bool Newer;
  } const cases[] = {
      {"7.65535.0.42", true, false},                                // equal is not newer
      {"7.65535.0.43", true, true},  {"7.65535.0.9", true, false},  // 9 < 42 as numbers, though "9" > "42" as text
      {"7.65535.1.0", true, true},   {"8.0.0.0", true, true},
      {"7.65535.1", true, false},  // three numbers against an installed version
      {"7.65535.1", false, true},  // anything is newer than a missing file
      {"0.0.0.0", false, true},
  };
  std::string config;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string name = "Installed" + D + "F" + std::to_string(i) + ".dll";
    if (cases[i].Installed) {
      ASSERT_TRUE(plat::WriteWholeFile(Folder + name, dll));
    }
    config += Entry("1v0v0r00", "Installed\\F" + std::to_string(i) + ".dll", cases[i].Offered, Md5OfString("a"), url);
  }
  SetConfig(config);
  EXPECT_TRUE(RunCheck());
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(plat::FileExists(Folder + "update" + D + "Installed" + D + "F" + std::to_string(i) + ".dll"),
              cases[i].Newer)
        << cases[i].Offered << (cases[i].Installed ? " over 7.65535.0.42" : " over nothing");
}
#endif

TEST_F(UpdateCheckTest, PathsLeavingTheProgramFolderAreRefused) {
  const char* const paths[] = {
      "..\\Evil.dll",
      "sdll\\..\\..\\Evil.dll",
      "\\Evil.dll",
      "/tmp/Evil.dll",
      "C:\\Evil.dll",
      "C:Evil.dll",
      "\\\\server\\share\\Evil.dll",
      "sdll\\\\Evil.dll",
      "sdll\\",
      "sub/../../Evil.dll",
      "Evil.dll:stream",
      "",
      ".",
      // The download folder, removed at the end of every check.
      "tmp\\Evil.dll",
      "TMP\\sdll\\Evil.dll",
      "Tmp",
  };
  const std::string url = Serve("Evil.dll", "evil");
  std::string config;
  for (const char* p : paths) config += Entry("1v0v0r00", p, "1.0.0.0", Md5OfString("evil"), url);
  SetConfig(config);
  EXPECT_FALSE(RunCheck());
  std::vector<std::string> expected = {"Checking updates...", "Fetching database version..."};
  for (const char* p : paths) expected.push_back(std::string("Update entry refused, unsafe path: ") + p);
  expected.push_back("No updates found");
  EXPECT_EQ(Trace(), expected);
  std::string requests;
  plat::ReadWholeFile(fixtures::StateFolder("KARVO_UPDATE_DIR") + "requests.log", requests);
  EXPECT_EQ(requests.find("/updatecheck/Evil.dll"), std::string::npos);
  EXPECT_FALSE(plat::FileExists(plat::ExtractFilePath(Folder.substr(0, Folder.size() - 1)) + "Evil.dll"));
  EXPECT_EQ(plat::ListFolder(Folder + "update", "*").size(), 0u);
}

// A path no update may write refuses the whole configuration before anything
// happens for it: no file it offers is downloaded, nothing is staged or
// cleared, nothing installed changes, and the database is not asked.
TEST_F(UpdateCheckTest, ConfigurationNamingAReservedPathIsRefusedWhole) {
  const std::string content = "offered beside a reserved path", md5 = Md5OfString(content);
  const std::string url = Serve("Reserved.dll", content);
  // Left by an earlier check: a refused configuration does not even clear it.
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update" + D + "old"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "update" + D + "old" + D + "Old.dll", "old"));
  std::string ini;
  ASSERT_TRUE(plat::ReadWholeFile(Folder + "server.ini", ini));
  for (const std::string reserved : {"server.ini", "Update\\sdll\\KARVOBackup.dll", "sdll\\nul.dll",
                                     "KARVOServiceRestarter.previous.exe", "Logs/Service/status.ini"}) {
    SCOPED_TRACE(reserved);
    NewTrace();
    SetConfig(Entry("1v0v0r00", "sdll\\Reserved.dll", "1.0.0.1", md5, url) +
              Entry("1v0v0r00", reserved, "1.0.0.1", md5, url));
    EXPECT_FALSE(RunCheck());
    const std::string refusal = "Update configuration refused, reserved path: " + reserved;
    EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", refusal, "No updates found",
                                                 fixtures::FailedCheckLine(Outcome, refusal)}));
  }
  std::string requests, after;
  plat::ReadWholeFile(fixtures::StateFolder("KARVO_UPDATE_DIR") + "requests.log", requests);
  EXPECT_EQ(requests.find("/updatecheck/Reserved.dll"), std::string::npos);
  EXPECT_EQ(plat::ListFolder(Folder + "update", "*").size(), 1u) << "only the earlier check's folder";
  EXPECT_TRUE(plat::FileExists(Folder + "update" + D + "old" + D + "Old.dll"));
  EXPECT_FALSE(plat::DirectoryExists(Folder + "sdll"));
  EXPECT_FALSE(plat::FileExists(Folder + "KARVOServiceRestarter.previous.exe"));
  EXPECT_FALSE(plat::FileExists(Folder + "Logs" + D + "Service" + D + "status.ini"));
  ASSERT_TRUE(plat::ReadWholeFile(Folder + "server.ini", after));
  EXPECT_EQ(after, ini);
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

// The downloads of one check go over one connection where the server keeps it
// open: each file after the first costs no new connection.
TEST_F(UpdateCheckTest, FilesOfOneCheckShareAConnection) {
  std::string config;
  for (const char* name : {"Alive1.dll", "Alive2.dll", "Alive3.dll"})
    config += Entry("1v0v0r00", std::string("sdll\\") + name, "1.0.0.0", Md5OfString(name), Serve(name, name));
  SetConfig(config);
  const std::string connections = fixtures::StateFolder("KARVO_UPDATE_DIR") + "connections.log";
  std::string log;
  plat::ReadWholeFile(connections, log);
  const size_t before = log.size();
  EXPECT_TRUE(RunCheck());
  plat::ReadWholeFile(connections, log);
  std::vector<std::string> ports;
  for (size_t at = log.find("/updatecheck/Alive", before); at != std::string::npos;
       at = log.find("/updatecheck/Alive", at + 1)) {
    const size_t line = log.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
    ports.push_back(log.substr(line, log.find(' ', line) - line));
  }
  ASSERT_EQ(ports.size(), 3u) << log;
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(UpdateCheckTest, SecondEntryForTheSamePathKeepsTheFirstStagedCopy) {
  const std::string url = Serve("Twice.dll", "twice");
  SetConfig(Entry("1v0v0r00", "sdll\\Twice.dll", "1.0.0.0", Md5OfString("twice"), url) +
            Entry("1v0v0r00", "sdll\\Twice.dll", "1.0.0.1", Md5OfString("twice"), url));
  EXPECT_TRUE(RunCheck());
  std::string staged;
  EXPECT_TRUE(plat::ReadWholeFile(Folder + "update" + D + "sdll" + D + "Twice.dll", staged));
  EXPECT_EQ(staged, "twice");
  EXPECT_TRUE(Traced("Could not move "));
  EXPECT_FALSE(Traced("No updates found"));
}

// Two spellings of one name: one file where the file system ignores case.
TEST_F(UpdateCheckTest, NamesDifferingInCaseAreOneFileWhereTheFileSystemSaysSo) {
  const std::string first = Serve("Dup1.dll", "first"), second = Serve("Dup2.dll", "second");
  SetConfig(Entry("1v0v0r00", "sdll\\Dup.dll", "1.0.0.0", Md5OfString("first"), first) +
            Entry("1v0v0r00", "sdll\\dup.dll", "1.0.0.0", Md5OfString("second"), second));
  EXPECT_TRUE(RunCheck());
  const bool oneFile = plat::PathCompareKey("Dup.dll") == plat::PathCompareKey("dup.dll");
  std::string staged;
  EXPECT_TRUE(plat::ReadWholeFile(Folder + "update" + D + "sdll" + D + "Dup.dll", staged));
  EXPECT_EQ(staged, "first");
  EXPECT_EQ(Traced("Could not move "), oneFile);
  if (!oneFile) {
    EXPECT_TRUE(plat::ReadWholeFile(Folder + "update" + D + "sdll" + D + "dup.dll", staged));
    EXPECT_EQ(staged, "second");
  }
}

// Whatever the version resource says (or lacks), a file that already is the
// offered one is never downloaded again: no update loop.
TEST_F(UpdateCheckTest, InstalledFileWithTheOfferedDigestIsNotDownloadedAgain) {
  const std::string content = "a plug-in without a version resource";
  const std::string url = Serve("Plain.dll", content);
  ASSERT_TRUE(plat::ForceDirectories(Folder + "sdll"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "Plain.dll", content));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "Old.dll", "an older copy"));
  SetConfig(Entry("1v0v0r00", "sdll\\Plain.dll", "1.0.0.2", Md5OfString(content), url) +
            Entry("1v0v0r00", "sdll\\Old.dll", "1.0.0.2", Md5OfString(content), url));
  EXPECT_TRUE(RunCheck());
  EXPECT_FALSE(Traced("Downloading updated file: sdll" + D + "Plain.dll"));
  EXPECT_TRUE(Traced("Staging file for update into: " + Folder + "update" + D + "sdll" + D + "Old.dll"));
  EXPECT_FALSE(plat::FileExists(Folder + "update" + D + "sdll" + D + "Plain.dll"));
}

// A configuration far larger than any real one (sparse on the server's
// disk): the transfer stops at 1 MiB and the check goes on as after nothing.
TEST_F(UpdateCheckTest, ConfigurationLargerThanOneMiBIsRefused) {
  const std::string configPath = fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D + "config";
  SetConfig("");
  std::filesystem::resize_file(plat::ToPath(configPath), 300ull * 1024 * 1024);
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "Checking updates...", "Update configuration refused, larger than 1 MiB", "No updates found",
                         fixtures::FailedCheckLine(Outcome, "Update configuration refused, larger than 1 MiB")}));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
  plat::RemoveFile(configPath);
}

// How often the update server has been asked for target so far (with any query).
int Requests(const std::string& target) {
  std::string log;
  plat::ReadWholeFile(fixtures::StateFolder("KARVO_UPDATE_DIR") + "requests.log", log);
  int count = 0;
  for (size_t at = log.find("GET " + target); at != std::string::npos; at = log.find("GET " + target, at + 1)) {
    const char next = log[at + 4 + target.size()];
    if (next == ' ' || next == '?') ++count;
  }
  return count;
}

// A configuration that comes one byte at a time, never slow enough for the
// read time-out, ends at its deadline of 60 s (on the fake clock here).
TEST_F(UpdateCheckTest, TricklingConfigurationEndsAtItsDeadline) {
  SetConfig(Entry("1v0v0r00", "A.dll", "1.0.0.0", Md5OfString("a"), Serve("A.dll", "a")));  // 20 s at its pace
  const std::string target = "/mode/trickle200/patch/KarvoService/config";
  ASSERT_TRUE(plat::WriteWholeFile(
      Folder + "server.ini",
      fixtures::ServerIniText(fixtures::StandInAddress(),
                              "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "/mode/trickle200\r\n")));
  const int before = Requests(target);
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
  plat::TClockOverride useClock(clock);
  std::thread mover([&] {
    while (Requests(target) == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock.Advance(59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // not over yet
    clock.Advance(1000);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunCheck());
  const auto took = std::chrono::steady_clock::now() - started;
  mover.join();
  EXPECT_GT(took, std::chrono::milliseconds(1800));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(
      Trace(),
      (std::vector<std::string>{
          "Checking updates...", "Update configuration not downloaded: not complete within 60 seconds",
          "No updates found",
          fixtures::FailedCheckLine(Outcome, "Update configuration not downloaded: not complete within 60 seconds")}));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

// A redirect whose own body never ends is given up after 64 KiB.
TEST_F(UpdateCheckTest, EndlessRedirectBodyEndsTheDownload) {
  SetConfig(Entry("1v0v0r00", "A.dll", "1.0.0.0", Md5OfString("a"), Serve("A.dll", "a")));
  const std::string server = fixtures::UpdateServerUrl() + "/mode/endlessredirect";
  ASSERT_TRUE(plat::WriteWholeFile(
      Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + server)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunCheck());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const std::string failure = "Update configuration not downloaded: Redirect body larger than 64 KiB: " + server +
                              "/patch/KarvoService/config" + FleetQuery(Folder);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", failure, "No updates found",
                                               fixtures::FailedCheckLine(Outcome, failure)}));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

// server.ini's limits of one download; each failure names its limit.
TEST_F(UpdateCheckTest, FileDownloadsStopAtTheirSizeLimitAndDeadline) {
  std::string big(3 * 1024 * 1024 + 5, 'b');
  const std::string bigUrl = Serve("Big.dll", big);
  const std::string slowUrl = Serve("Slow.dll", std::string(200 * 1024, 's'), "slow");
  ASSERT_TRUE(plat::WriteWholeFile(
      Folder + "server.ini",
      fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() +
                                                              "\r\nMaxFileMiB=2\r\nDownloadMinutes=1\r\n")));
  SetConfig(Entry("1v0v0r00", "Big.dll", "1.0.0.0", Md5OfString(big), bigUrl) +
            Entry("1v0v0r00", "Slow.dll", "1.0.0.0", Md5OfString(std::string(200 * 1024, 's')), slowUrl));
  // A minute of fake time passes while the slow download runs.
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(0));
  plat::TClockOverride useClock(clock);
  std::thread mover([&] {
    while (!Traced("Downloading updated file: Slow.dll")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.Advance(60000);
  });
  EXPECT_FALSE(RunCheck());
  mover.join();
  EXPECT_TRUE(Traced("Error while downloading file: Big.dll, larger than 2 MiB"));
  EXPECT_TRUE(Traced("Error while downloading file: Slow.dll, not complete within 1 minutes"));
  EXPECT_EQ(plat::ListFolder(Folder + "update", "*").size(), 0u);
  // The outcome names the first failure and the setting behind it.
  const std::string line = fixtures::FailedCheckLine(
      Outcome,
      "2 file(s) could not be downloaded, the first: Error while downloading file: Big.dll, larger than 2 MiB");
  EXPECT_NE(line.find("raise server.ini [Update] MaxFileMiB"), std::string::npos) << line;
  EXPECT_EQ(Trace().back(), line);
}

// A stop while a check downloads: the download ends at once and the check
// stages nothing; later checks of that run do not start, those of a new run do.
TEST_F(UpdateCheckTest, CancelEndsTheRunningDownloadAndTheCheck) {
  const std::string slowUrl = Serve("Slow.dll", std::string(400 * 1024, 's'), "slow");  // 20 s at its pace
  const std::string fastUrl = Serve("Fast.dll", "fast");
  SetConfig(Entry("1v0v0r00", "Slow.dll", "1.0.0.0", Md5OfString(std::string(400 * 1024, 's')), slowUrl) +
            Entry("1v0v0r00", "Fast.dll", "1.0.0.0", Md5OfString("fast"), fastUrl));
  TUpdateCheck check(Folder, plat::Clock());
  std::thread canceller([&] {
    while (!Traced("Downloading updated file: Slow.dll")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    check.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(check.CheckForUpdates());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(Traced("Update check cancelled, the service is stopping"));
  EXPECT_FALSE(Traced("Downloading updated file: Fast.dll"));
  EXPECT_FALSE(plat::FileExists(Folder + "update" + D + "Fast.dll"));
  NewTrace();
  EXPECT_FALSE(check.CheckForUpdates());
  SetConfig(Entry("1v0v0r00", "Fast.dll", "1.0.0.0", Md5OfString("fast"), fastUrl));
  EXPECT_TRUE(RunCheck());
  EXPECT_TRUE(plat::FileExists(Folder + "update" + D + "Fast.dll"));
}

// A stop while the database does not answer the version query: the query is
// cancelled on the server and the check returns at once, leaving the staging
// folder as it was.
TEST_F(UpdateCheckTest, CancelEndsAnUnansweredVersionQueryAndTheCheck) {
  SetConfig(Entry("1v0v0r00", "A.dll", "1.0.0.0", Md5OfString("a"), Serve("A.dll", "a")));
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update"));
  ASSERT_TRUE(plat::WriteWholeFile(Folder + "update" + D + "Old.dll", "old"));
  fixtures::SetStandInScript(R"({"version_hang": true})");
  TUpdateCheck check(Folder, plat::Clock());
  std::thread canceller([&] {
    // The query is on the wire once the stand-in has recorded it.
    for (int i = 0; i < 500 && fixtures::StandInRecord().find("ustawienia") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    check.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(check.CheckForUpdates());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the query's 30 s ran out";
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", "Fetching database version...",
                                               "Could not fetch database version: Operation was cancelled",
                                               "Update check cancelled, the service is stopping"}));
  EXPECT_NE(fixtures::StandInRecord().find("\"attention\""), std::string::npos) << "the server was told to stop";
  EXPECT_TRUE(plat::FileExists(Folder + "update" + D + "Old.dll"));
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

TEST_F(UpdateCheckTest, RolledBackOfferIsSkippedButAnotherVersionIsTried) {
  plat::RemoveFile(Folder + "update.rolledback");
  const std::string url = Serve("Bad.dll", "bad");
  ASSERT_TRUE(RecordRolledBack(Folder, "sdll\\Bad.dll", "2.0.0.0", Md5OfString("bad")));
  const std::string bad = Entry("1v0v0r00", "sdll\\Bad.dll", "2.0.0.0", Md5OfString("bad"), url);
  SetConfig(bad + bad);
  EXPECT_FALSE(RunCheck());
  std::vector<std::string> expected = {"Checking updates...", "Fetching database version...",
                                       "Update entry skipped, rolled back before: sdll\\Bad.dll, Ver.: 2.0.0.0",
                                       "No updates found"};
  EXPECT_EQ(Trace(), expected) << "written once per check";
  NewTrace();
  SetConfig(Entry("1v0v0r00", "sdll\\Bad.dll", "2.0.0.1", Md5OfString("bad"), url));
  EXPECT_TRUE(RunCheck()) << "another version is tried";
  EXPECT_FALSE(Traced("Update entry skipped"));
  plat::RemoveFile(Folder + "update.rolledback");
}

// An offer the restarter could not install is not downloaded again before the
// next try it recorded; at that time it is, and a file of another offer is
// never held back.
TEST_F(UpdateCheckTest, BackedOffOfferWaitsForItsNextTry) {
  const std::string url = Serve("Held.dll", "held"), otherUrl = Serve("Other.dll", "other");
  SetConfig(Entry("1v0v0r00", "sdll\\Held.dll", "2.0.0.0", Md5OfString("held"), url) +
            Entry("1v0v0r00", "sdll\\Other.dll", "1.0.0.1", Md5OfString("other"), otherUrl));
  TUpdateBackOff backOff;
  backOff.Offer = {{"sdll\\Held.dll", "2.0.0.0", Md5OfString("held")}};
  backOff.Failures = 1;
  backOff.WaitSeconds = 60;
  backOff.NextTry = plat::Clock().UtcSeconds() + 60;
  ASSERT_TRUE(WriteUpdateBackOff(Folder, backOff));
  EXPECT_TRUE(RunCheck());
  EXPECT_TRUE(Traced("Update entry deferred until " + plat::FormatUtc(backOff.NextTry) +
                     ", its update could not be installed: sdll\\Held.dll, Ver.: 2.0.0.0"));
  EXPECT_FALSE(Traced("Downloading updated file: sdll" + D + "Held.dll"));
  EXPECT_TRUE(Traced("Downloading updated file: sdll" + D + "Other.dll"));
  std::vector<TManifestEntry> manifest;
  ASSERT_TRUE(ReadUpdateManifest(Folder + "update" + D, manifest));
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].RelativePath, "sdll\\Other.dll");

  NewTrace();
  backOff.NextTry = plat::Clock().UtcSeconds();
  ASSERT_TRUE(WriteUpdateBackOff(Folder, backOff));
  EXPECT_TRUE(RunCheck());
  EXPECT_TRUE(Traced("Downloading updated file: sdll" + D + "Held.dll")) << "its next try has come";
  EXPECT_FALSE(Traced("Update entry deferred"));
}

TEST_F(UpdateCheckTest, LinkInTheStagingFolderDoesNotLeadTheCleanUpOutside) {
  const std::string outside = fixtures::UnixScratchFolder("updatecheck-outside");
  ASSERT_TRUE(plat::WriteWholeFile(outside + "precious", "p"));
  ASSERT_TRUE(plat::ForceDirectories(Folder + "update"));
  ASSERT_TRUE(fixtures::MakeSymlink(outside, Folder + "update" + D + "tmp"));
  SetConfig(Entry("1v0v0r00", "Later.dll", "1.0.0.0", Md5OfString("later"), Serve("Later.dll", "later")));
  // Either the link went with the clearing and the file is staged, or it
  // stayed (Wine) and nothing is downloaded through it.
  const bool staged = RunCheck();
  EXPECT_NE(staged, Traced("Update folder refused, it could not be cleared: "));
  EXPECT_TRUE(Traced("Fetching database version...")) << "the check cleared the staging folder";
  EXPECT_TRUE(plat::FileExists(outside + "precious"));
  EXPECT_EQ(plat::ListFolder(outside, "*").size(), 1u) << "nothing outside changes";
  // Where the check could not remove the link (Wine), it would stay for the next tests.
  EXPECT_TRUE(fixtures::RemoveSymlink(Folder + "update" + D + "tmp"));
  plat::RemoveTree(outside);
}

}  // namespace
