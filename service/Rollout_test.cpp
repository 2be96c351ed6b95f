#include "service/Rollout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int64_t Day = 24 * 60 * 60;
constexpr int64_t Start = 1797070830;  // 2026-12-12 10:20:30 UTC

// Identifiers as InstallationId makes them: 32 hexadecimal digits.
std::string Installation(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x", i * 2654435761u, i, 0x5eed, i ^ 0x1234);
  return id;
}

TRolloutLine Rollout(int32_t days, const std::string& id, int64_t canary = 0) { return {Start, days, id, canary}; }

// A republish gives the release a new serial; the roll-out id keeps every
// installation's day. Without an id (a configuration of an earlier publisher)
// the serial draws, as it did.
TEST(RolloutTest, TheRolloutIdKeepsTheGroupsAcrossSerials) {
  const TRolloutLine kept = Rollout(7, "20261212102030");
  const TRolloutLine unnamed = Rollout(7, "");
  int moved = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = Installation(i);
    EXPECT_EQ(RolloutGroupStart(kept, id, "20261212102030", ""), RolloutGroupStart(kept, id, "20261214080000", ""));
    EXPECT_EQ(RolloutGroupStart(kept, id, "20261214080000", ""), RolloutGroupStart(unnamed, id, "20261212102030", ""))
        << "the id is the serial that began the roll-out";
    if (RolloutGroupStart(unnamed, id, "20261212102030", "") != RolloutGroupStart(unnamed, id, "20261214080000", ""))
      ++moved;
  }
  EXPECT_GT(moved, 1000);
}

// Widened to fewer days from the same start, nobody's day comes later, and
// most come earlier.
TEST(RolloutTest, FewerDaysNeverDelayAnInstallation) {
  for (int32_t days : {2, 3, 6, 7, 30}) {
    int earlier = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::string id = Installation(i);
      const int64_t before = RolloutGroupStart(Rollout(days, "5"), id, "9", "");
      const int64_t widened = RolloutGroupStart(Rollout(days - 1, "5"), id, "9", "");
      ASSERT_LE(widened, before) << days << " days, installation " << id;
      if (widened < before) ++earlier;
      EXPECT_EQ(RolloutGroupStart(Rollout(1, "5"), id, "9", ""), Start);
    }
    EXPECT_GT(earlier, 0) << days;
  }
}

// The canary day is for Rollout=early alone; late is the last day, and the
// drawn groups begin at the start, as they do without a canary day.
TEST(RolloutTest, TheCanaryDayIsForEarlyInstallationsOnly) {
  const TRolloutLine canary = Rollout(3, "5", Start - Day);
  const struct {
    const char* Placement;
    int64_t From;
  } cases[] = {{"early", Start - Day}, {"EARLY", Start - Day}, {"late", Start + 2 * Day}};
  for (const auto& c : cases) EXPECT_EQ(RolloutGroupStart(canary, Installation(1), "9", c.Placement), c.From);
  for (int i = 0; i < 200; ++i) {
    const std::string id = Installation(i);
    EXPECT_EQ(RolloutGroupStart(canary, id, "9", "anything"), RolloutGroupStart(Rollout(3, "5"), id, "9", ""));
    EXPECT_GE(RolloutGroupStart(canary, id, "9", ""), Start);
  }
  EXPECT_EQ(RolloutGroupStart(Rollout(3, "5"), Installation(1), "9", "early"), Start) << "no canary day: the first day";
}

}  // namespace
