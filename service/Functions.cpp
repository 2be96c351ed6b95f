#include "service/Functions.h"

#include "common/UpdatePaths.h"

#include <exception>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Library.h"
#include "platform/Paths.h"
#include "platform/Plugin.h"
#include "platform/Process.h"
#include "platform/Service.h"
#include "platform/Thread.h"
#include "common/FileSwap.h"
#include "service/Supervision.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"


namespace {

constexpr uint32_t UpdateIntervalMs = 3600000;
constexpr uint32_t RestarterWaitMs = 60000;
// How often a plug-in whose stop event an earlier process still holds, set,
// looks again for a fresh one.
constexpr uint32_t StaleEventRetryMs = 1000;
// How long a plug-in waits for its event's name before it runs with a
// private event.
constexpr uint64_t NameTakenWaitMs = 30000;
// How often the service thread runs the backup watchdog.
constexpr uint64_t WatchdogIntervalMs = 60000;

// The host's handles to the events, guarded against SignalStop on the control
// dispatcher thread. The threads wait on their own duplicates, so closing
// these never pulls an event from under a waiting thread.
std::mutex StopLock;
std::vector<plat::TEvent> StopEvents;
plat::TEvent SelfUpdateEvent;
// Set when the run is stopping: ends the waits for stale events. One per run,
// shared with the threads that wait.
std::shared_ptr<plat::TEvent> RunStopping;
// The run's record of its plug-ins, shared with their threads.
std::shared_ptr<TSupervisor> RunSupervisor;
// A check asked for: "SelfUpdate" was set to wake the timer, which resets it.
bool CheckRequested = false;

std::mutex HooksLock;

// A copy of the hooks: detached timer threads read them while a test resets them.
TFunctionsHooks CurrentHooks() {
  std::lock_guard<std::mutex> guard(HooksLock);
  return FunctionsHooks();
}

std::string HostFolder() {
  const std::string own = CurrentHooks().ProgramFolder;
  return own.empty() ? plat::ProgramFolder() : own;
}

// Creates a named manual-reset event for a new run. An event of that name
// that already exists is not the run's own: an earlier process that is still
// ending holds it set (starting a plug-in on it would stop the plug-in at
// once, resetting it would revive the old process's plug-in), or somebody
// else holds it to stop the plug-in whenever they like. Such an event is not
// taken (taken is set).
plat::TEvent CreateRunEvent(const std::string& name, bool& taken) {
  plat::TEvent event = plat::TEvent::Create(name);
  taken = event.Valid() && event.AlreadyExisted();
  if (taken) event.Close();
  return event;
}

// What a fresh run event is for: the host keeps event (it is set on stop),
// and start launches the thread that uses its own duplicate.
using TRunEventUse = std::function<void(plat::TEvent own)>;

// Registers event with the run unless the run is stopping; then starts the
// user with a duplicate. The host's handle goes to StopEvents, or to
// SelfUpdateEvent for the timer.
void Launch(plat::TEvent event, bool timer, const std::shared_ptr<plat::TEvent>& stopping,
            const std::string& failure, const TRunEventUse& start) {
  plat::TEvent own = event.Duplicate();
  if (!own.Valid()) {
    WriteTrace(TraceError, failure);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(StopLock);
    if (stopping->IsSet()) return;
    if (timer)
      SelfUpdateEvent = std::move(event);
    else
      StopEvents.push_back(std::move(event));
  }
  start(std::move(own));
}

// Gets a fresh event of that name for this run and hands it to start: at
// once, or, while another process holds the name, from a thread of its own
// as soon as the name is free. After half a minute the plug-in (or the
// timer) runs with a private event instead, which only this run can set. The
// service thread never waits for it; a stop ends the waiting.
void WithRunEvent(const std::string& name, bool timer, const std::string& failure, const TRunEventUse& start) {
  std::shared_ptr<plat::TEvent> stopping;
  {
    std::lock_guard<std::mutex> lock(StopLock);
    stopping = RunStopping;
  }
  bool taken = false;
  plat::TEvent event = CreateRunEvent(name, taken);
  if (!taken) {
    if (event.Valid())
      Launch(std::move(event), timer, stopping, failure, start);
    else
      WriteTrace(TraceError, failure);
    return;
  }
  WriteTrace(TraceError, "Waiting for the stop event of an earlier run: " + name);
  std::string error;
  const uint64_t giveUpAt = plat::Clock().MonotonicMs() + NameTakenWaitMs;
  const bool waiting = plat::StartThread(
      [name, timer, failure, start, stopping, giveUpAt] {
        while (stopping->WaitFor(StaleEventRetryMs) == plat::TWaitResult::TimedOut) {
          // The time is read before the name is looked at: a name that is
          // free by the half minute is taken, however long the look takes.
          const bool late = plat::Clock().MonotonicMs() >= giveUpAt;
          bool stillTaken = false;
          plat::TEvent fresh = CreateRunEvent(name, stillTaken);
          if (stillTaken && !late) continue;
          if (stillTaken) {
            WriteTrace(TraceError, "Stop event name taken, the plug-in runs with a private event: " + name);
            fresh = plat::TEvent::Create(std::string());
          }
          if (fresh.Valid())
            Launch(std::move(fresh), timer, stopping, failure, start);
          else
            WriteTrace(TraceError, failure);
          return;
        }
      },
      &error);
  if (!waiting) WriteTrace(TraceError, failure + " " + error);
}

void StartPlugin(const std::shared_ptr<const std::string>& shared, const std::shared_ptr<TSupervisor>& supervisor) {
  const std::string& path = *shared;
  if (!supervisor->MayStart(path)) return;
  WithRunEvent(plat::ExtractFileName(path), false, "Plug-in not started, its stop event cannot be created: " + path,
               [shared, supervisor](plat::TEvent own) {
                 auto data = std::make_shared<TThreadData>();
                 data->Path = shared.get();
                 data->StopEvent = std::move(own);
                 data->Supervisor = supervisor;
                 std::string error;
                 if (!plat::StartThread([data, shared] { PluginThread(data.get()); }, &error)) {
                   data->StopEvent.Close();
                   WriteTrace(TraceError,
                              "Plug-in not started, its thread cannot be created: " + *shared + " " + error);
                 }
               });
}

void StartUpdateTimer() {
  WithRunEvent("SelfUpdate", true, "Update timer not started, its event cannot be created", [](plat::TEvent own) {
    auto handle = std::make_shared<plat::TEvent>(std::move(own));
    std::string error;
    if (!plat::StartThread([handle] { UpdateTimerThread(std::move(*handle)); }, &error))
      WriteTrace(TraceError, "Update timer not started, its thread cannot be created: " + error);
  });
}

// A new run: no stop seen yet, and update checks may run.
std::shared_ptr<TSupervisor> BeginRun() {
  auto supervisor = std::make_shared<TSupervisor>(HostFolder());
  supervisor->BeginRun(plat::CurrentProcessId());
  SetCrashRecordFolder(HostFolder());
  std::lock_guard<std::mutex> lock(StopLock);
  RunStopping = std::make_shared<plat::TEvent>(plat::TEvent::Create(std::string()));
  RunSupervisor = supervisor;
  AllowUpdateChecks();
  return supervisor;
}

// Sets every event (also after a shutdown or a stop that came before the
// events existed), ends the waits for stale events and closes the host's
// handles.
void ReleaseEvents() {
  std::lock_guard<std::mutex> lock(StopLock);
  for (const plat::TEvent& event : StopEvents) event.Set();
  if (SelfUpdateEvent.Valid()) SelfUpdateEvent.Set();
  if (RunStopping) RunStopping->Set();
  StopEvents.clear();
  SelfUpdateEvent.Close();
  CheckRequested = false;
  if (RunSupervisor) RunSupervisor->EndRun();
  RunSupervisor.reset();
}

// The release step on every way out of RunService, errors included.
struct TReleaseAtEnd {
  ~TReleaseAtEnd() { ReleaseEvents(); }
};

// Starts the restarter program of the folder and waits (at most 60 s) for
// its signal; true when it signalled.
bool StartRestarterAndWait(const std::string& program) {
  const TFunctionsHooks hooks = CurrentHooks();
  plat::TSemaphore semaphore = plat::TSemaphore::Create(kRestarterSemaphoreName, 0, 1);
  const std::string folder = HostFolder();
  const std::vector<std::string> args{kRestarterSemaphoreName};
  const bool started = hooks.StartRestarter ? hooks.StartRestarter(folder + program, args, folder)
                                            : plat::StartProgram(folder + program, args, folder);
  return started && semaphore.Valid() && semaphore.WaitFor(RestarterWaitMs) == plat::TWaitResult::Signalled;
}

// Starts the restarter and waits for its signal; when it does not answer, the
// restarter an update replaced (kept beside it) is tried. True when one
// signalled. Otherwise the service goes on with what it has: staged files
// wait for the next check.
bool HandOffToRestarter() {
  if (StartRestarterAndWait(kRestarterProgramName)) return true;
  if (plat::FileExists(HostFolder() + kFallbackRestarterName)) {
    WriteTrace(TraceError, std::string("The restarter did not signal; the previous one is tried: ") +
                               kFallbackRestarterName);
    if (StartRestarterAndWait(kFallbackRestarterName)) return true;
  }
  WriteTrace(TraceError, "The restarter did not signal; plug-ins are started");
  return false;
}

void RecordUpdateCheck(bool failed, const std::string& outcome) {
  std::shared_ptr<TSupervisor> supervisor;
  {
    std::lock_guard<std::mutex> lock(StopLock);
    supervisor = RunSupervisor;
  }
  if (supervisor) supervisor->UpdateChecked(failed, outcome);
}

// An update check that no error leaves: what escapes is written to the trace
// and counts as nothing staged.
bool CheckUpdateAndRestartSafely() {
  std::string failure;
  try {
    return CheckUpdateAndRestart();
  } catch (const std::exception& e) {
    failure = std::string("Update check failed: ") + e.what();
  } catch (...) {
    failure = "Update check failed: Unknown error";
  }
  WriteTrace(TraceError, failure);
  RecordUpdateCheck(true, failure);
  return false;
}

// Whether the set "SelfUpdate" was a request for a check rather than the stop;
// then the event is reset for the timer's next wait.
bool TakeCheckRequest(const plat::TEvent& selfUpdate) {
  std::lock_guard<std::mutex> lock(StopLock);
  if (!CheckRequested || !RunStopping || RunStopping->IsSet()) return false;
  CheckRequested = false;
  return selfUpdate.Reset();
}

}  // namespace

TFunctionsHooks& FunctionsHooks() {
  static TFunctionsHooks hooks;
  return hooks;
}

void ResetFunctionsHooks() {
  std::lock_guard<std::mutex> guard(HooksLock);
  FunctionsHooks() = TFunctionsHooks();
}

int32_t RunService(plat::TService& service) {
  plat::TComInit com;
  const std::shared_ptr<TSupervisor> supervisor = BeginRun();
  TReleaseAtEnd release;
  // A restarter killed half way through a swap: the old files are back, but
  // this process may be the new program. The restarter starts it again; the
  // plug-ins start meanwhile all the same, so that a restarter that signals
  // and does nothing never leaves the service without backups.
  if (RecoverInterruptedSwap(HostFolder())) HandOffToRestarter();

  // The plug-ins start first: nothing the update server or the database
  // does to the update check may delay a backup. The check runs on the
  // timer's thread; a hand-off from there stops this run as any stop does.
  const std::vector<std::string> found = FindPlugins(HostFolder() + "sdll" + plat::PathDelim);
  // Each plug-in thread shares ownership of its path and record: neither goes
  // while it may still run, also after the run or at program end.
  for (const std::string& path : found) StartPlugin(std::make_shared<const std::string>(path), supervisor);
  StartUpdateTimer();

  uint64_t nextWatch = plat::SystemClock().MonotonicMs() + WatchdogIntervalMs;
  while (!service.Terminated()) {
    if (service.WaitForRequest(1000)) service.ProcessRequests(false);
    if (plat::SystemClock().MonotonicMs() >= nextWatch) {
      nextWatch += WatchdogIntervalMs;
      supervisor->CheckWatchdog();
    }
  }
  return 0;
}

void RequestUpdateCheck() {
  std::lock_guard<std::mutex> lock(StopLock);
  if (!SelfUpdateEvent.Valid() || !RunStopping || RunStopping->IsSet()) return;
  CheckRequested = true;
  SelfUpdateEvent.Set();
}

void SignalStop() {
  CancelUpdateChecks();
  std::lock_guard<std::mutex> lock(StopLock);
  for (const plat::TEvent& event : StopEvents) event.Set();
  if (SelfUpdateEvent.Valid()) SelfUpdateEvent.Set();
  if (RunStopping) RunStopping->Set();
}

std::vector<std::string> FindPlugins(const std::string& folder) {
  std::vector<std::string> paths;
  for (const plat::TDirEntry& entry : plat::ListFolder(folder, "*.dll")) {
    if (!entry.IsDirectory) paths.push_back(folder + entry.Name);
  }
  return paths;
}

uint32_t PluginThread(TThreadData* data) {
  TSupervisor* supervisor = data->Supervisor.get();
  const std::string& path = *data->Path;
  const std::string file = plat::ExtractFileName(path);
  bool executing = false;
  try {
    plat::TComInit com;
    {
      if (supervisor) supervisor->Loading(path);
      plat::TLibrary library = plat::TLibrary::Load(path);
      auto entry = library.Valid() ? reinterpret_cast<plat::TPluginExecute>(library.Symbol(plat::PluginEntryName))
                                   : nullptr;
      if (!library.Valid()) {
        if (supervisor) supervisor->NotStarted(path, "it cannot be loaded: " + library.Error());
      } else if (!entry) {
        if (supervisor) supervisor->NotStarted(path, std::string("it has no ") + plat::PluginEntryName);
      } else {
        if (supervisor) supervisor->Running(path);
        executing = true;
        SetThreadPlugin(&file);  // a crash in there is this plug-in's
        entry(data->StopEvent.Native());
        SetThreadPlugin(nullptr);
        executing = false;
        if (supervisor) supervisor->Ended(path, data->StopEvent.IsSet());
      }
    }  // unloaded on this thread, before COM goes
    data->StopEvent.Close();
  } catch (...) {
    // A plug-in failure ends only its own thread.
    SetThreadPlugin(nullptr);
    try {
      if (executing && supervisor) supervisor->Ended(path, data->StopEvent.IsSet());
    } catch (...) {
    }
  }
  return 0;
}

bool CheckUpdateAndRestart() {
  const TFunctionsHooks hooks = CurrentHooks();
  const bool staged = hooks.CheckForUpdates ? hooks.CheckForUpdates() : CheckForUpdates();
  const TUpdateCheckOutcome outcome = LastUpdateCheckOutcome();
  RecordUpdateCheck(outcome.Failed, outcome.Text);
  // A check that saw the service stopping never hands off: the restarter
  // would start the service again against the stop.
  if (!staged || UpdateChecksCancelled()) return false;
  return HandOffToRestarter();
}

uint32_t UpdateTimerThread(plat::TEvent selfUpdate) {
  try {
    plat::TComInit com;
    for (;;) {
      CheckUpdateAndRestartSafely();  // after a hand-off the restarter's stop ends this thread
      const plat::TWaitResult waited = selfUpdate.WaitFor(UpdateIntervalMs);
      if (waited == plat::TWaitResult::Signalled) {
        if (TakeCheckRequest(selfUpdate)) continue;
        break;
      }
      if (waited == plat::TWaitResult::Failed) {
        // Never check back to back: sit the hour out instead.
        plat::Clock().Sleep(UpdateIntervalMs);
        if (selfUpdate.IsSet()) break;
      }
    }
  } catch (...) {
  }
  return 0;
}
