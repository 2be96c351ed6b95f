/*
 * Runs VerifyBackupStatus against a fixture database server whose behaviour each test scripts.
 * Each test writes a server.ini with the fixture's address into the program folder, makes the
 * call, removes the file and then reads what the fixture recorded. It covers a normal call, a
 * dropped connection and a missing server.ini, all of which must stay silent. It also covers a
 * procedure that hangs, which must end near the given time.
 */
#include "service/BackupStatus.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

using fixtures::Count;

TEST(VerifyBackupStatus, RunsTheProcedureOnceWithTheGivenApplicationName) {
  // Stops the test at once when the fixture is not running.
  ASSERT_NE(fixtures::Port("KARVO_STANDIN_DIR"), 0);
  // Nothing special is scripted, unlike the drop and hang scripts below.
  fixtures::SetStandInScript("{}");
  const std::string ini = plat::ProgramFolder() + "server.ini";
  plat::WriteWholeFile(ini, fixtures::ServerIniText(fixtures::StandInAddress()));
  VerifyBackupStatus("KARVO Service");
  // Removed right after the call and before any expectation, so later tests start without a
  // server.ini.
  plat::RemoveFile(ini);
  const std::string record = fixtures::StandInRecord();
  EXPECT_EQ(Count(record, "\"proc\": \"PVerifyBackupStatus\""), 1u) << record;
  EXPECT_EQ(Count(record, "\"params\": []"), 1u) << "called without parameters: " << record;
  EXPECT_NE(record.find("\"app\": \"KARVO Service\""), std::string::npos);
  // The connection goes to the main database by name, with the given application name.
  EXPECT_NE(record.find("\"database\": \"FendraMDF\""), std::string::npos);
}

TEST(VerifyBackupStatus, FailuresAreSwallowed) {
  const std::string ini = plat::ProgramFolder() + "server.ini";
  fixtures::SetStandInScript(R"({"procedures": {"PVerifyBackupStatus": {"drop": true}}})");
  plat::WriteWholeFile(ini, fixtures::ServerIniText(fixtures::StandInAddress()));
  VerifyBackupStatus("KARVO Service");  // a dropped connection
  plat::RemoveFile(ini);
  // The call reached the procedure once, and the dropped connection did not escape as an
  // exception.
  EXPECT_EQ(Count(fixtures::StandInRecord(), "PVerifyBackupStatus"), 1u);
  fixtures::SetStandInScript("{}");
  // Without server.ini no connection is tried, so the fixture's record stays empty.
  VerifyBackupStatus("KARVO Service");  // no server.ini: nothing is asked
  EXPECT_EQ(fixtures::StandInRecord(), "");
}

// At program end a procedure that never answers must not keep the process:
// it has its time (30 seconds in the product, 2 here) and no more.
TEST(VerifyBackupStatus, AProcedureThatNeverAnswersEndsWithinItsTime) {
  EXPECT_EQ(kStatusCheckSeconds, 30);
  const std::string ini = plat::ProgramFolder() + "server.ini";
  fixtures::SetStandInScript(R"({"procedures": {"PVerifyBackupStatus": {"hang": true}}})");
  plat::WriteWholeFile(ini, fixtures::ServerIniText(fixtures::StandInAddress()));
  const auto start = std::chrono::steady_clock::now();
  VerifyBackupStatus("KARVO Service", 2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  plat::RemoveFile(ini);
  // With a 2-second time-out the call takes at least 1.9 s, and at most 10 s to leave room for a
  // loaded machine.
  EXPECT_GE(seconds, 1.9);
  EXPECT_LE(seconds, 10.0);
  EXPECT_EQ(Count(fixtures::StandInRecord(), "\"attention\""), 1u) << fixtures::StandInRecord();
  // Resets the script so that the hang does not reach later tests.
  fixtures::SetStandInScript("{}");
}

}  // namespace
