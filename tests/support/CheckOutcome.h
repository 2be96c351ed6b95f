#pragma once
// One update check of a program folder as a service run makes it, and the
// line a failed check ends its trace with, from the outcome the check kept;
// checks on the way that the outcome names reason and says what to do.
#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"
#include "service/UpdateCheck.h"

namespace fixtures {

// A check of folder with a check object of its own: whether it staged
// files; what it came to in outcome, when given.
inline bool RunUpdateCheck(const std::string& folder, TUpdateCheckOutcome* outcome = nullptr) {
  TUpdateCheck check(folder, plat::Clock());
  const bool staged = check.CheckForUpdates();
  if (outcome) *outcome = check.Outcome();
  return staged;
}

inline std::string FailedCheckLine(const TUpdateCheckOutcome& outcome, const std::string& reason) {
  EXPECT_TRUE(outcome.Failed);
  EXPECT_EQ(outcome.Text, reason);
  EXPECT_FALSE(outcome.Advice.empty());
  return "Update check failed: " + reason + "; " + outcome.Advice;
}

}  // namespace fixtures
