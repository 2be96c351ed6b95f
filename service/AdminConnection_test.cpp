// /TEST against the stand-in SQL Server through the real driver: the
// installation's server.ini (beside this test program) and its driver.
#include "service/AdminConnection.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

// Runs five cases through the real function, checking the exit code and text fragments of each.
TEST(AdminConnection, SaysWhetherTheConnectionWorksAndWhyNot) {
  // Without the fixture server's port there is nothing to connect to, so the whole test stops
  // here.
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
  const std::string ini = plat::ProgramFolder() + "server.ini";
  const std::string address = fixtures::StandInAddress();
  // The start every connection failure shares; the refused-login case expects the driver's own
  // text after it.
  const std::string failed = "Connection failed. Invalid SQL server address (" + address + "). ";
  // Each case holds the script the fixture server follows, whether server.ini is written, the
  // expected exit code, and fragments that must all appear in the output.
  const struct {
    const char* Name;
    const char* Script;
    bool Ini;
    int Code;
    std::vector<std::string> Says;
  } cases[] = {
      {"works",
       "{}",
       true,
       0,
       {"SQL Server address: " + address + " (" + ini + ")\n", "ODBC driver: FreeTDS\n",
        "Connection: works (login FendraUser, database FendraMDF)\n",
        "Database version: 4v3v001r00 (the backup needs 4v3v001r00 or later)\n"}},
      {"a refused login",
       R"({"password": "another one"})",
       true,
       1,
       {failed +
        "Login failed for FendraUser (Login failed for user 'FendraUser'. [18456]). Check on that SQL Server"}},
      {"an old database",
       R"({"ustawienia": {"ver_instal": "4v3v000", "release": "99"}})",
       true,
       1,
       {"Connection: works", "Database version: 4v3v000r99, older than 4v3v001r00: the backup does not run on it\n"}},
      {"no version table", R"({"ustawienia": null})", true, 1, {"Database version: cannot be read: "}},
      {"no server.ini",
       "{}",
       false,
       1,
       {"SQL Server address:  (", "Connection failed. Invalid SQL server address (). No address: "}},
  };
  // The same name TestDatabaseConnection builds, so a working case can look for it in what the
  // server recorded.
  const std::string app = plat::ChangeFileExt(plat::ExtractFileName(plat::ProgramFile()), "") + " (Test)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fixtures::SetStandInScript(c.Script);
    // The ini is written or removed in every case, so no case depends on the file the previous one
    // left.
    if (c.Ini)
      ASSERT_TRUE(plat::WriteWholeFile(ini, fixtures::ServerIniText(address)));
    else
      plat::RemoveFile(ini);
    std::string output;
    EXPECT_EQ(TestDatabaseConnection([&](const std::string& text) { output += text; }), c.Code) << output;
    // Fragments are found anywhere in the output, so one may be only the start of a line, as in
    // "Database version: cannot be read: ".
    for (const std::string& part : c.Says) EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
    if (c.Code == 0) {
      EXPECT_NE(fixtures::StandInRecord().find("\"app\": \"" + app + "\""), std::string::npos)
          << "the server sees who asks";
    }
  }
  // Resets the server script and removes the ini, so later tests find neither this test's script
  // nor its file.
  fixtures::SetStandInScript("{}");
  plat::RemoveFile(ini);
}

}  // namespace
