#pragma once
// The service host's worker loop, plug-in hosting, the hourly update timer and
// the hand-off to the restarter.
//
// Threads: RunService runs on the service thread; SignalStop on the control
// dispatcher thread; PluginThread on one thread per plug-in; UpdateTimerThread
// on its own thread. Shared state is guarded inside this unit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Sync.h"

namespace plat {
class TService;
}
class TSupervisor;

// The record a plug-in thread is given. The path points to a string the thread
// shares ownership of, which never changes; the stop event is the thread's own
// handle to the plug-in's event, closed by the thread when _Execute returns.
// The supervisor, when there is one, hears what becomes of the plug-in.
struct TThreadData {
  const std::string* Path = nullptr;
  plat::TEvent StopEvent;
  std::shared_ptr<TSupervisor> Supervisor;
};


// The body of the running service: undoes a swap a killed restarter left
// half done (and hands off for a restart), starts every plug-in and the
// update timer, whose first check runs at once, then answers control
// requests, with the backup watchdog once a minute, until the stop.
// Returns 0.
int32_t RunService(plat::TService& service);

// Sets every plug-in stop event and "SelfUpdate", ends a running update check
// (no hand-off follows it) and the waits for stale stop events. Safe at any
// time, also before the events exist and after they are released.
void SignalStop();

// Asks the update timer for a check at once (control 128); the next hour is
// counted from its end. Nothing happens while no timer runs or the run is
// stopping. Any thread.
void RequestUpdateCheck();

// Full paths of the files matching *.dll directly in folder (which ends in a
// separator), hidden and system files included, folders skipped, in file
// system order.
std::vector<std::string> FindPlugins(const std::string& folder);

// Loads the plug-in, calls _Execute once with its stop event, unloads it.
// COM is initialised around it. A plug-in that cannot be loaded, has no
// _Execute, or returns (or throws) before its stop event is set is reported
// to the supervisor (trace line and event). Returns 0.
uint32_t PluginThread(TThreadData* data);

// Runs the update check; when it staged files, starts the restarter and waits
// (at most 60 s) for its signal. True when files were staged and the
// restarter signalled; a restarter that cannot be started or does not signal
// is written to the trace and gives false, so the service goes on.
bool CheckUpdateAndRestart();

// The update timer: a check at once, then an hour after each check ends, or
// at once on RequestUpdateCheck, until selfUpdate (the thread's own handle to
// "SelfUpdate") is set. Each check's outcome goes into the status record.
// Errors escaping a check are logged; the timer goes on. Returns 0.
uint32_t UpdateTimerThread(plat::TEvent selfUpdate);

// What tests replace: the update check, how the restarter is started, and the
// folder that stands for the program folder (empty: the real one).
struct TFunctionsHooks {
  std::function<bool()> CheckForUpdates;
  std::function<bool(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingFolder)>
      StartRestarter;
  std::string ProgramFolder;
};
// Set the hooks before the service runs; reset them with ResetFunctionsHooks,
// which is safe while threads of an earlier run still read them.
TFunctionsHooks& FunctionsHooks();
void ResetFunctionsHooks();
