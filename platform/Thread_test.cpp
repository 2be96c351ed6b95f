#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "platform/Sync.h"

namespace {

class TCounter : public plat::TThread {
 public:
  explicit TCounter(bool fail) : FFail(fail) {}
  ~TCounter() override { WaitFor(); }

 protected:
  void Execute() override {
    SetReturnValue(7);
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FFail) throw std::runtime_error("boom");
    SetReturnValue(1);
  }

 private:
  bool FFail;
};

TEST(Thread, ReturnValueTerminateAndEscapingErrors) {
  TCounter ok(false);
  ASSERT_TRUE(ok.Start());
  ok.Terminate();
  EXPECT_EQ(ok.WaitFor(), 1);
  TCounter failing(true);
  ASSERT_TRUE(failing.Start());
  failing.Terminate();
  EXPECT_EQ(failing.WaitFor(), 7) << "the value it had when the error happened";
  EXPECT_EQ(failing.FatalError(), "boom");
  TCounter never(false);
  EXPECT_EQ(never.WaitFor(), 0);

  std::atomic<uint32_t> id{0};
  plat::TEvent done = plat::TEvent::Create("");
  ASSERT_TRUE(plat::StartThread([&] {
    id = plat::CurrentThreadId();
    done.Set();
    throw std::runtime_error("swallowed");
  }));
  ASSERT_EQ(done.WaitNative(10000), plat::TWaitResult::Signalled);
  EXPECT_NE(id.load(), 0u);
  EXPECT_NE(id.load(), plat::CurrentThreadId());
}

}  // namespace
