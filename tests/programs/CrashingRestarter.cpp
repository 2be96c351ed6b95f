// The restarter's run for the crash tests: ends the process at once after its
// n-th file operation, as a kill would. The service is a scripted one on a
// fake clock.
//   crashing_restarter <program folder> <n: 0 never> [fail: the service does not start]
#include <cstdlib>
#include <string>

#include "tests/support/FakeClock.h"
#include "platform/Program.h"
#include "restarter/FileSwap.h"
#include "restarter/FileUpgrade.h"
#include "tests/support/ScriptedServiceManager.h"

namespace {
int CrashAfter = 0;
int Operations = 0;
}  // namespace

// Replaces the programs' version from karvo_swap_nofaults.
void AfterSwapFileOperation() {
  if (++Operations == CrashAfter) std::_Exit(99);
}

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  CrashAfter = std::atoi(args[1].c_str());
  plat::TFakeClock clock{plat::TFakeClock::FromUnixSeconds(1700000000)};
  plat::TClockOverride clockOverride{clock};
  TScriptedService service;
  service.Status.CurrentState = plat::kServiceRunning;
  service.StartRefused = args.size() > 2 && args[2] == "fail";
  TScriptedServiceManager manager{service};
  RunFileUpgrade(manager, args[0], 5);
  return 0;
}
