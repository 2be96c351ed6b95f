#pragma once
// The restarter's run: one restarter at a time (the restarter mutex, waited
// for); check every staged file of the manifest against its digest; stop the
// service and wait for its process to end; settle what an earlier run left;
// swap exactly the manifest's files from the staging folder "update" into the
// program folder (keeping every replaced file), start the service and watch it
// for a health window. A failure at any step, or a service that does not stay
// running, puts the old files back and starts the service again; the files of
// an update whose new version did not run are recorded so that the update
// check does not offer them again; an update that could not be installed (a
// file held open, a staged file that changed) is backed off: the service hands
// the same offer over again only after 1, 5, 15, 60 minutes, then hourly. A
// roll-back that cannot put a file back starts the service on what is
// installed and tries again after the same waits until it can.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/RestarterSettings.h"
#include "platform/ServiceManager.h"
#include "platform/Sync.h"

class ISwapObserver;

// What a run is given besides its folder, manager and settings.
struct TUpgradeOptions {
  // Starts the run's guard (RunRestarterGuard in another process), when given.
  std::function<void()> StartGuard;
  // Told of each of the swap's file operations, when given.
  ISwapObserver* SwapObserver = nullptr;
  // Who may own the restarter's named objects when they exist already.
  const plat::IObjectOwners* Owners = &plat::SystemObjectOwners();
  // The run of the previous restarter, started with kRestarterReplaceSwitch
  // after a new one signalled a hand-off and did nothing: before the update
  // it records the new restarter as rolled back and puts itself back as
  // kRestarterProgramName.
  bool ReplaceNewRestarter = false;
};

// Tells the waiting service that the restarter runs: releases the hand-off
// semaphore once. One another user holds is not released; that is traced,
// reported and recorded (update/UpdatesBlocked.h) in the program folder's log.
// The caller keeps the handle until the program ends.
plat::TSemaphore SignalHandOff(const std::string& programFolder,
                               const plat::IObjectOwners& owners = plat::SystemObjectOwners());

// One run for the program folder (ending in a separator): sets up the trace log
// in its Logs\Restarter\ folder and controls the service through manager.
// Writes no message box; a refused start goes to the trace log and to a
// notification that nobody has to close. Ends with the service's start type
// automatic. Throws nothing of the std::exception family.
// Whatever the run rolls back is recorded (update.rolledback for a new
// version that did not run, update.backoff for an update that could not be
// installed) before the old service starts again. A restarter mutex or a
// self-test semaphore another user made first blocks the update: reported as
// blocked, never blamed on the update (the update is backed off).
void RunFileUpgrade(plat::IServiceManager& manager, const std::string& programFolder,
                    const TRestarterSettings& settings = TRestarterSettings(),
                    const TUpgradeOptions& options = TUpgradeOptions());

// The guard of a run, started by startGuard once the run holds the restarter
// mutex: waits for the mutex, and when the run ended (killed or crashed) with
// a swap unsettled or the service not running, settles the swap (the next
// restarter's recovery) and starts the service. Does nothing after a run that
// finished its work, or when the mutex is another user's.
void RunRestarterGuard(plat::IServiceManager& manager, const std::string& programFolder,
                       const TRestarterSettings& settings = TRestarterSettings());

// The recovery, run by the system's task scheduler every few minutes: when
// the update road left the service stopped (its mark, kStoppedForUpdateValue,
// is there) and neither a restarter nor a guard is at work (the restarter
// mutex is free), settles the swap as the guard does (one whole set, old or
// new) and starts the service. A service that runs again only loses the mark;
// one whose stop is still under way is left for the next pass; without the
// mark (an administrator's own stop) nothing is touched. Writes to the trace
// log only when it acts.
void RunRestarterRecovery(plat::IServiceManager& manager, const std::string& programFolder,
                          const TRestarterSettings& settings = TRestarterSettings());
