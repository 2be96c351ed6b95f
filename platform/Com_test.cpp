/*
 * Checks on a fresh thread that COM is initialised only while a TComInit lives. The in-scope check
 * runs only on Windows, since the object does nothing on POSIX.
 */
#include "platform/Com.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/Fixtures.h"

namespace {

TEST(Com, InitialisedForTheScopeOnly) {
  std::thread t([] {
    EXPECT_FALSE(fixtures::ComInitialisedOnThisThread());
    {
      plat::TComInit com;
      EXPECT_TRUE(com.Initialised());
#ifdef _WIN32
      EXPECT_TRUE(fixtures::ComInitialisedOnThisThread());
#endif
    }
    EXPECT_FALSE(fixtures::ComInitialisedOnThisThread());
  });
  t.join();
}

}  // namespace
