#include "tools/Publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/Md5.h"
#include "common/ReleaseLine.h"
#include "platform/Crypto.h"
#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "common/TrustFiles.h"
#include "tests/support/Fixtures.h"
#include "tools/Ceremony.h"

namespace {

class PublishTest : public ::testing::Test {
 protected:
  std::string Root = fixtures::ScratchFolder("publish");
  std::string Release = Root + "release";
  std::string Out = Root + "out";
  std::string Dll;

  void SetUp() override {
    ASSERT_TRUE(plat::ReadWholeFile(PE_FIXTURE_DLL, Dll)) << "the version resource fixture is built with mingw";
    plat::ForceDirectories(Release + "/sdll");
    plat::WriteWholeFile(Release + "/sdll/KARVOBackup.dll", Dll);
    plat::WriteWholeFile(Release + "/KARVOService.exe", Dll);
  }
  void TearDown() override { plat::RemoveTree(Root); }
  std::string Config() {
    std::string config;
    plat::ReadWholeFile(Out + "/patch/KarvoService/config", config);
    return config;
  }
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
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/files/" + md5 + "/sdll/KARVOBackup.dll", served));
  EXPECT_EQ(served, Dll);
}

TEST_F(PublishTest, UnversionedFileIsRefusedUnlessAVersionIsStated) {
  plat::WriteWholeFile(Release + "/read me.txt", "text");
  std::vector<TUpdateEntry> files;
  std::string error;
  EXPECT_FALSE(Publish(Options(), files, error));
  EXPECT_NE(error.find("read me.txt"), std::string::npos) << error;
  EXPECT_FALSE(plat::DirectoryExists(Out)) << "a refused release writes nothing";

  TPublishOptions o = Options();
  o.UnversionedVersion = "1.2";
  EXPECT_FALSE(Publish(o, files, error)) << "a stated version must be four numbers";
  o.UnversionedVersion = "1.0.0.3";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  std::string config;
  plat::ReadWholeFile(Out + "/patch/KarvoService/config", config);
  EXPECT_NE(config.find("4v3v001r00;read me.txt;1.0.0.3;" + Md5OfString("text") + ";http://127.0.0.1:8480/files/" +
                        Md5OfString("text") + "/read%20me.txt\r\n"),
            std::string::npos)
      << config;
}

TEST_F(PublishTest, OptionsNotOfTheirFormAreRefused) {
  struct {
    const char* Field;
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
    EXPECT_NE(error.find(c.Value), std::string::npos) << error;
  }
  TPublishOptions o = Options();
  o.ExpiresDays = 0;
  EXPECT_FALSE(Publish(o, files, error));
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
  for (const char* serial : {"99", "098", "7"}) {
    o.Serial = serial;
    EXPECT_FALSE(Publish(o, files, error)) << serial;
    EXPECT_NE(error.find("does not grow"), std::string::npos) << error;
  }
  TReleaseLine release;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  EXPECT_EQ(release.Serial, "99");
  o.Serial = "100";
  EXPECT_TRUE(Publish(o, files, error)) << error;
  // A year ahead: services would refuse it, and it would hold back every release after it.
  o.Serial = ReleaseSerialAt(plat::Clock().UtcSeconds() + 365 * 24 * 3600);
  EXPECT_FALSE(Publish(o, files, error));
  EXPECT_NE(error.find("from the future"), std::string::npos) << error;
  o.Serial.clear();  // the time, far above
  EXPECT_TRUE(Publish(o, files, error)) << error;
  ASSERT_TRUE(FindReleaseLine(Config(), release));
  EXPECT_EQ(release.Serial.size(), 14u);
  EXPECT_EQ(release.Product, "KarvoService");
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
  EXPECT_EQ(plat::RunAndWait(
                KARVO_OPENSSL_TOOL,
                {"dgst", "-sha256", "-verify", keys + "update_test_pub.pem", "-signature", "config.sig", "config"},
                configFolder),
            0);

  // A key that cannot sign stops the publish before anything changes.
  plat::RemoveTree(Out);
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
  o.Serial = "1";
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string signedConfig = Config();
  ASSERT_TRUE(plat::WriteWholeFile(Release + "/Added.dll", Dll));
  o.SignKeyFile.clear();
  o.Serial = "2";
  EXPECT_FALSE(Publish(o, files, error));
  EXPECT_NE(error.find("--unsigned"), std::string::npos) << error;
  EXPECT_EQ(Config(), signedConfig);
  EXPECT_TRUE(plat::FileExists(configFolder + "config.sig"));
  o.Unsigned = true;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  EXPECT_NE(Config(), signedConfig);
  EXPECT_FALSE(plat::FileExists(configFolder + "config.sig"));
}

// A file at a path no update may write, or at one the service cannot take,
// and a link (to a file or a folder) stop the publish before anything is written.
TEST_F(PublishTest, ReservedPathsAndLinksInTheReleaseFolderAreRefused) {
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
    ASSERT_TRUE(plat::WriteWholeFile(Release + "/" + c.Path, Dll));
    EXPECT_FALSE(Publish(Options(), files, error));
    EXPECT_EQ(error, c.Error);
    EXPECT_FALSE(plat::DirectoryExists(Out));
    ASSERT_TRUE(plat::RemoveFile(Release + "/" + c.Path));
  }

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
  EXPECT_TRUE(Publish(Options(), files, error)) << error;
}

// A release of one text file besides the two DLLs; unversioned files get 1.0.0.1.
class PublishedTreeTest : public PublishTest {
 protected:
  bool PublishText(const std::string& serial, const std::string& text, TPublishChanges* changes = nullptr,
                   bool dryRun = false) {
    plat::WriteWholeFile(Release + "/a.txt", text);
    TPublishOptions o = Options();
    o.UnversionedVersion = "1.0.0.1";
    o.Serial = serial;
    o.DryRun = dryRun;
    o.Keep = Keep;
    std::vector<TUpdateEntry> files;
    std::string error;
    const bool done = Publish(o, files, error, changes);
    EXPECT_TRUE(done) << error;
    return done;
  }
  bool Served(const std::string& path) { return plat::FileExists(Out + "/" + path); }
  int32_t Keep = 3;
};

TEST_F(PublishedTreeTest, KeepsTheFilesOfTheLastReleasesAndRemovesTheRest) {
  // A tree published in place before, with a file no configuration names.
  ASSERT_TRUE(plat::ForceDirectories(Out + "/patch/KarvoService"));
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/patch/KarvoService/config",
                                   "#release;1;2030-01-01T00:00:00Z;KarvoService\r\n"
                                   "4v3v001r00;sdll\\Old.dll;1.0.0.0;" +
                                       Md5OfString("old") + ";http://127.0.0.1:8480/files/sdll/Old.dll\r\n"));
  ASSERT_TRUE(plat::ForceDirectories(Out + "/files/sdll"));
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/files/sdll/Old.dll", "old"));
  ASSERT_TRUE(plat::WriteWholeFile(Out + "/files/stray.txt", "stray"));
  const std::string dll = Md5OfString(Dll);
  auto text = [](const char* t) { return "files/" + Md5OfString(t) + "/a.txt"; };

  ASSERT_TRUE(PublishText("2", "two"));
  EXPECT_TRUE(Served("files/sdll/Old.dll")) << "the live release keeps its files while it is downloaded";
  EXPECT_FALSE(Served("files/stray.txt"));
  EXPECT_TRUE(Served(text("two")));
  EXPECT_TRUE(Served("files/" + dll + "/sdll/KARVOBackup.dll"));
  EXPECT_TRUE(Served("releases/1") && Served("releases/2"));

  ASSERT_TRUE(PublishText("3", "three"));
  ASSERT_TRUE(PublishText("4", "four"));
  EXPECT_FALSE(Served("files/sdll/Old.dll")) << "four releases later";
  EXPECT_FALSE(plat::DirectoryExists(Out + "/files/sdll"));
  EXPECT_FALSE(Served("releases/1"));
  for (const char* kept : {"two", "three", "four"}) EXPECT_TRUE(Served(text(kept))) << kept;
  EXPECT_TRUE(Served("files/" + dll + "/KARVOService.exe")) << "a file every release offers stays";

  // A dry run says what the next publish changes, and changes nothing.
  const std::string before = Config();
  TPublishChanges changes;
  ASSERT_TRUE(PublishText("5", "five", &changes, true));
  EXPECT_EQ(changes,
            (TPublishChanges{"add " + text("five"), "write releases/5", "write patch/KarvoService/config (release 5)",
                             "remove " + text("two"), "remove releases/2"}));
  EXPECT_EQ(Config(), before);
  EXPECT_FALSE(Served(text("five")));
  EXPECT_TRUE(Served(text("two")));

  ASSERT_TRUE(PublishText("5", "five"));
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
    const std::string config = Config();
    size_t start = 0;
    while ((start = config.find(";http://127.0.0.1:8480/", start)) != std::string::npos) {
      const size_t end = config.find("\r\n", start);
      const std::string path = config.substr(start + 23, end - start - 23);
      const std::string md5 = config.substr(start - 32, 32);
      std::string bytes;
      if (!plat::ReadWholeFile(Out + "/" + path, bytes))
        ++missing;
      else if (Md5OfString(bytes) != md5)
        ++mismatched;
      ++checked;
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
  const std::string bad(32, 'b');
  TPublishOptions o = Options();
  o.PhaseDays = 7;
  o.Withdrawals = {{"sdll/KARVOBackup.dll", bad}};
  std::vector<TUpdateEntry> files;
  std::string error;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  const std::string config = Config();
  EXPECT_EQ(config.find("#rollout;2026-12-12T10:20:30Z;7\r\n#withdraw;sdll\\KARVOBackup.dll;" + bad + "\r\n"),
            config.find("\r\n") + 2)
      << config;
  TRolloutLine rollout;
  ASSERT_TRUE(FindRolloutLine(config, rollout));
  EXPECT_EQ(rollout.Days, 7);

  struct {
    int32_t PhaseDays;
    TPublishOptions::TWithdrawal Withdrawal;
    const char* Error;
  } const refused[] = {
      {366, {"KARVOService.exe", bad}, "366"},
      {-1, {"KARVOService.exe", bad}, "-1"},
      {0, {"sdll\\Missing.dll", bad}, "sdll\\Missing.dll"},
      {0, {"KARVOService.exe", plat::UpperAscii(Md5OfString("x"))}, "MD5"},
  };
  plat::RemoveTree(Out);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Error);
    o.PhaseDays = c.PhaseDays;
    o.Withdrawals = {c.Withdrawal};
    EXPECT_FALSE(Publish(o, files, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    EXPECT_FALSE(plat::DirectoryExists(Out));
  }
}

// The trust files beside the configuration, made as the root and release key
// holders make them. Keys by their names in tests/keys ("root_a").
class CeremonyTest : public PublishTest {
 protected:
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
  bool Root(int32_t threshold, const std::vector<std::string>& keys, const std::vector<std::string>& signers) {
    TRootOptions o;
    o.OutputFolder = Out;
    o.Threshold = threshold;
    for (const std::string& k : keys) o.KeyFiles.push_back(Pem(k, "_pub.pem"));
    for (const std::string& k : signers) o.SignKeyFiles.push_back(Private(k));
    Report.clear();
    return WriteRootSet(o, Report, Error);
  }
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
  bool PublishSignedBy(const std::string& key) {
    TPublishOptions o = Options();
    o.SignKeyFile = Private(key);
    o.Serial = std::to_string(++Serial);
    std::vector<TUpdateEntry> files;
    return Publish(o, files, Error);
  }
  TRootSet ReadRoot(int64_t version) {
    TRootSet root;
    EXPECT_TRUE(ParseRootSet(Text(Trust(RootFileName(version))), root, Error)) << Error;
    return root;
  }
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
  EXPECT_NE(Report.back().find("-DKARVO_ROOT_THRESHOLD=2"), std::string::npos) << Report.back();
  EXPECT_EQ(ReadRoot(1).Keys.size(), 3u);

  // A new set signed only by its own key: a thief of keys below the threshold gains nothing.
  EXPECT_FALSE(Root(1, {"other_test"}, {"other_test"}));
  EXPECT_NE(Error.find("0 of the 2 signatures root.1 needs"), std::string::npos) << Error;
  EXPECT_FALSE(plat::FileExists(Trust("root.2")));

  ASSERT_TRUE(Root(2, {"root_b", "other_test"}, {"root_b", "other_test", "root_c"})) << Error;
  EXPECT_TRUE(Follows(2));
  EXPECT_FALSE(Root(1, {"update_test"}, {"other_test"})) << "root.2 needs two";
  ASSERT_TRUE(Root(1, {"update_test"}, {"other_test", "root_b", "update_test"})) << Error;
  EXPECT_TRUE(Follows(3));
  EXPECT_EQ(ReadRoot(3).Threshold, 1);
}

TEST_F(CeremonyTest, KeysFileNeedsTheRootThresholdAndTakesTheSecondHolderInTurn) {
  ASSERT_TRUE(Root(2, {"root_a", "root_b", "root_c"}, {"root_a", "root_b"})) << Error;
  EXPECT_FALSE(Keys({"update_test"}, {"root_a"}));
  EXPECT_NE(Error.find("1 of the 2 signatures root.1 needs"), std::string::npos) << Error;
  EXPECT_FALSE(plat::FileExists(Trust("keys")));

  // The first holder writes it, the second signs it on a machine of their own.
  ASSERT_TRUE(Keys({"update_test"}, {"root_a"}, true)) << Error;
  const TRootSet root = ReadRoot(1);
  EXPECT_FALSE(SignedByRootSet(Text(Trust("keys")), Text(Trust("keys.sig")), root));
  EXPECT_FALSE(SignTrustFile(Trust("keys"), Private("update_test"), Report, Error)) << "not a root key";
  Report.clear();
  ASSERT_TRUE(SignTrustFile(Trust("keys"), Private("root_b"), Report, Error)) << Error;
  EXPECT_NE(Report.back().find("2 of the 2 signatures root.1 needs, complete"), std::string::npos) << Report.back();
  EXPECT_TRUE(SignedByRootSet(Text(Trust("keys")), Text(Trust("keys.sig")), root));
  TKeysFile keys;
  ASSERT_TRUE(ParseKeysFile(Text(Trust("keys")), keys, Error)) << Error;
  EXPECT_EQ(keys.Version, 1);
  EXPECT_GT(keys.Expires, plat::Clock().UtcSeconds() + 364 * 24 * 3600);
}

TEST_F(CeremonyTest, PublishAndRefreshWriteATimestampOfTheConfigurationsDigest) {
  TRefreshOptions refresh;
  refresh.OutputFolder = Out;
  refresh.SignKeyFile = Private("update_test");
  EXPECT_FALSE(RefreshTimestamp(refresh, Report, Error)) << "no configuration yet";
  EXPECT_FALSE(plat::DirectoryExists(Out));

  const auto fresh = [&](int32_t days) {
    TTimestampFile timestamp;
    ASSERT_TRUE(ParseTimestampFile(Text(Trust("timestamp")), timestamp, Error)) << Error;
    EXPECT_EQ(timestamp.ConfigDigest, plat::Sha256Hex(Config()));
    EXPECT_NEAR(timestamp.Expires, plat::Clock().UtcSeconds() + days * 24 * 3600, 60);
    EXPECT_TRUE(plat::VerifySignature(Text(Trust("timestamp")), Text(Trust("timestamp.sig")),
                                      {Text(Pem("update_test", "_pub.pem"))}));
  };
  ASSERT_TRUE(PublishSignedBy("update_test")) << Error;
  fresh(3);
  refresh.Days = 5;
  ASSERT_TRUE(RefreshTimestamp(refresh, Report, Error)) << Error;
  fresh(5);
}

// After a key leaks, the keys file drops it: the publisher no longer signs with it.
TEST_F(CeremonyTest, AReleaseKeyTheKeysFileDroppedCannotSign) {
  ASSERT_TRUE(Root(2, {"root_a", "root_b", "root_c"}, {"root_a", "root_b"})) << Error;
  ASSERT_TRUE(Keys({"update_test"}, {"root_a", "root_b"})) << Error;
  ASSERT_TRUE(PublishSignedBy("update_test")) << Error;
  ASSERT_TRUE(Keys({"other_test"}, {"root_b", "root_c"})) << Error;
  const std::string config = Config(), timestamp = Text(Trust("timestamp"));

  EXPECT_FALSE(PublishSignedBy("update_test"));
  EXPECT_NE(Error.find("not a release key of"), std::string::npos) << Error;
  TRefreshOptions refresh;
  refresh.OutputFolder = Out;
  refresh.SignKeyFile = Private("update_test");
  EXPECT_FALSE(RefreshTimestamp(refresh, Report, Error));
  EXPECT_EQ(Config(), config);
  EXPECT_EQ(Text(Trust("timestamp")), timestamp);

  EXPECT_TRUE(PublishSignedBy("other_test")) << Error;
}

}  // namespace
