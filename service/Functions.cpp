#include "service/Functions.h"

#include "update/UpdatePaths.h"

#include <algorithm>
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
#include "platform/Registry.h"
#include "platform/Service.h"
#include "platform/Thread.h"
#include "common/BackupNow.h"
#include "update/FileSwap.h"
#include "update/RestarterSettings.h"
#include "update/UpdatesBlocked.h"
#include "service/Supervision.h"
#include "service/UpdateCheck.h"
#include "trace/XYTrace.h"

namespace {

// How often a plug-in whose stop event an earlier process still holds, set,
// looks again for a fresh one.
constexpr uint32_t StaleEventRetryMs = 1000;
// How long a plug-in waits for its event's name before it runs with a
// private event.
constexpr uint64_t NameTakenWaitMs = 30000;
// How often the run's watch runs the backup watchdog and starts what may start again.
constexpr uint32_t WatchIntervalMs = 60000;

class TProductEnvironment : public IHostEnvironment {
 public:
  std::string ProgramFolder() override { return plat::ProgramFolder(); }
  bool CheckForUpdates(TUpdateCheck& check) override { return check.CheckForUpdates(); }
  bool StartRestarter(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workingFolder) override {
    return plat::StartProgram(program, args, workingFolder);
  }
};

// The run that SignalStop and RequestUpdateCheck reach: the one being served.
std::mutex CurrentLock;
std::shared_ptr<THostRun> CurrentRun;

std::shared_ptr<THostRun> Current() {
  std::lock_guard<std::mutex> lock(CurrentLock);
  return CurrentRun;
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

}  // namespace

std::shared_ptr<IHostEnvironment> ProductEnvironment() { return std::make_shared<TProductEnvironment>(); }

THostRun::THostRun(std::shared_ptr<IHostEnvironment> environment)
    : FEnvironment(std::move(environment)),
      FFolder(FEnvironment->ProgramFolder()),
      FUpdateCheck(FFolder, plat::Clock()),
      FStopping(plat::TEvent::Create(std::string())) {}

// Registers event with the run unless the run is stopping; then starts the
// use with a duplicate. The host's handle goes to FStopEvents, or to
// FSelfUpdateEvent for the timer.
void THostRun::Launch(plat::TEvent event, bool timer, const std::string& failure, const TRunEventUse& use) {
  plat::TEvent own = event.Duplicate();
  if (!own.Valid()) {
    WriteTrace(TraceError, failure);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping.IsSet()) return;
    if (timer)
      FSelfUpdateEvent = std::move(event);
    else
      FStopEvents.push_back(std::move(event));
  }
  use(std::move(own));
}

// Gets a fresh event of that name for this run and hands it to use: at
// once, or, while another process holds the name, from a thread of its own
// as soon as the name is free. After half a minute the plug-in (or the
// timer) runs with a private event instead, which only this run can set. The
// service thread never waits for it; a stop ends the waiting.
void THostRun::WithRunEvent(const std::string& name, bool timer, const std::string& failure, const TRunEventUse& use) {
  bool taken = false;
  plat::TEvent event = CreateRunEvent(name, taken);
  if (!taken) {
    if (event.Valid())
      Launch(std::move(event), timer, failure, use);
    else
      WriteTrace(TraceError, failure);
    return;
  }
  WriteTrace(TraceError, "Waiting for the stop event of an earlier run: " + name);
  std::string error;
  const uint64_t giveUpAt = plat::Clock().MonotonicMs() + NameTakenWaitMs;
  const std::shared_ptr<THostRun> self = weak_from_this().lock();
  if (!self) return;  // the run is gone: nothing of it starts any more
  const bool waiting = plat::StartThread(
      [self, name, timer, failure, use, giveUpAt] {
        while (self->FStopping.WaitFor(StaleEventRetryMs) == plat::TWaitResult::TimedOut) {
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
            self->Launch(std::move(fresh), timer, failure, use);
          else
            WriteTrace(TraceError, failure);
          return;
        }
      },
      &error);
  if (!waiting) WriteTrace(TraceError, failure + " " + error);
}

void THostRun::StartPlugin(const std::shared_ptr<const std::string>& shared) {
  const std::string& path = *shared;
  std::shared_ptr<TSupervisor> supervisor;
  {
    std::lock_guard<std::mutex> lock(FLock);
    supervisor = FSupervisor;
  }
  if (!supervisor || !supervisor->MayStart(path)) return;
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

void THostRun::StartUpdateTimer() {
  const std::shared_ptr<THostRun> self = weak_from_this().lock();
  if (!self) return;
  WithRunEvent(kSelfUpdateEventName, true, "Update timer not started, its event cannot be created",
               [self](plat::TEvent own) {
                 auto handle = std::make_shared<plat::TEvent>(std::move(own));
                 std::string error;
                 if (!plat::StartThread([self, handle] { self->UpdateTimer(std::move(*handle)); }, &error))
                   WriteTrace(TraceError, "Update timer not started, its thread cannot be created: " + error);
               });
}

// The start of the served run: its plug-in record and the backup-now event.
void THostRun::Begin() {
  auto supervisor = std::make_shared<TSupervisor>(FFolder);
  supervisor->BeginRun(plat::CurrentProcessId());
  SetCrashRecordFolder(FFolder);
  // Before the plug-ins start, so that the backup plug-in finds it.
  plat::TEvent backupNow = plat::TEvent::Create(kBackupNowEventName);
  if (!backupNow.Valid())
    WriteTrace(TraceError, std::string("The backup-now event cannot be created: ") + kBackupNowEventName);
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSupervisor = supervisor;
    FBackupNow = std::move(backupNow);
  }
}

// Sets every event (also after a shutdown or a stop that came before the
// events existed), ends the waits for stale events and closes the host's
// handles; the record says the run was stopped.
void THostRun::Release() {
  std::lock_guard<std::mutex> lock(FLock);
  SetEventsLocked();
  FStopEvents.clear();
  FSelfUpdateEvent.Close();
  FCheckRequested = false;
  FBackupNow.Close();
  if (FSupervisor) FSupervisor->EndRun();
  FSupervisor.reset();
}

// Starts the restarter program of the folder and waits (at most 60 s) for
// its signal on the hand-off semaphore, which this hand-off must have made
// itself: one that was there already may hold another hand-off's count, or
// be a user's who would answer in the restarter's place. No restarter is
// started then.
THostRun::TAnswer THostRun::StartRestarterAndWait(const std::string& program, const std::vector<std::string>& args) {
  plat::TSemaphore semaphore = plat::TSemaphore::Create(kRestarterSemaphoreName, 0, 1, FEnvironment->ObjectOwners());
  if (semaphore.Foreign()) {
    ReportRestarterObjectHeld(FFolder, kRestarterSemaphoreName);
    return TAnswer::Refused;
  }
  if (semaphore.AlreadyExisted()) {
    WriteTrace(TraceError, std::string("The hand-off semaphore exists already, no restarter is started: ") +
                               kRestarterSemaphoreName);
    return TAnswer::Refused;
  }
  if (semaphore.Valid()) RestarterObjectFree(FFolder, kRestarterSemaphoreName);
  if (!FEnvironment->StartRestarter(FFolder + program, args, FFolder)) return TAnswer::NotStarted;
  return semaphore.Valid() && semaphore.WaitFor(kRestarterSignalWaitMs) == plat::TWaitResult::Signalled
             ? TAnswer::Signalled
             : TAnswer::Silent;
}

// Starts the restarter and waits for its signal; when it was started and does
// not answer, the restarter an update replaced (kept beside it) is tried.
// Otherwise the service goes on with what it has: staged files wait for the
// next check.
THostRun::THandOffBy THostRun::HandOffToRestarter() {
  const std::vector<std::string> args{kRestarterSemaphoreName};
  const TAnswer answer = StartRestarterAndWait(kRestarterProgramName, args);
  if (answer == TAnswer::Signalled) return THandOffBy::Installed;
  if (answer == TAnswer::Refused) return THandOffBy::None;
  if (answer == TAnswer::Silent && plat::FileExists(FFolder + kFallbackRestarterName)) {
    WriteTrace(TraceError,
               std::string("The restarter did not signal; the previous one is tried: ") + kFallbackRestarterName);
    const TAnswer previous = StartRestarterAndWait(kFallbackRestarterName, args);
    if (previous == TAnswer::Signalled) return THandOffBy::Previous;
    if (previous == TAnswer::Refused) return THandOffBy::None;
  }
  WriteTrace(TraceError, "The restarter did not signal; plug-ins are started");
  return THandOffBy::None;
}

// A new restarter (an update kept the previous one beside it) signalled: a
// working one stops the service within its stop wait, or is at work on a
// swap. One that did neither while the staged files wait and no restarter
// holds the mutex did nothing: the previous restarter takes over, puts
// itself back and records the new one as rolled back. A stop ends the watch.
void THostRun::WatchTakeOver() {
  const uint64_t waitMs = static_cast<uint64_t>(ReadRestarterSettings().StopWaitSeconds) * 1000;
  if (FStopping.WaitFor(static_cast<uint32_t>(std::min<uint64_t>(waitMs, plat::kInfinite - 1))) !=
      plat::TWaitResult::TimedOut)
    return;
  if (!plat::DirectoryExists(FFolder + kStagingFolderName) || UpdateSwapUnderWay(FFolder)) return;
  if (!plat::TNamedMutex::Acquire(kRestarterMutexName, 0, FEnvironment->ObjectOwners()).Held()) return;
  WriteTrace(TraceError, std::string("The new restarter signalled and did nothing; the previous one takes over: ") +
                             kFallbackRestarterName);
  if (StartRestarterAndWait(kFallbackRestarterName, {kRestarterReplaceSwitch}) != TAnswer::Signalled) {
    WriteTrace(TraceError, "The previous restarter did not signal");
    return;
  }
  std::lock_guard<std::mutex> lock(FLock);
  FHandedOffAt = std::max<uint64_t>(plat::Clock().MonotonicMs(), 1);
}

// The staged files belong to a hand-off: a restarter is at work (it holds the
// restarter mutex), or one this run handed them to signalled within the last
// minute and is on its way to the mutex. A check then would clear the staging
// folder under it. While a swap is under way (the restarter watches the new
// version) the check itself says so and touches nothing. A mutex another user
// holds blocks every check instead, which says so (at most hourly) rather than
// waiting for a restarter.
bool THostRun::HandOffUnderWay() {
  if (UpdateSwapUnderWay(FFolder)) return false;
  bool signalledLately;
  {
    std::lock_guard<std::mutex> lock(FLock);
    signalledLately = FHandedOffAt != 0 && plat::Clock().MonotonicMs() - FHandedOffAt < kRestarterSignalWaitMs;
  }
  if (!signalledLately) {
    const plat::TNamedMutex idle = plat::TNamedMutex::Acquire(kRestarterMutexName, 0, FEnvironment->ObjectOwners());
    if (idle.Held()) {
      RestarterObjectFree(FFolder, kRestarterMutexName);
      return false;
    }
    if (idle.Foreign()) {
      ReportRestarterObjectHeld(FFolder, kRestarterMutexName);
      RecordUpdateCheck(
          {false, std::string("Skipped, updates blocked: ") + kRestarterMutexName + " is held by another user"});
      return true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCheckSoon = true;
  }
  WriteTrace(TraceProgress, "Update check skipped, a hand-off is under way");
  RecordUpdateCheck({false, "Skipped, a hand-off is under way"});
  return true;
}

void THostRun::RecordUpdateCheck(const TUpdateCheckOutcome& outcome) {
  std::shared_ptr<TSupervisor> supervisor;
  {
    std::lock_guard<std::mutex> lock(FLock);
    supervisor = FSupervisor;
  }
  if (supervisor) supervisor->UpdateChecked(outcome);
}

// An update check that no error leaves: what escapes is written to the trace
// and counts as nothing staged.
bool THostRun::CheckUpdateAndRestartSafely() {
  std::string failure;
  try {
    return CheckUpdateAndRestart();
  } catch (const std::exception& e) {
    failure = std::string("Update check failed: ") + e.what();
  } catch (...) {
    failure = "Update check failed: Unknown error";
  }
  WriteTrace(TraceError, failure);
  RecordUpdateCheck({true, failure, "see the lines before it in Logs\\Service\\"});
  return false;
}

// Whether the set "SelfUpdate" was a request for a check rather than the stop;
// then the event is reset for the timer's next wait.
bool THostRun::TakeCheckRequest(const plat::TEvent& selfUpdate) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FCheckRequested || FStopping.IsSet()) return false;
  FCheckRequested = false;
  return selfUpdate.Reset();
}

int32_t THostRun::Serve(plat::TService& service) {
  plat::TComInit com;
  Begin();
  // The release step on every way out, errors included.
  struct TReleaseAtEnd {
    THostRun& Run;
    ~TReleaseAtEnd() { Run.Release(); }
  } release{*this};
  // A restarter killed half way through a swap: the old files are back, but
  // this process may be the new program. The restarter starts it again; the
  // plug-ins start meanwhile all the same, so that a restarter that signals
  // and does nothing never leaves the service without backups.
  if (RecoverInterruptedSwap(FFolder)) HandOffToRestarter();
  // The road's mark that it stopped the service is spent once the service
  // runs with no restarter at work: a later stop is an administrator's own,
  // which the recovery task leaves alone.
  if (plat::TNamedMutex::Acquire(kRestarterMutexName, 0, FEnvironment->ObjectOwners()).Held())
    plat::RemoveMachineValue(kStoppedForUpdateValue);

  // The plug-ins start first: nothing the update server or the database
  // does to the update check may delay a backup. The check runs on the
  // timer's thread; a hand-off from there stops this run as any stop does.
  // Each plug-in thread shares ownership of its path and record: neither goes
  // while it may still run, also after the run or at program end.
  for (const std::string& path : FindPlugins(FFolder + kPluginFolderName + plat::PathDelim))
    StartPlugin(std::make_shared<const std::string>(path));
  StartUpdateTimer();
  StartWatch();

  while (!service.Terminated()) {
    if (service.WaitForRequest(1000)) service.ProcessRequests(false);
  }
  return 0;
}

// The watch runs on a thread of its own, so that a pause, which holds the
// service thread, holds neither the watchdog nor a held-back plug-in's next
// try. It counts real minutes (a test's clock moves the records' times).
void THostRun::StartWatch() {
  const std::shared_ptr<THostRun> self = weak_from_this().lock();
  if (!self) return;
  std::string error;
  if (!plat::StartThread([self] { self->Watch(); }, &error))
    WriteTrace(TraceError, "The watchdog not started, its thread cannot be created: " + error);
}

void THostRun::Watch() {
  while (FStopping.WaitNative(WatchIntervalMs) == plat::TWaitResult::TimedOut) {
    std::shared_ptr<TSupervisor> supervisor;
    {
      std::lock_guard<std::mutex> lock(FLock);
      supervisor = FSupervisor;
    }
    if (!supervisor) return;
    try {
      supervisor->CheckWatchdog();
      for (const std::string& path : supervisor->DueStarts()) StartPlugin(std::make_shared<const std::string>(path));
    } catch (const std::exception& e) {
      WriteTrace(TraceError, std::string("Watchdog: ") + e.what());
    } catch (...) {
      WriteTrace(TraceError, "Watchdog: Unknown error");
    }
  }
}

// Sets every plug-in's event, the timer's and the run's stopping signal;
// FLock is held.
void THostRun::SetEventsLocked() {
  for (const plat::TEvent& event : FStopEvents) event.Set();
  if (FSelfUpdateEvent.Valid()) FSelfUpdateEvent.Set();
  FStopping.Set();
}

void THostRun::Stop() {
  CancelCheck();
  std::lock_guard<std::mutex> lock(FLock);
  SetEventsLocked();
}

void THostRun::CancelCheck() { FUpdateCheck.Cancel(); }

void THostRun::RequestCheck() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FSelfUpdateEvent.Valid() || FStopping.IsSet()) return;
  FCheckRequested = true;
  FSelfUpdateEvent.Set();
}

void THostRun::RequestBackup() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FBackupNow.Valid() && !FStopping.IsSet()) FBackupNow.Set();
}

bool THostRun::CheckUpdateAndRestart() {
  if (HandOffUnderWay()) return false;
  const bool staged = FEnvironment->CheckForUpdates(FUpdateCheck);
  TUpdateCheckOutcome outcome = FUpdateCheck.Outcome();
  RecordUpdateCheck(outcome);
  // A check that saw the service stopping never hands off: the restarter
  // would start the service again against the stop.
  if (!staged || FUpdateCheck.Cancelled()) return false;
  const THandOffBy by = HandOffToRestarter();
  if (by == THandOffBy::None) {
    // Staged, and not taken over: the check's record says so, for /CHECK and /STATUS.
    outcome.Failed = true;
    outcome.Staged = false;
    outcome.Text += "; not installed, no restarter took it over";
    outcome.Advice =
        "Logs\\Service\\ says why (the restarter program missing, or its objects held by another "
        "user); the files are staged again at the next check";
    RecordUpdateCheck(outcome);
    return false;
  }
  {
    // The staged files are the restarter's now, also before it takes the mutex.
    std::lock_guard<std::mutex> lock(FLock);
    FHandedOffAt = std::max<uint64_t>(plat::Clock().MonotonicMs(), 1);
  }
  if (by == THandOffBy::Installed && plat::FileExists(FFolder + kFallbackRestarterName)) WatchTakeOver();
  return true;
}

uint32_t THostRun::UpdateTimer(plat::TEvent selfUpdate) {
  try {
    plat::TComInit com;
    for (;;) {
      CheckUpdateAndRestartSafely();  // after a hand-off the restarter's stop ends this thread
      bool soon;
      {
        std::lock_guard<std::mutex> lock(FLock);
        soon = FCheckSoon;
        FCheckSoon = false;
      }
      const plat::TWaitResult waited = selfUpdate.WaitFor(soon ? kHandOffRetryMs : kUpdateIntervalMs);
      if (waited == plat::TWaitResult::Signalled) {
        if (TakeCheckRequest(selfUpdate)) continue;
        break;
      }
      if (waited == plat::TWaitResult::Failed) {
        // Never check back to back: sit the hour out instead.
        plat::Clock().Sleep(kUpdateIntervalMs);
        if (selfUpdate.IsSet()) break;
      }
    }
  } catch (...) {
  }
  return 0;
}

int32_t RunService(plat::TService& service) { return RunService(service, ProductEnvironment()); }

int32_t RunService(plat::TService& service, std::shared_ptr<IHostEnvironment> environment) {
  const auto run = std::make_shared<THostRun>(std::move(environment));
  {
    std::lock_guard<std::mutex> lock(CurrentLock);
    CurrentRun = run;
  }
  // No longer current however the run ends; a stop that came for it still
  // reached it, as Release sets everything.
  struct TNotCurrentAtEnd {
    const std::shared_ptr<THostRun>& Run;
    ~TNotCurrentAtEnd() {
      std::lock_guard<std::mutex> lock(CurrentLock);
      if (CurrentRun == Run) CurrentRun.reset();
    }
  } notCurrent{run};
  return run->Serve(service);
}

void RequestUpdateCheck() {
  if (const std::shared_ptr<THostRun> run = Current()) run->RequestCheck();
}

void RequestBackupRun() {
  if (const std::shared_ptr<THostRun> run = Current()) run->RequestBackup();
}

void SignalStop() {
  if (const std::shared_ptr<THostRun> run = Current()) run->Stop();
}

void CancelUpdateCheck() {
  if (const std::shared_ptr<THostRun> run = Current()) run->CancelCheck();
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
      auto entry =
          library.Valid() ? reinterpret_cast<plat::TPluginExecute>(library.Symbol(plat::PluginEntryName)) : nullptr;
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
