#pragma once
// The service host's worker loop, plug-in hosting, the hourly update timer and
// the hand-off to the restarter.
//
// Threads: RunService runs on the service thread; SignalStop and
// CancelUpdateCheck on the control dispatcher thread; PluginThread on one
// thread per plug-in; the run's update timer on its own thread. Shared state
// is guarded inside this unit.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "service/UpdateCheck.h"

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

// What the host asks of the world around it: the program folder, the update
// check and the start of the restarter. ProductEnvironment gives the real
// ones; tests give their own. Called from the service, timer and plug-in
// threads at once, so implementations are safe on any thread.
class IHostEnvironment {
 public:
  virtual ~IHostEnvironment() = default;
  // The program folder, ending in a separator.
  virtual std::string ProgramFolder() = 0;
  // Runs the run's update check (check.CheckForUpdates() for the real one): true when it
  // staged files. What the check came to is check.Outcome().
  virtual bool CheckForUpdates(TUpdateCheck& check) = 0;
  // Starts the restarter program with args in workingFolder; true when it runs.
  virtual bool StartRestarter(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workingFolder) = 0;
  // Who may own the restarter's named objects when they exist already.
  virtual const plat::IObjectOwners& ObjectOwners() { return plat::SystemObjectOwners(); }
};
// The real program folder, update check and process start.
std::shared_ptr<IHostEnvironment> ProductEnvironment();

// One run of the host, from RunService's start until the last thread it
// started has ended: the host's handles to the stop events, the run's
// stopping signal, its update check, its plug-in supervisor and a pending
// check request. The threads share ownership of the run, so a thread that
// outlives RunService (the update timer, a plug-in waiting for its event's
// name) still finds it.
class THostRun : public std::enable_shared_from_this<THostRun> {
 public:
  explicit THostRun(std::shared_ptr<IHostEnvironment> environment);
  THostRun(const THostRun&) = delete;
  THostRun& operator=(const THostRun&) = delete;

  // The worker loop of RunService, on the service thread.
  int32_t Serve(plat::TService& service);
  // SignalStop for this run: also cancels its update check.
  void Stop();
  // CancelUpdateCheck for this run.
  void CancelCheck();
  // RequestUpdateCheck for this run.
  void RequestCheck();
  // RequestBackupRun for this run.
  void RequestBackup();

  // Runs the update check; when it staged files, starts the restarter and
  // waits (at most 60 s) for its signal. A hand-off owns update\ from its
  // manifest on: while a restarter is at work (it holds the restarter mutex),
  // and for the minute after one took this run's staged files, no check runs
  // ("Update check skipped, a hand-off is under way"). True when files were
  // staged and the restarter signalled; a restarter that cannot be started or
  // does not signal is written to the trace and gives false, so the service
  // goes on. The previous restarter (kept beside a new one) is tried when the
  // installed one was started and did not signal, and when a new one
  // signalled and then, within its stop wait, neither stopped the service nor
  // began a swap while the staged files wait: it then puts itself back,
  // records the new one as rolled back and installs the update.
  // Only the hand-off semaphore the hand-off made itself carries a signal:
  // with one that was there already no restarter is started. A restarter
  // object (mutex, semaphore) another user holds blocks updates: no check or
  // hand-off runs, and it is traced, reported and recorded for /STATUS
  // (update/UpdatesBlocked.h). A check that saw the run stopping never hands
  // off. The outcome goes into the run's record while the run is served.
  bool CheckUpdateAndRestart();
  // The update timer: a check at once, then an hour after each check ends, or
  // at once on RequestUpdateCheck, until selfUpdate (the thread's own handle
  // to "SelfUpdate") is set. Each check's outcome goes into the status
  // record. Errors escaping a check are logged; the timer goes on. Returns 0.
  uint32_t UpdateTimer(plat::TEvent selfUpdate);

 private:
  // What a fresh run event is for: the host keeps the event (it is set on
  // stop), and the use starts the thread that waits on its own duplicate.
  using TRunEventUse = std::function<void(plat::TEvent own)>;

  void Begin();
  void Release();
  void SetEventsLocked();
  void WithRunEvent(const std::string& name, bool timer, const std::string& failure, const TRunEventUse& use);
  void Launch(plat::TEvent event, bool timer, const std::string& failure, const TRunEventUse& use);
  void StartPlugin(const std::shared_ptr<const std::string>& path);
  void StartUpdateTimer();
  void StartWatch();
  void Watch();
  // How one start of a restarter went.
  enum class TAnswer { Signalled, Silent, NotStarted, Refused };
  // Which restarter carried a hand-off.
  enum class THandOffBy { None, Installed, Previous };
  TAnswer StartRestarterAndWait(const std::string& program, const std::vector<std::string>& args);
  THandOffBy HandOffToRestarter();
  void WatchTakeOver();
  bool HandOffUnderWay();
  void RecordUpdateCheck(const TUpdateCheckOutcome& outcome);
  bool CheckUpdateAndRestartSafely();
  bool TakeCheckRequest(const plat::TEvent& selfUpdate);

  const std::shared_ptr<IHostEnvironment> FEnvironment;
  const std::string FFolder;
  // The run's update check, in its folder; a stop or shutdown cancels it.
  TUpdateCheck FUpdateCheck;
  // Set when the run stops: ends the waits for stale events.
  const plat::TEvent FStopping;
  // Guards what follows against Stop on the control dispatcher thread. The
  // threads wait on their own duplicates, so closing the host's handles
  // never pulls an event from under a waiting thread.
  std::mutex FLock;
  std::vector<plat::TEvent> FStopEvents;
  plat::TEvent FSelfUpdateEvent;
  // The record of the run's plug-ins while the run is served.
  std::shared_ptr<TSupervisor> FSupervisor;
  // A check asked for: "SelfUpdate" was set to wake the timer, which resets it.
  bool FCheckRequested = false;
  // The backup plug-in's request for a run at once (common/BackupNow.h),
  // from the run's start to its release.
  plat::TEvent FBackupNow;
  // When (monotonic ms) a restarter took this run's staged files; 0: none did.
  uint64_t FHandedOffAt = 0;
  // The last check was skipped for a hand-off: the next one comes soon, not in an hour.
  bool FCheckSoon = false;
};

// The body of the running service: undoes a swap a killed restarter left
// half done (and hands off for a restart), starts every plug-in and the
// update timer, whose first check runs at once, and the watch (once a
// minute, also while paused: the backup watchdog, and the start of a plug-in
// whose hold or quarantine ended), then answers control requests until the
// stop.
// The run is the current one (SignalStop and RequestUpdateCheck reach it)
// while it is served. Returns 0.
int32_t RunService(plat::TService& service);
int32_t RunService(plat::TService& service, std::shared_ptr<IHostEnvironment> environment);

// Sets every plug-in stop event and "SelfUpdate" of the current run, ends a
// running update check (no hand-off follows it) and the waits for stale stop
// events. Safe at any time, also before a run and after it.
void SignalStop();

// Ends a running update check of the current run (a shutdown: the plug-ins
// stop with the end of the worker loop); no later check of the run starts
// and none hands off. Safe at any time, also before a run and after it.
void CancelUpdateCheck();

// Asks the update timer of the current run for a check at once (control
// 128); the next hour is counted from its end. Nothing happens while no
// timer runs or the run is stopping. Any thread.
void RequestUpdateCheck();

// Asks the backup plug-in of the current run for a run at once (control 129):
// sets its backup-now event, which the plug-in resets when it takes the
// request. Nothing happens while no run is served or the run is stopping.
// Any thread.
void RequestBackupRun();

// Full paths of the files matching *.dll directly in folder (which ends in a
// separator), hidden and system files included, folders skipped, in file
// system order.
std::vector<std::string> FindPlugins(const std::string& folder);

// Loads the plug-in, calls _Execute once with its stop event, unloads it.
// COM is initialised around it. A plug-in that cannot be loaded, has no
// _Execute, or returns (or throws) before its stop event is set is reported
// to the supervisor (trace line and event). Returns 0.
uint32_t PluginThread(TThreadData* data);
