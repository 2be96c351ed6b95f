// The database access functions against the stand-in SQL Server, through the
// real ODBC driver (FreeTDS; under Wine through Wine's odbc32).
#include "common/Database.h"
#include "common/ConnectionFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

// Builds the string with the built-in login and the main database. The address defaults to the
// test server's. Passing "" gives what CreateMainDbConnection produces when there is no
// server.ini.
std::string MainConnectionString(const std::string& app, const std::string& address = fixtures::StandInAddress()) {
  return BuildConnectionString(address, kDbLoginName, kDbPassword, app, kMainDatabase);
}

using fixtures::Count;

// Every test here talks to a live server process found through fixtures::Port. SetUp stops at once
// when that port is 0. The server's script is reset before and after each test, so a script set by
// one test never shapes the next.
class DatabaseTest : public ::testing::Test {
 protected:
  // server.ini is written before any test body runs, because CreateMainDbConnection takes the
  // server address from it.
  void SetUp() override {
    ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0) << "the stand-in is not running";
    // This test binary has a folder of its own; its server.ini names the
    // stand-in and the driver that reaches it on both targets.
    ASSERT_TRUE(plat::WriteWholeFile(plat::ProgramFolder() + "server.ini",
                                     fixtures::ServerIniText(fixtures::StandInAddress())));
    fixtures::SetStandInScript("{}");
  }
  void TearDown() override { fixtures::SetStandInScript("{}"); }
};

// Pins the exact text. Fixed provider keys come first and the caller's app name and database sit
// in between. The address is appended last exactly as given, with backslash and instance name, and
// with no quoting.
TEST(BuildConnectionString, IsThePlainConcatenationWithTheAddressLastAndUnchanged) {
  EXPECT_EQ(BuildConnectionString("DBHOST\\SQLEXPRESS", kDbLoginName, kDbPassword, "KARVO Service", kMainDatabase),
            "Provider=SQLOLEDB.1;OLE DB Services=-4;Password=qzm7Wk#ab;APP=KARVO Service;"
            "Persist Security Info=True;User ID=FendraUser;Initial Catalog=FendraMDF;"
            "Data Source=DBHOST\\SQLEXPRESS");
}

// With false as the second argument the error list is dropped and the text ends in "Connection
// error". True with no errors gives "Unknown error". Otherwise each error becomes "Error Code:
// <code>. <text>", joined by ", ". For example, {1,"A"} and {-2,"B"} give "Error Code: 1. A, Error
// Code: -2. B".
TEST(FormatProcedureError, PiecesForEachKindOfFailure) {
  EXPECT_EQ(FormatProcedureError("M", false, {{1, "x", ""}}), "[Executing procedure] M Connection error");
  EXPECT_EQ(FormatProcedureError("M", true, {}), "[Executing procedure] M Unknown error");
  EXPECT_EQ(FormatProcedureError("M", true, {{50000, "D", ""}}), "[Executing procedure] M Error Code: 50000. D");
  EXPECT_EQ(FormatProcedureError("M", true, {{1, "A", ""}, {-2, "B", ""}}),
            "[Executing procedure] M Error Code: 1. A, Error Code: -2. B");
}

// An empty address fails at once, and the server's record must show no login at all.
TEST_F(DatabaseTest, TestServerConnectionWithAnEmptyAddressTriesNothing) {
  EXPECT_FALSE(TestServerConnection("", "KARVO Service"));
  EXPECT_EQ(fixtures::StandInRecord().find("\"login\""), std::string::npos);
}

// Success is checked on both ends: the call returns true, and the server's record shows the
// built-in login, the main database, the app name given here and "ok": true.
TEST_F(DatabaseTest, TestServerConnectionLogsInToTheMainDatabaseWithTheAppName) {
  EXPECT_TRUE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service"));
  const std::string record = fixtures::StandInRecord();
  EXPECT_NE(record.find("\"user\": \"FendraUser\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"database\": \"FendraMDF\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"app\": \"KARVO Service\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"ok\": true"), std::string::npos) << record;
}

// The script makes the server expect another password, so the login is refused. The attempt is
// still recorded, with "ok": false.
TEST_F(DatabaseTest, TestServerConnectionIsFalseForARefusedLogin) {
  fixtures::SetStandInScript(R"({"password": "another one"})");
  EXPECT_FALSE(TestServerConnection(fixtures::StandInAddress(), "KARVO Service"));
  EXPECT_NE(fixtures::StandInRecord().find("\"ok\": false"), std::string::npos);
}

// A silent server must not hang the check. The failure comes back through the result and the
// TConnectionFailure, not as an exception. It carries fault TimedOut and a Reason naming the
// address and the 3 seconds. The elapsed time must fall between 2.5 and 7 seconds.
TEST_F(DatabaseTest, TestServerConnectionGivesUpOnASilentServerAfterAboutThreeSeconds) {
  fixtures::SetStandInScript(R"({"silent": true})");
  auto start = std::chrono::steady_clock::now();
  bool result = true;
  TConnectionFailure failure;
  EXPECT_NO_THROW(result = TestServerConnection(fixtures::StandInAddress(), "KARVO Service", &failure));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(result);
  EXPECT_EQ(failure.Fault, TConnectionFault::TimedOut) << failure.Text();
  EXPECT_EQ(failure.Reason.rfind("Timed out: no answer from " + fixtures::StandInAddress() + " within 3 seconds (", 0),
            0u)
      << failure.Reason;
  EXPECT_GE(seconds, 2.5);
  EXPECT_LE(seconds, 7.0);
}

TEST_F(DatabaseTest, AddressWithConnectionSyntaxCannotAddKeys) {
  // Were the address spliced in, "Port=" would point the driver at the stand-in.
  const std::string port = std::to_string(fixtures::Port("KARVO_STANDIN_DIR"));
  // The second address also carries the braces that quote values in the ODBC form. Both calls must
  // fail, and the server's record must show no login.
  EXPECT_FALSE(TestServerConnection("127.0.0.2;Server=127.0.0.1;Port=" + port, "KARVO Service"));
  EXPECT_FALSE(TestServerConnection("x}};Server={127.0.0.1};Port=" + port, "KARVO Service"));
  EXPECT_EQ(fixtures::StandInRecord().find("\"login\""), std::string::npos);
}

// The connection is already open when it is passed in. TestConnectionString must answer true and
// also leave it closed.
TEST_F(DatabaseTest, TestConnectionStringOnAnOpenConnectionIsTrueAndLeavesItClosed) {
  auto connection = CreateDbConnection(MainConnectionString("t"));
  connection->Open();
  ASSERT_TRUE(connection->Connected());
  EXPECT_TRUE(TestConnectionString(*connection, MainConnectionString("t")));
  EXPECT_FALSE(connection->Connected());
}

// The address comes from the server.ini that SetUp wrote, and the connection is returned unopened,
// so the server records nothing. Once server.ini is removed, the address part of the string is
// empty rather than an error.
TEST_F(DatabaseTest, CreateMainDbConnectionUsesTheServerOfServerIniUnopened) {
  auto connection = CreateMainDbConnection("KARVOService");
  EXPECT_EQ(connection->ConnectionString(), MainConnectionString("KARVOService"));
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(fixtures::StandInRecord(), "");
  plat::RemoveFile(plat::ProgramFolder() + "server.ini");
  EXPECT_EQ(CreateMainDbConnection("KARVOService")->ConnectionString(), MainConnectionString("KARVOService", ""));
}

// The script has the procedure return 6 with a message. On success ExecuteStoredProcedure returns
// "", and the return value and message stay readable on proc afterwards. The record also pins the
// call's name, a length of 4000 and the connection's app name.
TEST_F(DatabaseTest, ProcedureSuccessLeavesReturnValueAndMessageReadable) {
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"return": 6, "message": "Backup done"}}})");
  auto connection = CreateDbConnection(MainConnectionString("KARVOService (Backup)"));
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  EXPECT_EQ(ExecuteStoredProcedure(proc), "");
  EXPECT_EQ(proc.ReturnValue(), 6);
  EXPECT_EQ(proc.Message(), "Backup done");
  const std::string record = fixtures::StandInRecord();
  EXPECT_NE(record.find("\"proc\": \"PRunBackup\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"length\": 4000"), std::string::npos) << record;
  EXPECT_NE(record.find("\"app\": \"KARVOService (Backup)\""), std::string::npos) << record;
}

TEST_F(DatabaseTest, ProcedureWithoutParameterAndNullMessage) {
  auto connection = CreateDbConnection(MainConnectionString("KARVO Service"));
  // False as the third argument is the form without the parameter named in the test's title. Under
  // the empty script both calls succeed.
  plat::TDbStoredProc status(*connection, "PVerifyBackupStatus", false);
  EXPECT_EQ(ExecuteStoredProcedure(status), "");
  plat::TDbStoredProc backup(*connection, "PRunBackup");
  EXPECT_EQ(ExecuteStoredProcedure(backup), "");
  // With no message in the script the value comes back NULL, and Message() then reads "".
  EXPECT_TRUE(backup.MessageIsNull());
  EXPECT_EQ(backup.Message(), "");
}

// The script makes the server raise two errors. The text puts the first error's text in the
// message slot, then lists every error in the server's order, and the runner leaves the connection
// closed.
TEST_F(DatabaseTest, ProcedureWithTwoServerErrorsListsBothInOrderAndCloses) {
  fixtures::SetStandInScript(
      R"({"procedures": {"PRunBackup": {"errors": [[50000, "First failure"], [50001, "[Job 7] Second failure"]]}}})");
  auto connection = CreateDbConnection(MainConnectionString("t"));
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  const std::string text = ExecuteStoredProcedure(proc);
  // The server's own texts, without the driver's names in front.
  EXPECT_EQ(text,
            "[Executing procedure] First failure "
            "Error Code: 50000. First failure, "
            "Error Code: 50001. [Job 7] Second failure");
  EXPECT_FALSE(connection->Connected());
}

TEST_F(DatabaseTest, ProcedureOnALinkLostForGoodEndsInConnectionError) {
  // The server drops the call's link after a second; meanwhile it stops taking
  // the login, so the connection cannot be made again.
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"delay": 1.5, "drop": true}}})");
  auto connection = CreateDbConnection(MainConnectionString("t"));
  connection->SetConnectionTimeout(3);
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  auto run = std::async(std::launch::async, [&] { return ExecuteStoredProcedure(proc); });
  // 700 ms is under the script's 1.5-second delay, so the password change lands while the call is
  // still waiting, before the link drops and before any attempt to connect again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  fixtures::SetStandInScript(R"({"password": "changed"})");
  const std::string text = run.get();
  EXPECT_EQ(text.rfind("[Executing procedure] ", 0), 0u) << text;
  // As with FormatProcedureError given false, the text ends in " Connection error" and lists no
  // error codes.
  EXPECT_EQ(text.substr(text.size() - std::string(" Connection error").size()), " Connection error") << text;
  EXPECT_EQ(text.find("Error Code"), std::string::npos) << text;
  EXPECT_FALSE(connection->Connected());
}

// The same drop, but the login is still accepted, so the connection can be made again. The text
// then lists the provider's errors as "Error Code: " entries, and the connection is left closed.
TEST_F(DatabaseTest, ProcedureOnADroppedLinkThatCanBeMadeAgainListsTheProviderErrors) {
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"drop": true}}})");
  auto connection = CreateDbConnection(MainConnectionString("t"));
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  const std::string text = ExecuteStoredProcedure(proc);
  EXPECT_NE(text.find(" Error Code: "), std::string::npos) << text;
  EXPECT_FALSE(connection->Connected());
}

// The server rejects the unknown name, its error code appears in the text, and the runner closes
// the connection as it does after any failure.
TEST_F(DatabaseTest, UnknownProcedureReportsTheServersError) {
  auto connection = CreateDbConnection(MainConnectionString("t"));
  plat::TDbStoredProc proc(*connection, "PNoSuchProcedure");
  EXPECT_NE(ExecuteStoredProcedure(proc).find("Error Code: 2812. "), std::string::npos);
  EXPECT_FALSE(connection->Connected());
}

// The server's login error fills the message slot. With no connection made, the text ends in
// "Connection error" and lists no codes.
TEST_F(DatabaseTest, ProcedureOnAServerThatRefusesTheLoginIsAConnectionError) {
  fixtures::SetStandInScript(R"({"password": "another one"})");
  auto connection = CreateDbConnection(MainConnectionString("t"));
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  const std::string text = ExecuteStoredProcedure(proc);
  EXPECT_EQ(text, "[Executing procedure] Login failed for user 'FendraUser'. Connection error");
  EXPECT_FALSE(connection->Connected());
}

TEST_F(DatabaseTest, DatabaseVersionFromTheSettingsTable) {
  // Each case gives the rows the version query will see. {"ver_instal": "4v3v001"} alone gives
  // "4v3v001" + "r" + the '00' default = "4v3v001r00". A release row of "07" gives "4v3v002r07".
  // No ver_instal row gives "".
  struct Case {
    const char* table;
    const char* version;
  } cases[] = {
      {R"({"ver_instal": "4v3v001"})", "4v3v001r00"},
      {R"({"ver_instal": "4v3v002", "release": "07"})", "4v3v002r07"},
      {R"({"release": "07"})", ""},
  };
  for (const Case& c : cases) {
    // Wraps the case's rows in a script, e.g. {"ustawienia": {"release": "07"}} for the third
    // case.
    fixtures::SetStandInScript(std::string(R"({"ustawienia": )") + c.table + "}");
    auto connection = CreateMainDbConnection("KARVOService");
    // GetDatabaseVersion opens the connection itself and leaves it open, with a connection
    // time-out of 10.
    EXPECT_EQ(GetDatabaseVersion(connection.get()), c.version) << c.table;
    EXPECT_TRUE(connection->Connected());
    EXPECT_EQ(connection->ConnectionTimeout(), 10);
  }
  // Pins the exact statement: IsNull supplies '00' when there is no release row.
  EXPECT_NE(
      fixtures::StandInRecord().find("SELECT (SELECT wartosc FROM ustawienia WHERE co = 'ver_instal') + 'r' + "
                                     "IsNull((SELECT wartosc FROM ustawienia WHERE co = 'release'), '00') AS dbver"),
      std::string::npos);
}

TEST_F(DatabaseTest, DatabaseVersionWithoutConnectionOrStringIsEmptyAndErrorsReachTheCaller) {
  // A null connection and a connection with no string both give "" without any traffic, so the
  // server's record stays empty.
  EXPECT_EQ(GetDatabaseVersion(nullptr), "");
  plat::TDbConnection empty;
  EXPECT_EQ(GetDatabaseVersion(&empty), "");
  EXPECT_EQ(fixtures::StandInRecord(), "");

  // A null table makes the query fail. The failure is thrown to the caller as TDbException, and
  // the connection keeps the server's native code in Errors().
  fixtures::SetStandInScript(R"({"ustawienia": null})");
  auto connection = CreateMainDbConnection("KARVOService");
  EXPECT_THROW(GetDatabaseVersion(connection.get()), plat::TDbException);
  EXPECT_EQ(connection->Errors().at(0).NativeError, 208);
}

// A statement that never gets its answer (a lock wait on the server) ends
// by its own time-out, through the driver's cancel that the server
// acknowledges; the connection then serves the next call (the procedure
// runner finds it usable and lists the provider's errors, then closes it).
TEST_F(DatabaseTest, AStatementThatRunsOutOfItsTimeOutFailsAndTheConnectionGoesOn) {
  // Each case pairs a script that leaves one kind of statement unanswered with a Run that executes
  // it under a 2-second command time-out. Run reports through timedOut whether the statement saw
  // its own time-out.
  struct TCase {
    const char* Name;
    const char* Script;
    std::function<void(plat::TDbConnection&, bool& timedOut)> Run;
  } cases[] = {
      {"procedure", R"({"procedures": {"PRunBackup": {"hang": true}}})",
       [](plat::TDbConnection& connection, bool& timedOut) {
         plat::TDbStoredProc proc(connection, "PRunBackup");
         proc.SetCommandTimeout(2);
         const std::string text = ExecuteStoredProcedure(proc);
         timedOut = proc.TimedOut();
         // The runner's text puts the driver's "Timeout expired" message in the message slot,
         // followed by the error codes.
         EXPECT_EQ(text.rfind("[Executing procedure] Timeout expired Error Code: ", 0), 0u) << text;
       }},
      {"query", R"({"version_hang": true})",
       [](plat::TDbConnection& connection, bool& timedOut) {
         plat::TDbQuery query(connection);
         query.SetCommandTimeout(2);
         query.SetSql("SELECT wartosc FROM ustawienia");
         try {
           query.Open();
           // Reached only when Open returns normally, which would count the time-out as success.
           ADD_FAILURE() << "a time-out counted as done";
         } catch (const plat::TDbException& e) {
           EXPECT_STREQ(e.what(), "Timeout expired");
         }
         // Read after the exception, so the time-out flag must survive the failed Open.
         timedOut = query.TimedOut();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fixtures::SetStandInScript(c.Script);
    auto connection = CreateDbConnection(MainConnectionString("t"));
    connection->Open();
    bool timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    c.Run(*connection, timedOut);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(timedOut);
    // At least 1.5 seconds shows the 2-second limit, and not something earlier, ended the
    // statement.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LE(seconds, 10.0);
    // Exactly one attention, the single cancel request for the single timed-out statement.
    EXPECT_EQ(Count(fixtures::StandInRecord(), "\"attention\""), 1u) << fixtures::StandInRecord();
    // Cleared so that the version query below gets its answer.
    fixtures::SetStandInScript("{}");
    const bool open = connection->Connected();
    // The procedure runner closes the connection after its failure, while the bare query leaves it
    // open.
    EXPECT_EQ(open, std::string(c.Name) == "query") << "only the procedure runner closes the connection";
    EXPECT_EQ(GetDatabaseVersion(connection.get()), "4v3v001r00");
    // The version query must work either way. On the connection still open (the query case) it
    // adds no login. On the closed one (the procedure case) it logs in again exactly once.
    EXPECT_EQ(Count(fixtures::StandInRecord(), "\"login\""), open ? 0u : 1u);
  }
}

// A cancel from another thread ends the statement under way at once, and
// every later one before it reaches the server, until it is reset.
TEST_F(DatabaseTest, ACancelEndsTheRunningStatementAndTheLaterOnesUntilReset) {
  // Both the procedure and the version query are left unanswered, so any call that reached the
  // server would block. This is what shows that the later calls are stopped before they are sent.
  fixtures::SetStandInScript(R"({"procedures": {"PRunBackup": {"hang": true}}, "version_hang": true})");
  auto connection = CreateDbConnection(MainConnectionString("t"));
  plat::TDbCancel cancel;
  plat::TDbStoredProc proc(*connection, "PRunBackup");
  // The same TDbCancel also goes to GetDatabaseVersion below, so one Cancel and one Reset govern
  // every statement that uses it.
  proc.SetCancel(&cancel);
  const auto start = std::chrono::steady_clock::now();
  // The call blocks until cancelled, so it runs on another thread while this one polls the
  // server's record.
  auto run = std::async(std::launch::async, [&] { return ExecuteStoredProcedure(proc); });
  // The call is on the wire once the stand-in has recorded it.
  while (fixtures::StandInRecord().find("\"rpc\"") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Issued once the call is recorded, or after 10 seconds at most, so it ends a statement already
  // running rather than one not yet sent.
  cancel.Cancel();
  // Five seconds bounds the wait, so a cancel that has no effect shows as a failure.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the cancel did not end the call";
  const std::string text = run.get();
  EXPECT_EQ(text.rfind("[Executing procedure] Operation was cancelled ", 0), 0u) << text;
  // TimedOut stays false, so a cancel is reported apart from a time-out.
  EXPECT_FALSE(proc.TimedOut());
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"attention\""), 1u);

  // Cancelled before they start: nothing is sent.
  EXPECT_EQ(ExecuteStoredProcedure(proc).rfind("[Executing procedure] Operation was cancelled ", 0), 0u);
  EXPECT_THROW(GetDatabaseVersion(connection.get(), &cancel), plat::TDbException);
  // Still one "rpc" and no statement naming ustawienia: while the cancel stayed set, the second
  // procedure call and the version query were refused without sending anything.
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"rpc\""), 1u);
  EXPECT_EQ(Count(fixtures::StandInRecord(), "ustawienia"), 0u);

  fixtures::SetStandInScript("{}");
  // The script is cleared first, then the cancel is reset. Both calls then reach the server and
  // succeed on the same connection and cancel object.
  cancel.Reset();
  EXPECT_EQ(ExecuteStoredProcedure(proc), "");
  EXPECT_EQ(GetDatabaseVersion(connection.get(), &cancel), "4v3v001r00");
}

// The version query has its time (30 seconds in the product, 2 here), and no
// more, when the answer never comes.
TEST_F(DatabaseTest, AnUnansweredVersionQueryEndsAfterItsTime) {
  // Checks the product's default, then the third argument overrides it with 2 seconds to keep the
  // test short. The elapsed time must lie between 1.9 and 10 seconds. The first error on the
  // connection must carry the state "HYT00".
  EXPECT_EQ(kVersionQuerySeconds, 30);
  fixtures::SetStandInScript(R"({"version_hang": true})");
  auto connection = CreateMainDbConnection("KARVOService");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(GetDatabaseVersion(connection.get(), nullptr, 2), plat::TDbException);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LE(seconds, 10.0);
  EXPECT_EQ(connection->Errors().at(0).State, "HYT00");
}

}  // namespace
