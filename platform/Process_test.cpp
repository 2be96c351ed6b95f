/*
 * Runs the process helpers against the trace_writer test program, looked for one folder up from
 * the test binary's folder and skipped when absent: its wrong-argument exit code comes back
 * unchanged, an argument with a blank stays whole, a missing program gives -1 or false, and a tool
 * kept past its time-out is ended with -1 long before it would finish.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(Process, RunAndWaitGivesTheExitCode) {
  // The trace test helper exits with 2 when its arguments are wrong.
  std::string writer = plat::ProgramFolder() + ".." + plat::PathDelim + "trace" + plat::PathDelim + "trace_writer";
  // The bare name is tried first, then with .exe, so the same test finds the built helper on
  // either platform.
  if (!plat::FileExists(writer)) writer += ".exe";
  if (!plat::FileExists(writer)) GTEST_SKIP() << "trace_writer not built";
  EXPECT_EQ(plat::RunAndWait(writer, {}), 2);
  EXPECT_EQ(plat::RunAndWait(writer, {"a b", "c", "0"}), 0) << "an argument with a blank stays one argument";
  EXPECT_EQ(plat::RunAndWait(writer + ".missing", {}), -1);
  EXPECT_FALSE(plat::StartProgram(writer + ".missing", {}, ""));
}

TEST(Process, ToolThatRunsPastItsTimeOutIsEnded) {
  std::string writer = plat::ProgramFolder() + ".." + plat::PathDelim + "trace" + plat::PathDelim + "trace_writer";
  if (!plat::FileExists(writer)) writer += ".exe";
  if (!plat::FileExists(writer)) GTEST_SKIP() << "trace_writer not built";
  EXPECT_EQ(plat::RunToolAndWait(writer, {}, 30000), 2);
  EXPECT_EQ(plat::RunToolAndWait(writer + ".missing", {}, 30000), -1);
  const std::string folder = fixtures::ScratchFolder("tool");
  plat::ForceDirectories(folder);
  const uint64_t begun = plat::SystemClock().MonotonicMs();
  // With these arguments the helper outlives the 300 ms time-out, so -1 is the ended case, and the
  // clock check below shows the call returned well inside 10 s rather than waiting.
  EXPECT_EQ(plat::RunToolAndWait(writer, {folder, "endless", "2000000000"}, 300), -1);
  EXPECT_LT(plat::SystemClock().MonotonicMs() - begun, 10000u) << "not waited for";
  // The same with input for a tool that never reads it.
  std::string output;
  // The helper never reads its input, so exit code 2 shows that writing to the pipe and closing it
  // neither blocked nor changed the result.
  EXPECT_EQ(plat::RunToolWithInput(writer, {}, "unread\n", output, 30000), 2);
  EXPECT_EQ(plat::RunToolWithInput(writer + ".missing", {}, "", output, 30000), -1);
  const uint64_t again = plat::SystemClock().MonotonicMs();
  EXPECT_EQ(plat::RunToolWithInput(writer, {folder, "endless", "2000000000"}, "unread\n", output, 300), -1);
  EXPECT_LT(plat::SystemClock().MonotonicMs() - again, 10000u) << "not waited for";
  plat::RemoveTree(folder);
}

}  // namespace
