// The signed update configuration, through the whole update check against the
// fixture update server and the stand-in. Built twice: with the test key
// tests/keys/update_test_pub.pem pinned, and without a key, where config.sig
// must make no difference, and neither may the release line. Each binary has
// a folder of its own: it is the program's folder the check works in.
#include "service/UpdateSignature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Events.h"
#include "common/Md5.h"
#include "update/ReleaseLine.h"
#include "update/TrustFiles.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "service/UpdateCheck.h"
#include "tests/support/CheckOutcome.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;
const int64_t Day = 24 * 60 * 60;

// A release line expiring the given seconds from now.
std::string Release(const std::string& serial, int64_t expiresIn = 30 * Day,
                    const std::string& product = ReleaseProduct) {
  TReleaseLine release;
  release.Serial = serial;
  release.Expires = plat::Clock().UtcSeconds() + expiresIn;
  release.Product = product;
  return FormatReleaseLine(release) + "\r\n";
}

// What the machine keeps about accepted configurations.
const char* const MachineValues[] = {HighestReleaseSerialValue, LastConfigAcceptedValue, StaleCountFromValue,
                                     LastStaleReportValue};

std::string TestKey(const std::string& name) {
  std::string text;
  const std::string path = fixtures::StateFolder("KARVO_SOURCE_DIR") + "tests" + D + "keys" + D + name;
  EXPECT_TRUE(plat::ReadWholeFile(path, text)) << path;
  return text;
}

std::string Sign(const std::string& data, const std::string& keyFile) {
  std::string signature, error;
  EXPECT_TRUE(plat::SignData(data, TestKey(keyFile), signature, error)) << error;
  return signature;
}

// A test key by its name: "root_a" for root_a_pub.pem.
TTrustKey Key(const std::string& name) {
  TTrustKey key;
  EXPECT_TRUE(TrustKeyFromPem(TestKey(name + "_pub.pem"), key)) << name;
  return key;
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server fixture is not running";
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in fixture is not running";
    Folder = plat::ProgramFolder();
    Name = plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), "");
    CleanFolder();
    plat::RemoveTree(Folder + "update.cache");
    Patch = fixtures::UpdateServerRoot() + "patch" + D + "KarvoService" + D;
    ASSERT_TRUE(plat::ForceDirectories(Patch));
    Served = fixtures::UpdateServerRoot() + Name + D;
    plat::RemoveTree(Served);
    ASSERT_TRUE(plat::ForceDirectories(Served));
    fixtures::SetStandInScript("{}");
    ForgetTrust();
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress(),
                                                       "[Update]\r\nServer=" + fixtures::UpdateServerUrl() + "\r\n")));
    TraceFolder = fixtures::ScratchFolder(Name + "-trace");
    SetTraceFolder(TraceFolder);
    SetTraceLevel(TraceProgress);
  }
  void TearDown() override {
    SetTraceFolder(fixtures::ScratchFolder(Name + "-trace-done"));
    plat::RemoveTree(TraceFolder);
    CleanFolder();
    plat::RemoveTree(Folder + "update.cache");
    plat::RemoveFile(Folder + "server.ini");
    plat::RemoveFile(Patch + "config");
    plat::RemoveFile(Patch + "config.sig");
    plat::RemoveTree(Served);
    ForgetTrust();
  }
  // Nothing of an earlier test's trust stays: on the machine or on the server.
  void ForgetTrust() {
    for (const char* value : MachineValues) ASSERT_TRUE(plat::RemoveMachineValue(value)) << value;
    for (const char* value : {kTrustedRootValue, kHighestKeysVersionValue, kNotFreshReportedValue,
                              kAcceptedKeysDigestValue, kAcceptedTimestampDigestValue})
      plat::RemoveMachineValue(value);
    for (const char* key : {"update_test", "other_test", "root_c"})
      for (const char* prefix : {kKeySerialPrefix, kKeyDigestPrefix})
        plat::RemoveMachineValue(TrustValueName(prefix, Key(key).Fingerprint));
    for (const std::string& name :
         {std::string(kKeysFileName), std::string(kTimestampFileName), RootFileName(2), RootFileName(3)}) {
      plat::RemoveFile(Patch + name);
      plat::RemoveFile(Patch + name + kSignatureSuffix);
    }
  }
  // The root sets and keys on the server go; what the machine keeps stays.
  void ForgetTrustFilesOnly() {
    for (const std::string& name : {std::string(kKeysFileName), RootFileName(2), RootFileName(3)}) {
      plat::RemoveFile(Patch + name);
      plat::RemoveFile(Patch + name + kSignatureSuffix);
    }
  }
  std::string TestFile(const std::string& path) {
    std::string text;
    EXPECT_TRUE(plat::ReadWholeFile(path, text)) << path;
    return text;
  }
  // A trust file with its list of signatures by the given keys.
  void PublishSigned(const std::string& name, const std::string& text, const std::vector<std::string>& signers) {
    std::vector<TSignatureLine> lines;
    for (const std::string& signer : signers)
      lines.push_back({Key(signer).Fingerprint, Sign(text, signer + "_key.pem")});
    ASSERT_TRUE(plat::WriteWholeFile(Patch + name, text));
    ASSERT_TRUE(plat::WriteWholeFile(Patch + name + kSignatureSuffix, FormatSignatureLines(lines)));
  }
  void PublishKeys(int64_t version, const std::vector<std::string>& releaseKeys,
                   const std::vector<std::string>& signers, int64_t expiresIn = 30 * Day) {
    TKeysFile keys;
    keys.Version = version;
    keys.Expires = plat::Clock().UtcSeconds() + expiresIn;
    keys.Product = ReleaseProduct;
    for (const std::string& name : releaseKeys) keys.Keys.push_back({Key(name), 1, keys.Expires});
    PublishSigned(kKeysFileName, FormatKeysFile(keys), signers);
  }
  void PublishRoot(int64_t version, int32_t threshold, const std::vector<std::string>& rootKeys,
                   const std::vector<std::string>& signers) {
    TRootSet root;
    root.Version = version;
    root.Threshold = threshold;
    root.Product = ReleaseProduct;
    for (const std::string& name : rootKeys) root.Keys.push_back(Key(name));
    PublishSigned(RootFileName(version), FormatRootSet(root), signers);
  }
  void PublishTimestamp(const std::string& config, const std::string& signer, int64_t expiresIn = 3 * Day) {
    const TTimestampFile timestamp{plat::Sha256Hex(config), plat::Clock().UtcSeconds() + expiresIn, ReleaseProduct};
    const std::string text = FormatTimestampFile(timestamp);
    ASSERT_TRUE(plat::WriteWholeFile(Patch + kTimestampFileName, text));
    ASSERT_TRUE(plat::WriteWholeFile(Patch + kTimestampFileName + kSignatureSuffix, Sign(text, signer + "_key.pem")));
  }
  void CleanFolder() {
    plat::RemoveTree(Folder + "update");
    plat::RemoveFile(Folder + "config");
    plat::RemoveFile(Folder + "config.sig");
  }
  // A configuration offering one new plug-in, served with the signature given
  // (nullptr: no config.sig on the server).
  // A build with root keys gets what a publisher with the test key as its
  // release key would serve beside it: a keys file (unless the test made one)
  // and a fresh timestamp.
  std::string Serve(const std::string& config, const std::string* signature) {
    if (!PinnedRootKeys().empty()) {
      if (!plat::FileExists(Patch + kKeysFileName)) PublishKeys(1, {"update_test"}, {"root_a", "root_b"});
      PublishTimestamp(config, "update_test");
    }
    EXPECT_TRUE(plat::WriteWholeFile(Patch + "config", config));
    plat::RemoveFile(Patch + "config.sig");
    if (signature) {
      EXPECT_TRUE(plat::WriteWholeFile(Patch + "config.sig", *signature));
    }
    return config;
  }
  std::string OfferedConfig(const std::string& release = Release("20261212000000")) {
    EXPECT_TRUE(plat::WriteWholeFile(Served + "New.dll", "new plug-in"));
    return release + "KARVO update configuration\r\n1v0v0r00;sdll\\New.dll;1.0.0.1;" + Md5OfString("new plug-in") +
           ";" + fixtures::UpdateServerUrl() + "/" + Name + "/New.dll\r\n";
  }
  std::vector<std::string> Trace() const { return fixtures::TraceMessages(TraceFolder); }
  bool Staged() const { return plat::FileExists(Folder + "update" + D + "sdll" + D + "New.dll"); }
  // One check in a trace folder of its own; its result.
  bool Check() {
    static int n = 0;
    SetTraceFolder(TraceFolder = fixtures::ScratchFolder(Name + "-check-" + std::to_string(++n)));
    CleanFolder();
    return RunCheck();
  }
  // One check of the program folder; what it came to in Outcome.
  bool RunCheck() { return fixtures::RunUpdateCheck(Folder, &Outcome); }

  std::string Folder, Name, Patch, Served, TraceFolder;
  TUpdateCheckOutcome Outcome;
};

const char* const kNoSignature = "Update configuration refused, no signature";
const char* const kNotValid = "Update configuration refused, signature not valid";

TEST_F(UpdateSignatureTest, StagesOnlyWhatAPinnedKeySigned) {
  const bool pinned = UpdateKeysPinned();
  const std::string config = OfferedConfig();
  const std::string good = Sign(config, "update_test_key.pem");
  const std::string byOtherKey = Sign(config, "other_test_key.pem");
  std::string changed = config;
  changed[config.find("1.0.0.1")] = '2';  // one byte: the offered version 2.0.0.1
  const std::string oversized = good + std::string(kMaxSignatureBytes + 1 - good.size(), '\0');
  const std::string largestTaken(kMaxSignatureBytes, 'x');
  const std::string empty;
  struct {
    const char* Name;
    std::string Config;
    const std::string* Signature;
    const char* Refusal;  // with a key pinned; nullptr: staged
  } const cases[] = {
      {"valid signature", config, &good, nullptr},
      {"configuration changed by one byte", changed, &good, kNotValid},
      {"no config.sig", config, nullptr, kNoSignature},
      {"signature by another key", config, &byOtherKey, kNotValid},
      {"empty config.sig", config, &empty, kNoSignature},
      {"config.sig over 64 KiB", config, &oversized, kNoSignature},
      {"config.sig of 64 KiB, not a signature", config, &largestTaken, kNotValid},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CleanFolder();
    Serve(c.Config, c.Signature);
    SetTraceFolder(TraceFolder = fixtures::ScratchFolder(Name + "-trace-" + std::to_string(++n)));
    const bool refused = pinned && c.Refusal;
    EXPECT_EQ(RunCheck(), !refused);
    EXPECT_EQ(Staged(), !refused);
    const std::vector<std::string> trace = Trace();
    if (refused) {
      EXPECT_EQ(trace, (std::vector<std::string>{"Checking updates...", c.Refusal, "No updates found",
                                                 fixtures::FailedCheckLine(Outcome, c.Refusal)}));
      EXPECT_FALSE(plat::DirectoryExists(Folder + "update"));  // nothing staged, nothing downloaded
    } else {
      ASSERT_GE(trace.size(), 2u);
      EXPECT_EQ(trace[1], "Fetching database version...");
    }
    EXPECT_FALSE(plat::FileExists(Folder + "config"));
    EXPECT_FALSE(plat::FileExists(Folder + "config.sig"));
  }
}

// Unchanged, the configuration and its signature are not downloaded again,
// and the kept bytes are judged as downloaded ones: another configuration put
// in the kept one's place (whole as far as the cache can tell) is refused
// where a key is pinned, and taken as it comes where none is.
TEST_F(UpdateSignatureTest, KeptConfigurationIsJudgedLikeADownloadedOne) {
  const bool pinned = UpdateKeysPinned();
  const std::string config = OfferedConfig();
  const std::string signature = Sign(config, "update_test_key.pem");
  Serve(config, &signature);
  using TAnswers = std::vector<std::string>;
  size_t since = fixtures::UpdateServerLogSize();
  EXPECT_TRUE(Check());
  EXPECT_TRUE(Check());
  EXPECT_EQ(fixtures::UpdateServerAnswers("/patch/KarvoService/config", since), (TAnswers{"200", "304"}));
  EXPECT_EQ(fixtures::UpdateServerAnswers("/patch/KarvoService/config.sig", since),
            pinned ? (TAnswers{"200", "304"}) : TAnswers{});
  // With root keys the keys file and the timestamp are asked for as conditionally.
  if (!PinnedRootKeys().empty()) {
    for (const char* name : {"keys", "keys.sig", "timestamp", "timestamp.sig"})
      EXPECT_EQ(fixtures::UpdateServerAnswers(std::string("/patch/KarvoService/") + name, since),
                (TAnswers{"200", "304"}))
          << name;
  }

  ASSERT_TRUE(plat::WriteWholeFile(Served + "Evil.dll", "evil"));
  const std::string forged = Release("20261212000000") + "1v0v0r00;sdll\\Evil.dll;1.0.0.1;" + Md5OfString("evil") +
                             ";" + fixtures::UpdateServerUrl() + "/" + Name + "/Evil.dll\r\n";
  const std::string keptFile = Folder + "update.cache" + D + "config";
  std::string kept;
  ASSERT_TRUE(plat::ReadWholeFile(keptFile, kept));
  std::string head = kept.substr(0, kept.find("\n\n") + 2);
  auto setLine = [&](const std::string& key, const std::string& value) {
    const size_t at = head.find("\n" + key + "=") + 1;
    head.replace(at, head.find('\n', at) - at, key + "=" + value);
  };
  setLine("size", std::to_string(forged.size()));
  setLine("md5", Md5OfString(forged));
  ASSERT_TRUE(plat::WriteWholeFile(keptFile, head + forged));
  since = fixtures::UpdateServerLogSize();
  EXPECT_EQ(Check(), !pinned);
  EXPECT_EQ(fixtures::UpdateServerAnswers("/patch/KarvoService/config", since), TAnswers{"304"});
  EXPECT_EQ(plat::FileExists(Folder + "update" + D + "sdll" + D + "Evil.dll"), !pinned);
  if (pinned) {
    EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", kNotValid, "No updates found",
                                                 fixtures::FailedCheckLine(Outcome, kNotValid)}));
  }
}

TEST_F(UpdateSignatureTest, RefusalIsAnError) {
  if (!UpdateKeysPinned()) GTEST_SKIP() << "no key pinned in this build";
  Serve(OfferedConfig(), nullptr);
  SetTraceLevel(TraceError);
  EXPECT_FALSE(RunCheck());
  EXPECT_EQ(Trace(), (std::vector<std::string>{kNoSignature, fixtures::FailedCheckLine(Outcome, kNoSignature)}));
}

TEST_F(UpdateSignatureTest, StopDuringTheSignatureDownloadRefusesWithoutATrace) {
  if (!UpdateKeysPinned()) GTEST_SKIP() << "no key pinned in this build";
  std::string asked;
  TUpdateCheck check(Folder, plat::Clock());
  const bool accepted = AcceptUpdateConfig(
      OfferedConfig(), false, "http://127.0.0.1:1/patch/KarvoService/config", Folder + "config.sig",
      [&](const std::string& url, const std::string& file, const TDownloadLimits& limits, TDownloadLimit&, bool&) {
        asked = url + " " + file + " " + std::to_string(limits.MaxBytes) + " " + std::to_string(limits.DeadlineMs);
        check.Cancel();  // the service stops while the signature downloads
        return false;
      },
      [&check] { return check.Cancelled(); });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(asked, "http://127.0.0.1:1/patch/KarvoService/config.sig " + Folder + "config.sig 65536 60000");
  EXPECT_EQ(Trace(), std::vector<std::string>{});
}

// A configuration refused for a path no update may write, signed or not, counts
// as not accepted: its serial is not taken as the highest, and the days
// without an accepted configuration are counted from now on.
TEST_F(UpdateSignatureTest, ConfigurationNamingAReservedPathIsNotAccepted) {
  const std::string reserved = "update.swap\\old\\KARVOService.exe";
  const std::string config = OfferedConfig() + "1v0v0r00;" + reserved + ";1.0.0.1;" + Md5OfString("new plug-in") + ";" +
                             fixtures::UpdateServerUrl() + "/" + Name + "/New.dll\r\n";
  const std::string signature = Sign(config, "update_test_key.pem");
  Serve(config, &signature);
  EXPECT_FALSE(Check());
  EXPECT_FALSE(Staged());
  const std::string refusal = "Update configuration refused, reserved path: " + reserved;
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", refusal, "No updates found",
                                               fixtures::FailedCheckLine(Outcome, refusal)}));
  std::string value;
  EXPECT_FALSE(plat::ReadMachineValue(HighestReleaseSerialValue, value)) << value;
  EXPECT_FALSE(plat::ReadMachineValue(LastConfigAcceptedValue, value)) << value;
  EXPECT_TRUE(plat::ReadMachineValue(StaleCountFromValue, value));
}

// The entries come from the bytes that were verified: a "config" changed on
// disk after the download (here while the database does not answer, until it
// hangs up) changes nothing.
TEST_F(UpdateSignatureTest, EntriesComeFromTheVerifiedBytesNotFromTheFileLater) {
  const std::string config = OfferedConfig();
  const std::string signature = Sign(config, "update_test_key.pem");
  Serve(config, &signature);
  ASSERT_TRUE(plat::WriteWholeFile(Served + "Evil.dll", "evil"));
  const std::string evil = "1v0v0r00;sdll\\Evil.dll;1.0.0.1;" + Md5OfString("evil") + ";" +
                           fixtures::UpdateServerUrl() + "/" + Name + "/Evil.dll\r\n";
  fixtures::SetStandInScript("{\"silent\": true, \"silent_seconds\": 2}");
  std::thread swapper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Trace().size() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(plat::WriteWholeFile(Folder + "config", evil + evil));
  });
  const bool staged = RunCheck();
  swapper.join();
  fixtures::SetStandInScript("{}");
  EXPECT_TRUE(staged);
  EXPECT_TRUE(Staged());
  EXPECT_FALSE(plat::FileExists(Folder + "update" + D + "sdll" + D + "Evil.dll"));
  const std::vector<std::string> trace = Trace();
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[1], "Fetching database version...");
  EXPECT_EQ(trace[2].rfind("Could not fetch database version: ", 0), 0u) << trace[2];
  EXPECT_FALSE(plat::FileExists(Folder + "config"));
}

// Signed configurations of the past must not come back: not an older
// release (a retired plug-in, an older file), not an expired one (a frozen
// server), not one for another product, not one without a release line.
TEST_F(UpdateSignatureTest, ReplayedRunAheadChangedExpiredForeignOrUnmarkedReleasesAreRefused) {
  const bool pinned = UpdateKeysPinned();
  const std::string yearAhead = ReleaseSerialAt(plat::Clock().UtcSeconds() + 365 * Day);
  struct {
    const char* Name;
    std::string Release;
    const char* Refusal;  // with a key pinned; nullptr: staged
    std::string Extra = "";
  } const cases[] = {
      {"a release", Release("20261212000000"), nullptr},
      {"an older one", Release("20261211235959"), "Update configuration refused, older than the one accepted before"},
      {"the same again", Release("20261212000000"), nullptr},
      {"the same serial with other bytes", Release("20261212000000"),
       "Update configuration refused, changed under the same serial", "#note;other bytes\r\n"},
      {"a serial a year ahead", Release(yearAhead), "Update configuration refused, from the future"},
      {"a serial beyond 64 bits", Release("99999999999999999999"), "Update configuration refused, from the future"},
      {"a newer one", Release("20261212000001"), nullptr},
      {"one below it, though longer in text", Release("0020261212000000"),
       "Update configuration refused, older than the one accepted before"},
      {"a newer one, expired", Release("20261212000002", -1), "Update configuration refused, expired"},
      {"a newer one for another product", Release("20261212000002", Day, "KarvoBackup"),
       "Update configuration refused, for another product"},
      {"no release line", "", "Update configuration refused, no release line"},
      {"a release line of another form", "#release;2026-12-12;20261212000000;KarvoService\r\n",
       "Update configuration refused, no release line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string config = OfferedConfig(c.Release) + c.Extra;
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
    const bool refused = pinned && c.Refusal;
    EXPECT_EQ(Check(), !refused);
    EXPECT_EQ(Staged(), !refused);
    if (refused) {
      EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", c.Refusal, "No updates found",
                                                   fixtures::FailedCheckLine(Outcome, c.Refusal)}));
    }
  }
  // Only what was taken counts, and only with a key: nothing vouches for an unsigned serial.
  EXPECT_EQ(HighestAcceptedReleaseSerial(), pinned ? "20261212000001" : "");
}

// A server that answers with nothing acceptable (here: nothing at all) is
// reported once StaleDays have passed since the last acceptance, then daily.
TEST_F(UpdateSignatureTest, NoAcceptedConfigurationForStaleDaysIsReportedDaily) {
  fixtures::TRecordingEventSink events;
  const std::string url = UpdateConfigUrl();
  const int64_t now = plat::Clock().UtcSeconds();
  auto reports = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : Trace())
      if (line.rfind("No update configuration accepted", 0) == 0) lines.push_back(line);
    return lines;
  };
  auto daysAgo = [&](double days) { return plat::FormatUtc(now - static_cast<int64_t>(days * Day)); };
  plat::RemoveFile(Patch + "config");  // whatever another test served: nothing now

  EXPECT_FALSE(Check());  // the first check without one starts the count
  EXPECT_EQ(reports(), std::vector<std::string>{});
  ASSERT_TRUE(plat::WriteMachineValue(StaleCountFromValue, daysAgo(13.9)));
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), std::vector<std::string>{});
  ASSERT_TRUE(plat::WriteMachineValue(StaleCountFromValue, daysAgo(14.01)));
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), std::vector<std::string>{"No update configuration accepted for 14 days from " + url});
  EXPECT_FALSE(Check());  // the same day: not again
  EXPECT_EQ(reports(), std::vector<std::string>{});
  ASSERT_TRUE(plat::WriteMachineValue(LastStaleReportValue, daysAgo(1.01)));
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), std::vector<std::string>{"No update configuration accepted for 14 days from " + url});

  // An accepted configuration counts from its time; 20 days later it is stale.
  const std::string config = OfferedConfig();
  const std::string signature = Sign(config, "update_test_key.pem");
  Serve(config, &signature);
  EXPECT_TRUE(Check());
  plat::RemoveFile(Patch + "config");
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), std::vector<std::string>{});
  ASSERT_TRUE(plat::WriteMachineValue(LastConfigAcceptedValue, daysAgo(20.5)));
  ASSERT_TRUE(plat::RemoveMachineValue(LastStaleReportValue));
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), std::vector<std::string>{"No update configuration accepted for 20 days from " + url});

  std::vector<std::string> raised;
  for (const plat::TEventRecord& e : events.Events()) {
    EXPECT_EQ(e.Source, ServiceEventSource);
    EXPECT_EQ(e.Type, plat::TEventType::Error);
    EXPECT_EQ(e.Id, EventUpdatesStale);
    raised.push_back(e.Strings.empty() ? "" : e.Strings[0]);
  }
  EXPECT_EQ(raised, (std::vector<std::string>{"14", "14", "20"}));
}

// Two installations of a phased release: one in the first group, one in the
// last. The release reaches the early one at once and the late one from the
// last day of the roll-out on, with a key pinned and without one; on a canary
// day, the early one alone.
TEST_F(UpdateSignatureTest, RolloutReachesTheEarlyGroupFirstAndTheLateGroupOnItsDay) {
  const int64_t now = plat::Clock().UtcSeconds();
  auto publish = [&](int64_t start, const std::string& serial) {
    const std::string config = OfferedConfig(Release(serial) + FormatRolloutLines({start, 3, "", 0}) + "\r\n");
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
  };
  auto placed = [&](const char* rollout) {
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() +
                                                                "\r\nRollout=" + rollout + "\r\n")));
  };
  publish(now - Day - Day / 2, "20261212000000");  // the roll-out's second day
  placed("early");
  EXPECT_TRUE(Check());
  EXPECT_TRUE(Staged());
  placed("late");
  EXPECT_FALSE(Check());
  EXPECT_FALSE(Staged());
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", "Fetching database version...",
                                               "Update release 20261212000000 reaches this installation from " +
                                                   plat::FormatUtc(now - Day - Day / 2 + 2 * Day),
                                               "No updates found"}));
  // Held, not failed: the status record says which release and from when.
  const TUpdateCheckOutcome held = Outcome;
  EXPECT_FALSE(held.Failed);
  EXPECT_EQ(held.HeldRelease, "20261212000000");
  EXPECT_EQ(held.HeldFrom, now - Day - Day / 2 + 2 * Day);
  EXPECT_EQ(held.Text, "Release 20261212000000 is held back by the phased roll-out until " +
                           plat::FormatUtc(now - Day - Day / 2 + 2 * Day));
  // The release engineer widens the roll-out: republished, as a release of its own, as begun three days ago.
  publish(now - 3 * Day, "20261212000001");
  EXPECT_TRUE(Check());
  EXPECT_TRUE(Staged());

  // A roll-out on its canary day reaches the early installation alone.
  TRolloutLine canary;
  canary.Start = now + Day / 2;
  canary.Days = 3;
  canary.Id = "20261212000002";
  canary.CanaryStart = now - Day / 2;
  const std::string config = OfferedConfig(Release("20261212000002") + FormatRolloutLines(canary) + "\r\n");
  const std::string signature = Sign(config, "update_test_key.pem");
  Serve(config, &signature);
  placed("early");
  EXPECT_TRUE(Check());
  EXPECT_TRUE(Staged());
  placed("");
  EXPECT_FALSE(Check());
  EXPECT_FALSE(Staged());
}

#ifdef KARVO_PE_FIXTURE
// A bad release is pulled back: the installed file with the withdrawn digest
// (version 7.65535.0.42) takes the configuration's older entry, but only
// where a key vouches for the withdrawal. Nothing else goes back.
TEST_F(UpdateSignatureTest, WithdrawalTakesBackOnlyTheWithdrawnFileAndOnlyWithAKey) {
  const bool pinned = UpdateKeysPinned();
  std::string dll;
  ASSERT_TRUE(plat::ReadWholeFile(fixtures::HostPath(KARVO_PE_FIXTURE), dll));
  ASSERT_TRUE(plat::ForceDirectories(Folder + "sdll"));
  struct {
    const char* Name;
    std::string Withdrawn;  // the withdraw line's path and digest
    bool WithKey;           // staged with a key pinned
  } const cases[] = {
      {"the installed digest withdrawn", "sdll\\New.dll;" + Md5OfString(dll), true},
      {"the path in another case and with /", "SDLL/new.dll;" + Md5OfString(dll), true},
      {"another digest withdrawn", "sdll\\New.dll;" + Md5OfString("other"), false},
      {"another file withdrawn", "sdll\\Other.dll;" + Md5OfString(dll), false},
      {"no withdrawal", "", false},
  };
  int serial = 0;  // each case a release of its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "New.dll", dll));
    const std::string config = OfferedConfig(Release("2026121200000" + std::to_string(serial++)) +
                                             (c.Withdrawn.empty() ? "" : "#withdraw;" + c.Withdrawn + "\r\n"));
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
    EXPECT_EQ(Check(), pinned && c.WithKey);
    EXPECT_EQ(Staged(), pinned && c.WithKey);
  }
  plat::RemoveTree(Folder + "sdll");
}
#endif

TEST_F(UpdateSignatureTest, PinnedKeysAreUsable) {
  for (const auto* keys : {&PinnedUpdateKeys(), &PinnedRootKeys()}) {
    for (const std::string& key : *keys) {
      std::string error;
      EXPECT_TRUE(plat::CheckPublicKey(key, error)) << error;
    }
  }
}

// The release keys in force come from the newest keys file the root keys
// signed: a key it dropped signs nothing more from the next check on, an
// older keys file brings it back no more, and one root signature of the
// two needed is no keys file.
TEST_F(UpdateSignatureTest, AReleaseKeyTheNewerKeysFileDroppedIsRefusedAtTheNextCheck) {
  if (PinnedRootKeys().empty()) GTEST_SKIP() << "no root keys in this build";
  const auto offer = [&](const std::string& serial, const std::string& signer) {
    const std::string config = OfferedConfig(Release(serial));
    const std::string signature = Sign(config, signer + "_key.pem");
    Serve(config, &signature);
    PublishTimestamp(config, signer);
    return Check();
  };
  PublishKeys(1, {"update_test", "other_test"}, {"root_a", "root_c"});
  EXPECT_TRUE(offer("20261212000000", "other_test"));
  const std::string keys1 = TestFile(Patch + kKeysFileName), signatures1 = TestFile(Patch + "keys.sig");

  PublishKeys(2, {"update_test"}, {"root_b", "root_c"});
  EXPECT_FALSE(offer("20261212000001", "other_test"));
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", kNotValid, "No updates found",
                                               fixtures::FailedCheckLine(Outcome, kNotValid)}));
  EXPECT_TRUE(offer("20261212000002", "update_test"));

  // The first keys file again: refused, the dropped key stays dropped.
  ASSERT_TRUE(plat::WriteWholeFile(Patch + kKeysFileName, keys1));
  ASSERT_TRUE(plat::WriteWholeFile(Patch + "keys.sig", signatures1));
  EXPECT_FALSE(offer("20261212000003", "other_test"));
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"Checking updates...", "Update keys refused, older than the ones accepted before",
                                      kNotValid, "No updates found", fixtures::FailedCheckLine(Outcome, kNotValid)}));
  // One root key of the two needed.
  PublishKeys(3, {"update_test", "other_test"}, {"root_a"});
  EXPECT_FALSE(offer("20261212000004", "other_test"));
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"Checking updates...", "Update keys refused, not signed by the root keys",
                                      kNotValid, "No updates found", fixtures::FailedCheckLine(Outcome, kNotValid)}));
  // A rotation starts the new key's serials anew: its first release may be below the old key's.
  PublishKeys(4, {"root_c"}, {"root_a", "root_b"});
  EXPECT_TRUE(offer("20261201000000", "root_c"));
}

// Root sets follow one another: each new one signed by the threshold of the
// one before and by its own. A set that skips a version, or that the set
// before did not sign, is not followed, and what it would allow stays refused.
TEST_F(UpdateSignatureTest, RootSetsAreFollowedOnlyAlongTheirChain) {
  if (PinnedRootKeys().empty()) GTEST_SKIP() << "no root keys in this build";
  const auto offerWithKeysBy = [&](const std::vector<std::string>& rootSigners) {
    PublishKeys(1, {"update_test"}, rootSigners);
    const std::string config = OfferedConfig(Release("20261212000000"));
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
    return Check();
  };
  // Version 3 alone: version 2 is missing, the built-in set (2 of a, b, c) stays.
  PublishRoot(3, 1, {"root_c"}, {"root_c", "root_a", "root_b"});
  EXPECT_FALSE(offerWithKeysBy({"root_c"}));
  EXPECT_EQ(Trace()[1], "Update keys refused, not signed by the root keys");

  // Version 2 signed by its own keys and one built-in root key only.
  PublishRoot(2, 1, {"root_c"}, {"root_c"});
  EXPECT_FALSE(offerWithKeysBy({"root_c"}));
  EXPECT_EQ(Trace()[1], "Update root refused, root.2 not signed by the root set it follows and by its own");

  // The chain 1 -> 2 -> 3, each step signed as it must be: root_c alone now suffices.
  PublishRoot(2, 1, {"root_c", "other_test"}, {"root_a", "root_b", "root_c"});
  PublishRoot(3, 1, {"root_c"}, {"root_c"});
  EXPECT_TRUE(offerWithKeysBy({"root_c"}));
  const std::vector<std::string> trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "Update root set 3 in force"), trace.end());
  // And root_a and root_b, the built-in set, no longer count.
  ForgetTrustFilesOnly();
  EXPECT_FALSE(offerWithKeysBy({"root_a", "root_b"}));
}

// The timestamp vouches for the configuration's very bytes for a few days: a
// replay of a whole server past that, or a timestamp for other bytes, is
// refused and said so.
TEST_F(UpdateSignatureTest, AConfigurationWhoseTimestampExpiredIsNotFresh) {
  if (PinnedRootKeys().empty()) GTEST_SKIP() << "no root keys in this build";
  const std::string config = OfferedConfig(Release("20261212000000"));
  const std::string signature = Sign(config, "update_test_key.pem");
  struct {
    const char* Name;
    std::function<void()> Timestamp;
    bool Fresh;
  } const cases[] = {
      {"expired", [&] { PublishTimestamp(config, "update_test", -60); }, false},
      {"for other bytes", [&] { PublishTimestamp(config + " ", "update_test"); }, false},
      {"signed by a key not in force", [&] { PublishTimestamp(config, "other_test"); }, false},
      {"none",
       [&] {
         plat::RemoveFile(Patch + kTimestampFileName);
         plat::RemoveFile(Patch + kTimestampFileName + kSignatureSuffix);
       },
       false},
      {"refreshed", [&] { PublishTimestamp(config, "update_test"); }, true},
  };
  fixtures::TRecordingEventSink events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Serve(config, &signature);
    c.Timestamp();
    EXPECT_EQ(Check(), c.Fresh);
    EXPECT_EQ(Staged(), c.Fresh);
    if (!c.Fresh) {
      EXPECT_EQ(Trace(), (std::vector<std::string>{
                             "Checking updates...", "Update configuration refused, not fresh", "No updates found",
                             fixtures::FailedCheckLine(Outcome, "Update configuration refused, not fresh")}));
    }
  }
  // Reported once for the four refusals in a row; once more after a fresh one was taken.
  const auto reports = [&] {
    const std::vector<plat::TEventRecord> raised = events.Events();
    return std::count_if(raised.begin(), raised.end(),
                         [](const plat::TEventRecord& e) { return e.Id == EventUpdatesNotFresh; });
  };
  EXPECT_EQ(reports(), 1);
  PublishTimestamp(config, "update_test", -60);
  EXPECT_FALSE(Check());
  EXPECT_EQ(reports(), 2);
}

}  // namespace
