#include "platform/Service.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A service of the framework whose own work the test does on its thread.
class TTestService : public plat::TService {
 public:
  TTestService() : plat::TService(plat::TServiceIdentity{"KARVOTestHost", "KARVO Test Host"}) {}
  void Execute() override {}
};

TEST(ServiceFramework, PauseHoldsTheServiceThreadUntilContinueAndStopWhilePausedStops) {
  TTestService service;
  std::atomic<int> rounds{0};
  std::atomic<bool> woke{false};
  std::thread worker([&] {
    service.BindServiceThread();
    service.ReportStatus(plat::TServiceState::Running);
    while (!service.Terminated()) {
      // A queued code wakes the wait long before its time-out.
      if (service.WaitForRequest(60000)) {
        woke = true;
        service.ProcessRequests(false);
      }
      ++rounds;
    }
  });
  auto waitState = [&](plat::TServiceState s) {
    return fixtures::WaitUntil([&] { return service.State() == s; }, 5000, 5);
  };
  service.Controller(plat::ServiceControlPause);
  ASSERT_TRUE(waitState(plat::TServiceState::Paused));
  const int pausedAt = rounds;
  service.Controller(plat::ServiceControlInterrogate);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rounds, pausedAt);  // still inside ProcessRequests
  service.Controller(plat::ServiceControlContinue);
  ASSERT_TRUE(waitState(plat::TServiceState::Running));
  fixtures::WaitUntil([&] { return rounds != pausedAt; }, 5000, 5);
  EXPECT_GT(rounds, pausedAt);
  service.Controller(plat::ServiceControlPause);
  ASSERT_TRUE(waitState(plat::TServiceState::Paused));
  service.Controller(plat::ServiceControlStop);
  worker.join();
  EXPECT_TRUE(service.Terminated());
  EXPECT_TRUE(woke);
}

TEST(ServiceFramework, CommandLineSwitches) {
  struct TCase {
    std::vector<std::string> args;
    plat::TServiceRunMode mode;
    bool silent;
  };
  using M = plat::TServiceRunMode;
  for (const TCase& c :
       {TCase{{}, M::Run, false}, TCase{{"/INSTALL"}, M::Install, false},
        TCase{{"-install", "/Silent"}, M::Install, true}, TCase{{"/uninstall", "-SILENT"}, M::Uninstall, true},
        TCase{{"INSTALL", "SILENT"}, M::Run, false}, TCase{{"/installx"}, M::Run, false},
        TCase{{"/"}, M::Run, false}}) {
    const plat::TServiceCommandLine got = plat::ParseServiceCommandLine(c.args);
    EXPECT_EQ(got.Mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(got.Silent, c.silent) << testing::PrintToString(c.args);
  }
}

}  // namespace
