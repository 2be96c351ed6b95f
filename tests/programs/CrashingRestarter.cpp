// The restarter's run for the crash tests: ends the process at once after its
// n-th file operation, as a kill would. The service is a scripted one on a
// fake clock.
//   crashing_restarter <program folder> <n: 0 never> [fail: the service does not start]
#include <cstdlib>
#include <string>

#include "tests/support/FakeClock.h"
#include "platform/Program.h"
#include "update/FileSwap.h"
#include "restarter/FileUpgrade.h"
#include "tests/support/ScriptedServiceManager.h"

namespace {

// Ends the process after the n-th file operation (0: never).
class TCrashAfter : public ISwapObserver {
 public:
  explicit TCrashAfter(int n) : FCrashAfter(n) {}
  void AfterFileOperation() override {
    if (++FOperations == FCrashAfter) std::_Exit(99);
  }

 private:
  int FCrashAfter;
  int FOperations = 0;
};

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  TCrashAfter crash(std::atoi(args[1].c_str()));
  plat::TFakeClock clock{plat::TFakeClock::FromUnixSeconds(1700000000)};
  plat::TClockOverride clockOverride{clock};
  TScriptedService service;
  service.Status.CurrentState = plat::kServiceRunning;
  service.StartRefused = args.size() > 2 && args[2] == "fail";
  TScriptedServiceManager manager{service};
  TRestarterSettings settings;
  settings.HealthSeconds = 5;
  TUpgradeOptions options;
  options.SwapObserver = &crash;
  RunFileUpgrade(manager, args[0], settings, options);
  return 0;
}
