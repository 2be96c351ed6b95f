#include "tools/Publish.h"

#include <gtest/gtest.h>

#include "common/Md5.h"
#include "common/ReleaseLine.h"
#include "platform/Crypto.h"
#include "platform/FakeClock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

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
  std::vector<TPublishedFile> files;
  std::string error;
  ASSERT_TRUE(Publish(Options(), files, error)) << error;
  std::string md5 = Md5OfString(Dll);
  std::string expected =
      "#release;20261212102030;2027-01-11T10:20:30Z;KarvoService\r\n"
      "4v3v001r00;KARVOService.exe;7.65535.0.42;" + md5 + ";http://127.0.0.1:8480/files/KARVOService.exe\r\n" +
      "4v3v001r00;sdll\\KARVOBackup.dll;7.65535.0.42;" + md5 + ";http://127.0.0.1:8480/files/sdll/KARVOBackup.dll\r\n";
  std::string config;
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/patch/KarvoService/config", config));
  EXPECT_EQ(config, expected);
  std::string served;
  ASSERT_TRUE(plat::ReadWholeFile(Out + "/files/sdll/KARVOBackup.dll", served));
  EXPECT_EQ(served, Dll);
}

TEST_F(PublishTest, UnversionedFileIsRefusedUnlessAVersionIsStated) {
  plat::WriteWholeFile(Release + "/read me.txt", "text");
  std::vector<TPublishedFile> files;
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
  EXPECT_NE(config.find("4v3v001r00;read me.txt;1.0.0.3;" + Md5OfString("text") +
                        ";http://127.0.0.1:8480/files/read%20me.txt\r\n"),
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
  std::vector<TPublishedFile> files;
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

TEST_F(PublishTest, SerialMustGrow) {
  std::vector<TPublishedFile> files;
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
  std::vector<TPublishedFile> files;
  std::string error;
  ASSERT_TRUE(Publish(o, files, error)) << error;
  EXPECT_EQ(plat::RunAndWait(KARVO_OPENSSL_TOOL, {"dgst", "-sha256", "-verify", keys + "update_test_pub.pem",
                                                  "-signature", "config.sig", "config"},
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

}  // namespace
