#pragma once
// The restarter's run: one restarter at a time (the restarter mutex, waited
// for); check every staged file of the manifest against its digest; stop the
// service and wait for its process to end; settle what an earlier run left;
// swap exactly the manifest's files from the staging folder "update" into the
// program folder (keeping every replaced file), start the service and watch it
// for a health window. A failure at any step, or a service that does not stay
// running, puts the old files back and starts the service again; the files of
// an update whose new version did not run are recorded so that the update
// check does not offer them again. A roll-back that cannot put a file back
// starts the service on what is installed and tries again later (1, 2, 4 ...
// up to 60 minutes apart) until it can.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ServiceManager.h"

class ISwapObserver;

// The service the restarter controls.
extern const char* const kRestartedServiceName;

// The health window when server.ini names none ([Update] HealthSeconds).
constexpr uint32_t kDefaultHealthSeconds = 60;
// How long the old service's process may take to end after the stop request
// when server.ini names nothing else ([Update] StopWaitSeconds).
constexpr uint32_t kDefaultStopWaitSeconds = 300;
// How long a restarter waits for the one at work before it gives up.
constexpr uint32_t kRestarterWaitMs = 30 * 60 * 1000;

// One run for the program folder (ending in a separator): sets up the trace log
// in its Logs\Restarter\ folder and controls the service through manager; the
// started service must stay up for healthSeconds (0: not watched); a service
// whose process has not ended stopWaitSeconds after the stop request is left
// as it is, and nothing is installed.
// Writes no message box; a refused start goes to the trace log and to a
// notification that nobody has to close. Ends with the service's start type
// automatic. Throws nothing of the std::exception family. startGuard, when
// given, starts the run's guard (RunRestarterGuard in another process);
// swapObserver, when given, is told of each of the swap's file operations.
void RunFileUpgrade(plat::IServiceManager& manager, const std::string& programFolder,
                    uint32_t healthSeconds = kDefaultHealthSeconds, uint32_t stopWaitSeconds = kDefaultStopWaitSeconds,
                    const std::function<void()>& startGuard = nullptr, ISwapObserver* swapObserver = nullptr);

// The guard of a run, started by startGuard once the run holds the restarter
// mutex: waits for the mutex, and when the run ended (killed or crashed) with
// a swap unsettled or the service not running, settles the swap (the next
// restarter's recovery) and starts the service. Does nothing after a run that
// finished its work.
void RunRestarterGuard(plat::IServiceManager& manager, const std::string& programFolder,
                       uint32_t stopWaitSeconds = kDefaultStopWaitSeconds);
