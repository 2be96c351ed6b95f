/*
 * Tests the publish tool against a scratch release folder holding two copies of a DLL with a
 * version resource, checking what lands in the output folder. Each test builds options from
 * PublishTest::Options and calls Publish, then reads back the configuration, the served files
 * below files/<md5>/, the kept releases/<serial> copies and the report. Many tests pin time with a
 * fake clock so that default serials, expiries and roll-out starts come out as exact strings. The
 * derived fixtures add a helper that republishes a changing text file, and helpers that run the
 * root, keys and timestamp ceremonies beside the configuration.
 */
#include "tools/Publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "common/Md5.h"
#include "update/ReleaseLine.h"
#include "platform/Crypto.h"
#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "update/TrustFiles.h"
#include "tests/support/Fixtures.h"
#include "tools/Ceremony.h"

namespace {

// Shared fixture: every test starts from a release of the service executable and
// sdll\KARVOBackup.dll, both the same DLL bytes and so the same digest and version. TearDown
// removes the whole scratch tree.
class PublishTest : public ::testing::Test {
 protected:
  std::string Root = fixtures::ScratchFolder("publish");
  std::string Release = Root + "release";
  std::string Out = Root + "out";
  std::string Dll;

  void SetUp() override {
    // The DLL must carry a version resource, or every publish below would refuse it as
    // unversioned; an ASSERT here stops the test before it runs.
    ASSERT_TRUE(plat::ReadWholeFile(PE_FIXTURE_DLL, Dll)) << "the version resource fixture is built with mingw";
    plat::ForceDirectories(Release + "/sdll");
    plat::WriteWholeFile(Release + "/sdll/KARVOBackup.dll", Dll);
    plat::WriteWholeFile(Release + "/KARVOService.exe", Dll);
  }
  void TearDown() override { plat::RemoveTree(Root); }
  // Reads the live configuration as the service would fetch it, so tests can compare it before and
  // after a publish that must be refused.
  std::string Config() {
    std::string config;
    plat::ReadWholeFile(Out + "/patch/KarvoService/config", config);
    return config;
  }
  // The smallest set of options a publish accepts: unsigned, no roll-out, no withdrawals, serial
  // taken from the clock. Tests copy it and change one field.
  TPublishOptions Options() {
    TPublishOptions o;
    o.ReleaseFolder = Release;
    o.BaseUrl = "http://127.0.0.1:8480/";
    o.RequiredDbVersion = "4v3v001r00";
    o.OutputFolder = Out;
    return o;
  }
};

TEST_F(PublishTest, WritesConfigurationLinesAndFilesAtTheirUrls) {
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1797070830));  // 2026-12-12 10:20:30 UTC
  plat::TClockOverride useClock(clock);
  std::vector<TUpdateEntry> files;
  std::string error;
  ASSERT_TRUE(Publish(Options(), files, error)) << error;
  std::string md5 = Md5OfString(Dll);
  // One line per file, sorted by relative path, after the release line. The serial is the fake
  // clock's time as yyyymmddhhmmss and the expiry is 30 days later, the ExpiresDays default. The
  // trailing slash of BaseUrl is not doubled, and the path field uses "\" while the URL uses "/".
  std::string expected =
      "#release;20261212102030;2027-01-11T10:20:30Z;KarvoService\r\n"
      "4v3v001r00;KARVOService.exe;7.65535.0.42;" +
      md5 + ";http://127.0.0.1:8480/files/" + md5 + "/KARVOService.exe\r\n" +
      "4v3v001r00;sdll\\KARVOBackup.dll;7.65535.0.42;" + md5 + ";http://127.0.0.1:8480/files/" + md5 +
      "/sdll/KARVOBackup.dll\r\n";
  std::string config;
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/patch/KarvoService/config", config));
  EXPECT_EQ(config, expected);
  std::string served;
  // The file is served at its content address, so the bytes there equal the release folder's copy.
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/files/" + md5 + "/sdll/KARVOBackup.dll", served));
  EXPECT_EQ(served, Dll);
}

TEST_F(PublishTest, UnversionedFileIsRefusedUnlessAVersionIsStated) {
  plat::WriteWholeFile(Release + "/read me.txt", "text");
  std::vector<TUpdateEntry> files;
  std::string error;
  EXPECT_FALSE(Publish(Options(), files, error));
  EXPECT_NE(error.find("read me.txt"), std::string::npos) << error;
  // The refusal comes before any write, so the output folder is never even created.
  EXPECT_FALSE(plat::DirectoryExists(Out)) << "a refused release writes nothing";

  TPublishOptions o = Options();
  o.UnversionedVersion = "1.2";
  // "1.2" has two numbers; a stated version must have all four parts that a version resource has.
  EXPECT_FALSE(Publish(o, files, error)) << "a stated version must be four numbers";
  o.UnversionedVersion = "1.0.0.3";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  std::string config;
  plat::ReadWholeFile(Out + "/patch/KarvoService/config", config);
  // The space stays in the path field but is escaped as %20 in the URL, and the stated version
  // stands in for the missing resource.
  EXPECT_NE(config.find("4v3v001r00;read me.txt;1.0.0.3;" + Md5OfString("text") + ";http://127.0.0.1:8480/files/" +
                        Md5OfString("text") + "/read%20me.txt\r\n"),
            std::string::npos)
      << config;
}

TEST_F(PublishTest, OptionsNotOfTheirFormAreRefused) {
  struct {
    const char* Field;
    // A pointer to a string member lets one loop set whichever field a case names on a fresh copy
    // of the options.
    std::string TPublishOptions::*Member;
    const char* Value;
  } const cases[] = {
      {"db version", &TPublishOptions::RequiredDbVersion, "4v3v001r00;x"},
      {"db version", &TPublishOptions::RequiredDbVersion, "4.3.1.0"},
      {"db version", &TPublishOptions::RequiredDbVersion, "4v3v1"},
      {"db version", &TPublishOptions::RequiredDbVersion, " 4v3v001r00"},
      {"db version", &TPublishOptions::RequiredDbVersion, ""},
      {"base url", &TPublishOptions::BaseUrl, "ftp://127.0.0.1"},
      {"base url", &TPublishOptions::BaseUrl, "127.0.0.1:8480"},
      {"base url", &TPublishOptions::BaseUrl, "http://"},
      {"base url", &TPublishOptions::BaseUrl, "http://updates.lan/a b"},
      {"base url", &TPublishOptions::BaseUrl, "https://updates.lan/x;y"},
      {"base url", &TPublishOptions::BaseUrl, "http://updates.lan/?q="},
      {"serial", &TPublishOptions::Serial, "12a"},
      {"serial", &TPublishOptions::Serial, "-5"},
  };
  std::vector<TUpdateEntry> files;
  std::string error;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Field) + ": " + c.Value);
    TPublishOptions o = Options();
    o.*c.Member = c.Value;
    EXPECT_FALSE(Publish(o, files, error));
    // Each refusal must quote the offending value, so a person can see which option is wrong.
    EXPECT_NE(error.find(c.Value), std::string::npos) << error;
  }
  TPublishOptions o = Options();
  // An expiry of zero days would make the release line expire at once, and it is refused.
  o.ExpiresDays = 0;
  EXPECT_FALSE(Publish(o, files, error));
  // A ';' in a file name would split its configuration line into extra fields, so such a file
  // stops the publish. Since Out was never created by any refused case, the check below also
  // covers every case above.
  plat::WriteWholeFile(Release + "/a;b.dll", Dll);
  EXPECT_FALSE(Publish(Options(), files, error));
  EXPECT_FALSE(plat::DirectoryExists(Out));
}

TEST_F(PublishTest, SerialMustGrowAndNotRunAheadOfTheClock) {
  std::vector<TUpdateEntry> files;
  std::string error;
  TPublishOptions o = Options();
  o.Serial = "99";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  // Serials compare as numbers: "7" sorts after "99" as text, and "098" is 98, yet both are
  // refused because they are not above 99.
  for (const char* serial : {"99", "098", "7"}) {
    o.Serial = serial;
    EXPECT_FALSE(Publish(o, files, error)) << serial;
    EXPECT_NE(error.find("does not grow"), std::string::npos) << error;
  }
  // The refused publishes left release 99 live.
  TReleaseLine release;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  EXPECT_EQ(release.Serial, "99");
  // 100 is above 99 as a number though below it as text.
  o.Serial = "100";
  EXPECT_TRUE(Publish(o, files, error)) << error;
  // A year ahead: services would refuse it, and it would hold back every release after it.
  o.Serial = ReleaseSerialAt(plat::Clock().UtcSeconds() + 365 * 24 * 3600);
  EXPECT_FALSE(Publish(o, files, error));
  EXPECT_NE(error.find("from the future"), std::string::npos) << error;
  // With Serial empty the default is the clock's time, which is far above the live serial 100.
  o.Serial.clear();  // the time, far above
  EXPECT_TRUE(Publish(o, files, error)) << error;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  // Fourteen digits, yyyymmddhhmmss, the form a default serial takes.
  EXPECT_EQ(release.Serial.size(), 14u);
  EXPECT_EQ(release.Product, "KarvoService");
  // 29 days rather than 30 leaves slack for the time between the publish and this check.
  EXPECT_GT(release.Expires, plat::Clock().UtcSeconds() + 29 * 24 * 3600);
}

TEST_F(PublishTest, SignsTheConfigurationAsTheOpensslToolChecks) {
  const std::string keys = std::string(KARVO_SOURCE_DIR) + "/tests/keys/";
  const std::string configFolder = Out + "/patch/KarvoService/";
  TPublishOptions o = Options();
  o.SignKeyFile = keys + "update_test_key.pem";
  std::vector<TUpdateEntry> files;
  std::string error;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  // openssl dgst -verify exits with 0 only when the signature matches, so this shows config.sig is
  // a plain SHA-256 RSA signature any standard tool accepts.
  EXPECT_EQ(plat::RunAndWait(
                KARVO_OPENSSL_TOOL,
                {"dgst", "-sha256", "-verify", keys + "update_test_pub.pem", "-signature", "config.sig", "config"},
                configFolder),
            0);

  // A key that cannot sign stops the publish before anything changes.
  plat::RemoveTree(Out);
  // A public key file cannot sign and a missing file cannot be read; either way the error names
  // the file.
  for (const std::string& bad : {keys + "update_test_pub.pem", keys + "missing.pem"}) {
    o.SignKeyFile = bad;
    EXPECT_FALSE(Publish(o, files, error));
    EXPECT_NE(error.find(bad), std::string::npos) << error;
    EXPECT_FALSE(plat::DirectoryExists(Out));
  }

  // Published again without a key: refused unless said so, as the service
  // would take an unsigned tree only when built without a key; then the old
  // signature goes with the old configuration.
  o.SignKeyFile = keys + "update_test_key.pem";
  // The output folder is empty again, so serial 1 grows.
  o.Serial = "1";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string signedConfig = Config();
  // The added DLL gives the next configuration different file lines too, so the inequality check
  // below does not rest on the release line alone.
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/Added.dll", Dll));
  o.SignKeyFile.clear();
  o.Serial = "2";
  // Without Unsigned, replacing a signed configuration by an unsigned one is refused, and the
  // error points to the command line's --unsigned option.
  EXPECT_FALSE(Publish(o, files, error));
  EXPECT_NE(error.find("--unsigned"), std::string::npos) << error;
  EXPECT_EQ(Config(), signedConfig);
  EXPECT_TRUE(plat::FileExists(configFolder + "config.sig"));
  o.Unsigned = true;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  EXPECT_NE(Config(), signedConfig);
  // The stale signature is removed together with the configuration it signed, so no config.sig is
  // left that fails to match.
  EXPECT_FALSE(plat::FileExists(configFolder + "config.sig"));
}

// A file at a path no update may write, or at one the service cannot take,
// and a link (to a file or a folder) stop the publish before anything is written.
TEST_F(PublishTest, ReservedPathsAndLinksInTheReleaseFolderAreRefused) {
  // The update folder must exist before a file can be written below it in the loop.
  ASSERT_TRUE(plat::ForceDirectories(Release + "/update"));
  struct {
    const char* Path;
    const char* Error;
  } const refused[] = {
      {"server.ini", "reserved path in the release folder: server.ini (the installation's settings)"},
      {"update/KARVOService.exe",
       "reserved path in the release folder: update/KARVOService.exe (a folder of the update road)"},
      {"sdll/nul.dll", "reserved path in the release folder: sdll/nul.dll (a device name)"},
      {"root.1.sig", "reserved path in the release folder: root.1.sig (a trust file of the update server)"},
      {"sdll/x:y.dll", "File name unusable in the configuration: sdll/x:y.dll"},
  };
  std::vector<TUpdateEntry> files;
  std::string error;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Path);
    // Each bad file is written, tried and removed in turn, so every case meets only its own file
    // and the error must match in full.
    ASSERT_TRUE(plat::WriteWholeFile(Release + "/" + c.Path, Dll));
    EXPECT_FALSE(Publish(Options(), files, error));
    EXPECT_EQ(error, c.Error);
    EXPECT_FALSE(plat::DirectoryExists(Out));
    ASSERT_TRUE(plat::RemoveFile(Release + "/" + c.Path));
  }

  // The link targets live outside the release folder, one as a file and one as a whole folder, and
  // either is refused by the link's relative path.
  const std::string elsewhere = fixtures::ScratchFolder("publish-elsewhere");
  ASSERT_TRUE(plat::WriteWholeFile(elsewhere + "Other.dll", Dll));
  struct {
    std::string Target;
    const char* Link;
  } const links[] = {{elsewhere + "Other.dll", "sdll/Other.dll"}, {elsewhere, "plugins"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.Link);
    ASSERT_TRUE(fixtures::MakeSymlink(l.Target, Release + "/" + l.Link));
    EXPECT_FALSE(Publish(Options(), files, error));
    EXPECT_EQ(error, std::string("link in the release folder: ") + l.Link);
    EXPECT_FALSE(plat::DirectoryExists(Out));
    ASSERT_TRUE(fixtures::RemoveSymlink(Release + "/" + l.Link));
  }
  plat::RemoveTree(elsewhere);
  // With every bad entry gone the same release publishes again.
  EXPECT_TRUE(Publish(Options(), files, error)) << error;
}

// A release of one text file besides the two DLLs; unversioned files get 1.0.0.1.
class PublishedTreeTest : public PublishTest {
 protected:
  // Writes a.txt with the given text and publishes it with a stated version and the fixture's
  // Keep. It EXPECTs success, so a failure prints the error, and also returns the result for an
  // ASSERT.
  bool PublishText(const std::string& serial, const std::string& text, TPublishReport* report = nullptr,
                   bool dryRun = false) {
    plat::WriteWholeFile(Release + "/a.txt", text);
    TPublishOptions o = Options();
    o.UnversionedVersion = "1.0.0.1";
    o.Serial = serial;
    o.DryRun = dryRun;
    o.Keep = Keep;
    std::vector<TUpdateEntry> files;
    std::string error;
    const bool done = Publish(o, files, error, report);
    EXPECT_TRUE(done) << error;
    return done;
  }
  // Tests a path relative to the output folder, as a download of its URL would find it.
  bool Served(const std::string& path) { return plat::FileExists(Out + "/" + path); }
  // Tests set this before publishing to change how many releases keep their files.
  int32_t Keep = 3;
};

TEST_F(PublishedTreeTest, KeepsTheFilesOfTheLastReleasesAndRemovesTheRest) {
  // A tree published in place before, with a file no configuration names.
  ASSERT_TRUE(plat::ForceDirectories(Out + "/patch/KarvoService"));
  // An older layout: files sit at files/<relative path> without a digest folder, and the
  // configuration's URL names that place.
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/patch/KarvoService/config",
                                   "#release;1;2030-01-01T00:00:00Z;KarvoService\r\n"
                                   "4v3v001r00;sdll\\Old.dll;1.0.0.0;" +
                                       Md5OfString("old") + ";http://127.0.0.1:8480/files/sdll/Old.dll\r\n"));
  ASSERT_TRUE(plat::ForceDirectories(Out + "/files/sdll"));
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/files/sdll/Old.dll", "old"));
  // No configuration names stray.txt, so the first publish removes it.
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/files/stray.txt", "stray"));
  const std::string dll = Md5OfString(Dll);
  // The content address of a.txt with the given text, "files/" followed by the MD5 and the name.
  auto text = [](const char* t) { return "files/" + Md5OfString(t) + "/a.txt"; };

  // The old live configuration becomes kept release 1 beside the new release 2, so its files stay
  // for services still downloading it.
  ASSERT_TRUE(PublishText("2", "two"));
  EXPECT_TRUE(Served("files/sdll/Old.dll")) << "the live release keeps its files while it is downloaded";
  EXPECT_FALSE(Served("files/stray.txt"));
  EXPECT_TRUE(Served(text("two")));
  EXPECT_TRUE(Served("files/" + dll + "/sdll/KARVOBackup.dll"));
  EXPECT_TRUE(Served("releases/1") && Served("releases/2"));

  // With Keep 3, releases 2, 3 and 4 stay after the third publish; release 1 and the only file it
  // named go, and the folder left empty goes too.
  ASSERT_TRUE(PublishText("3", "three"));
  ASSERT_TRUE(PublishText("4", "four"));
  EXPECT_FALSE(Served("files/sdll/Old.dll")) << "four releases later";
  EXPECT_FALSE(plat::DirectoryExists(Out + "/files/sdll"));
  EXPECT_FALSE(Served("releases/1"));
  for (const char* kept : {"two", "three", "four"}) EXPECT_TRUE(Served(text(kept))) << kept;
  // Every release names the executable at the same digest path, so removing older releases never
  // removes it.
  EXPECT_TRUE(Served("files/" + dll + "/KARVOService.exe")) << "a file every release offers stays";

  // A dry run says what the next publish changes, and changes nothing.
  const std::string before = Config();
  TPublishReport report;
  ASSERT_TRUE(PublishText("5", "five", &report, true));
  // The changes are ordered as a publish makes them: new files and the release copy first, then
  // the configuration, then the removals of release 2, the one that falls out of Keep 3.
  EXPECT_EQ(report.Changes,
            (TPublishChanges{"add " + text("five"), "write releases/5", "write patch/KarvoService/config (release 5)",
                             "remove " + text("two"), "remove releases/2"}));
  EXPECT_EQ(Config(), before);
  EXPECT_FALSE(Served(text("five")));
  EXPECT_TRUE(Served(text("two")));

  ASSERT_TRUE(PublishText("5", "five"));
  // 38 characters are "files/" (6) and the 32-digit digest, so this is the digest folder that held
  // release 2's a.txt.
  EXPECT_FALSE(plat::DirectoryExists(Out + "/" + text("two").substr(0, 38))) << "its folder goes with it";
  EXPECT_TRUE(Served(text("five")));
  TReleaseLine release;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  EXPECT_EQ(release.Serial, "5");
}

TEST_F(PublishedTreeTest, AClientDownloadingDuringPublishesGetsWhatItsConfigurationNames) {
  // Files large enough that writing one takes a while; each release changes them.
  Keep = 50;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int serial = 10; serial < 30; ++serial)
      PublishText(std::to_string(serial), std::string(1 << 20, char('a' + serial % 26)));
    done = true;
  });
  int checked = 0, mismatched = 0, missing = 0;
  while (!done) {
    // The reader reads the configuration first and then each file it names, as a downloading
    // service does.
    const std::string config = Config();
    size_t start = 0;
    while ((start = config.find(";http://127.0.0.1:8480/", start)) != std::string::npos) {
      const size_t end = config.find("\r\n", start);
      // 23 is the length of the matched ";" plus base URL prefix, so path is the part after the
      // base URL up to the line end.
      const std::string path = config.substr(start + 23, end - start - 23);
      // The 32 characters before the URL's ';' are the MD5 field of the same line.
      const std::string md5 = config.substr(start - 32, 32);
      std::string bytes;
      if (!plat::ReadWholeFile(Out + "/" + path, bytes))
        ++missing;
      else if (Md5OfString(bytes) != md5)
        ++mismatched;
      ++checked;
      // The next search starts at the line end, after the URL just checked.
      start = end;
    }
  }
  publisher.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(missing, 0);
}

TEST_F(PublishTest, WritesRolloutAndWithdrawalLines) {
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1797070830));  // 2026-12-12 10:20:30 UTC
  plat::TClockOverride useClock(clock);
  // The bad file went out with release 1; release 2 takes it back.
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "bad"));
  TPublishOptions o = Options();
  o.UnversionedVersion = "1.0.0.1";
  o.Serial = "1";
  std::vector<TUpdateEntry> files;
  std::string error;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string bad = Md5OfString("bad");
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "good"));
  o.Serial = "2";
  o.PhaseDays = 7;
  o.Withdrawals = {{"a.txt", bad}};
  // A PhaseDays of 7 and a withdrawal of the digest release 1 offered for a.txt.
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string config = Config();
  // The roll-out, its id and the withdrawal come right after the release line: their position must
  // equal the index just past the first line break. The id is this release's serial.
  EXPECT_EQ(config.find("#rollout;2026-12-12T10:20:30Z;7\r\n#rolloutid;2\r\n#withdraw;a.txt;" + bad + "\r\n"),
            config.find("\r\n") + 2)
      << config;
  TRolloutLine rollout;
  ASSERT_TRUE(FindRolloutLine(config, rollout));
  EXPECT_EQ(rollout.Days, 7);
  EXPECT_EQ(rollout.Id, "2");

  struct {
    int32_t PhaseDays;
    TPublishOptions::TWithdrawal Withdrawal;
    std::string Error;
  } const refused[] = {
      {366, {"a.txt", bad}, "366"},
      {-1, {"a.txt", bad}, "-1"},
      {7, {"sdll\\Missing.dll", bad}, "sdll\\Missing.dll"},
      {7, {"KARVOService.exe", plat::UpperAscii(Md5OfString("x"))}, "MD5"},
      // A digest no kept release offered: mistyped, it would take nothing back.
      {7,
       {"a.txt", Md5OfString("never")},
       "No kept release offered a.txt with MD5 " + Md5OfString("never") + " (kept releases: 1, 2)"},
      {7, {"KARVOService.exe", bad}, "No kept release offered KARVOService.exe"},
      // The digest this release offers for the path: nothing would go back.
      {7, {"a.txt", Md5OfString("good")}, "Withdrawal of the file this release offers, a.txt"},
  };
  // Serial 3 grows, so in each case only the roll-out or withdrawal can cause the refusal, and the
  // configuration stays as written above.
  o.Serial = "3";
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Error);
    o.PhaseDays = c.PhaseDays;
    o.Withdrawals = {c.Withdrawal};
    EXPECT_FALSE(Publish(o, files, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    EXPECT_EQ(Config(), config);
  }
}

// Two publishes in one second, and a publish after one whose serial was given
// above the clock: the default serial still grows.
TEST_F(PublishTest, TheDefaultSerialGrowsAlsoWithinOneSecond) {
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1797070830));  // 2026-12-12 10:20:30 UTC
  plat::TClockOverride useClock(clock);
  std::vector<TUpdateEntry> files;
  std::string error;
  std::vector<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", std::to_string(i)));
    TPublishOptions o = Options();
    o.UnversionedVersion = "1.0.0.1";
    ASSERT_TRUE(Publish(o, files, error)) << error;
    TReleaseLine release;
    ASSERT_TRUE(FindReleaseLine(Config(), release));
    serials.push_back(release.Serial);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"20261212102030", "20261212102031", "20261212102032"}));
  TPublishOptions o = Options();
  o.UnversionedVersion = "1.0.0.1";
  o.Serial = "20261212109999";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  o.Serial.clear();
  clock.Advance(60 * 1000);
  ASSERT_TRUE(Publish(o, files, error)) << error;
  TReleaseLine release;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  EXPECT_EQ(release.Serial, "20261212110000");
}

// A roll-out stays put: republished (for a new expiry, or to widen it) it
// keeps its start, its id and with them every installation's group; a
// release of other files may not end it unasked.
TEST_F(PublishTest, ARepublishKeepsTheRolloutsGroups) {
  const int64_t t0 = 1797070830;  // 2026-12-12 10:20:30 UTC
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(t0));
  plat::TClockOverride useClock(clock);
  constexpr int64_t Day = 24 * 3600;
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "one"));
  std::vector<TUpdateEntry> files;
  std::string error;
  TPublishReport report;
  const auto publish = [&](std::optional<int32_t> days) {
    TPublishOptions o = Options();
    o.UnversionedVersion = "1.0.0.1";
    o.PhaseDays = days;
    return Publish(o, files, error, &report);
  };
  const auto rollout = [&] {
    TRolloutLine r;
    EXPECT_TRUE(FindRolloutLine(Config(), r)) << Config();
    return r;
  };
  // Places 500 sample installations, keyed by the MD5 of their index, in groups from the
  // roll-out's id and days; the same id and days give the same groups.
  const auto groups = [](const TRolloutLine& r) {
    std::vector<int32_t> g;
    for (int i = 0; i < 500; ++i) g.push_back(RolloutGroup(Md5OfString(std::to_string(i)), r.Id, r.Days));
    return g;
  };
  ASSERT_TRUE(publish(7)) << error;
  const TRolloutLine first = rollout();
  EXPECT_EQ(first.Start, t0);
  EXPECT_EQ(first.Id, "20261212102030");

  // Day 2: published again without --phase-days, the same roll-out goes on.
  clock.Advance(36 * 3600 * 1000ull);
  ASSERT_TRUE(publish(std::nullopt)) << error;
  TReleaseLine release;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  // The serial is the advanced clock's time.
  EXPECT_EQ(release.Serial, "20261213222030");
  TRolloutLine again = rollout();
  EXPECT_EQ(again.Start, first.Start);
  EXPECT_EQ(again.Days, 7);
  EXPECT_EQ(again.Id, first.Id);
  EXPECT_EQ(groups(again), groups(first));
  // Seven days from the start reach every installation six days after it, as the last day's group
  // starts then.
  EXPECT_EQ(report.Summary[1],
            "Roll-out: kept from release 20261212102030: 7 days from 2026-12-12T10:20:30Z, one group a day; every "
            "installation from 2026-12-18T10:20:30Z; groups drawn from roll-out 20261212102030");

  // Widened to 3 days: the same start and id; nobody's day comes later.
  ASSERT_TRUE(publish(3)) << error;
  const TRolloutLine widened = rollout();
  EXPECT_EQ(widened.Start, first.Start);
  EXPECT_EQ(widened.Id, first.Id);
  EXPECT_EQ(widened.Days, 3);
  const std::vector<int32_t> before = groups(first), after = groups(widened);
  // Fewer days may move a group's day earlier but never later.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_LE(after[i], before[i]) << i;

  // Other files while the roll-out is under way: refused unless --phase-days says what to do.
  const std::string live = Config();
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "two"));
  EXPECT_FALSE(publish(std::nullopt));
  // Three days from the start reach everyone two days after it, and the clock is only 36 hours in,
  // so a release of other files without PhaseDays would end the roll-out and is refused.
  EXPECT_NE(error.find("is in a phased roll-out until 2026-12-14T10:20:30Z"), std::string::npos) << error;
  EXPECT_NE(error.find("--phase-days 0"), std::string::npos) << error;
  EXPECT_EQ(Config(), live);
  // PhaseDays 0 states that the roll-out ends, so the new release has no roll-out line.
  ASSERT_TRUE(publish(0)) << error;
  EXPECT_FALSE(FindRolloutLine(Config(), again));
  EXPECT_EQ(report.Summary[1],
            "Roll-out: none, the roll-out of release 20261213222031 ends: every installation takes the release at its "
            "next check");

  // A new roll-out of new files draws anew; once it has reached everyone,
  // other files need no --phase-days.
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "three"));
  ASSERT_TRUE(publish(2)) << error;
  EXPECT_NE(rollout().Id, first.Id);
  // New files start a new roll-out now, at the advanced clock, with an id of their own.
  EXPECT_EQ(rollout().Start, t0 + 36 * 3600);
  // A day later the two-day roll-out from 36 hours after the start has reached everyone, at 60
  // hours after it, so a further release needs no PhaseDays.
  clock.Advance(Day * 1000);
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "four"));
  ASSERT_TRUE(publish(std::nullopt)) << error;
  EXPECT_FALSE(FindRolloutLine(Config(), again));
}

TEST_F(PublishTest, ACanaryDayComesBeforeTheGroups) {
  const int64_t t0 = 1797070830;  // 2026-12-12 10:20:30 UTC
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(t0));
  plat::TClockOverride useClock(clock);
  TPublishOptions o = Options();
  o.CanaryDay = true;
  std::vector<TUpdateEntry> files;
  std::string error;
  // A canary day needs groups after it: no PhaseDays, or 0, is refused before anything is written.
  for (const std::optional<int32_t> days : {std::optional<int32_t>(), std::optional<int32_t>(0)}) {
    o.PhaseDays = days;
    EXPECT_FALSE(Publish(o, files, error));
    EXPECT_NE(error.find("--canary-day comes before a roll-out's groups"), std::string::npos) << error;
  }
  EXPECT_FALSE(plat::DirectoryExists(Out));
  o.PhaseDays = 3;
  TPublishReport report;
  ASSERT_TRUE(Publish(o, files, error, &report)) << error;
  TRolloutLine rollout;
  ASSERT_TRUE(FindRolloutLine(Config(), rollout));
  EXPECT_EQ(rollout.CanaryStart, t0);
  // The groups start a day after the canary day.
  EXPECT_EQ(rollout.Start, t0 + 24 * 3600);
  // Three group days from one day after the start reach everyone at three days after it.
  EXPECT_EQ(RolloutReachesAll(rollout), t0 + 3 * 24 * 3600);
  // The #rollout line holds the groups' start, one day on, so services that read no canary field
  // still follow the groups.
  EXPECT_NE(Config().find("#rollout;2026-12-13T10:20:30Z;3\r\n"), std::string::npos) << "what older services read";
  EXPECT_EQ(report.Summary[1],
            "Roll-out: new: a canary day from 2026-12-12T10:20:30Z for Rollout=early installations only, then 3 days "
            "from 2026-12-13T10:20:30Z, one group a day; every installation from 2026-12-15T10:20:30Z; groups drawn "
            "from roll-out 20261212102030");
}

// A renew publish changes the release line alone: the files, the roll-out and
// the withdrawals stay byte for byte, and the new configuration is signed.
TEST_F(PublishTest, ARenewRefreshesOnlyTheExpiry) {
  plat::TFakeClock clock(plat::TFakeClock::FromUnixSeconds(1797070830));  // 2026-12-12 10:20:30 UTC
  plat::TClockOverride useClock(clock);
  const std::string keys = std::string(KARVO_SOURCE_DIR) + "/tests/keys/";
  TPublishOptions renew;
  renew.OutputFolder = Out;
  renew.Renew = true;
  renew.SignKeyFile = keys + "update_test_key.pem";
  std::vector<TUpdateEntry> files;
  std::string error;
  // Renew needs a live configuration; none exists yet.
  EXPECT_FALSE(Publish(renew, files, error));
  EXPECT_NE(error.find("Nothing to renew"), std::string::npos) << error;

  TPublishOptions o = Options();
  o.SignKeyFile = renew.SignKeyFile;
  o.PhaseDays = 5;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string before = Config();
  // Twenty days on, with a 40-day expiry, the new release line takes the advanced clock as serial
  // and an expiry 40 days past it.
  clock.Advance(20ull * 24 * 3600 * 1000);
  renew.ExpiresDays = 40;
  TPublishReport report;
  ASSERT_TRUE(Publish(renew, files, error, &report)) << error;
  const std::string after = Config();
  EXPECT_EQ(after.substr(0, after.find("\r\n")), "#release;20270101102030;2027-02-10T10:20:30Z;KarvoService");
  // Everything after the release line is byte for byte the configuration before.
  EXPECT_EQ(after.substr(after.find("\r\n")), before.substr(before.find("\r\n")));
  // files receives the live configuration's two entries, read back from it.
  EXPECT_EQ(files.size(), 2u);
  std::string signature;
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/patch/KarvoService/config.sig", signature));
  std::string pub;
  ASSERT_TRUE(plat::ReadWholeFile(keys + "update_test_pub.pem", pub));
  // The renewed configuration is signed again with the same key, and the signature matches the new
  // bytes.
  EXPECT_TRUE(plat::VerifySignature(after, signature, {pub}));
  EXPECT_EQ(report.Summary[1].rfind("Roll-out: kept as published: 5 days from 2026-12-12T10:20:30Z", 0), 0u)
      << report.Summary[1];
  // Summary[2] is the files heading, so the first file line follows it; the executable sorts
  // first.
  EXPECT_EQ(report.Summary[3], "  KARVOService.exe: 7.65535.0.42, unchanged");

  renew.ReleaseFolder = Release;
  // Renew takes no release folder, since it publishes no new files.
  EXPECT_FALSE(Publish(renew, files, error));
  EXPECT_NE(error.find("--renew publishes the live configuration as it is"), std::string::npos) << error;
  renew.ReleaseFolder.clear();
  ASSERT_TRUE(plat::RemoveFile(Out + "/files/" + Md5OfString(Dll) + "/KARVOService.exe"));
  // A served file the live configuration names is missing, so the renew is refused and the
  // configuration stays as renewed before.
  EXPECT_FALSE(Publish(renew, files, error));
  EXPECT_NE(error.find("KARVOService.exe, which the configuration names, is missing"), std::string::npos) << error;
  EXPECT_EQ(Config(), after);
}

// The summary names the key that signed; a key the fleet does not pin is
// refused before anything is written.
TEST_F(PublishTest, SaysWhichKeySignedAndRefusesOneTheFleetDoesNotPin) {
  const std::string keys = std::string(KARVO_SOURCE_DIR) + "/tests/keys/";
  std::string pub;
  ASSERT_TRUE(plat::ReadWholeFile(keys + "update_test_pub.pem", pub));
  TPublishOptions o = Options();
  o.SignKeyFile = keys + "update_test_key.pem";
  o.ExpectedKeyFiles = {keys + "other_test_pub.pem"};
  std::vector<TUpdateEntry> files;
  std::string error;
  EXPECT_FALSE(Publish(o, files, error));
  // The error names the signing key by the SHA-256 fingerprint of its public half.
  EXPECT_NE(error.find("(SHA-256 " + plat::PublicKeyFingerprint(pub) + ") is not a key the fleet pins"),
            std::string::npos)
      << error;
  EXPECT_FALSE(plat::DirectoryExists(Out));
  o.ExpectedKeyFiles.push_back(keys + "update_test_pub.pem");
  TPublishReport report;
  ASSERT_TRUE(Publish(o, files, error, &report)) << error;
  // The summary's last line is the signing key's fingerprint.
  EXPECT_EQ(report.Summary.back(), "    SHA-256: " + plat::PublicKeyFingerprint(pub));
  o.SignKeyFile.clear();
  o.Unsigned = true;
  // ExpectedKeyFiles without a signing key is refused even when Unsigned is set.
  EXPECT_FALSE(Publish(o, files, error));
  EXPECT_NE(error.find("--expect-key needs --sign-key"), std::string::npos) << error;
}

// Each file against the live release, and the quiet mistakes as warnings.
TEST_F(PublishTest, SummarizesEachFileAndWarnsOfAVersionGoingDown) {
  const auto publish = [&](const std::string& version, std::vector<TPublishOptions::TWithdrawal> withdrawals = {}) {
    TPublishOptions o = Options();
    o.UnversionedVersion = version;
    o.Withdrawals = withdrawals;
    std::vector<TUpdateEntry> files;
    std::string error;
    TPublishReport report;
    EXPECT_TRUE(Publish(o, files, error, &report)) << error;
    return report;
  };
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "a2"));
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/gone.txt", "gone"));
  publish("1.0.0.2");
  ASSERT_TRUE(plat::RemoveFile(Release + "/gone.txt"));
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "a1"));
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/new.txt", "new"));
  TPublishReport report = publish("1.0.0.1");
  // Summary[2] to [6] are the files heading and the four files in byte order, upper-case names
  // before lower-case ones.
  const std::vector<std::string> files(report.Summary.begin() + 2, report.Summary.begin() + 7);
  EXPECT_EQ(files, (std::vector<std::string>{
                       "Files (the live release -> this one):", "  KARVOService.exe: 7.65535.0.42, unchanged",
                       "  a.txt: 1.0.0.2 -> 1.0.0.1", "  new.txt: new, 1.0.0.1",
                       "  sdll\\KARVOBackup.dll: 7.65535.0.42, unchanged"}));
  // A file no longer offered is listed after the offered ones.
  EXPECT_EQ(report.Summary[7], "  gone.txt: 1.0.0.2 -> no longer offered (installed copies stay)");
  EXPECT_EQ(report.Summary.back(), "Unsigned: a service with a pinned key refuses it");
  // The warning names the digest to withdraw, the one the live release offered for a.txt.
  EXPECT_EQ(report.Warnings, (std::vector<std::string>{"a.txt goes down from 1.0.0.2 to 1.0.0.1: installations that "
                                                       "have 1.0.0.2 keep it; --withdraw 'a.txt:" +
                                                       Md5OfString("a2") + "' takes it back"}));

  // Withdrawn, the way down is meant; a changed file with the same version is taken by nobody.
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/a.txt", "a1 again"));
  // With the withdrawal the version drop is intended and not warned of, but a.txt changed again
  // under the same version.
  report = publish("1.0.0.1", {{"a.txt", Md5OfString("a2")}});
  EXPECT_EQ(report.Warnings, (std::vector<std::string>{"a.txt changes but keeps its version 1.0.0.1: installations "
                                                       "that have that version do not take it"}));
  EXPECT_NE(std::find(report.Summary.begin(), report.Summary.end(), "Withdrawn: a.txt with MD5 " + Md5OfString("a2")),
            report.Summary.end());
}

// The trust files beside the configuration, made as the root and release key
// holders make them. Keys by their names in tests/keys ("root_a").
class CeremonyTest : public PublishTest {
 protected:
  // The key file for a name and a suffix, "_pub.pem" or "_key.pem".
  static std::string Pem(const std::string& name, const char* half) {
    return std::string(KARVO_SOURCE_DIR) + "/tests/keys/" + name + half;
  }
  static std::string Private(const std::string& name) { return Pem(name, "_key.pem"); }
  std::string Trust(const std::string& name) { return Out + "/patch/KarvoService/" + name; }
  static std::string Text(const std::string& path) {
    std::string text;
    plat::ReadWholeFile(path, text);
    return text;
  }
  // Writes the next root set with the given threshold and public keys, signed by the named private
  // keys; the report is cleared so Report.back() is this call's last line.
  bool Root(int32_t threshold, const std::vector<std::string>& keys, const std::vector<std::string>& signers) {
    TRootOptions o;
    o.OutputFolder = Out;
    o.Threshold = threshold;
    for (const std::string& k : keys) o.KeyFiles.push_back(Pem(k, "_pub.pem"));
    for (const std::string& k : signers) o.SignKeyFiles.push_back(Private(k));
    Report.clear();
    return WriteRootSet(o, Report, Error);
  }
  // Writes the keys file naming the release keys, signed by the named root keys; partial lets it
  // be written with fewer signatures than the root set needs.
  bool Keys(const std::vector<std::string>& releaseKeys, const std::vector<std::string>& signers,
            bool partial = false) {
    TKeysOptions o;
    o.OutputFolder = Out;
    for (const std::string& k : releaseKeys) o.ReleaseKeys.push_back({Pem(k, "_pub.pem"), 0});
    for (const std::string& k : signers) o.SignKeyFiles.push_back(Private(k));
    o.Partial = partial;
    Report.clear();
    return WriteKeysFile(o, Report, Error);
  }
  // Publishes the release signed by the named key, with a serial one above the last one used here,
  // so each call grows.
  bool PublishSignedBy(const std::string& key) {
    TPublishOptions o = Options();
    o.SignKeyFile = Private(key);
    o.Serial = std::to_string(++Serial);
    std::vector<TUpdateEntry> files;
    return Publish(o, files, Error);
  }
  // Reads and parses root.<version> from the output folder, failing the test when it does not
  // parse.
  TRootSet ReadRoot(int64_t version) {
    TRootSet root;
    EXPECT_TRUE(ParseRootSet(Text(Trust(RootFileName(version))), root, Error)) << Error;
    return root;
  }
  // Checks that root.<version> follows the set before it, using that file and its signature.
  bool Follows(int64_t version) {
    const std::string file = Trust(RootFileName(version));
    return RootSetFollows(ReadRoot(version - 1), ReadRoot(version), Text(file), Text(file + ".sig"));
  }
  std::string Error;
  TCeremonyReport Report;
  int Serial = 0;
};

TEST_F(CeremonyTest, RootSetsFormAChainEachSignedByTheOneBeforeAndByItself) {
  ASSERT_TRUE(Root(2, {"root_a", "root_b", "root_c"}, {"root_a", "root_b"})) << Error;
  // The last report line gives the build flag that fixes the threshold in the service.
  EXPECT_NE(Report.back().find("-DKARVO_ROOT_THRESHOLD=2"), std::string::npos) << Report.back();
  EXPECT_EQ(ReadRoot(1).Keys.size(), 3u);

  // A new set signed only by its own key: a thief of keys below the threshold gains nothing.
  EXPECT_FALSE(Root(1, {"other_test"}, {"other_test"}));
  EXPECT_NE(Error.find("0 of the 2 signatures root.1 needs"), std::string::npos) << Error;
  EXPECT_FALSE(plat::FileExists(Trust("root.2")));

  // root_b and root_c are two of root.1's keys, meeting its threshold, and other_test signs as a
  // key of the new set.
  ASSERT_TRUE(Root(2, {"root_b", "other_test"}, {"root_b", "other_test", "root_c"})) << Error;
  EXPECT_TRUE(Follows(2));
  // root.2 holds root_b and other_test with threshold two; other_test alone is one signature.
  EXPECT_FALSE(Root(1, {"update_test"}, {"other_test"})) << "root.2 needs two";
  // other_test and root_b meet root.2's two, and update_test signs as the new set's key.
  ASSERT_TRUE(Root(1, {"update_test"}, {"other_test", "root_b", "update_test"})) << Error;
  EXPECT_TRUE(Follows(3));
  EXPECT_EQ(ReadRoot(3).Threshold, 1);
}

TEST_F(CeremonyTest, KeysFileNeedsTheRootThresholdAndTakesTheSecondHolderInTurn) {
  ASSERT_TRUE(Root(2, {"root_a", "root_b", "root_c"}, {"root_a", "root_b"})) << Error;
  // One signature of the two root.1 needs is refused, and no keys file is written.
  EXPECT_FALSE(Keys({"update_test"}, {"root_a"}));
  EXPECT_NE(Error.find("1 of the 2 signatures root.1 needs"), std::string::npos) << Error;
  EXPECT_FALSE(plat::FileExists(Trust("keys")));

  // The first holder writes it, the second signs it on a machine of their own.
  ASSERT_TRUE(Keys({"update_test"}, {"root_a"}, true)) << Error;
  const TRootSet root = ReadRoot(1);
  // Written with one signature, the keys file is not yet signed by the root set.
  EXPECT_FALSE(SignedByRootSet(Text(Trust("keys")), Text(Trust("keys.sig")), root));
  EXPECT_FALSE(SignTrustFile(Trust("keys"), Private("update_test"), Report, Error)) << "not a root key";
  Report.clear();
  // root_b's signature is added to the file's signatures, bringing them to the two root.1 needs.
  ASSERT_TRUE(SignTrustFile(Trust("keys"), Private("root_b"), Report, Error)) << Error;
  EXPECT_NE(Report.back().find("2 of the 2 signatures root.1 needs, complete"), std::string::npos) << Report.back();
  EXPECT_TRUE(SignedByRootSet(Text(Trust("keys")), Text(Trust("keys.sig")), root));
  TKeysFile keys;
  ASSERT_TRUE(ParseKeysFile(Text(Trust("keys")), keys, Error)) << Error;
  EXPECT_EQ(keys.Version, 1);
  // The keys file's expiry is over 364 days away; 364 rather than a year leaves slack for the
  // check.
  EXPECT_GT(keys.Expires, plat::Clock().UtcSeconds() + 364 * 24 * 3600);
}

TEST_F(CeremonyTest, PublishAndRefreshWriteATimestampOfTheConfigurationsDigest) {
  TRefreshOptions refresh;
  refresh.OutputFolder = Out;
  refresh.SignKeyFile = Private("update_test");
  // Refresh needs a configuration to stamp, and writes nothing without one.
  EXPECT_FALSE(RefreshTimestamp(refresh, Report, Error)) << "no configuration yet";
  EXPECT_FALSE(plat::DirectoryExists(Out));

  const auto fresh = [&](int32_t days) {
    TTimestampFile timestamp;
    ASSERT_TRUE(ParseTimestampFile(Text(Trust("timestamp")), timestamp, Error)) << Error;
    EXPECT_EQ(timestamp.ConfigDigest, plat::Sha256Hex(Config()));
    // Within 60 seconds of the expected expiry, leaving slack for the time the calls take.
    EXPECT_NEAR(timestamp.Expires, plat::Clock().UtcSeconds() + days * 24 * 3600, 60);
    EXPECT_TRUE(plat::VerifySignature(Text(Trust("timestamp")), Text(Trust("timestamp.sig")),
                                      {Text(Pem("update_test", "_pub.pem"))}));
  };
  ASSERT_TRUE(PublishSignedBy("update_test")) << Error;
  // A publish with the default TimestampDays gives a three-day timestamp.
  fresh(3);
  refresh.Days = 5;
  // The refresh stamps the same configuration again with its own number of days.
  ASSERT_TRUE(RefreshTimestamp(refresh, Report, Error)) << Error;
  fresh(5);
}

// After a key leaks, the keys file drops it: the publisher no longer signs with it.
TEST_F(CeremonyTest, AReleaseKeyTheKeysFileDroppedCannotSign) {
  ASSERT_TRUE(Root(2, {"root_a", "root_b", "root_c"}, {"root_a", "root_b"})) << Error;
  ASSERT_TRUE(Keys({"update_test"}, {"root_a", "root_b"})) << Error;
  ASSERT_TRUE(PublishSignedBy("update_test")) << Error;
  // The new keys file names only other_test and is signed by root_b and root_c, two of root.1's
  // keys.
  ASSERT_TRUE(Keys({"other_test"}, {"root_b", "root_c"})) << Error;
  const std::string config = Config(), timestamp = Text(Trust("timestamp"));

  // update_test is no longer a release key, so it can neither publish nor refresh, and the
  // configuration and timestamp stay as they were.
  EXPECT_FALSE(PublishSignedBy("update_test"));
  EXPECT_NE(Error.find("not a release key of"), std::string::npos) << Error;
  TRefreshOptions refresh;
  refresh.OutputFolder = Out;
  refresh.SignKeyFile = Private("update_test");
  EXPECT_FALSE(RefreshTimestamp(refresh, Report, Error));
  EXPECT_EQ(Config(), config);
  EXPECT_EQ(Text(Trust("timestamp")), timestamp);

  // The key the new keys file names signs.
  EXPECT_TRUE(PublishSignedBy("other_test")) << Error;
}

}  // namespace
