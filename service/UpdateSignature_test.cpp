// The signed update configuration, through the whole update check against the
// fixture update server and the stand-in. Built twice: with the test key
// tests/keys/update_test_pub.pem pinned, and without a key, where config.sig
// must make no difference, and neither may the release line. Each binary has
// a folder of its own: it is the program's folder the check works in.
#include "service/UpdateSignature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/Events.h"
#include "common/Md5.h"
#include "common/ReleaseLine.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "service/UpdateCheck.h"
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
    for (const char* value : MachineValues) ASSERT_TRUE(plat::RemoveMachineValue(value)) << value;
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
    for (const char* value : MachineValues) plat::RemoveMachineValue(value);
  }
  void CleanFolder() {
    plat::RemoveTree(Folder + "update");
    plat::RemoveFile(Folder + "config");
    plat::RemoveFile(Folder + "config.sig");
  }
  // A configuration offering one new plug-in, served with the signature given
  // (nullptr: no config.sig on the server).
  std::string Serve(const std::string& config, const std::string* signature) {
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
    return CheckForUpdates();
  }

  std::string Folder, Name, Patch, Served, TraceFolder;
};

const char* const kNoSignature = "Update configuration refused, no signature";
const char* const kNotValid = "Update configuration refused, signature not valid";

TEST_F(UpdateSignatureTest, StagesOnlyWhatAPinnedKeySigned) {
  const bool pinned = !PinnedUpdateKeys().empty();
  const std::string config = OfferedConfig();
  const std::string good = Sign(config, "update_test_key.pem");
  const std::string byOtherKey = Sign(config, "other_test_key.pem");
  std::string changed = config;
  changed[config.find("1.0.0.1")] = '2';  // one byte: the offered version 2.0.0.1
  const std::string oversized = good + std::string(MaxSignatureBytes + 1 - good.size(), '\0');
  const std::string largestTaken(MaxSignatureBytes, 'x');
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
    EXPECT_EQ(CheckForUpdates(), !refused);
    EXPECT_EQ(Staged(), !refused);
    const std::vector<std::string> trace = Trace();
    if (refused) {
      EXPECT_EQ(trace, (std::vector<std::string>{"Checking updates...", c.Refusal, "No updates found"}));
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
  const bool pinned = !PinnedUpdateKeys().empty();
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
    EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", kNotValid, "No updates found"}));
  }
}

TEST_F(UpdateSignatureTest, RefusalIsAnError) {
  if (PinnedUpdateKeys().empty()) GTEST_SKIP() << "no key pinned in this build";
  Serve(OfferedConfig(), nullptr);
  SetTraceLevel(TraceError);
  EXPECT_FALSE(CheckForUpdates());
  EXPECT_EQ(Trace(), std::vector<std::string>{kNoSignature});
}

TEST_F(UpdateSignatureTest, StopDuringTheSignatureDownloadRefusesWithoutATrace) {
  if (PinnedUpdateKeys().empty()) GTEST_SKIP() << "no key pinned in this build";
  std::string asked;
  const bool accepted = AcceptUpdateConfig(
      OfferedConfig(), "http://127.0.0.1:1/patch/KarvoService/config", Folder + "config.sig",
      [&](const std::string& url, const std::string& file, const TDownloadLimits& limits, TDownloadLimit&) {
        asked = url + " " + file + " " + std::to_string(limits.MaxBytes) + " " + std::to_string(limits.DeadlineMs);
        CancelUpdateChecks();  // the service stops while the signature downloads
        return false;
      },
      UpdateChecksCancelled);
  AllowUpdateChecks();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(asked, "http://127.0.0.1:1/patch/KarvoService/config.sig " + Folder + "config.sig 65536 60000");
  EXPECT_EQ(Trace(), std::vector<std::string>{});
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
  const bool staged = CheckForUpdates();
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
TEST_F(UpdateSignatureTest, ReplayedExpiredForeignOrUnmarkedReleasesAreRefused) {
  const bool pinned = !PinnedUpdateKeys().empty();
  struct {
    const char* Name;
    std::string Release;
    const char* Refusal;  // with a key pinned; nullptr: staged
  } const cases[] = {
      {"a release", Release("20261212000000"), nullptr},
      {"an older one", Release("20261211235959"), "Update configuration refused, older than the one accepted before"},
      {"the same again", Release("20261212000000"), nullptr},
      {"a serial beyond 64 bits", Release("99999999999999999999"), nullptr},
      {"one below it, though longer in text", Release("0099999999999999999998"),
       "Update configuration refused, older than the one accepted before"},
      {"a newer one, expired", Release("99999999999999999999999", -1), "Update configuration refused, expired"},
      {"a newer one for another product", Release("99999999999999999999999", Day, "KarvoBackup"),
       "Update configuration refused, for another product"},
      {"no release line", "", "Update configuration refused, no release line"},
      {"a release line of another form", "#release;2026-12-12;20261212000000;KarvoService\r\n",
       "Update configuration refused, no release line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string config = OfferedConfig(c.Release);
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
    const bool refused = pinned && c.Refusal;
    EXPECT_EQ(Check(), !refused);
    EXPECT_EQ(Staged(), !refused);
    if (refused) {
      EXPECT_EQ(Trace(), (std::vector<std::string>{"Checking updates...", c.Refusal, "No updates found"}));
    }
  }
  // Only what was taken counts, and only with a key: nothing vouches for an unsigned serial.
  EXPECT_EQ(HighestAcceptedReleaseSerial(), pinned ? "99999999999999999999" : "");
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
// last day of the roll-out on, with a key pinned and without one.
TEST_F(UpdateSignatureTest, RolloutReachesTheEarlyGroupFirstAndTheLateGroupOnItsDay) {
  const int64_t now = plat::Clock().UtcSeconds();
  auto publish = [&](int64_t start) {
    const std::string config = OfferedConfig(Release("20261212000000") + FormatRolloutLine({start, 3}) + "\r\n");
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
  };
  auto placed = [&](const char* rollout) {
    ASSERT_TRUE(plat::WriteWholeFile(
        Folder + "server.ini",
        fixtures::ServerIniText(fixtures::StandInAddress(), "[Update]\r\nServer=" + fixtures::UpdateServerUrl() +
                                                                "\r\nRollout=" + rollout + "\r\n")));
  };
  publish(now - Day - Day / 2);  // the roll-out's second day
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
  // The release engineer widens the roll-out: republished as begun three days ago.
  publish(now - 3 * Day);
  EXPECT_TRUE(Check());
  EXPECT_TRUE(Staged());
}

#ifdef KARVO_PE_FIXTURE
// A bad release is pulled back: the installed file with the withdrawn digest
// (version 7.65535.0.42) takes the configuration's older entry, but only
// where a key vouches for the withdrawal. Nothing else goes back.
TEST_F(UpdateSignatureTest, WithdrawalTakesBackOnlyTheWithdrawnFileAndOnlyWithAKey) {
  const bool pinned = !PinnedUpdateKeys().empty();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(plat::WriteWholeFile(Folder + "sdll" + D + "New.dll", dll));
    const std::string config =
        OfferedConfig(Release("20261212000000") + (c.Withdrawn.empty() ? "" : "#withdraw;" + c.Withdrawn + "\r\n"));
    const std::string signature = Sign(config, "update_test_key.pem");
    Serve(config, &signature);
    EXPECT_EQ(Check(), pinned && c.WithKey);
    EXPECT_EQ(Staged(), pinned && c.WithKey);
  }
  plat::RemoveTree(Folder + "sdll");
}
#endif

TEST_F(UpdateSignatureTest, PinnedKeysAreUsable) {
  for (const std::string& key : PinnedUpdateKeys()) {
    std::string error;
    EXPECT_TRUE(plat::CheckPublicKey(key, error)) << error;
  }
}

}  // namespace
