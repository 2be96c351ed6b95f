// Why a connection failed: the faults made to happen against the stand-in SQL
// Server through the real driver (FreeTDS; under Wine through Wine's odbc32),
// and the records Microsoft's drivers give for the same faults.
#include "common/ConnectionFailure.h"

#include <gtest/gtest.h>

#include <set>

#include "common/Database.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

// A plain substring test.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each fault gives its own reason, with the driver's words and what to check.
TEST(ConnectionFailure, EachFaultThroughTheDriverHasItsOwnReason) {
  // A zero port means the fixture's server is not running, and every case below would fail for
  // that reason alone.
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
  // server.ini is written before the cases run, and each case then passes its own address to the
  // test.
  ASSERT_TRUE(
      plat::WriteWholeFile(plat::ProgramFolder() + "server.ini", fixtures::ServerIniText(fixtures::StandInAddress())));
  const std::string standIn = fixtures::StandInAddress();
  // Script is the JSON the fixture's server acts on during the next connect. Reason is a prefix
  // the failure's reason must start with; the NotSqlServer prefix ends at "(" because the driver's
  // message follows.
  const struct {
    const char* Name;
    const char* Script;
    std::string Address;
    TConnectionFault Fault;
    std::string Reason;
  } cases[] = {
      {"a refused login", R"({"password": "another one"})", standIn, TConnectionFault::LoginFailed,
       "Login failed for FendraUser (Login failed for user 'FendraUser'. [18456])"},
      {"a missing database", R"({"database": "FendraOther"})", standIn, TConnectionFault::DatabaseMissing,
       "Database FendraMDF missing (Cannot open database \"FendraMDF\" requested by the login. The login failed. "
       "[4060]"},
      // Nothing listens on port 1: a server that is stopped.
      {"a stopped server", "{}", "127.0.0.1,1", TConnectionFault::Refused,
       "Refused: no SQL Server accepts connections at 127.0.0.1,1 (Unable to connect: Adaptive Server is unavailable "
       "or does not exist [20009])"},
      // Another program answers at the port.
      {"a wrong port", R"({"not_sql_server": true})", standIn, TConnectionFault::NotSqlServer,
       "Not a SQL Server: what answered at " + standIn + " ended the connection before the login ("},
      {"an unknown host", "{}", "nosuchhost.invalid", TConnectionFault::UnknownHost,
       "Unknown host: the name in nosuchhost.invalid is not known (Unknown host machine name. [20013])"},
      {"no address", "{}", "", TConnectionFault::NoAddress, "No address: server.ini names no SQL Server"},
  };
  // Collects each case's Check so the size test at the end can catch two faults that give the same
  // advice.
  std::set<std::string> checks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fixtures::SetStandInScript(c.Script);
    TConnectionFailure failure;
    // The overload without a login, so the login in force is read, as the service would read it.
    EXPECT_FALSE(TestServerConnection(c.Address, "KARVO Service", &failure));
    EXPECT_EQ(failure.Fault, c.Fault) << failure.Text();
    // An rfind at position 0 is a starts-with test.
    EXPECT_EQ(failure.Reason.rfind(c.Reason, 0), 0u) << failure.Reason;
    // The generic connect-failed record must never reach the reason when other records say more.
    EXPECT_FALSE(Has(failure.Reason, "Unable to connect to data source")) << "says nothing of why";
    EXPECT_EQ(failure.Text(), failure.Reason + ". " + failure.Check);
    EXPECT_EQ(failure.Check.rfind("Check ", 0), 0u) << failure.Check;
    checks.insert(failure.Check);
  }
  EXPECT_EQ(checks.size(), std::size(cases)) << "each fault says what to check for it";
  // Resets the script so later tests meet the default behaviour.
  fixtures::SetStandInScript("{}");
}

// The records of ODBC Driver 17 and 18, SQL Server Native Client and the old
// "SQL Server" driver: the most precise fault counts, not the time-out
// Microsoft's drivers report beside a network error, and its records come
// first.
TEST(ConnectionFailure, MicrosoftDriversRecordsGiveTheSameFaults) {
  // The time-out record Microsoft's drivers add beside a network error. It is mixed into several
  // cases below, and the more precise fault must still win in each.
  const plat::TDbError timeout{0, "Login timeout expired", "HYT00"};
  const plat::TDbError network{10061,
                               "A network-related or instance-specific error has occurred while establishing a "
                               "connection to SQL Server.",
                               "08001"};
  // Each case is a list of driver records as Microsoft's drivers report them, with the fault and
  // the reason prefix expected from them.
  const struct {
    const char* Name;
    std::vector<plat::TDbError> Errors;
    TConnectionFault Fault;
    std::string Reason;
  } cases[] = {
      {"refused",
       {{10061, "TCP Provider: No connection could be made because the target machine actively refused it.", "08001"},
        timeout,
        network},
       TConnectionFault::Refused,
       "Refused: no SQL Server accepts connections at db,1433 (TCP Provider: No connection could be made because the "
       "target machine actively refused it. [10061]; A network-related"},
      {"old driver",
       {{17, "[DBNETLIB][ConnectionOpen (Connect()).]SQL Server does not exist or access denied.", "08001"}},
       TConnectionFault::Refused,
       "Refused: "},
      {"instance not found",
       {{-1, "SQL Server Network Interfaces: Error Locating Server/Instance Specified [xFFFFFFFF]. ", "08001"},
        timeout},
       TConnectionFault::Refused,
       "Refused: "},
      {"login",
       {{18456, "Login failed for user 'FendraUser'.", "28000"}},
       TConnectionFault::LoginFailed,
       "Login failed for FendraUser (Login failed for user 'FendraUser'. [18456])"},
      {"disabled login",
       {{18470, "Login failed for user 'FendraUser'. Reason: The account is disabled.", "28000"}},
       TConnectionFault::LoginFailed,
       "Login failed for FendraUser ("},
      {"database",
       {{4060, "Cannot open database \"FendraMDF\" requested by the login. The login failed.", "42000"},
        {18456, "Login failed for user 'FendraUser'.", "28000"}},
       TConnectionFault::DatabaseMissing,
       "Database FendraMDF missing ("},
      {"unknown host",
       {{11001, "TCP Provider: No such host is known.", "08001"}, timeout},
       TConnectionFault::UnknownHost,
       "Unknown host: the name in db,1433 is not known ("},
      {"timed out",
       {timeout, {258, "TCP Provider: Timeout error [258]. ", "08001"}},
       TConnectionFault::TimedOut,
       "Timed out: no answer from db,1433 within 3 seconds (Login timeout expired; TCP Provider: Timeout error"},
      {"reset",
       {{10054, "TCP Provider: An existing connection was forcibly closed by the remote host.", "08S01"}},
       TConnectionFault::NotSqlServer,
       "Not a SQL Server: "},
      {"certificate",
       {{-2146893019, "SSL Provider: The certificate chain was issued by an authority that is not trusted.", "08001"}},
       TConnectionFault::Other,
       "SSL Provider: The certificate chain was issued by an authority that is not trusted. [-2146893019]"},
      {"driver missing",
       {{0, "ODBC driver not installed: ODBC Driver 18 for SQL Server", "IM002"},
        {0, "Data source name not found and no default driver specified", "IM002"}},
       TConnectionFault::DriverMissing,
       "ODBC driver not installed: ODBC Driver 18 for SQL Server"},
      {"nothing said", {}, TConnectionFault::Other, "Unknown error"},
  };
  // Address "db,1433" and 3 seconds feed the reasons, e.g. "within 3 seconds" in the timed-out
  // case. Records are joined with "; ", each as its text followed by the native error in brackets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TConnectionFailure failure = DescribeConnectionFailure(c.Errors, "db,1433", 3, "FendraUser");
    EXPECT_EQ(failure.Fault, c.Fault) << failure.Text();
    EXPECT_EQ(failure.Reason.rfind(c.Reason, 0), 0u) << failure.Reason;
  }
  // Exact equality: with two IM002 records only the first one's text is kept, and the driver
  // manager's "Data source name not found" is dropped.
  EXPECT_EQ(DescribeConnectionFailure(
                {{0, "ODBC driver not installed: X", "IM002"}, {0, "Data source name not found", "IM002"}}, "db", 3, "x")
                .Reason,
            "ODBC driver not installed: X")
      << "the driver manager's words are left out";
}

}  // namespace
