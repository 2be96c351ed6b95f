// The downloader against the fixture update server's modes.
#include "service/DownloaderThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_UPDATE_DIR"), 0) << "the update server fixture is not running";
    const std::string served = fixtures::UpdateServerRoot() + "downloader" + plat::PathDelim;
    ASSERT_TRUE(plat::ForceDirectories(served));
    // 300 KiB that no shifted or repeated copy can imitate.
    Body.resize(300 * 1024);
    uint32_t x = 2463534242u;
    for (char& c : Body) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    ASSERT_TRUE(plat::WriteWholeFile(served + "payload.bin", Body));
    Folder = fixtures::ScratchFolder("downloader");
    Destination = Folder + "payload.bin";
  }
  void TearDown() override { plat::RemoveTree(Folder); }

  static std::string Url(const std::string& mode) {
    return fixtures::UpdateServerUrl() + "/mode/" + mode + "/downloader/payload.bin";
  }
  int32_t Download(const std::string& url, uint32_t timeoutMs = TDownloaderThread::DefaultTimeout) {
    TDownloaderThread thread(url, Destination, timeoutMs);
    EXPECT_TRUE(thread.Start());
    return thread.WaitFor();
  }
  std::string Written() const {
    std::string content;
    EXPECT_TRUE(plat::ReadWholeFile(Destination, content)) << "no file at " << Destination;
    return content;
  }

  std::string Body, Folder, Destination;
};

enum class TLeft { Whole, Half, Nothing };

TEST_F(DownloaderTest, SuccessOnlyForAWholeAnnouncedBodyWithA2xxStatus) {
  struct {
    const char* Mode;
    int32_t Expected;
    TLeft Left;
  } const cases[] = {
      {"normal", 1, TLeft::Whole},
      // The redirect answers' own ends must not decide.
      {"redirect1", 1, TLeft::Whole},
      {"redirect3", 1, TLeft::Whole},
      // No announced length: ends at once, nothing is written.
      {"chunked", 0, TLeft::Nothing},
      {"nolength", 0, TLeft::Nothing},
      // The file holds exactly what arrived, never padded to the announced size.
      {"truncated", 0, TLeft::Half},
      // An error status fails, and its body is not written.
      {"error500", 0, TLeft::Nothing},
      {"error404", 0, TLeft::Nothing},
      // A redirect's own body is dropped, and only 64 KiB of it read.
      {"endlessredirect", 0, TLeft::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    EXPECT_EQ(Download(Url(c.Mode)), c.Expected);
    const std::string written = Written();
    if (c.Left == TLeft::Whole) {
      EXPECT_TRUE(written == Body) << written.size() << " bytes";
    }
    if (c.Left == TLeft::Half) {
      EXPECT_TRUE(written == Body.substr(0, Body.size() / 2)) << written.size() << " bytes";
    }
    if (c.Left == TLeft::Nothing) {
      EXPECT_EQ(written.size(), 0u);
    }
  }
}

// A conditional download: the validators of the copy got before bring a 304
// that writes nothing, other ones the whole file again, also at the end of a
// redirect chain. A value no header line can carry is not sent.
TEST_F(DownloaderTest, ConditionalDownloadIsNotModifiedOnlyForTheCopyItNames) {
  TDownloaderThread first(Url("normal"), Destination);
  ASSERT_TRUE(first.Start());
  ASSERT_EQ(first.WaitFor(), 1);
  EXPECT_FALSE(first.NotModified());
  const plat::THttpValidators got = first.Validators();
  ASSERT_FALSE(got.ETag.empty());
  ASSERT_FALSE(got.LastModified.empty());
  struct {
    const char* Name;
    std::string Url;
    plat::THttpValidators Sent;
    int32_t Expected;
    bool NotModified;
  } const cases[] = {
      {"the same ETag", Url("normal"), got, 1, true},
      {"the same ETag through redirects", Url("redirect2"), got, 1, true},
      {"Last-Modified alone", Url("normal"), {"", got.LastModified}, 1, true},
      {"another ETag", Url("normal"), {"\"other\"", got.LastModified}, 1, false},
      {"a value no header can carry", Url("normal"), {got.ETag + "\r\nX-Other: 1", ""}, 1, false},
      {"a file the server no longer has", fixtures::UpdateServerUrl() + "/downloader/no-such-file", got, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(plat::WriteWholeFile(Destination, "an earlier copy"));
    TDownloaderThread thread(c.Url, Destination);
    thread.SetValidators(c.Sent);
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(thread.WaitFor(), c.Expected);
    EXPECT_EQ(thread.NotModified(), c.NotModified);
    if (c.Expected == 0) {
      EXPECT_EQ(thread.StatusCode(), 404);
      continue;
    }
    EXPECT_EQ(thread.StatusCode(), c.NotModified ? 304 : 200);
    EXPECT_EQ(thread.Validators().ETag, got.ETag);
    EXPECT_EQ(thread.Validators().LastModified, got.LastModified);
    if (c.NotModified) {
      EXPECT_EQ(Written().size(), 0u);
    } else {
      EXPECT_TRUE(Written() == Body);
    }
  }
}

TEST_F(DownloaderTest, MissingFileOnTheServerFails) {
  EXPECT_EQ(Download(fixtures::UpdateServerUrl() + "/downloader/no-such-file"), 0);
}

TEST_F(DownloaderTest, ExistingDestinationIsEmptiedEvenWhenTheDownloadFails) {
  for (const std::string& url : {std::string("http://127.0.0.1:1/refused"), Url("chunked")}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(plat::WriteWholeFile(Destination, "content of an earlier download"));
    EXPECT_EQ(Download(url), 0);
    EXPECT_EQ(Written().size(), 0u);
  }
}

TEST_F(DownloaderTest, DestinationThatCannotBeCreatedFailsBeforeAnyRequest) {
  Destination = Folder + "missing" + plat::PathDelim + "payload.bin";
  TDownloaderThread thread(Url("normal"), Destination);
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.WaitFor(), 0);
  EXPECT_FALSE(thread.FatalError().empty());
  EXPECT_FALSE(plat::FileExists(Destination));
}

TEST_F(DownloaderTest, TerminatedThreadAbortsAtTheFirstData) {
  TDownloaderThread thread(Url("slow") + "?rate=20480", Destination);
  thread.Terminate();
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(thread.WaitFor(), 0);
  EXPECT_LT(Written().size(), Body.size());
}

// The server sends half the body and then stays silent for 60 s: the read
// time-out ends the transfer long before that (here set to 2 s; the product
// uses the default of 30000 ms for both limits).
TEST_F(DownloaderTest, ReadTimeoutEndsAStalledTransfer) {
  EXPECT_EQ(TDownloaderThread::DefaultTimeout, 30000u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(Url("stall"), 2000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_TRUE(Written() == Body.substr(0, Body.size() / 2));
}

// Each limit ends the download; the file never holds more than the size limit.
TEST_F(DownloaderTest, LimitsEndTheDownloadAndSayWhich) {
  uint64_t free = 0;
  ASSERT_TRUE(plat::DiskFreeBytes(Folder, free));
  struct {
    const char* Name;
    std::string Url;
    TDownloadLimits Limits;
    TDownloadLimit Expected;
  } const cases[] = {
      {"announced size above the limit", Url("normal"), {100 * 1024, 0, 0}, TDownloadLimit::Size},
      {"exactly the limit", Url("normal"), {300 * 1024, 0, 0}, TDownloadLimit::None},
      {"free space would run short", Url("normal"), {0, 0, free + 1024ull * 1024 * 1024}, TDownloadLimit::FreeSpace},
      {"deadline passes while data trickles in", Url("slow") + "?rate=20480", {0, 500, 0}, TDownloadLimit::Deadline},
      // One byte every 20 s: no read time-out ever fires, and no data comes
      // near the deadline to look at the time.
      {"deadline passes between two bytes", Url("trickle"), {0, 2000, 0}, TDownloadLimit::Deadline},
      // Wine's WinHTTP limits only each wait for a piece of the headers (Windows all of them).
      {"deadline passes while the headers trickle in", Url("trickleheaders"), {0, 2000, 0}, TDownloadLimit::Deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (plat::PathDelim[0] != '/' && c.Url == Url("trickleheaders")) continue;
    TDownloaderThread thread(c.Url, Destination, TDownloaderThread::DefaultTimeout, c.Limits);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(thread.WaitFor(), c.Expected == TDownloadLimit::None ? 1 : 0);
    EXPECT_EQ(thread.LimitReached(), c.Expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.Limits.MaxBytes) {
      EXPECT_LE(Written().size(), c.Limits.MaxBytes);
    }
  }
}

// Cancel from another thread ends a transfer that is under way, also one
// whose server has gone silent (natively; WinHTTP sees it at its next data or
// its read time-out).
TEST_F(DownloaderTest, CancelFromAnotherThreadEndsTheTransfer) {
  std::vector<std::string> modes = {"slow"};
  if (plat::PathDelim[0] == '/') modes.push_back("stall");
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    TDownloaderThread thread(Url(mode), Destination);
    ASSERT_TRUE(thread.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = std::chrono::steady_clock::now();
    thread.Cancel();
    EXPECT_EQ(thread.WaitFor(), 0);
    // Within a second of the next progress check; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
    EXPECT_LT(Written().size(), Body.size());
  }
}

}  // namespace
