// Downloads and the update check over HTTPS, against the TLS fixture
// (tests/fixtures/tls_server.py) with the test authority it makes at start.
// This binary has a folder of its own: the update check works in it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/Md5.h"
#include "platform/Files.h"
#include "platform/Http.h"
#include "platform/Paths.h"
#include "service/DownloaderThread.h"
#include "service/UpdateCheck.h"
#include "tests/support/CheckOutcome.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestAuthority.h"
#include "trace/XYTrace.h"

namespace {

const std::string D = plat::PathDelim;

class TStringSink : public plat::THttpSink {
 public:
  bool Write(const void* data, size_t size) override {
    Text.append(static_cast<const char*>(data), size);
    return true;
  }
  std::string Text;
};

// Percent-encodes an address for the fixture's /to/ redirect.
std::string Encoded(const std::string& url) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class HttpsTest : public ::testing::Test {
 protected:
  // Trusted before the first certificate check of the process: Wine's chain
  // engine reads the Root store once, when it is first used.
  static void SetUpTestSuite() {
    Authority = std::make_unique<fixtures::TTestAuthority>(fixtures::StateFolder("KARVO_TLS_DIR") + "ca.pem");
  }
  static void TearDownTestSuite() { Authority.reset(); }
  void SetUp() override {
    ASSERT_TRUE(Authority->Trusted()) << Authority->Error();
    State = fixtures::StateFolder("KARVO_TLS_DIR");
    Root = fixtures::StateFolder("KARVO_TLS_ROOT");
    ASSERT_NE(fixtures::Port("KARVO_TLS_DIR"), 0) << "the TLS fixture is not running";
    std::string text;
    ASSERT_TRUE(plat::ReadWholeFile(State + "ports", text));
    std::istringstream lines(text);
    std::string name;
    int port = 0;
    while (lines >> name >> port) Ports[name] = port;
    ASSERT_TRUE(plat::WriteWholeFile(Root + "file.bin", Body));
  }
  std::string Url(const std::string& server, const std::string& path, const std::string& host = "127.0.0.1") {
    return std::string(server == "plain" ? "http" : "https") + "://" + host + ":" + std::to_string(Ports[server]) +
           path;
  }
  std::string Requests() const {
    std::string text;
    plat::ReadWholeFile(State + "requests.log", text);
    return text;
  }
  // Gets url; "" when it succeeded, else the error's message.
  static std::string Get(const std::string& url, std::string* body = nullptr) {
    plat::THttpClient client;
    client.SetConnectTimeout(10000);
    client.SetReadTimeout(10000);
    TStringSink sink;
    try {
      client.Get(url, sink);
    } catch (const plat::THttpError& e) {
      return e.what();
    }
    if (body) *body = sink.Text;
    return std::string();
  }
  static int Download(const std::string& url, const std::string& file) {
    auto thread = std::make_unique<TDownloaderThread>(url, file, 10000);
    thread->Start();
    return thread->WaitFor();
  }

  static std::unique_ptr<fixtures::TTestAuthority> Authority;
  std::string State, Root;
  std::map<std::string, int> Ports;
  const std::string Body = std::string(200000, 'k') + "end";  // compared with EXPECT_TRUE: too long to print
};

std::unique_ptr<fixtures::TTestAuthority> HttpsTest::Authority;

TEST_F(HttpsTest, DownloadsOverHttpsWithCertificateChecks) {
  std::string body;
  EXPECT_EQ(Get(Url("tls", "/file.bin"), &body), "");
  EXPECT_TRUE(body == Body);
  const std::string file = fixtures::ScratchFolder("https") + "file.bin";
  EXPECT_EQ(Download(Url("tls", "/file.bin"), file), 1);
  ASSERT_TRUE(plat::ReadWholeFile(file, body));
  EXPECT_TRUE(body == Body);

  // A certificate from an authority nobody trusts, and one for another name.
  EXPECT_NE(Get(Url("untrusted", "/file.bin")), "");
  EXPECT_NE(Get(Url("tls", "/file.bin", "localhost")), "");
  EXPECT_EQ(Download(Url("untrusted", "/file.bin"), file), 0);
  // A certificate its authority revoked (WinHTTP fetches the authority's
  // list). Wine then takes a resumed session without the check: only the
  // first connection tells.
  if (KARVO_CLIENT_CHECKS_REVOCATION) {
    EXPECT_NE(Get(Url("revoked", "/file.bin")), "");
  }
}

// TLS 1.3 is not shut out; TLS 1.1 and older are refused. Natively only:
// WinHTTP leaves the versions to the system from Windows 8 on, and Wine's
// system offers TLS 1.0 and 1.1 but not 1.3.
TEST_F(HttpsTest, ProtocolVersions) {
  if (!KARVO_CLIENT_DECIDES_TLS_VERSIONS) GTEST_SKIP() << "the system decides the TLS versions";
  std::string body;
  EXPECT_EQ(Get(Url("tls13", "/file.bin"), &body), "");
  EXPECT_TRUE(body == Body);
  EXPECT_NE(Get(Url("tls11", "/file.bin")), "");
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpIsRefused) {
  struct {
    const char* Name;
    std::string Url;
    bool Followed;
  } const cases[] = {
      {"https to https", Url("tls", "/to/" + Encoded(Url("tls", "/file.bin?hop=tls"))), true},
      {"http to https", Url("plain", "/to/" + Encoded(Url("tls", "/file.bin?hop=plain"))), true},
      {"https to http", Url("tls", "/to/" + Encoded(Url("plain", "/file.bin?hop=clear"))), false},
      {"https to HTTP",
       Url("tls", "/to/" + Encoded("HTTP://127.0.0.1:" + std::to_string(Ports["plain"]) + "/file.bin?hop=upper")),
       false},
  };
  const std::string file = fixtures::ScratchFolder("https-redirect") + "file.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string body;
    const std::string error = Get(c.Url, &body);
    if (c.Followed) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(body == Body);
    } else {
      EXPECT_EQ(error.rfind("Redirect from https to http refused: ", 0), 0u) << error;
    }
    EXPECT_EQ(Download(c.Url, file), c.Followed ? 1 : 0);
  }
  // The address in the clear was never asked for.
  EXPECT_EQ(Requests().find("hop=clear"), std::string::npos);
  EXPECT_EQ(Requests().find("hop=upper"), std::string::npos);
  EXPECT_NE(Requests().find("hop=plain"), std::string::npos);
}

TEST_F(HttpsTest, UpdateCheckWithAnHttpsServer) {
  const std::string folder = plat::ProgramFolder();
  plat::RemoveTree(folder + "update");
  ASSERT_TRUE(plat::ForceDirectories(Root + "patch" + D + "KarvoService"));
  ASSERT_TRUE(plat::WriteWholeFile(
      Root + "patch" + D + "KarvoService" + D + "config",
      "1v0v0r00;sdll\\New.dll;1.0.0.1;" + Md5OfString(Body) + ";" + Url("tls", "/file.bin") + "\r\n"));
  // No database to ask: the default version passes the entry.
  ASSERT_TRUE(plat::WriteWholeFile(
      folder + "server.ini", fixtures::ServerIniText("127.0.0.1,1", "[Update]\r\nServer=" + Url("tls", "") + "\r\n")));
  const std::string trace = fixtures::ScratchFolder("https-trace");
  SetTraceFolder(trace);
  SetTraceLevel(TraceProgress);
  EXPECT_TRUE(fixtures::RunUpdateCheck(folder));
  std::string staged;
  EXPECT_TRUE(plat::ReadWholeFile(folder + "update" + D + "sdll" + D + "New.dll", staged));
  EXPECT_TRUE(staged == Body);
  plat::RemoveTree(folder + "update");
  plat::RemoveFile(folder + "server.ini");
  SetTraceFolder(fixtures::ScratchFolder("https-trace-done"));
  plat::RemoveTree(trace);
}

}  // namespace
