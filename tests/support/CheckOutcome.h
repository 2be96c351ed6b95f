#pragma once
// The line a failed update check ends its trace with, from the outcome the
// check kept; checks on the way that the outcome names reason and says what
// to do.
#include <gtest/gtest.h>

#include <string>

#include "service/UpdateCheck.h"

namespace fixtures {

inline std::string FailedCheckLine(const std::string& reason) {
  const TUpdateCheckOutcome outcome = LastUpdateCheckOutcome();
  EXPECT_TRUE(outcome.Failed);
  EXPECT_EQ(outcome.Text, reason);
  EXPECT_FALSE(outcome.Advice.empty());
  return "Update check failed: " + reason + "; " + outcome.Advice;
}

}  // namespace fixtures
