// The ODBC driver the programs use when server.ini names none: the driver
// manager of this test knows FreeTDS only as "ODBC Driver 18 for SQL Server"
// (ODBCSYSINI points at a driver list of its own), as on a machine that has
// only Microsoft's newest driver.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ConnectionFailure.h"
#include "common/Database.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

const char* const Driver18 = "ODBC Driver 18 for SQL Server";

void WriteServerIni(const std::string& more) {
  ASSERT_TRUE(plat::WriteWholeFile(plat::ProgramFolder() + "server.ini",
                                   "[Server]\r\nserver=" + fixtures::StandInAddress() + "\r\n" + more));
}

}  // namespace

TEST(DbDriver, TheFirstPreferredInstalledDriverIsUsedWithOptionalEncryption) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
  fixtures::SetStandInScript("{}");
  const std::vector<std::string> installed = plat::InstalledDbDrivers();
  ASSERT_NE(std::find(installed.begin(), installed.end(), Driver18), installed.end());
  WriteServerIni("");
  EXPECT_EQ(ConfiguredDbDriver(), Driver18);
  TConnectionFailure failure;
  EXPECT_TRUE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service", &failure)) << failure.Text();
  EXPECT_NE(fixtures::StandInRecord().find("\"event\": \"login\""), std::string::npos);

  const struct {
    const char* Setting;
    const char* Encrypt;
  } cases[] = {{"", "Optional"},
               {"Encrypt=mandatory\r\n", "Mandatory"},
               {"Encrypt=STRICT\r\n", "Strict"},
               {"Encrypt=whatever\r\n", "Optional"}};
  for (const auto& c : cases) {
    WriteServerIni(c.Setting);
    EXPECT_EQ(ConfiguredDbEncrypt(ConfiguredDbDriver()), c.Encrypt) << c.Setting;
  }
  WriteServerIni("Driver=FreeTDS\r\n");
  EXPECT_EQ(ConfiguredDbEncrypt(ConfiguredDbDriver()), "") << "only Driver 18 would demand it";
}

TEST(DbDriver, ADriverTheMachineLacksIsNamedNotTheAddress) {
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
  WriteServerIni("Driver=SQL Server\r\n");
  EXPECT_EQ(ConfiguredDbDriver(), "SQL Server");
  TConnectionFailure failure;
  EXPECT_FALSE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service", &failure));
  EXPECT_EQ(failure.Fault, TConnectionFault::DriverMissing);
  EXPECT_EQ(failure.Reason, "ODBC driver not installed: SQL Server");
}
