// KARVOServiceRestarter: started by the service after it staged an update.
// Its only parameter, the hand-off semaphore's name, is not used: the name is
// fixed; "/selftest" runs the self-test only, "/guard" the guard of a run,
// "/recover" the recovery of a service the road left stopped (the system's
// task scheduler runs it). Always ends with exit code 0.
#include "common/UpdatePaths.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"
#include "restarter/FileUpgrade.h"

int ProgramMain(const std::vector<std::string>& args) {
  try {
    // The self-test of a newly installed restarter: it runs and answers.
    if (!args.empty() && args[0] == kRestarterSelfTestSwitch) {
      plat::TSemaphore answer = plat::TSemaphore::Open(kRestarterSelfTestName);
      if (answer.Valid()) answer.Release();
      return 0;
    }
    const TRestarterSettings settings = ReadRestarterSettings();
    if (!args.empty() && args[0] == kRestarterGuardSwitch) {
      RunRestarterGuard(plat::SystemServiceManager(), plat::ProgramFolder(), settings);
      return 0;
    }
    if (!args.empty() && args[0] == kRestarterRecoverySwitch) {
      RunRestarterRecovery(plat::SystemServiceManager(), plat::ProgramFolder(), settings);
      return 0;
    }
    // Tell the waiting service that the restarter runs; the handle stays open
    // until the program ends. Without the semaphore the run goes on.
    plat::TSemaphore handOff = plat::TSemaphore::Open(kRestarterSemaphoreName);
    if (handOff.Valid()) handOff.Release();
    RunFileUpgrade(plat::SystemServiceManager(), plat::ProgramFolder(), settings,
                   [] { plat::StartProgram(plat::ProgramFile(), {kRestarterGuardSwitch}, plat::ProgramFolder()); });
  } catch (...) {
    // Nothing may change the exit code.
  }
  return 0;
}
