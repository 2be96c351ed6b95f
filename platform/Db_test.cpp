// The translation of the system's connection string into an ODBC string.
#include "platform/Db.h"

#include <gtest/gtest.h>

namespace {

std::string Sys(const std::string& address, const std::string& password = "pw", const std::string& app = "App") {
  return "Provider=SQLOLEDB.1;OLE DB Services=-4;Password=" + password + ";APP=" + app +
         ";Persist Security Info=True;User ID=user;Initial Catalog=db;Data Source=" + address;
}

TEST(OdbcConnectionString, AddressFormsAndQuotingForEachDriver) {
  const std::string tail = ";Database={db};UID={user};PWD={pw};APP={App};";
  struct Case {
    std::string address, driver, expected;
  } cases[] = {
      {"dbhost", "FreeTDS", "Driver={FreeTDS};Server={dbhost};Port={1433};TDS_Version={7.4}" + tail},
      {"127.0.0.1,14330", "FreeTDS", "Driver={FreeTDS};Server={127.0.0.1};Port={14330};TDS_Version={7.4}" + tail},
      {"srv\\SQLEXPRESS", "FreeTDS", "Driver={FreeTDS};Server={srv\\SQLEXPRESS};TDS_Version={7.4}" + tail},
      {"srv\\SQLEXPRESS", "SQL Server", "Driver={SQL Server};Server={srv\\SQLEXPRESS}" + tail},
      {"srv,1500", "SQL Server", "Driver={SQL Server};Server={srv,1500}" + tail},
      // Connection-string syntax in the address stays inside its value.
      {"evil;UID=sa;PWD=x", "SQL Server", "Driver={SQL Server};Server={evil;UID=sa;PWD=x}" + tail},
      {"a}b=c;Trusted_Connection=Yes", "SQL Server",
       "Driver={SQL Server};Server={a}}b=c;Trusted_Connection=Yes}" + tail},
      {"", "SQL Server", "Driver={SQL Server};Server={}" + tail},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::OdbcConnectionString(Sys(c.address), c.driver), c.expected) << c.address;
}

// ODBC doubles a closing brace in a value; FreeTDS reads a value up to "};"
// and takes "}}" as two braces, so for it they stay single, and a value it
// would end early is refused.
TEST(OdbcConnectionString, BracesInValuesAreQuotedAsEachDriverReadsThemAndEqualsSignsKept) {
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h,1", "p}w=1}", "KARVO=Service (Backup)"), "FreeTDS"),
            "Driver={FreeTDS};Server={h};Port={1};TDS_Version={7.4};Database={db};UID={user};"
            "PWD={p}w=1}};APP={KARVO=Service (Backup)};");
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h", "p}w=1}"), "SQL Server"),
            "Driver={SQL Server};Server={h};Database={db};UID={user};PWD={p}}w=1}}};APP={App};");
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h"), "Driver}X"),
            "Driver={Driver}}X};Server={h};Database={db};UID={user};PWD={pw};APP={App};");
  EXPECT_THROW(plat::OdbcConnectionString(Sys("h", "\"a};UID=sa\""), "FreeTDS"), plat::TDbException);
  EXPECT_THROW(plat::OdbcConnectionString(Sys("h};Port=1"), "FreeTDS"), plat::TDbException);
}

// A value in quotes, as OLE DB reads it, may hold the separator and the quotes.
TEST(OdbcConnectionString, QuotedValuesKeepTheirSemicolonsAndQuotes) {
  const std::string odbcTail = ";APP={App};";
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h", "\"a;b\"\"c'\""), "SQL Server"),
            "Driver={SQL Server};Server={h};Database={db};UID={user};PWD={a;b\"c'}" + odbcTail);
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h", "'x;''y'"), "SQL Server"),
            "Driver={SQL Server};Server={h};Database={db};UID={user};PWD={x;'y}" + odbcTail);
  // An unclosed quote takes the rest up to the address.
  EXPECT_EQ(plat::OdbcConnectionString("Password=\"open;Data Source=h", "SQL Server"),
            "Driver={SQL Server};Database={};UID={};PWD={open;Data Source=h};APP={};");
}

TEST(OdbcConnectionString, EncryptionIsAskedOfTheDriverButNeverOfFreeTds) {
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h"), "ODBC Driver 18 for SQL Server", "Optional"),
            "Driver={ODBC Driver 18 for SQL Server};Server={h};Encrypt={Optional};Database={db};UID={user};PWD={pw};"
            "APP={App};");
  EXPECT_EQ(plat::OdbcConnectionString(Sys("h"), "FreeTDS", "Strict"), plat::OdbcConnectionString(Sys("h"), "FreeTDS"));
}

TEST(OdbcConnectionString, UnknownKeysAndSegmentsWithoutValueAddNothing) {
  EXPECT_EQ(plat::OdbcConnectionString("Driver=Evil;junk;;User ID=u;Data Source=h,2", "FreeTDS"),
            "Driver={FreeTDS};Server={h};Port={2};TDS_Version={7.4};Database={};UID={u};PWD={};APP={};");
  // Without Data Source there is no Server key at all.
  EXPECT_EQ(plat::OdbcConnectionString("", "SQL Server"), "Driver={SQL Server};Database={};UID={};PWD={};APP={};");
}

TEST(ServerMessageText, DropsTheDriversNamesAndKeepsTheServersText) {
  struct Case {
    const char* diagnostic;
    const char* text;
  } cases[] = {
      {"[FreeTDS][SQL Server]Login failed for user 'FendraUser'.", "Login failed for user 'FendraUser'."},
      {"[Microsoft][ODBC SQL Server Driver][SQL Server]Could not find stored procedure 'P'.",
       "Could not find stored procedure 'P'."},
      {"[Microsoft][ODBC Driver 17 for SQL Server][SQL Server]Backup device full", "Backup device full"},
      // The server's own brackets stay.
      {"[FreeTDS][SQL Server][Job 7] failed", "[Job 7] failed"},
      // Messages of the driver or the driver manager themselves.
      {"[Microsoft][ODBC SQL Server Driver][DBNETLIB]SQL Server does not exist or access denied.",
       "SQL Server does not exist or access denied."},
      {"[unixODBC][Driver Manager]Can't open lib 'X' : file not found", "Can't open lib 'X' : file not found"},
      {"No prefix at all", "No prefix at all"},
      {"[unclosed text", "[unclosed text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::ServerMessageText(c.diagnostic), c.text) << c.diagnostic;
}

}  // namespace
