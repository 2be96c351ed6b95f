#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace {

TEST(Sync, NamedEventsAreManualResetAndShared) {
  const std::string name = "karvo-test-event-" + std::to_string(plat::CurrentProcessId());
  plat::TEvent ev = plat::TEvent::Create(name);
  ASSERT_TRUE(ev.Valid());
  EXPECT_FALSE(ev.AlreadyExisted());
  EXPECT_EQ(ev.WaitNative(0), plat::TWaitResult::TimedOut);
  plat::TEvent same = plat::TEvent::Create(name);
  EXPECT_TRUE(same.AlreadyExisted());
  plat::TEvent opened = plat::TEvent::Open(name);
  ASSERT_TRUE(opened.Valid());
  plat::TEvent dup = ev.Duplicate();
  ev.Close();  // the duplicate keeps it alive
  EXPECT_TRUE(opened.Set());
  EXPECT_EQ(dup.WaitNative(0), plat::TWaitResult::Signalled);
  EXPECT_EQ(dup.WaitNative(0), plat::TWaitResult::Signalled) << "stays set";
  plat::TEvent borrowed = plat::TEvent::Borrow(dup.Native());
  EXPECT_TRUE(borrowed.IsSet());
  borrowed.Close();  // a borrowed handle is not closed
  EXPECT_TRUE(dup.IsSet());
  EXPECT_FALSE(plat::TEvent::Open("karvo-no-such-event").Valid());
  EXPECT_EQ(plat::TEvent().WaitNative(0), plat::TWaitResult::Failed);
}

TEST(Sync, AWaitEndsWhenAnotherThreadSets) {
  plat::TEvent ev = plat::TEvent::Create("");
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.Set();
  });
  EXPECT_EQ(ev.WaitFor(10000), plat::TWaitResult::Signalled);
  setter.join();
}

// Either event ends the wait, the second only when there is one; without the
// first every wait fails.
TEST(Sync, AWaitOnTwoEventsEndsWithEither) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    const plat::TEvent first = plat::TEvent::Create(""), second = plat::TEvent::Create("");
    const plat::TAnyEvent either(first, second);
    EXPECT_EQ(either.WaitNative(20), plat::TWaitResult::TimedOut);
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (which == 0 ? first : second).Set();
    });
    EXPECT_EQ(either.WaitFor(10000), plat::TWaitResult::Signalled);
    setter.join();
    EXPECT_EQ(either.WaitNative(0), plat::TWaitResult::Signalled) << "stays set";
  }
  const plat::TEvent set = plat::TEvent::Create(""), none;
  set.Set();
  EXPECT_EQ(plat::TAnyEvent(set, none).WaitNative(0), plat::TWaitResult::Signalled);
  EXPECT_EQ(plat::TAnyEvent(none, set).WaitNative(0), plat::TWaitResult::Failed);
}

TEST(Sync, NamedMutexHasOneOwnerAtATimeAndWaitersGetItOnRelease) {
  const std::string name = "Global\\KARVOPlatformTestMutex";
  plat::TNamedMutex first = plat::TNamedMutex::Acquire(name, 0);
  ASSERT_TRUE(first.Held());
  // Another thread: a Windows mutex is its owning thread's again.
  bool heldMeanwhile = true, heldLater = false;
  const plat::TEvent tried = plat::TEvent::Create("");
  std::thread other([&] {
    heldMeanwhile = plat::TNamedMutex::Acquire(name, 100).Held();
    tried.Set();
    const plat::TNamedMutex later = plat::TNamedMutex::Acquire(name, 10000);
    heldLater = later.Held() && !later.Abandoned();
  });
  EXPECT_EQ(tried.WaitFor(10000), plat::TWaitResult::Signalled);
  first.Release();
  other.join();
  EXPECT_FALSE(heldMeanwhile);
  EXPECT_TRUE(heldLater) << "the waiter gets it once released";
  EXPECT_TRUE(plat::TNamedMutex::Acquire(name, 0).Held());
}

TEST(Sync, SemaphoreCountsReleases) {
  const std::string name = "Global\\karvo-test-sem-" + std::to_string(plat::CurrentProcessId());
  plat::TSemaphore sem = plat::TSemaphore::Create(name, 0, 1);
  ASSERT_TRUE(sem.Valid());
  EXPECT_EQ(sem.WaitNative(10), plat::TWaitResult::TimedOut);
  plat::TSemaphore other = plat::TSemaphore::Open(name);
  ASSERT_TRUE(other.Valid());
  EXPECT_TRUE(other.Release());
  EXPECT_EQ(sem.WaitNative(1000), plat::TWaitResult::Signalled);
  EXPECT_EQ(sem.WaitNative(0), plat::TWaitResult::TimedOut);
  other.Close();
  sem.Close();
  EXPECT_FALSE(plat::TSemaphore::Open(name).Valid()) << "gone with its last handle";
}

}  // namespace
