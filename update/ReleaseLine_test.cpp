#include "update/ReleaseLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

TEST(RolloutLineTest, ReadsOnlyLinesOfItsForm) {
  const std::string release = "#release;5;2030-01-01T00:00:00Z;KarvoService\r\n";
  TRolloutLine rollout;
  ASSERT_TRUE(FindRolloutLine(release + "#rollout;2026-12-12T10:20:30Z;7\r\na;b;c;d;e\r\n", rollout));
  EXPECT_EQ(rollout.Start, 1797070830);
  EXPECT_EQ(rollout.Days, 7);
  for (const char* line :
       {"#rollout;2026-12-12T10:20:30Z;0", "#rollout;2026-12-12T10:20:30Z;366", "#rollout;2026-12-12T10:20:30Z;7;",
        "#rollout;2026-12-12;7", "#rollout;2026-12-12T10:20:30Z;-1", "#rollout;2026-12-12T10:20:30Z; 7",
        "#rollout;2026-12-12T10:20:30Z;"}) {
    EXPECT_FALSE(FindRolloutLine(release + line + "\r\n", rollout)) << line;
  }
  EXPECT_FALSE(FindRolloutLine(release, rollout));

  // The roll-out id and the canary day, each optional; a canary time not
  // before the start does not count.
  const std::string line = "#rollout;2026-12-12T10:20:30Z;7\r\n";
  const struct {
    std::string Lines;
    std::string Id;
    int64_t Canary;
  } extras[] = {
      {"#rolloutid;20261211000000\r\n#canary;2026-12-11T10:20:30Z\r\n", "20261211000000", 1796984430},
      {"#canary;2026-12-11T10:20:30Z\n#rolloutid;0042", "0042", 1796984430},
      {"#rolloutid;12a\r\n#canary;2026-12-12T10:20:30Z\r\n", "", 0},
      {"#rolloutid;5;6\r\n#canary;2026-12-11T10:20:30Z;\r\n#canary;2026-12-11T10:20:30Z\r\n", "", 0},
      {"#rolloutid;\r\n#canary;yesterday\r\n", "", 0},
  };
  for (const auto& e : extras) {
    SCOPED_TRACE(e.Lines);
    ASSERT_TRUE(FindRolloutLine(release + line + e.Lines, rollout));
    EXPECT_EQ(rollout.Days, 7);
    EXPECT_EQ(rollout.Id, e.Id);
    EXPECT_EQ(rollout.CanaryStart, e.Canary);
  }
  EXPECT_FALSE(FindRolloutLine(release + "#rolloutid;5\r\n#canary;2026-12-11T10:20:30Z\r\n", rollout))
      << "without the roll-out line, no roll-out";

  // Written back, the lines read the same; the roll-out line keeps its three
  // fields for the services that read only it, and no line looks like an entry.
  const TRolloutLine full{1797070830, 7, "20261211000000", 1796984430};
  const std::string written = FormatRolloutLines(full);
  EXPECT_EQ(written, "#rollout;2026-12-12T10:20:30Z;7\r\n#rolloutid;20261211000000\r\n#canary;2026-12-11T10:20:30Z");
  size_t at = 0;
  for (size_t end = 0; end != std::string::npos; at = end + 2) {
    end = written.find("\r\n", at);
    const std::vector<std::string> fields = SplitAtSemicolons(written.substr(at, end - at));
    EXPECT_LT(fields.size(), 5u) << written.substr(at, end - at);
    if (fields[0] == "#rollout") {
      EXPECT_EQ(fields.size(), 3u);
    }
  }
  ASSERT_TRUE(FindRolloutLine(written, rollout));
  EXPECT_EQ(rollout.Start, full.Start);
  EXPECT_EQ(rollout.Id, full.Id);
  EXPECT_EQ(rollout.CanaryStart, full.CanaryStart);
  EXPECT_EQ(RolloutReachesAll(full), full.Start + 6 * 24 * 3600);

  const std::string md5(32, 'a');
  const std::vector<TWithdrawLine> found = FindWithdrawLines(
      "#withdraw;sdll\\KARVOBackup.dll;" + md5 + "\r\n#withdraw;x.dll;" + std::string(32, 'A') + "\r\n#withdraw;;" +
      md5 + "\n#withdraw;y.dll;" + md5 + ";\r\n#withdraw;KARVOService.exe;" + md5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].RelativePath, "sdll\\KARVOBackup.dll");
  EXPECT_EQ(found[1].RelativePath, "KARVOService.exe");
  EXPECT_EQ(FormatWithdrawLine(found[0]), "#withdraw;sdll\\KARVOBackup.dll;" + md5);
}

TEST(ReleaseSerialTest, ASerialMoreThanADayAheadOfTheClockIsFromTheFuture) {
  const int64_t now = 1797070830;  // 2026-12-12 10:20:30 UTC
  EXPECT_EQ(ReleaseSerialAt(now), "20261212102030");
  const struct {
    const char* Serial;
    bool Ahead;
  } cases[] = {
      {"20261212102030", false},     // now
      {"20261213102030", false},     // exactly a day ahead
      {"20261213102031", true},      // a second more
      {"20271212102030", true},      // a year ahead
      {"000020261213102031", true},  // leading zeros do not count...
      {"00000000000000099", false},  // ...either way
      {"99", false},                 // a small counter, not a time
      {"100000000000000", true},     // 15 digits: always ahead
      {"9999999999999999999999999999999999999999999999999999999999999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseSerialFromTheFuture(c.Serial, now), c.Ahead) << c.Serial;
  // Across the end of a year: 2026-12-31 12:00:00 UTC.
  EXPECT_FALSE(ReleaseSerialFromTheFuture("20270101120000", 1798718400));
  EXPECT_TRUE(ReleaseSerialFromTheFuture("20270101120001", 1798718400));
}

TEST(RolloutLineTest, GroupsSpreadEvenlyAndAreDrawnAnewForEachRollout) {
  for (int32_t groups : {2, 5, 7, 20}) {
    std::vector<int> count(groups, 0);
    int moved = 0;
    for (int i = 0; i < 10000; ++i) {
      // Identifiers as InstallationId makes them: 32 hexadecimal digits.
      char id[33];
      std::snprintf(id, sizeof id, "%08x%08x%08x%08x", i * 2654435761u, i, 0x5eed, i ^ 0x1234);
      const int32_t group = RolloutGroup(id, "20261212102030", groups);
      ASSERT_GE(group, 0);
      ASSERT_LT(group, groups);
      ++count[group];
      if (RolloutGroup(id, "20261219102030", groups) != group) ++moved;
    }
    const double share = 10000.0 / groups;
    for (int32_t g = 0; g < groups; ++g) {
      EXPECT_GT(count[g], share * 0.8) << groups << " groups, group " << g;
      EXPECT_LT(count[g], share * 1.2) << groups << " groups, group " << g;
    }
    // The early group of one roll-out is not always the early group of the next.
    EXPECT_GT(moved, 10000 * (groups - 1) / groups * 0.8) << groups;
  }
  EXPECT_EQ(RolloutGroup("x", "1", 1), 0);
}

}  // namespace
