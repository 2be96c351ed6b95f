// KARVOServiceRestarter: started by the service after it staged an update.
// Its only parameter, the hand-off semaphore's name, is not used: the name is
// fixed; "/selftest" runs the self-test only, "/guard" the guard of a run,
// "/recover" the recovery of a service the road left stopped (the system's
// task scheduler runs it), "/replace" the run of the previous restarter that
// takes over from a new one that did nothing. Always ends with exit code 0.
#include "update/UpdatePaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "restarter/FileUpgrade.h"

int ProgramMain(const std::vector<std::string>& args) {
  try {
    const std::string first = args.empty() ? std::string() : args[0];
    // The self-test of a newly installed restarter: it runs and answers, on
    // the suite's semaphore only.
    if (first == kRestarterSelfTestSwitch) {
      plat::TSemaphore answer = plat::TSemaphore::Open(kRestarterSelfTestName);
      if (answer.Valid()) answer.Release();
      return 0;
    }
    const TRestarterSettings settings = ReadRestarterSettings();
    if (first == kRestarterGuardSwitch) {
      RunRestarterGuard(plat::SystemServiceManager(), plat::ProgramFolder(), settings);
      return 0;
    }
    if (first == kRestarterRecoverySwitch) {
      RunRestarterRecovery(plat::SystemServiceManager(), plat::ProgramFolder(), settings);
      return 0;
    }
    // Tell the waiting service that the restarter runs; the handle stays open
    // until the program ends. Without the semaphore the run goes on.
    const plat::TSemaphore handOff = SignalHandOff(plat::ProgramFolder());
    TUpgradeOptions options;
    options.StartGuard = [] {
      plat::StartProgram(plat::ProgramFile(), {kRestarterGuardSwitch}, plat::ProgramFolder());
    };
    options.ReplaceNewRestarter = first == kRestarterReplaceSwitch;
    RunFileUpgrade(plat::SystemServiceManager(), plat::ProgramFolder(), settings, options);
  } catch (...) {
    // Nothing may change the exit code.
  }
  return 0;
}
