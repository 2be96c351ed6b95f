// The login the programs connect with: built in, the site's (sealed for the
// machine, kept as a machine secret), or the Windows account. Against the
// stand-in SQL Server through the real driver; this test has a folder and
// machine values of its own (natively), or a Wine prefix of its own.
#include "common/DbLogin.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/ConnectionFailure.h"
#include "common/Base64.h"
#include "common/Database.h"
#include "platform/DataProtection.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/support/Fixtures.h"

namespace {

// Only this name is stored and accepted by the server's script, so any use of the built-in login
// would show in the record.
const char* const kSiteName = "karvo_site";
// The password holds ';' and '}', the separators and quotes of connection-string syntax, plus two
// non-ASCII bytes. The tests show it survives sealing, storing and connecting.
const char* const kSitePassword = "S1te;pass}word\xC3\xBC";

// SetUp writes server.ini, clears the script and removes any stored login, so every test starts
// from the built-in login. The removal must succeed, since a login left over would change which
// login CurrentDbLogin returns. TearDown undoes all three.
class DbLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
    WriteServerIni();
    fixtures::SetStandInScript("{}");
    ASSERT_TRUE(RemoveSiteLogin());
  }
  void TearDown() override {
    RemoveSiteLogin();
    fixtures::SetStandInScript("{}");
    plat::RemoveFile(plat::ProgramFolder() + "server.ini");
  }
  // more adds lines such as "Authentication=windows\r\n", passed to fixtures::ServerIniText along
  // with the test server's address.
  static void WriteServerIni(const std::string& more = std::string()) {
    ASSERT_TRUE(plat::WriteWholeFile(plat::ProgramFolder() + "server.ini",
                                     fixtures::ServerIniText(fixtures::StandInAddress(), more)));
  }
  // The read's result is ignored, so tests compare the text with "" to check that nothing was
  // stored.
  static std::string Stored() {
    std::string text;
    plat::ReadMachineSecret(kSiteLoginSecret, text);
    return text;
  }
};

TEST_F(DbLoginTest, TheBuiltInLoginServesWhenNothingIsStored) {
  const TDbLogin login = CurrentDbLogin();
  EXPECT_EQ(login.Source, TDbLoginSource::BuiltIn);
  EXPECT_EQ(login.Name, kDbLoginName);
  EXPECT_EQ(login.Password, kDbPassword);
  EXPECT_EQ(login.Error, "");
  EXPECT_EQ(DescribeDbLogin(login), "FendraUser (built-in)");
  EXPECT_EQ(std::string(DbLoginSourceName(login.Source)), "builtin");
}

// The secret holds neither the name nor the password in the clear, and the
// site's login is what connects until it is removed.
TEST_F(DbLoginTest, AStoredLoginIsSealedUsedAndRemoved) {
  // The script accepts only the site's name and password, so a successful login proves the stored
  // login was the one used.
  fixtures::SetStandInScript(std::string(R"({"user": "karvo_site", "password": ")") + kSitePassword + "\"}");
  std::string error;
  ASSERT_TRUE(StoreSiteLogin(kSiteName, kSitePassword, error)) << error;
  std::string sealed;
  ASSERT_TRUE(Base64Decode(Stored(), sealed)) << Stored();
  // The decoded secret must contain neither the name nor the password as plain bytes.
  EXPECT_EQ(sealed.find(kSitePassword), std::string::npos);
  EXPECT_EQ(sealed.find(kSiteName), std::string::npos);

  const TDbLogin login = CurrentDbLogin();
  EXPECT_EQ(login.Source, TDbLoginSource::Site);
  EXPECT_EQ(login.Name, kSiteName);
  EXPECT_EQ(login.Password, kSitePassword);
  EXPECT_EQ(DescribeDbLogin(login), "karvo_site (the site's)");
  TConnectionFailure failure;
  // Both connection paths must use the site's login: the connection test, and the version query on
  // a connection from CreateMainDbConnection. The record must show the site's name and never the
  // built-in one.
  EXPECT_TRUE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service", &failure)) << failure.Text();
  auto versionConnection = CreateMainDbConnection("KARVOService");  // the update check's version query
  EXPECT_EQ(GetDatabaseVersion(versionConnection.get()), "4v3v001r00");
  versionConnection.reset();
  const std::string record = fixtures::StandInRecord();
  EXPECT_NE(record.find("\"user\": \"karvo_site\""), std::string::npos) << record;
  EXPECT_EQ(record.find("FendraUser"), std::string::npos) << record;

  ASSERT_TRUE(RemoveSiteLogin());
  // After removal the secret reads as Missing, which CurrentDbLogin maps to the built-in login.
  // sealed is reused here only as an output buffer.
  EXPECT_EQ(plat::ReadMachineSecretState(kSiteLoginSecret, sealed), plat::TSecretRead::Missing);
  EXPECT_EQ(CurrentDbLogin().Source, TDbLoginSource::BuiltIn);
}

TEST_F(DbLoginTest, WhatIsNoSqlLoginIsNotStored) {
  const struct {
    std::string Name, Password;
  } cases[] = {{"", "pw"},      {"DOMAIN\\svc_backup", "pw"}, {"tab\there", "pw"}, {std::string(129, 'x'), "pw"},
               {kSiteName, ""}, {kSiteName, "two\nlines"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name + " / " + c.Password);
    std::string error;
    EXPECT_FALSE(StoreSiteLogin(c.Name, c.Password, error));
    EXPECT_NE(error, "");
    // A refused login leaves no secret written at all.
    EXPECT_EQ(Stored(), "");
  }
  // 128 characters is the largest name accepted, one less than the 129 refused above.
  EXPECT_TRUE(IsSqlLoginName(std::string(128, 'x')));
}

// Damaged, or not this machine's: an error in place of the login, and no
// connection under any login at all.
TEST_F(DbLoginTest, AStoredLoginThatCannotBeReadIsAnErrorAndNothingConnects) {
  std::string error;
  ASSERT_TRUE(StoreSiteLogin(kSiteName, kSitePassword, error)) << error;
  std::string sealed;
  ASSERT_TRUE(Base64Decode(Stored(), sealed));
  std::string flipped = sealed;
  // XOR with 0x20 flips one bit of the middle byte, which is enough for unsealing to fail.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  std::string otherUse, nameless;
  // Sealed with the right name and password but another purpose, so only the purpose differs from
  // a good login.
  ASSERT_TRUE(plat::SealForMachine(std::string(kSiteName) + '\0' + kSitePassword, "another use", otherUse, error));
  // The right purpose, but the text starts with the NUL, so the split gives an empty name.
  ASSERT_TRUE(plat::SealForMachine(std::string("\0pw", 3), "KARVO SQL login", nameless, error));
  const struct {
    const char* Name;
    std::string Stored;
    const char* Why;
  } cases[] = {
      {"a flipped byte", Base64Encode(flipped), "it is damaged or was stored on another machine ("},
      {"cut short", Base64Encode(sealed.substr(0, 20)), "it is damaged or was stored on another machine ("},
      {"not in its stored form", "not base64 at all!", "it is damaged (not in its stored form)"},
      {"sealed for another use", Base64Encode(otherUse), "it is damaged or was stored on another machine ("},
      {"no name in it", Base64Encode(nameless), "it is damaged (no login name in it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Writes the raw text straight to the secret, bypassing the checks in StoreSiteLogin.
    ASSERT_TRUE(plat::WriteMachineSecret(kSiteLoginSecret, c.Stored));
    fixtures::SetStandInScript("{}");
    const TDbLogin login = CurrentDbLogin();
    EXPECT_EQ(login.Source, TDbLoginSource::Site);
    EXPECT_EQ(login.Name, "");
    EXPECT_EQ(login.Password, "");
    EXPECT_EQ(login.Error.rfind(std::string(kSiteLoginErrorStart) + c.Why, 0), 0u) << login.Error;
    const std::string end = kSiteLoginErrorEnd;
    ASSERT_GT(login.Error.size(), end.size());
    EXPECT_EQ(login.Error.substr(login.Error.size() - end.size()), end) << login.Error;
    TConnectionFailure connectFailure;
    // The connection test reports LoginUnusable with the login's Error as its Reason.
    // CreateMainDbConnection throws that same text. The empty record shows no login of any kind
    // reached the server.
    EXPECT_FALSE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service", &connectFailure));
    EXPECT_EQ(connectFailure.Fault, TConnectionFault::LoginUnusable);
    EXPECT_EQ(connectFailure.Reason, login.Error);
    try {
      CreateMainDbConnection("KARVOService");
      ADD_FAILURE() << "a connection without a usable login";
    } catch (const plat::TDbException& e) {
      EXPECT_EQ(e.what(), login.Error);
    }
    EXPECT_EQ(fixtures::StandInRecord(), "") << "no login of any kind was tried";
  }
}

// [Server] Authentication=Windows goes before a stored login: a trusted
// connection, which carries no name and no password. FreeTDS makes it with
// a Kerberos ticket (GSSAPI), which the test machine has none of: the attempt
// fails before any login reaches the server.
TEST_F(DbLoginTest, WindowsAuthenticationSendsNeitherNameNorPassword) {
  std::string error;
  ASSERT_TRUE(StoreSiteLogin(kSiteName, kSitePassword, error)) << error;
  // Lower case on purpose: the Authentication value is matched ignoring case, and it outranks the
  // site's login stored just before.
  WriteServerIni("Authentication=windows\r\n");
  EXPECT_TRUE(WindowsAuthenticationConfigured());
  const TDbLogin login = CurrentDbLogin();
  EXPECT_EQ(login.Source, TDbLoginSource::Windows);
  // A Windows login carries no name, no password and no error.
  EXPECT_EQ(login.Name + login.Password + login.Error, "");
  EXPECT_EQ(DescribeDbLogin(login), "the service's Windows account (Windows)");
  const std::string system = LoginConnectionString("DB\\SQL", login, "KARVO Service", kMainDatabase);
  // The trusted form has Integrated Security=SSPI and Persist Security Info=False, with no user or
  // password. In the ODBC form every value is wrapped in braces and the trusted connection becomes
  // Trusted_Connection={Yes}.
  EXPECT_EQ(system,
            "Provider=SQLOLEDB.1;OLE DB Services=-4;Integrated Security=SSPI;APP=KARVO Service;"
            "Persist Security Info=False;Initial Catalog=FendraMDF;Data Source=DB\\SQL");
  EXPECT_EQ(plat::OdbcConnectionString(system, "ODBC Driver 18 for SQL Server", "Optional"),
            "Driver={ODBC Driver 18 for SQL Server};Server={DB\\SQL};Encrypt={Optional};Database={FendraMDF};"
            "Trusted_Connection={Yes};APP={KARVO Service};");
  EXPECT_FALSE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service"));
  EXPECT_EQ(fixtures::StandInRecord().find("\"login\""), std::string::npos) << fixtures::StandInRecord();

  WriteServerIni("Authentication=SQL\r\n");
  // An explicit "SQL" behaves as the default, so the stored site's login is in force again.
  EXPECT_EQ(CurrentDbLogin().Source, TDbLoginSource::Site);
  WriteServerIni("Authentication=Kerberos\r\n");
  // A value that is neither Windows nor SQL yields an error naming it, and the connection test
  // below then leaves no login in the record.
  EXPECT_EQ(CurrentDbLogin().Error,
            "server.ini [Server] Authentication=Kerberos is not understood: write Windows for the service's Windows "
            "account, or SQL (the default)");
  EXPECT_FALSE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service"));
  EXPECT_EQ(fixtures::StandInRecord().find("\"login\""), std::string::npos);
}

}  // namespace
